// The program's hold on its working folder's data folder at start.
#include "vsm_start_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "log_capture.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// A first start makes the data folder, for its owner alone, and holds it.
TEST(StartLock, AFirstStartMakesTheDataFolderAndHoldsIt) {
  ScratchDir dir;
  VsmDataFolderLock lock;
  std::string folder;
  ASSERT_TRUE(vsmTakeStartLock(lock, folder));
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(fs::path(folder), dir.path() / ".vessomar");
  struct stat st {};
  ASSERT_EQ(::stat(".vessomar", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Where no lock file can be had, the program runs as it would without one
// and says so in the log.
TEST(StartLock, NoLockFileRunsWithALogLine) {
  ScratchDir dir;
  LogCapture log;
  fs::create_directories(".vessomar/LOCK");
  VsmDataFolderLock lock;
  std::string folder;
  EXPECT_TRUE(vsmTakeStartLock(lock, folder));
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(log.contains("Running without the lock of " + folder));
}

}  // namespace
