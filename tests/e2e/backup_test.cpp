// Backups of a running program's state, taken while its event loop writes
// rows: every archive restores to a sound database.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "chat_relay.h"
#include "core_process.h"
#include "scratch_dir.h"
#include "state_files.h"
#include "vsm_backup.h"

namespace fs = std::filesystem;

namespace {

bool isNotification(const std::string& line, int code, int seqno) {
  std::optional<Notification> note = parseNotification(line);
  return note && note->code == code && note->seqNo == seqno;
}

TEST(BackupWhileRunning, EverySnapshotRestoresToASoundDatabase) {
  ScratchDir coreDir(false);
  ScratchDir work(false);
  CoreProcess core(coreDir.path());
  core.send(produceEventRequest(1, 0, 1, "Me", "", "me-id", "pw"));
  ASSERT_TRUE(core.call(R"({"jsonrpc":"2.0","method":"startEventLoop","params":{},"seqno":2})", 2));
  ASSERT_TRUE(core.waitFor([](const std::string& l) { return isNotification(l, 3, 1); }));

  // Every set-up writes images and a dozen rows; the message that does not
  // parse at the end answers 1 once every event before it was handled. A
  // backup follows each line the program writes, while its loop goes on
  // with the next events. The program's connection waits for no lock, so a
  // set-up whose write meets the snapshot's read lock may fail: the test
  // counts on no number of set-ups, only on sound snapshots.
  constexpr int kPeers = 20;
  for (int i = 1; i <= kPeers; ++i) core.send(produceEventRequest(5, 100 + i, 10 + i, "Peer"));
  core.send(produceEventRequest(6, 100, 99, "Peer", "\x08"));
  const fs::path home = coreDir.path() / ".vessomar";
  int taken = 0;
  for (bool done = false; !done;) {
    std::optional<std::string> line = core.readLine(std::chrono::seconds(60));
    ASSERT_TRUE(line) << "after " << taken << " backups";
    done = isNotification(*line, 1, 99);
    VessomarBackup backup((work.path() / ("b" + std::to_string(taken++) + ".tar")).string());
    backup.createBackup((home / "dbase/vsmchat.db").string(), (home / "chats").string());
    ASSERT_TRUE(backup.close()) << taken;
  }
  EXPECT_GE(taken, 2);

  for (int i = 0; i < taken; ++i) {
    const fs::path out = work.path() / ("r" + std::to_string(i));
    ASSERT_TRUE(VessomarBackup::extractBackup(
        (work.path() / ("b" + std::to_string(i) + ".tar")).string(), out.string()))
        << i;
    const fs::path db = out / ".vessomar/dbase/vsmchat.db";
    EXPECT_EQ(dbValue(db, "PRAGMA integrity_check;"), "ok") << i;
    EXPECT_EQ(dbValue(db, "SELECT value FROM config WHERE keyname = 'user_id';"), "me-id") << i;
    EXPECT_LE(std::stoi(dbValue(db, "SELECT COUNT(*) FROM chats;")), kPeers) << i;
  }
}

}  // namespace
