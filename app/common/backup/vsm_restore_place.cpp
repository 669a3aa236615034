#include "vsm_restore_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vsm_backup_entries.h"
#include "vsm_fs_helpers.h"
#include "vsm_logging.h"
#include "vsm_restore_database.h"
#include "vsm_restore_entries.h"
#include "vsm_restore_rules.h"
#include "vsm_restore_staging.h"
#include "vsm_restore_steps.h"
#include "vsm_temporaries.h"

namespace {

// An entry with its place's components.
struct Ordered {
  const VsmStagedEntry* entry;
  std::vector<std::string> parts;
};

// The entries in the order they are placed: by their places' components,
// so that the entries of a folder come one after another, after those of
// the folders above it; the database last.
std::vector<Ordered> inOrder(const std::vector<VsmStagedEntry>& entries) {
  std::vector<Ordered> order;
  order.reserve(entries.size());
  for (const VsmStagedEntry& entry : entries) {
    order.push_back({&entry, vsmEntryNameParts(entry.place)});
  }
  std::sort(order.begin(), order.end(), [](const Ordered& a, const Ordered& b) {
    const bool aLast = a.entry->place == kVsmDatabaseEntry;
    const bool bLast = b.entry->place == kVsmDatabaseEntry;
    return aLast != bLast ? bLast : a.parts < b.parts;
  });
  return order;
}

// The first `count` components joined by "/".
std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  return out;
}

}  // namespace

bool VsmRestorePlacer::check(const std::vector<VsmStagedEntry>& entries) {
  if (!findDevice()) return false;
  bool fits = true;
  for (const Ordered& at : inOrder(entries)) {
    const bool file = !at.entry->staged.empty();
    int folder = -1;
    const Walk walk = openWay(at.parts, file ? at.parts.size() - 1 : at.parts.size(),
                              Mode::kCheck, folder);
    if (walk == Walk::kMissing) continue;  // nothing below it is there
    fits = walk == Walk::kOpen && (!file || checkFile(folder, at.parts, at.entry->place));
    if (!fits) break;
  }
  way_.clear();
  return fits;
}

bool VsmRestorePlacer::moveIn(const std::vector<VsmStagedEntry>& entries) {
  // Held while moving and given up to take back: the taking back reaches
  // every folder the moves reached, also after they ran out of
  // descriptors.
  VsmFd reserve(::fcntl(target_.dataFolder(), F_DUPFD_CLOEXEC, 0));
  if (!reserve.valid()) return failed(kVsmDataFolderName, "cannot be opened again", errno);
  int folder = -1;
  bool placed = findDevice() &&
                openWay({kVsmDataFolderName, kVsmTemporaryRecordsName}, 2, Mode::kMove, folder) ==
                    Walk::kOpen;
  if (placed) {
    for (const Ordered& at : inOrder(entries)) {
      if (!(placed = place(*at.entry, at.parts))) break;
    }
  }
  way_.clear();
  if (placed) {
    target_.keep();
    changes_.clear();
    return true;
  }
  reserve = VsmFd();
  takeBack();
  return false;
}

bool VsmRestorePlacer::findDevice() {
  struct stat st;
  if (::fstat(staging_.folder(), &st) != 0) {
    VSM_LOG(1, "Failed to restore into %s: %s cannot be read: %s", target_.root().c_str(),
            staging_.path().c_str(), vsmErrnoText(errno).c_str());
    return false;
  }
  device_ = st.st_dev;
  return true;
}

