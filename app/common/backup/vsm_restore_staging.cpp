#include "vsm_restore_staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>
#include <vector>

#include "vsm_fs_helpers.h"
#include "vsm_logging.h"
#include "vsm_restore_rules.h"
#include "vsm_restore_steps.h"

namespace {

constexpr char kPrefix[] = ".restore-";
constexpr std::size_t kPrefixLength = sizeof(kPrefix) - 1;
constexpr std::size_t kRandomLength = 6;  // as mkdtemp's "XXXXXX"
constexpr char kNameCharacters[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr char kMarker[] = ".owner";
constexpr char kAsidePrefix[] = "replaced-";
constexpr int kAttempts = 16;

// Whether `name` is one a staging folder is made under.
bool isStagingName(std::string_view name) {
  if (name.size() != kPrefixLength + kRandomLength || !name.starts_with(kPrefix)) return false;
  for (const char c : name.substr(kPrefixLength)) {
    if (std::string_view(kNameCharacters).find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string newStagingName() {
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kNameCharacters) - 2);
  std::string name = kPrefix;
  for (std::size_t i = 0; i < kRandomLength; ++i) name += kNameCharacters[pick(random)];
  return name;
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
    vsmRestoreStep(folder, name.c_str());
    struct stat st;
    bool removed = false;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      removed = errno == ENOENT;
    } else if (S_ISDIR(st.st_mode)) {
      VsmFd inner(::openat(folder, name.c_str(), kVsmRestoreFolderFlags));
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

// Removes the staging folder `name` of the data folder open at `data`,
// itself open at `folder`, whose marker the caller holds: its staged
// files, then the marker, then the folder. A removal cut short keeps the
// marker while anything staged is left.
bool removeStaging(int data, const std::string& name, int folder) {
  if (!removeEntries(folder, kMarker)) return false;
  vsmRestoreStep(folder, kMarker);
  if (::unlinkat(folder, kMarker, 0) != 0 && errno != ENOENT) return false;
  vsmRestoreStep(data, name.c_str());
  return ::unlinkat(data, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Removes the staging folder `name` of the data folder open at `data`
// when its restore has ended.
void sweepFolder(int data, const std::string& data_path, const std::string& name) {
  const std::string path = data_path + "/" + name;
  vsmRestoreStep(data, name.c_str());
  VsmFd folder(::openat(data, name.c_str(), kVsmRestoreFolderFlags));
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
    vsmRestoreStep(data, name.c_str());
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
  if (removeStaging(data, name, folder.get())) {
    VSM_LOG(4, "Removed %s, left by a restore that ended early", path.c_str());
  } else {
    VSM_LOG(1, "Cannot remove %s, left by a restore that ended early: %s", path.c_str(),
            vsmErrnoText(errno).c_str());
  }
}

}  // namespace

void vsmSweepRestoreStaging(int data_folder, const std::string& data_path) {
  std::vector<std::string> names;
  if (!namesIn(data_folder, names)) {
    VSM_LOG(1, "Unable to look for restores that ended early in %s: %s", data_path.c_str(),
            vsmErrnoText(errno).c_str());
    return;
  }
  for (const std::string& name : names) {
    if (isStagingName(name)) sweepFolder(data_folder, data_path, name);
  }
}

void vsmSweepRestoreStaging(const std::string& data_path) {
  VsmFd data(::open(data_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data.valid()) {
    VSM_LOG(1, "Unable to look for restores that ended early in %s: %s", data_path.c_str(),
            vsmErrnoText(errno).c_str());
    return;
  }
  vsmSweepRestoreStaging(data.get(), data_path);
}

VsmRestoreStaging::~VsmRestoreStaging() {
  if (path_.empty()) return;
  // What was staged goes by name, before the marker: a restore that ran
  // out of descriptors needs none for it. Only what someone else put in
  // the folder needs a listing, which the marker's descriptor, closed once
  // the marker is gone, leaves room for.
  int failure = 0;
  for (const std::string& name : files_) {
    vsmRestoreStep(folder_.get(), name.c_str());
    if (::unlinkat(folder_.get(), name.c_str(), 0) != 0 && errno != ENOENT && failure == 0) {
      failure = errno;
    }
  }
  vsmRestoreStep(folder_.get(), kMarker);
  if (failure == 0 && ::unlinkat(folder_.get(), kMarker, 0) != 0 && errno != ENOENT) {
    failure = errno;
  }
  if (failure == 0) {
    marker_ = VsmFd();
    vsmRestoreStep(data_.get(), name_.c_str());
    if (::unlinkat(data_.get(), name_.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        (errno != ENOTEMPTY || !removeEntries(folder_.get(), nullptr) ||
         ::unlinkat(data_.get(), name_.c_str(), AT_REMOVEDIR) != 0)) {
      failure = errno;
    }
  }
  if (failure != 0) {
    VSM_LOG(1, "Cannot remove %s: %s", path_.c_str(), vsmErrnoText(failure).c_str());
  }
}

bool VsmRestoreStaging::make(int data_folder, const std::string& data_path) {
  VsmFd data(::fcntl(data_folder, F_DUPFD_CLOEXEC, 0));
  int error = data.valid() ? 0 : errno;
  for (int attempt = 0; data.valid() && attempt < kAttempts; ++attempt) {
    const std::string name = newStagingName();
    vsmRestoreStep(data.get(), name.c_str());
    if (::mkdirat(data.get(), name.c_str(), kVsmRestoreFolderMode) != 0) {
      error = errno;
      if (error == EEXIST) continue;
      break;
    }
    VsmFd folder(::openat(data.get(), name.c_str(), kVsmRestoreFolderFlags));
    // mkdirat's mode passes the umask.
    VsmFd marker(folder.valid() && ::fchmod(folder.get(), kVsmRestoreFolderMode) == 0
                     ? ::openat(folder.get(), kMarker,
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                kVsmRestoreFileMode)
                     : -1);
    if (!marker.valid()) {
      error = errno;
      if (error == ENOENT) continue;  // a sweep took it while it was empty
      ::unlinkat(data.get(), name.c_str(), AT_REMOVEDIR);
      break;
    }
    if (::flock(marker.get(), LOCK_EX) != 0) {
      error = errno;
      ::unlinkat(folder.get(), kMarker, 0);
      ::unlinkat(data.get(), name.c_str(), AT_REMOVEDIR);
      break;
    }
    // A sweep may have taken the marker between its creation and the lock.
    if (!vsmNamesOpenFile(folder.get(), kMarker, marker.get())) {
      error = ENOENT;
      continue;
    }
    path_ = data_path + "/" + name;
    name_ = name;
    data_ = std::move(data);
    folder_ = std::move(folder);
    marker_ = std::move(marker);
    return true;
  }
  VSM_LOG(1, "Cannot make a folder for the restore in %s: %s", data_path.c_str(),
          vsmErrnoText(error).c_str());
  return false;
}

bool VsmRestoreStaging::giveTo(uid_t uid, gid_t gid) {
  give_ = true;
  uid_ = uid;
  gid_ = gid;
  vsmRestoreStep(folder_.get(), "");
  if (::fchown(folder_.get(), uid, gid) == 0 && ::fchown(marker_.get(), uid, gid) == 0) {
    return true;
  }
  VSM_LOG(1, "Cannot give %s to its owner: %s", path_.c_str(), vsmErrnoText(errno).c_str());
  return false;
}

VsmFd VsmRestoreStaging::makeFile(const std::string& name) {
  vsmRestoreStep(folder_.get(), name.c_str());
  VsmFd file(::openat(folder_.get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kVsmRestoreFileMode));
  if (file.valid()) files_.push_back(name);
  // The mode passes the umask on creation.
  if (!file.valid() || ::fchmod(file.get(), kVsmRestoreFileMode) != 0 ||
      (give_ && ::fchown(file.get(), uid_, gid_) != 0)) {
    VSM_LOG(1, "Failed to extract: %s/%s cannot be made: %s", path_.c_str(), name.c_str(),
            vsmErrnoText(errno).c_str());
    return VsmFd();
  }
  return file;
}

void VsmRestoreStaging::removeFile(const std::string& name) {
  vsmRestoreStep(folder_.get(), name.c_str());
  ::unlinkat(folder_.get(), name.c_str(), 0);
}

bool VsmRestoreStaging::keepAside(int folder, const std::string& name, std::string& aside) {
  aside = kAsidePrefix + std::to_string(asides_);
  vsmRestoreStep(folder, name.c_str());
  if (::linkat(folder, name.c_str(), folder_.get(), aside.c_str(), 0) != 0) return false;
  ++asides_;
  files_.push_back(aside);
  return true;
}
