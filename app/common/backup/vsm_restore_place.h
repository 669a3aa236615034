// Placing a restore's staged entries in their target through folder
// descriptors.
//
// The target's owner can rename anything below it, or swap a folder for a
// link, while the restore runs. So the target is opened once, by a walk
// that refuses a way its owner could steer (vsm_restore_target.h), and
// every change below it (folders made or brought to 0700, owners given,
// staged files renamed into place, what a failed restore placed taken back)
// goes through descriptors of folders opened from the target's without
// following a link: openat with O_NOFOLLOW, mkdirat, fchmod and fchown on
// the opened folder, linkat and renameat between descriptors, unlinkat. A
// folder renamed or swapped meanwhile makes a step fail, or the step works
// in the folder that was opened; it never reaches outside the target. The
// staging folder and the data folder's lock work from the same descriptors
// (vsm_restore_staging.h, vsm_data_folder_lock.h).
//
// A backup holds three folders for each chat, and a restore holds as few
// descriptors as it can whatever their number: the entries are placed in
// the order of their places, so that each folder is opened once, while the
// entries in it are placed, and closed after; the folders above it stay
// open meanwhile, at most one for each component of a place.
//
// No operation throws.
#ifndef VSM_RESTORE_PLACE_H_
#define VSM_RESTORE_PLACE_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "vsm_file_input.h"
#include "vsm_restore_target.h"

class VsmRestoreStaging;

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
  VsmRestorePlacer(VsmRestoreTarget& target, VsmRestoreStaging& staging)
      : target_(target), staging_(staging) {}

  // Whether every entry can take its place: neither it nor a folder on its
  // way is a link or of the other kind there, every such folder that
  // exists is on the staging folder's file system (so that moving is
  // renaming) and opens, and no journal lies beside a database it
  // replaces. Nothing is changed. A refusal is logged at severity 1.
  bool check(const std::vector<VsmStagedEntry>& entries);

  // Moves the entries in, once check() passed: gives the data folder the
  // records folder of temporaries that a start makes (vsm_temporaries.h),
  // so that a backup of the restored state before the program's first
  // start records its temporaries too, then, folder by folder, checks
  // each entry's place again, makes the folders on its way (0700) and
  // renames its staged file into place. Folders there are brought to
  // 0700, but the data folder itself: the program's start tightens
  // whatever in a data folder is not 0700 yet. A file replaced is kept in
  // the staging folder (a second link to it) until the restore ends.
  //
  // True when every entry is in place; the target then keeps what was
  // made for it. False, with the reason logged at severity 1, when a step
  // fails: everything placed is then taken back (replaced files put back,
  // placed ones removed, modes set back, folders made removed), so the
  // target is as it was, and what the target made for the restore goes
  // with it. The database names the images, so it moves last: a restore
  // killed during its moves leaves the target's own database, beside at
  // most some images it does not name, and the replaced files, held only
  // by the staging folder, go with its sweep.
  bool moveIn(const std::vector<VsmStagedEntry>& entries);

 private:
  // A change moveIn made, to take back when it fails.
  struct Change {
    enum class Kind { kMadeFolder, kModeSet, kPlaced, kReplaced } kind;
    std::vector<std::string> parts;  // its place's components
    mode_t mode = 0;                 // kModeSet: the folder's mode before
    std::string aside;               // kReplaced: the former file's name in staging
    dev_t device = 0;                // kMadeFolder, kPlaced: what was made
    ino_t inode = 0;
  };
  // A folder on the way to the places being worked in, open.
  struct Open {
    std::string name;
    VsmFd folder;
  };

  enum class Mode { kCheck, kMove, kReach };
  enum class Walk { kMissing, kOpen, kFailed };
  bool findDevice();
  Walk openWay(const std::vector<std::string>& parts, std::size_t count, Mode mode, int& folder);
  std::string look(int parent, const std::string& name, bool folder, VsmFd& opened);
  bool checkFile(int folder, const std::vector<std::string>& parts, const std::string& place);
  bool place(const VsmStagedEntry& entry, const std::vector<std::string>& parts);
  bool tighten(int folder, const std::vector<std::string>& parts);
  bool failed(const std::string& place, const char* what, int error) const;
  void takeBack();
  bool takeBack(const Change& change);

  VsmRestoreTarget& target_;
  VsmRestoreStaging& staging_;
  dev_t device_ = 0;         // the staging folder's file system
  std::vector<Open> way_;    // from the data folder's first folder down
  std::vector<Change> changes_;
};

#endif  // VSM_RESTORE_PLACE_H_