// Opens the folders of the first `count` components of `parts` below the
// data folder (the first), into `folder`, keeping open those on the way
// that the previous call opened. kCheck looks at each folder; kMove does
// too, and makes one that is missing or brings one there to 0700; kReach
// only opens them, to take back a change. kMissing when a folder is
// missing but for kMove; kFailed, logged but for kReach, when one cannot
// be had.
VsmRestorePlacer::Walk VsmRestorePlacer::openWay(const std::vector<std::string>& parts,
                                                 std::size_t count, Mode mode, int& folder) {
  std::size_t kept = 0;
  while (kept < way_.size() && kept + 1 < count && way_[kept].name == parts[kept + 1]) ++kept;
  way_.resize(kept);
  folder = kept == 0 ? target_.dataFolder() : way_.back().folder.get();
  for (std::size_t i = kept + 1; i < count; ++i) {
    VsmFd opened;
    if (mode == Mode::kReach) {
      vsmRestoreStep(folder, parts[i].c_str());
      opened = VsmFd(::openat(folder, parts[i].c_str(), kVsmRestoreFolderFlags));
      if (!opened.valid()) return errno == ENOENT ? Walk::kMissing : Walk::kFailed;
    } else {
      const std::string fault = look(folder, parts[i], true, opened);
      if (!fault.empty()) {
        vsmRefusedEntry(joined(parts, i + 1), fault);
        return Walk::kFailed;
      }
      if (!opened.valid() && mode == Mode::kCheck) return Walk::kMissing;
      if (!opened.valid()) {
        struct stat made {};
        opened = vsmMakeRestoreFolder(folder, parts[i], target_.owner(), made);
        const int error = errno;
        if (made.st_ino != 0) {
          changes_.push_back({Change::Kind::kMadeFolder, {parts.begin(), parts.begin() + i + 1}, 0,
                              "", made.st_dev, made.st_ino});
        }
        if (!opened.valid()) {
          failed(joined(parts, i + 1), "cannot be made", error);
          return Walk::kFailed;
        }
      } else if (mode == Mode::kMove &&
                 !tighten(opened.get(), {parts.begin(), parts.begin() + i + 1})) {
        return Walk::kFailed;
      }
    }
    folder = opened.get();
    way_.push_back({parts[i], std::move(opened)});
  }
  return Walk::kOpen;
}

