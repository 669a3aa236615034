#include "vsm_restore_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "vsm_backup_entries.h"
#include "vsm_logging.h"
#include "vsm_restore_database.h"
#include "vsm_restore_entries.h"
#include "vsm_restore_staging.h"
#include "vsm_restore_steps.h"
#include "vsm_temporaries.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The target's way is the caller's: links followed, and folders that only
// let their user pass through are passed through.
constexpr int kWayFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr mode_t kFolderMode = 0700;

bool refused(const std::string& place, const char* fault) {
  VSM_LOG(1, "Refused archive entry [%s]: %s", place.c_str(), fault);
  return false;
}

// Makes the folder `name` in the folder open at `parent`, opens it, and
// gives it mode 0700 (mkdirat's passes the umask) and, when asked, its
// owner. A folder made and opened is added to `made` when given, even when
// a later step fails. Invalid, errno set, on failure.
VsmFd makeFolder(int parent, const std::string& name, const VsmRestoreOwner& owner,
                 std::vector<VsmRestoreTarget::Made>* made) {
  vsmRestoreStep(parent, name.c_str());
  if (::mkdirat(parent, name.c_str(), kFolderMode) != 0) return VsmFd();
  vsmRestoreStep(parent, name.c_str());
  VsmFd folder(::openat(parent, name.c_str(), kFolderFlags));
  struct stat st;
  if (!folder.valid() || ::fstat(folder.get(), &st) != 0) return VsmFd();
  if (made != nullptr) {
    made->push_back({VsmFd(::fcntl(parent, F_DUPFD_CLOEXEC, 0)), name, st.st_dev, st.st_ino});
  }
  vsmRestoreStep(folder.get(), "");
  if (::fchmod(folder.get(), kFolderMode) != 0 ||
      (owner.give && ::fchown(folder.get(), owner.uid, owner.gid) != 0)) {
    return VsmFd();
  }
  return folder;
}

}  // namespace

// ---- The target -------------------------------------------------------

VsmRestoreTarget::~VsmRestoreTarget() {
  // Only the very folder made goes, and only when empty.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    vsmRestoreStep(it->parent.get(), it->name.c_str());
    struct stat st;
    if (::fstatat(it->parent.get(), it->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == it->device && st.st_ino == it->inode) {
      ::unlinkat(it->parent.get(), it->name.c_str(), AT_REMOVEDIR);
    }
  }
}

bool VsmRestoreTarget::prepare(const std::string& output_dir) {
  if (openRoot(output_dir)) {
    vsmRestoreStep(root_.get(), kVsmDataFolderName);
    struct stat st;
    if (::fstatat(root_.get(), kVsmDataFolderName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode)) {
      VSM_LOG(1, "Refused the restore into %s: %s is no folder", root_path_.c_str(),
              kVsmDataFolderName);
      return false;
    }
    data_ = VsmFd(::openat(root_.get(), kVsmDataFolderName, kFolderFlags));
    if (!data_.valid() && errno == ENOENT) {
      data_ = makeFolder(root_.get(), kVsmDataFolderName, owner_, &made_);
    }
    if (data_.valid()) return true;
  }
  VSM_LOG(4, "Failed to prepare %s for the restore", output_dir.c_str());
  return false;
}

std::string VsmRestoreTarget::dataPath() const {
  return root_path_ + "/" + kVsmDataFolderName;
}

// Opens the target from the root folder down, making its missing parents
// and itself.
bool VsmRestoreTarget::openRoot(const std::string& output_dir) {
  std::error_code ec;
  fs::path wanted = fs::absolute(output_dir, ec).lexically_normal();
  if (!wanted.has_filename()) wanted = wanted.parent_path();
  if (ec || !wanted.has_filename() || !findOwner(wanted.string())) return false;
  VsmFd at(::open("/", kWayFlags));
  bool making = false;
  for (const fs::path& part : wanted.relative_path()) {
    const std::string name = part.string();
    VsmFd next;
    if (!making) {
      next = VsmFd(::openat(at.get(), name.c_str(), kWayFlags));
      if (!next.valid() && errno != ENOENT) return false;
      making = !next.valid();
    }
    if (making) {
      next = makeFolder(at.get(), name, owner_, &made_);
      if (!next.valid()) return false;
    }
    at = std::move(next);
  }
  if (!at.valid()) return false;
  root_ = std::move(at);
  root_path_ = fs::canonical(wanted, ec).string();
  if (ec) root_path_ = wanted.string();
  return true;
}

// The owner of `wanted`, or of the nearest folder above it that exists.
bool VsmRestoreTarget::findOwner(const std::string& wanted) {
  if (::geteuid() != 0) return true;
  for (fs::path at = wanted;; at = at.parent_path()) {
    struct stat st;
    if (::stat(at.c_str(), &st) == 0) {
      owner_ = {true, st.st_uid, st.st_gid};
      return true;
    }
    if (errno != ENOENT || at == at.parent_path()) return false;
  }
}

// ---- The places -------------------------------------------------------

