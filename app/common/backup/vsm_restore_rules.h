// What every part of a restore does alike: how it opens a folder in its
// target or staging folder, the modes of what it makes there, and how it
// says that an archive's entry is refused.
//
// Private to the backup and restore code. No operation throws.
#ifndef VSM_RESTORE_RULES_H_
#define VSM_RESTORE_RULES_H_

#include <fcntl.h>
#include <sys/types.h>

#include <string>

#include "vsm_logging.h"

// A folder below the target is opened for listing and as a base for *at
// calls, never through a link: whatever a user renames or swaps meanwhile,
// a step stays inside the folder that was opened.
inline constexpr int kVsmRestoreFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A data folder's state is its user's alone: folders 0700, files 0600,
// whatever the umask.
inline constexpr mode_t kVsmRestoreFolderMode = 0700;
inline constexpr mode_t kVsmRestoreFileMode = 0600;

// Logs "Refused archive entry [<name>]: <fault>" at severity 1; false.
inline bool vsmRefusedEntry(const std::string& name, const std::string& fault) {
  VSM_LOG(1, "Refused archive entry [%s]: %s", name.c_str(), fault.c_str());
  return false;
}

#endif  // VSM_RESTORE_RULES_H_
