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
// A restore run as root works in a data folder another user owns, who may
// rename and replace what is in it meanwhile. So everything here works
// from descriptors of the data folder and the staging folder, opened
// without following a link: whatever is renamed or swapped for a link,
// nothing outside the data folder is made, changed or removed.
//
// No operation throws.
#ifndef VSM_RESTORE_STAGING_H_
#define VSM_RESTORE_STAGING_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "vsm_file_input.h"

// Removes every staging folder in the data folder open at `data_folder`
// (named `data_path` in log lines) whose restore has ended: one with a
// marker that no one holds, and one that is empty (its restore ended
// before it wrote the marker). A folder whose marker is held, or that
// holds files but no marker, is left alone. Each removal is logged. A
// removal never leaves the data folder's mount: a file system mounted, or
// a folder bound, inside a staging folder keeps everything in it, and the
// staging folder stays around it (logged).
void vsmSweepRestoreStaging(int data_folder, const std::string& data_path);

// The same in the data folder at `data_path`, which the program names.
void vsmSweepRestoreStaging(const std::string& data_path);

// One restore's staging folder, removed with everything in it when the
// object goes: the files it made and kept by their names, needing no
// descriptor beyond those it holds, then anything else.
class VsmRestoreStaging {
 public:
  VsmRestoreStaging() = default;
  ~VsmRestoreStaging();
  VsmRestoreStaging(const VsmRestoreStaging&) = delete;
  VsmRestoreStaging& operator=(const VsmRestoreStaging&) = delete;

  // Makes a new staging folder (0700) in the data folder open at
  // `data_folder`, named `data_path` in paths and log lines, with its
  // marker, locked until the object goes. False (logged) when it cannot be
  // made.
  bool make(int data_folder, const std::string& data_path);

  // Gives the folder and its marker, and every file made in it from now
  // on, to the user `uid` (group `gid`), so that the program of a data
  // folder that user owns can sweep what a restore run as root and killed
  // left. False (logged) on failure.
  bool giveTo(uid_t uid, gid_t gid);

  // Makes the file `name` in the folder, for writing: new (never one that
  // was there, nor through a link), mode 0600 whatever the umask, and
  // given as giveTo said. Invalid (logged) when it cannot be made.
  VsmFd makeFile(const std::string& name);

  // Removes the file `name` from the folder.
  void removeFile(const std::string& name);

  // Keeps the file `name` of the folder open at `folder`, which must be on
  // the staging folder's file system, as a second link in the staging
  // folder until the object goes, under a name of its own, set in
  // `aside`. False, errno set, when it cannot be linked (ENOENT: nothing
  // holds that name).
  bool keepAside(int folder, const std::string& name, std::string& aside);

  // The folder's descriptor; -1 until make() succeeded.
  int folder() const { return folder_.get(); }

  // The folder's path; "" until make() succeeded.
  const std::string& path() const { return path_; }

 private:
  VsmFd data_;        // the data folder
  std::string name_;  // the folder's name in it
  std::string path_;
  VsmFd folder_;
  VsmFd marker_;  // locked while the object lives
  std::vector<std::string> files_;  // the names of the files made or kept here
  std::size_t asides_ = 0;          // files kept aside so far
  bool give_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

#endif  // VSM_RESTORE_STAGING_H_
