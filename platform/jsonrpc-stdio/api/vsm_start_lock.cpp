/*
 * Builds the data folder's full name for messages, makes the folder, then waits for its lock. Only
 * a holder still present after the wait stops the start; an unavailable lock still lets the
 * program run.
 */
#include "vsm_start_lock.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "vsm_fs_helpers.h"
#include "vsm_logging.h"

namespace {

constexpr char kDataFolder[] = ".vessomar";

}  // namespace

bool vsmTakeStartLock(VsmDataFolderLock& lock, std::string& data_folder) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  // When the working folder cannot be read, the message names the folder by its relative name.
  data_folder = ec ? kDataFolder : (cwd / kDataFolder).string();
  vsmMakePrivateFolder(kDataFolder);
  switch (lock.take(kDataFolder, kVsmStartLockWait)) {
    case VsmDataFolderLock::Outcome::kTaken:
      return true;
    case VsmDataFolderLock::Outcome::kHeld:
      VSM_LOG(1, "The data folder %s is in use by another program or a restore",
              data_folder.c_str());
      return false;
    case VsmDataFolderLock::Outcome::kUnavailable:
      VSM_LOG(2, "Running without the lock of %s: %s", data_folder.c_str(),
              vsmErrnoText(errno).c_str());
      return true;
  }
  return true;
}
