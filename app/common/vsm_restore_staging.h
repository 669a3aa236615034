// The folders a restore stages an archive's entries in, and their removal
// once their restore is gone.
//
// A restore writes every entry of an archive into a staging folder of the
// data folder (".restore-XXXXXX" in ".vessomar/") before any goes into
// place. Such a folder holds a copy of the database and the images, so a
// restore killed meanwhile must not leave it for good. Its first file is a
// marker (".owner"), locked for as long as its restore lives; a staging
// folder whose marker no one holds is left over, and the next restore into
// that data folder, or the program's next start in it, removes it.
//
// No operation throws.
#ifndef VSM_RESTORE_STAGING_H_
#define VSM_RESTORE_STAGING_H_

#include <sys/types.h>

#include <string>

#include "vsm_file_input.h"

// Removes every staging folder in `data_folder` whose restore has ended:
// one with a marker that no one holds, and one that is empty (its restore
// ended before it wrote the marker). A folder whose marker is held, or
// that holds files but no marker, is left alone. Each removal is logged.
// A removal never leaves the data folder's mount: a file system mounted,
// or a folder bound, inside a staging folder keeps everything in it, and
// the staging folder stays around it (logged).
void vsmSweepRestoreStaging(const std::string& data_folder);

// One restore's staging folder, removed with everything in it when the
// object goes.
class VsmRestoreStaging {
 public:
  VsmRestoreStaging() = default;
  ~VsmRestoreStaging();
  VsmRestoreStaging(const VsmRestoreStaging&) = delete;
  VsmRestoreStaging& operator=(const VsmRestoreStaging&) = delete;

  // Makes a new staging folder (0700) in `data_folder`, which must exist,
  // with its marker, locked until the object goes. False (logged) when it
  // cannot be made.
  bool make(const std::string& data_folder);

  // Gives the folder and its marker to the user `uid` (group `gid`), so
  // that the program of a data folder that user owns can sweep what a
  // restore run as root and killed left. False (logged) on failure.
  bool giveTo(uid_t uid, gid_t gid);

  // The folder's path; "" until make() succeeded.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  VsmFd folder_;
  VsmFd marker_;  // locked while the object lives
};

#endif  // VSM_RESTORE_STAGING_H_
