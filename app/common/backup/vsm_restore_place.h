// Placing a restore in its target through folder descriptors.
//
// A restore may run as root into a folder another user owns, and that user
// can rename anything below it, or swap a folder for a link, while the
// restore runs: a path looked at and then used again would lead root
// anywhere on the machine. So the target is opened once, and every change
// below it (folders made or brought to 0700, owners given, staged files
// renamed into place, folders made for a refused restore removed again)
// goes through descriptors of folders opened from the target's without
// following a link: openat with O_NOFOLLOW, mkdirat, fchmod and fchown on
// the opened folder, renameat between descriptors, unlinkat. A folder
// renamed or swapped meanwhile makes a step fail, or the step works in the
// folder that was opened; it never reaches outside the target. The target
// and the folders on its way are the caller's to name: links there are
// followed, once, when it is opened. The staging folder and the data
// folder's lock work from the same descriptors (vsm_restore_staging.h,
// vsm_data_folder_lock.h).
//
// No operation throws.
#ifndef VSM_RESTORE_PLACE_H_
#define VSM_RESTORE_PLACE_H_

#include <sys/types.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "vsm_file_input.h"

class VsmRestoreStaging;

// Who gets what a restore run as root makes and places: the owner of the
// target, or of the nearest folder above it that exists. A restore run by
// anyone else makes what its user owns.
struct VsmRestoreOwner {
  bool give = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The folder a restore goes into, and its data folder. What a restore that
// moves nothing in made for them (missing parents of the target, the
// target, its data folder) is removed again when the object goes.
class VsmRestoreTarget {
 public:
  VsmRestoreTarget() = default;
  ~VsmRestoreTarget();
  VsmRestoreTarget(const VsmRestoreTarget&) = delete;
  VsmRestoreTarget& operator=(const VsmRestoreTarget&) = delete;

  // Opens the target `output_dir`, making it and its missing parents
  // (0700) when missing, and opens its data folder, making it (0700) when
  // missing; for a restore run as root, finds who gets what it makes.
  // False, logged, when either cannot be had; something but a folder under
  // the data folder's name (a link included) refuses the restore.
  bool prepare(const std::string& output_dir);

  // What was made stays: entries move in.
  void keep() { made_.clear(); }

  int dataFolder() const { return data_.get(); }
  // The target's path as it was opened (absolute, its links resolved), and
  // its data folder's: for log lines, and for what needs a path.
  const std::string& root() const { return root_path_; }
  std::string dataPath() const;
  const VsmRestoreOwner& owner() const { return owner_; }

  // A folder this object made, to be removed unless kept.
  struct Made {
    VsmFd parent;
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
  };

 private:
  bool openRoot(const std::string& output_dir);
  bool findOwner(const std::string& wanted);

  VsmFd root_;  // may be a path-only descriptor
  VsmFd data_;
  std::string root_path_;
  VsmRestoreOwner owner_;
  std::vector<Made> made_;
};

// An entry staged by a restore: its place below the target, components
// joined by "/", and the name of its file in the staging folder ("" for a
// folder).
struct VsmStagedEntry {
  std::string place;
  std::string staged;
};

// Puts a restore's staged entries in their places in the target.
class VsmRestorePlacer {
 public:
  VsmRestorePlacer(VsmRestoreTarget& target, const VsmRestoreStaging& staging)
      : target_(target), staging_(staging) {}

  // Whether every entry can take its place: neither it nor a folder on its
  // way is a link or of the other kind there, every such folder that
  // exists is on the staging folder's file system (so that moving is
  // renaming) and opens, and no journal lies beside a database it
  // replaces. The folders are opened here, once, and kept for the moves.
  // A refusal is logged.
  bool check(const std::vector<VsmStagedEntry>& entries);

  // Moves the entries in, once check() passed: gives the data folder the
  // records folder of temporaries that a start makes (vsm_temporaries.h),
  // so that a backup of the restored state before the program's first
  // start records its temporaries too, then makes the folders on each
  // entry's way (0700) and renames its staged file into place. Folders
  // there are brought to 0700, but the data folder itself: the program's
  // start tightens whatever in a data folder is not 0700 yet. The database
  // names the images, so it moves last: a move that stops half-way all
  // the same (a kill, a failure) leaves the target's own database, beside
  // at most some images it does not name. False, logged, when a step
  // fails.
  bool moveIn(const std::vector<VsmStagedEntry>& entries);

 private:
  const char* look(int parent, const std::string& name, const std::string& place, bool folder,
                   dev_t device, int& opened);
  int wayFolder(int parent, const std::string& name, const std::string& place);
  bool moveEntry(const VsmStagedEntry& entry);

  VsmRestoreTarget& target_;
  const VsmRestoreStaging& staging_;
  std::unordered_map<std::string, VsmFd> folders_;  // place -> the folder opened there
};

#endif  // VSM_RESTORE_PLACE_H_
