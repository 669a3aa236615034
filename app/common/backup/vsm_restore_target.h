// The folder a restore goes into: the walk to it, who gets what the restore
// makes, and its data folder.
//
// A restore may run as root into a folder another user owns. That user
// can rename anything in the folders they own, or swap a folder for a link,
// before and while the restore runs: a path looked at and then used again
// would lead root anywhere on the machine. So the target is opened once,
// by a walk from "/" one component at a time (a relative target is taken
// below the working folder's path), and every later step starts from that
// descriptor. The walk refuses a way that a user other than root could
// steer, as systemd's safe path resolution does:
// - A folder below one owned by a user other than root must belong to that
//   same user: nobody hands root a folder of somebody else's from a folder
//   of their own.
// - A symbolic link is followed only when it, and the folder holding it,
//   belong to root (or to the restore's own user, who may steer their own
//   restore), and nobody else may write to that folder: links an
//   administrator set up (/var -> /private/var) work, while a link in a
//   user's folder, or in /tmp, is refused. A link followed is resolved by
//   the same walk, from "/" for an absolute one; at most 40 are followed.
// Such a way is refused with a severity-1 line and nothing is made. The
// owner of what the restore makes is taken from the folder opened (the
// target, or the nearest folder above it that exists when the walk makes
// the rest), never looked up by its path again; the target's path in log
// lines is the one the walk went, its links resolved.
//
// No operation throws.
#ifndef VSM_RESTORE_TARGET_H_
#define VSM_RESTORE_TARGET_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "vsm_file_input.h"

// Who gets what a restore run as root makes and places: the owner of the
// target, or of the nearest folder above it that exists. A restore run by
// anyone else makes what its user owns.
struct VsmRestoreOwner {
  bool give = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Makes the folder `name` in the folder open at `parent`, opens it without
// following a link, and gives it mode 0700 (mkdirat's passes the umask)
// and, when asked, its owner; `made` gets what the folder made is (device
// and inode) once it is made, also when a later step fails, and stays as
// it was when nothing was made. Invalid, errno set, on failure (ESTALE:
// another folder took its name before it was opened).
VsmFd vsmMakeRestoreFolder(int parent, const std::string& name, const VsmRestoreOwner& owner,
                           struct stat& made);

// The folder a restore goes into, and its data folder. What a restore that
// moves nothing in made for them (missing parents of the target, the
// target, its data folder) is removed again when the object goes.
class VsmRestoreTarget {
 public:
  VsmRestoreTarget() = default;
  ~VsmRestoreTarget();
  VsmRestoreTarget(const VsmRestoreTarget&) = delete;
  VsmRestoreTarget& operator=(const VsmRestoreTarget&) = delete;

  // Walks to the target `output_dir` as above, making it and its missing
  // parents (0700) when missing, and opens its data folder, making it
  // (0700) when missing; for a restore run as root, finds who gets what it
  // makes. False, logged at severity 1, when either cannot be had; a way
  // the walk refuses, and something but a folder under the data folder's
  // name (a link included), refuse the restore.
  bool prepare(const std::string& output_dir);

  // What was made stays: entries moved in.
  void keep() { made_.clear(); }

  int dataFolder() const { return data_.get(); }
  // The target's path as the walk went (absolute, its links resolved), and
  // its data folder's: for log lines, and for what needs a path.
  const std::string& root() const { return root_path_; }
  std::string dataPath() const;
  const VsmRestoreOwner& owner() const { return owner_; }

 private:
  // A folder this object made, to be removed unless kept.
  struct Made {
    VsmFd parent;
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
  };

  bool openRoot(const std::string& output_dir);
  bool refuse(const std::string& output_dir, const std::string& why) const;
  VsmFd make(int parent, const std::string& name);

  VsmFd root_;  // a path-only descriptor
  VsmFd data_;
  std::string root_path_;
  VsmRestoreOwner owner_;
  std::vector<Made> made_;
};

#endif  // VSM_RESTORE_TARGET_H_
