// One owner per data folder: the lock itself, and two restores into one
// folder at once.
#include "vsm_data_folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "eventually.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "state_files.h"
#include "vsm_backup.h"
#include "vsm_si.h"

namespace fs = std::filesystem;

namespace {

using Outcome = VsmDataFolderLock::Outcome;

class DataFolderLock : public ::testing::Test {
 protected:
  DataFolderLock() { fs::create_directories("data"); }
  ScratchDir dir_;
};

// Two holders exclude each other, in one process as across processes,
// and the lock passes on once released, to a taker that waits for it.
TEST_F(DataFolderLock, OneHolderAtATime) {
  VsmDataFolderLock first, second;
  ASSERT_EQ(first.take("data"), Outcome::kTaken);
  EXPECT_EQ(second.take("data"), Outcome::kHeld);
  EXPECT_EQ(second.take("data", std::chrono::milliseconds(200)), Outcome::kHeld);
  EXPECT_FALSE(second.held());

  std::future<Outcome> waiting =
      std::async(std::launch::async, [&] { return second.take("data", std::chrono::minutes(1)); });
  first.release();
  EXPECT_EQ(waiting.get(), Outcome::kTaken);
  EXPECT_TRUE(second.held());
  EXPECT_EQ(first.take("data"), Outcome::kHeld);

  struct stat st {};
  ASSERT_EQ(::lstat("data/LOCK", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A holder that leaves no file removes the lock file it made, and only
// that one; a taker that held the lock of the removed file looks again.
TEST_F(DataFolderLock, AHolderThatLeavesNoFileRemovesOnlyWhatItMade) {
  {
    VsmDataFolderLock restore(true);
    ASSERT_EQ(restore.take("data"), Outcome::kTaken);
    EXPECT_TRUE(fs::exists("data/LOCK"));
  }
  EXPECT_FALSE(fs::exists("data/LOCK"));

  writeFile("data/LOCK", "");
  {
    VsmDataFolderLock restore(true);
    ASSERT_EQ(restore.take("data"), Outcome::kTaken);
  }
  EXPECT_TRUE(fs::exists("data/LOCK"));

  fs::remove("data/LOCK");
  VsmDataFolderLock restore(true), program;
  ASSERT_EQ(restore.take("data"), Outcome::kTaken);
  std::future<Outcome> waiting =
      std::async(std::launch::async, [&] { return program.take("data", std::chrono::minutes(1)); });
  restore.release();
  EXPECT_EQ(waiting.get(), Outcome::kTaken);
  // The program holds the file that bears the name, so no one else can.
  VsmDataFolderLock third;
  EXPECT_EQ(third.take("data"), Outcome::kHeld);
}

// Where no lock file can be had, the taker learns so and nothing is made.
TEST_F(DataFolderLock, NoLockFileIsUnavailable) {
  const struct {
    const char* what;
    void (*make)();
  } cases[] = {
      {"no data folder", [] { fs::remove("data"); }},
      {"a folder under the name", [] { fs::create_directory("data/LOCK"); }},
      {"a link under the name",
       [] { fs::create_symlink("../elsewhere", "data/LOCK"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all("data");
    fs::create_directories("data");
    c.make();
    VsmDataFolderLock lock;
    EXPECT_EQ(lock.take("data"), Outcome::kUnavailable);
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(fs::exists("elsewhere"));
  }
}

// An archive of a genuine state whose config names `user`, with one image
// of chat `chat`.
void writeStateArchive(const fs::path& archive, const std::string& user, int chat) {
  ScratchDir state;
  SystemInstance si;
  ASSERT_EQ(si.setConfig("user_id", user), VSM_SUCCESS);
  const std::string sent = si.getHomePath() + "chats/" + std::to_string(chat) + "/sent";
  ASSERT_TRUE(si.createPrivateDirectories(sent));
  writeFile(sent + "/" + user + "_1.png", "image of " + user);
  ASSERT_EQ(si.insertSentKgmsTB(chat, user + "_1.png", sent + "/" + user + "_1.png"), VSM_SUCCESS);
  VessomarBackup backup(archive.string());
  ASSERT_TRUE(backup.createBackup(si.getDatabasePath(), si.getHomePath() + "chats"));
  ASSERT_TRUE(backup.close());
}

// Everything below root but restores' staging folders: path -> mode and a
// digest of the content.
std::map<std::string, std::string> stateOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    if (name.find(".restore-") != std::string::npos) continue;
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    out[name] = std::to_string(st.st_mode & 07777) + ":" +
                (entry.is_directory() ? "folder" : std::to_string(std::hash<std::string>()(readFile(entry.path()))));
  }
  return out;
}

// Whether a restore's staging folder in `data` holds a staged file.
bool stagedSomething(const fs::path& data) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data, ec)) {
    if (entry.path().filename().string().starts_with(".restore-") &&
        fs::exists(entry.path() / "0", ec)) {
      return true;
    }
  }
  return false;
}

// A restore that reads its archive from a pipe holds the target while the
// test feeds it: a second restore into the same folder meanwhile is
// refused and changes nothing, and the first brings its own state whole.
TEST(TwoRestores, OneIntoAFolderAnotherHoldsIsRefused) {
  ScratchDir dir;
  LogCapture log;
  writeStateArchive(dir.path() / "a.tar", "user-a", 1);
  writeStateArchive(dir.path() / "b.tar", "user-b", 2);
  const std::string archive = readFile("a.tar");
  ASSERT_GT(archive.size(), 20000u);
  ASSERT_EQ(::mkfifo("a.pipe", 0600), 0);

  std::future<bool> first =
      std::async(std::launch::async, [] { return VessomarBackup::extractBackup("a.pipe", "target"); });
  const int pipe = ::open("a.pipe", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(pipe, 0);
  const size_t head = archive.size() - 10000;  // its end is still to come
  ASSERT_EQ(::write(pipe, archive.data(), head), static_cast<ssize_t>(head));
  ASSERT_TRUE(eventually([] { return stagedSomething("target/.vessomar"); }));

  const auto before = stateOf("target");
  EXPECT_FALSE(VessomarBackup::extractBackup("b.tar", "target"));
  EXPECT_TRUE(log.contains("Refused the restore into"));
  EXPECT_TRUE(log.contains("in use by a program or another restore"));
  EXPECT_EQ(stateOf("target"), before);

  ASSERT_EQ(::write(pipe, archive.data() + head, archive.size() - head),
            static_cast<ssize_t>(archive.size() - head));
  ::close(pipe);
  EXPECT_TRUE(first.get());
  const fs::path db = "target/.vessomar/dbase/vsmchat.db";
  EXPECT_EQ(dbValue(db, "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(dbValue(db, "SELECT value FROM config WHERE keyname = 'user_id';"), "user-a");
  EXPECT_EQ(readFile("target/.vessomar/chats/1/sent/user-a_1.png"), "image of user-a");
  EXPECT_FALSE(fs::exists("target/.vessomar/chats/2"));
  // Neither restore left a lock file: the target's data folder had none.
  EXPECT_FALSE(fs::exists("target/.vessomar/LOCK"));
}

}  // namespace
