// Restores of a backup of a thousand chats under a lowered limit of open
// files: a restore holds a bounded number of descriptors whatever the
// number of chats, and one that runs out of them, at whatever point of its
// course, leaves its target as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "log_capture.h"
#include "scratch_dir.h"
#include "state_files.h"
#include "vsm_backup.h"
#include "vsm_db_schema.h"

namespace fs = std::filesystem;

namespace {

constexpr int kChats = 1000;
constexpr const char* kDbEntry = ".vessomar/dbase/vsmchat.db";

// A data folder below `home` as the program leaves it after `chats` chats
// were set up: each chat's folder holds an image drawn here and one its
// peer sent, which the database's rows name by the paths of the day.
void makeChats(const fs::path& home, int chats, const std::string& drawn) {
  const fs::path database = home / kDbEntry;
  fs::create_directories(database.parent_path());
  dbExec(database, kVsmTablesScript);
  dbExec(database,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(chats) +
             ") INSERT INTO chats (chat_id, name) SELECT i, 'chat ' || i FROM n;"
             "INSERT INTO SentKgms (recipient_id, kgm_name, kgm_path) SELECT chat_id, "
             "'1700000000_1.png', '/scratch/old/.vessomar/chats/' || chat_id || "
             "'/sent/1700000000_1.png' FROM chats;"
             "INSERT INTO ReceivedKgms (sender_id, kgm_name, kgm_path) SELECT chat_id, "
             "'1700000001_1.png', '/scratch/old/.vessomar/chats/' || chat_id || '/received/' "
             "FROM chats;");
  for (int chat = 1; chat <= chats; ++chat) {
    const fs::path folder = home / ".vessomar/chats" / std::to_string(chat);
    writeFile(folder / "sent/1700000000_1.png", drawn + " for chat " + std::to_string(chat));
    writeFile(folder / "received/1700000001_1.png", "sent by peer " + std::to_string(chat));
  }
}

// Whether the data folder below `home` holds every image of the one below
// `source`, byte for byte.
bool holdsImagesOf(const fs::path& home, const fs::path& source) {
  const fs::path images = source / ".vessomar/chats";
  int held = 0;
  for (const auto& entry : fs::recursive_directory_iterator(images)) {
    if (!entry.is_regular_file()) continue;
    const fs::path place = entry.path().lexically_relative(source);
    if (readFile(home / place) != readFile(entry)) {
      ADD_FAILURE() << place << " is not the archive's";
      return false;
    }
    ++held;
  }
  return held > 0;
}

enum Outcome { kRestored = 0, kRefusedAndSaidSo = 1, kRefusedSilently = 2 };

// Restores `archive` into `target` in a child process whose limit of open
// files leaves it `spare` descriptors beside those it inherits.
int restoreWithSpareFiles(const std::string& archive, const std::string& target, int spare) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    LogCapture log;
    std::set<int> open;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      open.insert(std::stoi(fd.path().filename()));
    }
    rlim_t limit = 0;
    for (int free = 0; free < spare; ++limit) free += open.count(static_cast<int>(limit)) ? 0 : 1;
    const rlimit lowered{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(3);
    const bool restored = VessomarBackup::extractBackup(archive, target);
    bool said = false;
    for (const std::string& line : log.messages()) said = said || line.starts_with("[1]");
    ::_exit(restored ? kRestored : said ? kRefusedAndSaidSo : kRefusedSilently);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Writes a backup of a data folder of `chats` chats to `archive`.
void backUpChats(const fs::path& archive, int chats) {
  const fs::path home = archive.stem();
  makeChats(home, chats, "drawn");
  VessomarBackup backup(archive.string());
  ASSERT_TRUE(backup.createBackup((home / kDbEntry).string(), (home / ".vessomar/chats").string()));
  ASSERT_TRUE(backup.close());
}

class RestoreOpenFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state a restore goes over: fewer chats, whose images the
    // archive's replace, folders open to others, which a restore brings to
    // 0700, and a user's file beside them.
    makeChats("existing", 40, "drawn before");
    writeFile("existing/notes.txt", "the user's own file");
    for (const auto& entry : fs::recursive_directory_iterator("existing")) {
      fs::permissions(entry, entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    }
  }

  ScratchDir dir_;
};

// With 64 descriptors to spare (a fiftieth of what its folders would take
// held at once), the restore of every chat completes, into a new folder
// and over an existing state.
TEST_F(RestoreOpenFiles, AThousandChatsRestoreUnderALowLimit) {
  backUpChats("many.tar", kChats);
  for (const char* target : {"new/target", "existing"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(restoreWithSpareFiles("many.tar", target, 64), kRestored);
    EXPECT_TRUE(holdsImagesOf(target, "many"));
    EXPECT_EQ(dbValue(fs::path(target) / kDbEntry, "SELECT count(*) FROM chats;"),
              std::to_string(kChats));
  }
  EXPECT_EQ(readFile("existing/notes.txt"), "the user's own file");
}

// Restores with ever more descriptors to spare, from one to what a restore
// needs (as many whatever the number of chats): each one that runs out
// says why at severity 1 and leaves the target as it was, a new one absent
// and an existing one byte for byte, modes and owners included.
TEST_F(RestoreOpenFiles, ARestoreThatRunsOutOfFilesLeavesTheTargetAsItWas) {
  backUpChats("few.tar", 3);
  for (const char* target : {"new/target", "existing"}) {
    SCOPED_TRACE(target);
    const bool existed = fs::exists(target);
    using Tree = std::map<std::string, std::string>;
    const Tree before = existed ? snapshot(target) : Tree();
    int spare = 1;
    int outcome = -1;
    for (; spare <= 64; ++spare) {
      outcome = restoreWithSpareFiles("few.tar", target, spare);
      if (outcome != kRefusedAndSaidSo) break;
      EXPECT_EQ(existed ? snapshot(target) : Tree(), before) << spare << " descriptors to spare";
      EXPECT_EQ(fs::exists(fs::path(target).begin()->string()), existed)
          << spare << " descriptors to spare";
    }
    EXPECT_EQ(outcome, kRestored) << spare << " descriptors to spare";
    EXPECT_GT(spare, 8);
    EXPECT_TRUE(holdsImagesOf(target, "few"));
  }
}

}  // namespace