bool VsmRestorePlacer::check(const std::vector<VsmStagedEntry>& entries) {
  struct stat staging;
  if (::fstat(staging_.folder(), &staging) != 0) return false;
  for (const VsmStagedEntry& entry : entries) {
    // The first component is the data folder, which is open.
    const std::vector<std::string> parts = vsmEntryNameParts(entry.place);
    int folder = target_.dataFolder();
    std::string place = parts.empty() ? "" : parts[0];
    for (std::size_t i = 1; i < parts.size() && folder >= 0; ++i) {
      place += "/" + parts[i];
      const bool isFolder = i + 1 < parts.size() || entry.staged.empty();
      int opened = -1;
      const char* fault = look(folder, parts[i], place, isFolder, staging.st_dev, opened);
      if (fault != nullptr) return refused(place, fault);
      // A log beside the database belongs to the one there (a program
      // writing it, or killed while it did): opened with the restored one,
      // it would be played into it.
      if (!isFolder && entry.place == kVsmDatabaseEntry && folder >= 0) {
        fault = vsmLogBesideDatabase(folder, kVsmDatabaseFileName);
        if (fault != nullptr) return refused(entry.place, fault);
      }
      folder = opened;  // -1 once a folder is missing: nothing below it is there
    }
  }
  return true;
}

// Looks at what holds `name` in the folder open at `parent`, the place
// `place` of an entry (a folder when `folder`), and opens it when it is a
// folder, into `opened` (-1 for a file, or when nothing is there). Why it
// keeps the entry from taking its place by a rename from `device`, or null.
const char* VsmRestorePlacer::look(int parent, const std::string& name, const std::string& place,
                                   bool folder, dev_t device, int& opened) {
  opened = -1;
  if (const auto known = folders_.find(place); known != folders_.end()) {
    opened = known->second.get();
    return nullptr;
  }
  vsmRestoreStep(parent, name.c_str());
  struct stat held;
  if (::fstatat(parent, name.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? nullptr : "its place in the target cannot be read";
  }
  if (S_ISLNK(held.st_mode)) return "a symbolic link holds its place in the target";
  if (S_ISDIR(held.st_mode) != folder) {
    return "something of another kind holds its place in the target";
  }
  if (!folder) return nullptr;
  if (held.st_dev != device) return "it is on another file system";
  vsmRestoreStep(parent, name.c_str());
  VsmFd open(::openat(parent, name.c_str(), kFolderFlags));
  struct stat st;
  if (!open.valid() || ::fstat(open.get(), &st) != 0) {
    return "its place in the target cannot be read";
  }
  if (st.st_dev != held.st_dev || st.st_ino != held.st_ino) {
    return "its place in the target changed during the restore";
  }
  opened = open.get();
  folders_.emplace(place, std::move(open));
  return nullptr;
}

bool VsmRestorePlacer::moveIn(const std::vector<VsmStagedEntry>& entries) {
  const std::string records = std::string(kVsmDataFolderName) + "/" + kVsmTemporaryRecordsName;
  if (wayFolder(target_.dataFolder(), kVsmTemporaryRecordsName, records) < 0) {
    VSM_LOG(4, "Failed to extract: %s/%s cannot be made", target_.root().c_str(),
            records.c_str());
    return false;
  }
  target_.keep();
  const VsmStagedEntry* database = nullptr;
  for (const VsmStagedEntry& entry : entries) {
    if (entry.place == kVsmDatabaseEntry) {
      database = &entry;
    } else if (!moveEntry(entry)) {
      return false;
    }
  }
  return database == nullptr || moveEntry(*database);
}

// The folder `name` in the folder open at `parent`, the place `place`:
// the one check() opened, or the one there now (no link followed), or one
// made (0700, given to the owner); brought to 0700. -1 when none can be
// had.
int VsmRestorePlacer::wayFolder(int parent, const std::string& name, const std::string& place) {
  auto known = folders_.find(place);
  if (known == folders_.end()) {
    vsmRestoreStep(parent, name.c_str());
    VsmFd folder(::openat(parent, name.c_str(), kFolderFlags));
    if (!folder.valid() && errno == ENOENT) {
      folder = makeFolder(parent, name, target_.owner(), nullptr);
    }
    if (!folder.valid()) return -1;
    known = folders_.emplace(place, std::move(folder)).first;
  }
  const int folder = known->second.get();
  vsmRestoreStep(folder, "");
  struct stat st;
  if (::fstat(folder, &st) != 0 ||
      ((st.st_mode & 07777) != kFolderMode && ::fchmod(folder, kFolderMode) != 0)) {
    return -1;
  }
  return folder;
}

// Makes the folders on the entry's way and renames its staged file into
// its place.
bool VsmRestorePlacer::moveEntry(const VsmStagedEntry& entry) {
  const std::vector<std::string> parts = vsmEntryNameParts(entry.place);
  int folder = target_.dataFolder();
  std::string place = parts.empty() ? "" : parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) {
    place += "/" + parts[i];
    const bool isFolder = i + 1 < parts.size() || entry.staged.empty();
    bool placed = false;
    if (isFolder) {
      folder = wayFolder(folder, parts[i], place);
      placed = folder >= 0;
    } else {
      vsmRestoreStep(folder, parts[i].c_str());
      placed = ::renameat(staging_.folder(), entry.staged.c_str(), folder, parts[i].c_str()) == 0;
    }
    if (!placed) {
      VSM_LOG(4, "Failed to extract: %s/%s cannot be put in place", target_.root().c_str(),
              place.c_str());
      return false;
    }
  }
  return true;
}
