#include "vsm_start_lock.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "vsm_logging.h"

namespace {

constexpr char kDataFolder[] = ".vessomar";

std::string errorText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

bool vsmTakeStartLock(VsmDataFolderLock& lock, std::string& data_folder) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  data_folder = ec ? kDataFolder : (cwd / kDataFolder).string();
  // mkdir's mode passes through the umask; chmod sets it exactly.
  if (::mkdir(kDataFolder, 0700) == 0) ::chmod(kDataFolder, 0700);
  switch (lock.take(kDataFolder, kVsmStartLockWait)) {
    case VsmDataFolderLock::Outcome::kTaken:
      return true;
    case VsmDataFolderLock::Outcome::kHeld:
      VSM_LOG(1, "The data folder %s is in use by another program or a restore",
              data_folder.c_str());
      return false;
    case VsmDataFolderLock::Outcome::kUnavailable:
      VSM_LOG(2, "Running without the lock of %s: %s", data_folder.c_str(),
              errorText(errno).c_str());
      return true;
  }
  return true;
}
