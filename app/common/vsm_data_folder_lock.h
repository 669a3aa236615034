// The lock that makes one process the owner of a data folder.
//
// A running program and a restore both change a data folder's state as a
// whole: a restore beside a program would replace the database under it,
// two restores would mix two states, two programs would write one state
// each from its own idea of it. Each takes this lock first and holds it
// for as long as it runs. The lock is an flock(2) on the file "LOCK" of the
// data folder (0600, empty), so the kernel releases it when its holder
// ends, however it ends, and a lock file left behind holds nothing.
//
// Readers that change nothing (a backup) need no lock.
//
// No operation throws.
#ifndef VSM_DATA_FOLDER_LOCK_H_
#define VSM_DATA_FOLDER_LOCK_H_

#include <chrono>
#include <string>

#include "vsm_file_input.h"

// The lock file's name in a data folder.
inline constexpr char kVsmDataFolderLockName[] = "LOCK";

class VsmDataFolderLock {
 public:
  enum class Outcome {
    kTaken,        // this object holds the lock
    kHeld,         // another holder kept it for the whole wait
    kUnavailable,  // no lock file can be had here (a read-only file system)
  };

  // `leave_no_file`: a holder that must leave the data folder as it found
  // it removes the lock file again on release when it made it.
  explicit VsmDataFolderLock(bool leave_no_file = false) : leave_no_file_(leave_no_file) {}
  ~VsmDataFolderLock() { release(); }
  VsmDataFolderLock(const VsmDataFolderLock&) = delete;
  VsmDataFolderLock& operator=(const VsmDataFolderLock&) = delete;

  // Takes the lock of `data_folder`, an existing folder, making its lock
  // file when missing; while another holds it, tries again until `wait`
  // has passed. kUnavailable, with errno set, when the lock file cannot be
  // made or opened, or something else than a regular file holds its name.
  // Nothing is logged: what a refusal means is the caller's to say.
  Outcome take(const std::string& data_folder,
               std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  // The same in the data folder open at `data_folder`, for a holder that
  // works through descriptors: the lock file is made and opened in that
  // very folder, whatever its path names meanwhile.
  Outcome take(int data_folder, std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  // Releases the lock, if held.
  void release();

  bool held() const { return file_.valid(); }

 private:
  Outcome tryOnce(int data_folder);

  bool leave_no_file_;
  bool made_ = false;  // the held lock file was made by this object
  VsmFd folder_;
  VsmFd file_;  // locked while valid
};

#endif  // VSM_DATA_FOLDER_LOCK_H_
