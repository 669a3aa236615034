// One owner per data folder, as a client and a backup tool meet it: a
// second program started in a folder a program runs in ends without
// touching it, a quick restart gets the folder once the first has ended,
// and a restore over a running program is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "chat_relay.h"
#include "core_process.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "state_files.h"
#include "vsm_backup.h"

namespace fs = std::filesystem;

namespace {

constexpr char kVersion[] = R"({"jsonrpc":"2.0","method":"version","seqno":1})";
constexpr char kStartLoop[] = R"({"jsonrpc":"2.0","method":"startEventLoop","params":{},"seqno":2})";
// sysexits' EX_TEMPFAIL, the status of a start that found its folder held.
constexpr int kExitFolderInUse = 75;

// The program answers once it holds its data folder: it takes the lock
// before it reads its first request.
void expectRunning(CoreProcess& core) {
  core.send(kVersion);
  ASSERT_TRUE(core.readLine()) << "no answer";
}

// Creates the vault of `core`, whose event loop is not running yet.
void createVault(CoreProcess& core, const std::string& user) {
  core.send(produceEventRequest(1, 0, 7, "Me", "", user, "pw"));
  ASSERT_TRUE(core.call(kStartLoop, 2));
  ASSERT_TRUE(core.waitFor([](const std::string& line) {
    const std::optional<Notification> note = parseNotification(line);
    return note && note->code == 3 && note->seqNo == 7;
  }));
}

std::string userOf(const fs::path& workingFolder) {
  return dbValue(workingFolder / ".vessomar/dbase/vsmchat.db",
                 "SELECT value FROM config WHERE keyname = 'user_id';");
}

// Everything below root but the database's folder, which the running
// program itself may write to at any moment: path -> mode and a digest of
// the content.
std::map<std::string, std::string> stateOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().parent_path().filename() == "dbase") continue;
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    out[entry.path().lexically_relative(root).string()] =
        std::to_string(st.st_mode & 07777) + ":" +
        (entry.is_directory() ? "folder" : std::to_string(std::hash<std::string>()(readFile(entry.path()))));
  }
  return out;
}

// A second program in the folder waits, then ends with the line on stderr,
// no stdout line, and nothing done: a staging folder a sweep would remove
// stays. The first goes on as before.
TEST(DataFolderOwner, ASecondProgramEndsAndTheFirstGoesOn) {
  ScratchDir dir(false);
  CoreProcess first(dir.path());
  expectRunning(first);
  const fs::path leftOver = dir.path() / ".vessomar/.restore-a1B2c3";
  fs::create_directory(leftOver);

  {
    CoreProcess second(dir.path());
    second.send(kVersion);
    EXPECT_EQ(second.readLine(std::chrono::minutes(1)), std::nullopt);
    EXPECT_EQ(second.wait(std::chrono::minutes(1)), kExitFolderInUse);
  }
  const std::string err = readFile(dir.path() / "stderr.log");
  EXPECT_NE(err.find("is in use by another vessomar-core or a restore"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(fs::exists(leftOver));

  createVault(first, "me-id");
  EXPECT_EQ(userOf(dir.path()), "me-id");
  first.closeInput();
  EXPECT_EQ(first.wait(), 0);
}

// A client restarts the program: the new one, started while the old one
// still runs, takes over once the old one has ended.
TEST(DataFolderOwner, AQuickRestartGetsTheFolder) {
  ScratchDir dir(false);
  CoreProcess old(dir.path());
  expectRunning(old);
  CoreProcess restarted(dir.path());
  restarted.send(kVersion);
  old.closeInput();
  EXPECT_EQ(old.wait(), 0);
  EXPECT_TRUE(restarted.readLine(std::chrono::minutes(1)));
  createVault(restarted, "me-id");
  EXPECT_EQ(userOf(dir.path()), "me-id");
}

// A restore over a running program is refused and the program's state
// stays whole.
TEST(DataFolderOwner, ARestoreOverARunningProgramIsRefused) {
  ScratchDir other(false);
  {
    CoreProcess core(other.path());
    createVault(core, "other-id");
  }
  ScratchDir work(false);
  const fs::path archive = work.path() / "other.tar";
  {
    const fs::path home = other.path() / ".vessomar";
    VessomarBackup backup(archive.string());
    ASSERT_TRUE(backup.createBackup((home / "dbase/vsmchat.db").string(), (home / "chats").string()));
    ASSERT_TRUE(backup.close());
  }

  ScratchDir dir(false);
  CoreProcess core(dir.path());
  createVault(core, "me-id");
  const auto before = stateOf(dir.path());
  LogCapture log;
  EXPECT_FALSE(VessomarBackup::extractBackup(archive.string(), dir.path().string()));
  EXPECT_TRUE(log.contains("its data folder is in use by a program or another restore"));
  EXPECT_EQ(stateOf(dir.path()), before);
  EXPECT_EQ(dbValue(dir.path() / ".vessomar/dbase/vsmchat.db", "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(userOf(dir.path()), "me-id");
  expectRunning(core);
}

}  // namespace