// Looks at what holds `name` in the folder open at `parent`, the place of
// an entry (a folder when `folder`), and opens it into `opened` when it is
// a folder (left invalid for a file, or when nothing is there). Why it
// keeps the entry from taking its place by a rename from the staging
// folder, or "".
std::string VsmRestorePlacer::look(int parent, const std::string& name, bool folder,
                                   VsmFd& opened) {
  vsmRestoreStep(parent, name.c_str());
  struct stat held;
  if (::fstatat(parent, name.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? ""
                           : "its place in the target cannot be read: " + vsmErrnoText(errno);
  }
  if (S_ISLNK(held.st_mode)) return "a symbolic link holds its place in the target";
  if (S_ISDIR(held.st_mode) != folder) {
    return "something of another kind holds its place in the target";
  }
  if (!folder) return "";
  if (held.st_dev != device_) return "it is on another file system";
  vsmRestoreStep(parent, name.c_str());
  opened = VsmFd(::openat(parent, name.c_str(), kVsmRestoreFolderFlags));
  struct stat st;
  if (!opened.valid() || ::fstat(opened.get(), &st) != 0) {
    return "its place in the target cannot be read: " + vsmErrnoText(errno);
  }
  if (st.st_dev != held.st_dev || st.st_ino != held.st_ino) {
    opened = VsmFd();
    return "its place in the target changed during the restore";
  }
  return "";
}

// Whether the file entry at `place` (components `parts`) can take its
// place in the folder open at `folder`; a refusal is logged.
bool VsmRestorePlacer::checkFile(int folder, const std::vector<std::string>& parts,
                                 const std::string& place) {
  VsmFd none;
  const std::string fault = look(folder, parts.back(), false, none);
  if (!fault.empty()) return vsmRefusedEntry(place, fault);
  // A log beside the database belongs to the one there (a program writing
  // it, or killed while it did): opened with the restored one, it would be
  // played into it.
  if (place == kVsmDatabaseEntry) {
    const char* log = vsmLogBesideDatabase(folder, kVsmDatabaseFileName);
    if (log != nullptr) return vsmRefusedEntry(place, log);
  }
  return true;
}

// Makes the folders on the entry's way and, for a file, checks its place
// again and renames its staged file there, keeping a file it replaces
// aside in the staging folder.
bool VsmRestorePlacer::place(const VsmStagedEntry& entry, const std::vector<std::string>& parts) {
  const bool file = !entry.staged.empty();
  int folder = -1;
  if (openWay(parts, file ? parts.size() - 1 : parts.size(), Mode::kMove, folder) != Walk::kOpen) {
    return false;
  }
  if (!file) return true;
  if (!checkFile(folder, parts, entry.place)) return false;
  const int staging = staging_.folder();
  const char* name = parts.back().c_str();
  Change change{Change::Kind::kPlaced, parts, 0, "", 0, 0};
  struct stat staged;
  if (::fstatat(staging, entry.staged.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed(entry.place, "cannot be put in place", errno);
  }
  change.device = staged.st_dev;
  change.inode = staged.st_ino;
  if (staging_.keepAside(folder, name, change.aside)) {
    change.kind = Change::Kind::kReplaced;
  } else if (errno != ENOENT) {
    return failed(entry.place, "cannot be kept aside", errno);
  }
  vsmRestoreStep(folder, name);
  if (::renameat(staging, entry.staged.c_str(), folder, name) != 0) {
    return failed(entry.place, "cannot be put in place", errno);
  }
  changes_.push_back(std::move(change));
  return true;
}

// Brings the folder open at `folder`, at the place `parts`, to 0700,
// noting the mode it had.
bool VsmRestorePlacer::tighten(int folder, const std::vector<std::string>& parts) {
  vsmRestoreStep(folder, "");
  struct stat st;
  const std::string place = joined(parts, parts.size());
  if (::fstat(folder, &st) != 0) return failed(place, "cannot be read", errno);
  if ((st.st_mode & 07777) == kVsmRestoreFolderMode) return true;
  if (::fchmod(folder, kVsmRestoreFolderMode) != 0) {
    return failed(place, "cannot be brought to 0700", errno);
  }
  changes_.push_back({Change::Kind::kModeSet, parts, st.st_mode & 07777, "", 0, 0});
  return true;
}

bool VsmRestorePlacer::failed(const std::string& place, const char* what, int error) const {
  VSM_LOG(1, "Failed to restore into %s: %s %s: %s; what the restore placed is taken back",
          target_.root().c_str(), place.c_str(), what, vsmErrnoText(error).c_str());
  return false;
}

// Takes back every change, the last first.
void VsmRestorePlacer::takeBack() {
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    if (!takeBack(*it)) {
      VSM_LOG(1, "Cannot take back the failed restore's change of %s/%s: %s",
              target_.root().c_str(), joined(it->parts, it->parts.size()).c_str(),
              vsmErrnoText(errno).c_str());
    }
  }
  changes_.clear();
  way_.clear();
}

// Takes back one change: a folder's mode set back, a replaced file put
// back, a file placed or a folder made removed, as long as it is the one
// the restore placed or made.
bool VsmRestorePlacer::takeBack(const Change& change) {
  const bool ofFolder = change.kind == Change::Kind::kModeSet;
  int folder = -1;
  switch (openWay(change.parts, ofFolder ? change.parts.size() : change.parts.size() - 1,
                  Mode::kReach, folder)) {
    case Walk::kOpen:
      break;
    case Walk::kMissing:
      return true;  // gone with what it held
    case Walk::kFailed:
      return false;
  }
  const char* name = change.parts.back().c_str();
  switch (change.kind) {
    case Change::Kind::kModeSet:
      vsmRestoreStep(folder, "");
      return ::fchmod(folder, change.mode) == 0;
    case Change::Kind::kReplaced:
      vsmRestoreStep(folder, name);
      return ::renameat(staging_.folder(), change.aside.c_str(), folder, name) == 0;
    case Change::Kind::kPlaced:
    case Change::Kind::kMadeFolder: {
      vsmRestoreStep(folder, name);
      struct stat st;
      if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
      if (st.st_dev != change.device || st.st_ino != change.inode) return true;  // not ours
      const bool made = change.kind == Change::Kind::kMadeFolder;
      vsmRestoreStep(folder, name);
      return ::unlinkat(folder, name, made ? AT_REMOVEDIR : 0) == 0;
    }
  }
  return false;
}
