// The sweep of staging folders that killed restores left never reaches
// into a mount inside one.
#include "vsm_restore_staging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "log_capture.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Makes `staging` in the data folder `data`, as a restore does from the
// folder it opened.
bool makeStaging(VsmRestoreStaging& staging, const fs::path& data) {
  const VsmFd folder(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder.valid() && staging.make(folder.get(), data.string());
}

// A mount made for the test, undone when it goes.
class Mount {
 public:
  Mount(const char* source, const fs::path& target, const char* type, unsigned long flags)
      : target_(target) {
    mounted_ = ::mount(source, target.c_str(), type, flags, nullptr) == 0;
  }
  ~Mount() {
    if (mounted_ && ::umount2(target_.c_str(), 0) != 0) ::umount2(target_.c_str(), MNT_DETACH);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path target_;
  bool mounted_ = false;
};

// The staging folder of a restore killed once it had staged a file and
// made a folder; "" when it could not be made.
fs::path killedRestore() {
  int pipe[2];
  if (::pipe(pipe) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe[0]);
    VsmRestoreStaging killed;
    if (makeStaging(killed, ".vessomar")) {
      writeFile(fs::path(killed.path()) / "0", "a staged copy");
      fs::create_directory(fs::path(killed.path()) / "mnt");
      const std::string path = killed.path();
      [[maybe_unused]] const ssize_t sent = ::write(pipe[1], path.data(), path.size());
    }
    ::close(pipe[1]);
    ::kill(::getpid(), SIGKILL);
  }
  ::close(pipe[1]);
  std::string path(4096, '\0');
  const ssize_t n = ::read(pipe[0], path.data(), path.size());
  ::close(pipe[0]);
  ::waitpid(pid, nullptr, 0);
  return n > 0 ? fs::path(path.substr(0, static_cast<size_t>(n))) : fs::path();
}

// A folder of the user's bound into a staging folder, and a file system
// mounted on one: the sweep removes what the restore staged and keeps
// every file of the mount, and once the mount is gone, the next sweep
// takes the rest.
TEST(StagingSweep, KeepsWhatAMountInsideHolds) {
  const struct {
    const char* what;
    const char* source;
    const char* type;
    unsigned long flags;
  } cases[] = {
      {"a bound folder", "outside", nullptr, MS_BIND},
      {"another file system", "none", "tmpfs", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    LogCapture log;
    fs::create_directories(".vessomar");
    writeFile("outside/keep.txt", "the user's own file");
    const fs::path staging = killedRestore();
    ASSERT_FALSE(staging.empty());
    {
      Mount mount(c.source, staging / "mnt", c.type, c.flags);
      if (!mount.mounted()) GTEST_SKIP() << "no mounts here: " << std::strerror(errno);
      writeFile(staging / "mnt/inside.txt", "on the mount");
      vsmSweepRestoreStaging(".vessomar");
      EXPECT_EQ(readFile(staging / "mnt/inside.txt"), "on the mount");
      EXPECT_FALSE(fs::exists(staging / "0"));
      EXPECT_TRUE(log.contains("Cannot remove " + staging.string()));
    }
    EXPECT_EQ(readFile("outside/keep.txt"), "the user's own file");
    vsmSweepRestoreStaging(".vessomar");
    EXPECT_FALSE(fs::exists(staging));
  }
}

}  // namespace
