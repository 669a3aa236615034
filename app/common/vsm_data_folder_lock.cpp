#include "vsm_data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace {

// How often a waiting taker looks again.
constexpr std::chrono::milliseconds kRetryEvery(50);
// Bounds the looks at a lock file that keeps being made and removed.
constexpr int kRounds = 64;

}  // namespace

VsmDataFolderLock::Outcome VsmDataFolderLock::take(const std::string& data_folder,
                                                   std::chrono::milliseconds wait) {
  release();
  VsmFd folder(::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return Outcome::kUnavailable;
  return take(folder.get(), wait);
}

VsmDataFolderLock::Outcome VsmDataFolderLock::take(int data_folder,
                                                   std::chrono::milliseconds wait) {
  release();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const Outcome outcome = tryOnce(data_folder);
    if (outcome != Outcome::kHeld || std::chrono::steady_clock::now() >= deadline) {
      return outcome;
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
}

VsmDataFolderLock::Outcome VsmDataFolderLock::tryOnce(int folder) {
  // Had before the lock file is made: a holder that leaves no file has
  // what it needs to remove it again.
  VsmFd kept(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!kept.valid()) return Outcome::kUnavailable;
  // A holder that leaves no file removes it while it still holds the lock,
  // and a taker that then gets the lock of the removed file looks again.
  for (int round = 0; round < kRounds; ++round) {
    bool made = true;
    VsmFd file(::openat(folder, kVsmDataFolderLockName,
                        O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid() && errno == EEXIST) {
      made = false;
      file = VsmFd(::openat(folder, kVsmDataFolderLockName,
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file.valid() && errno == ENOENT) continue;  // removed meanwhile
    }
    if (!file.valid()) return Outcome::kUnavailable;
    // A lock file made for a lock not taken goes again.
    const auto notTaken = [&](Outcome outcome) {
      const int error = errno;
      if (made && leave_no_file_ && vsmNamesOpenFile(folder, kVsmDataFolderLockName, file.get())) {
        ::unlinkat(folder, kVsmDataFolderLockName, 0);
      }
      errno = error;
      return outcome;
    };
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return notTaken(Outcome::kUnavailable);
    if (!S_ISREG(st.st_mode)) {
      errno = EINVAL;
      return Outcome::kUnavailable;
    }
    // The mode passes the umask on creation.
    if (made) ::fchmod(file.get(), 0600);
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      return notTaken(errno == EWOULDBLOCK ? Outcome::kHeld : Outcome::kUnavailable);
    }
    if (!vsmNamesOpenFile(folder, kVsmDataFolderLockName, file.get())) continue;
    made_ = made;
    folder_ = std::move(kept);
    file_ = std::move(file);
    return Outcome::kTaken;
  }
  return Outcome::kHeld;
}

void VsmDataFolderLock::release() {
  // Removed while still held, so that no one holds a lock on a file that
  // has no name any more.
  if (file_.valid() && made_ && leave_no_file_ &&
      vsmNamesOpenFile(folder_.get(), kVsmDataFolderLockName, file_.get())) {
    ::unlinkat(folder_.get(), kVsmDataFolderLockName, 0);
  }
  file_ = VsmFd();
  folder_ = VsmFd();
  made_ = false;
}
