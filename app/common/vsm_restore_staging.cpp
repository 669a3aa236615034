#include "vsm_restore_staging.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "vsm_fs_helpers.h"
#include "vsm_logging.h"

namespace {

constexpr char kPrefix[] = ".restore-";
constexpr std::size_t kPrefixLength = sizeof(kPrefix) - 1;
constexpr std::size_t kRandomLength = 6;  // mkdtemp's "XXXXXX"
constexpr char kMarker[] = ".owner";
constexpr int kAttempts = 16;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether mkdtemp could have given `name` for the prefix.
bool isStagingName(std::string_view name) {
  if (name.size() != kPrefixLength + kRandomLength || !name.starts_with(kPrefix)) return false;
  for (const char c : name.substr(kPrefixLength)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return false;
  }
  return true;
}

// The names in the folder open at `folder`, "." and ".." left out.
bool namesIn(int folder, std::vector<std::string>& names) {
  VsmFolderListing listing(folder);
  if (!listing.valid()) return false;
  while (const char* name = listing.next()) names.emplace_back(name);
  return errno == 0;
}

// Whether the folder open at `inner` is on the mount of the folder open at
// `outer`. A file system mounted in a staging folder, or a folder bound
// there, is none of the restore's: nothing in it may go. A folder bound
// from the same file system has the same device; the mount id, where the
// kernel gives it, tells it apart.
bool onSameMount(int outer, int inner) {
  struct stat a, b;
  if (::fstat(outer, &a) != 0 || ::fstat(inner, &b) != 0) return false;
  if (a.st_dev != b.st_dev) return false;
  struct statx x, y;
  if (::statx(outer, "", AT_EMPTY_PATH, STATX_MNT_ID, &x) == 0 &&
      ::statx(inner, "", AT_EMPTY_PATH, STATX_MNT_ID, &y) == 0 &&
      (x.stx_mask & y.stx_mask & STATX_MNT_ID) != 0) {
    return x.stx_mnt_id == y.stx_mnt_id;
  }
  return true;
}

// Removes everything in the folder open at `folder` but `keep`, links
// never followed and never leaving the folder's mount. False, with errno
// set by the first failure, when something stays.
bool removeEntries(int folder, const char* keep) {
  std::vector<std::string> names;
  if (!namesIn(folder, names)) return false;
  int failure = 0;
  for (const std::string& name : names) {
    if (keep != nullptr && name == keep) continue;
    struct stat st;
    bool removed = false;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      removed = errno == ENOENT;
    } else if (S_ISDIR(st.st_mode)) {
      VsmFd inner(::openat(folder, name.c_str(), kFolderFlags));
      if (inner.valid() && !onSameMount(folder, inner.get())) {
        errno = EXDEV;
      } else {
        removed = inner.valid() && removeEntries(inner.get(), nullptr) &&
                  ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0;
      }
    } else {
      removed = ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
    }
    if (!removed && failure == 0) failure = errno;
  }
  errno = failure;
  return failure == 0;
}

// Removes the staging folder at `path`, open at `folder`, whose marker the
// caller holds: its staged files, then the marker, then the folder. A
// removal cut short keeps the marker while anything staged is left.
bool removeStaging(int folder, const std::string& path) {
  if (!removeEntries(folder, kMarker)) return false;
  if (::unlinkat(folder, kMarker, 0) != 0 && errno != ENOENT) return false;
  return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

// Removes the staging folder `name` of the data folder open at `data`
// when its restore has ended.
void sweepFolder(int data, const std::string& data_folder, const std::string& name) {
  const std::string path = (std::filesystem::path(data_folder) / name).string();
  VsmFd folder(::openat(data, name.c_str(), kFolderFlags));
  if (!folder.valid()) return;  // gone, or no folder
  if (!onSameMount(data, folder.get())) {
    VSM_LOG(1, "Cannot remove %s, left by a restore that ended early: %s", path.c_str(),
            vsmErrnoText(EXDEV).c_str());
    return;
  }
  VsmFd marker(::openat(folder.get(), kMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!marker.valid()) {
    // Its restore ended before it wrote the marker, or it is no staging
    // folder: only an empty one goes.
    if (errno == ENOENT && ::unlinkat(data, name.c_str(), AT_REMOVEDIR) == 0) {
      VSM_LOG(4, "Removed %s, left by a restore that ended early", path.c_str());
    }
    return;
  }
  struct stat st;
  if (::fstat(marker.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::flock(marker.get(), LOCK_EX | LOCK_NB) != 0 ||
      !vsmNamesOpenFile(folder.get(), kMarker, marker.get())) {
    return;  // its restore lives, or another sweep has it
  }
  if (removeStaging(folder.get(), path)) {
    VSM_LOG(4, "Removed %s, left by a restore that ended early", path.c_str());
  } else {
    VSM_LOG(1, "Cannot remove %s, left by a restore that ended early: %s", path.c_str(),
            vsmErrnoText(errno).c_str());
  }
}

}  // namespace

void vsmSweepRestoreStaging(const std::string& data_folder) {
  VsmFd data(::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  if (!data.valid() || !namesIn(data.get(), names)) {
    VSM_LOG(1, "Unable to look for restores that ended early in %s: %s", data_folder.c_str(),
            vsmErrnoText(errno).c_str());
    return;
  }
  for (const std::string& name : names) {
    if (isStagingName(name)) sweepFolder(data.get(), data_folder, name);
  }
}

VsmRestoreStaging::~VsmRestoreStaging() {
  if (!path_.empty() && !removeStaging(folder_.get(), path_)) {
    VSM_LOG(1, "Cannot remove %s: %s", path_.c_str(), vsmErrnoText(errno).c_str());
  }
}

bool VsmRestoreStaging::make(const std::string& data_folder) {
  int error = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string path = (std::filesystem::path(data_folder) / kPrefix).string() + "XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) {
      error = errno;
      break;
    }
    // mkdtemp's mode passes the umask.
    VsmFd folder(::chmod(path.c_str(), 0700) == 0 ? ::open(path.c_str(), kFolderFlags) : -1);
    VsmFd marker(folder.valid() ? ::openat(folder.get(), kMarker,
                                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                           0600)
                                : -1);
    if (!marker.valid()) {
      error = errno;
      if (error == ENOENT) continue;  // a sweep took it while it was empty
      ::rmdir(path.c_str());
      break;
    }
    if (::flock(marker.get(), LOCK_EX) != 0) {
      error = errno;
      ::unlinkat(folder.get(), kMarker, 0);
      ::rmdir(path.c_str());
      break;
    }
    // A sweep may have taken the marker between its creation and the lock.
    if (!vsmNamesOpenFile(folder.get(), kMarker, marker.get())) {
      error = ENOENT;
      continue;
    }
    path_ = std::move(path);
    folder_ = std::move(folder);
    marker_ = std::move(marker);
    return true;
  }
  VSM_LOG(1, "Cannot make a folder for the restore in %s: %s", data_folder.c_str(),
          vsmErrnoText(error).c_str());
  return false;
}

bool VsmRestoreStaging::giveTo(uid_t uid, gid_t gid) {
  if (::fchown(folder_.get(), uid, gid) == 0 && ::fchown(marker_.get(), uid, gid) == 0) {
    return true;
  }
  VSM_LOG(1, "Cannot give %s to its owner: %s", path_.c_str(), vsmErrnoText(errno).c_str());
  return false;
}
