#include "vsm_fs_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace {

constexpr mode_t kPrivateFolderMode = 0700;

}  // namespace

std::string vsmErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

VsmFolderListing::VsmFolderListing(int folder) : dir_(nullptr, ::closedir) {
  // fdopendir takes the descriptor it is given: a copy leaves the caller's.
  const int listing = folder >= 0 ? ::fcntl(folder, F_DUPFD_CLOEXEC, 0) : -1;
  if (listing < 0) return;
  dir_.reset(::fdopendir(listing));
  if (!dir_) {
    const int error = errno;
    ::close(listing);
    errno = error;
    return;
  }
  // An earlier listing of `folder` may have left the shared position at
  // the end.
  ::rewinddir(dir_.get());
}

const char* VsmFolderListing::next() {
  errno = 0;
  while (const dirent* entry = ::readdir(dir_.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return entry->d_name;
  }
  return nullptr;
}

VsmPrivateFolder vsmMakePrivateFolder(const char* path) {
  if (::mkdir(path, kPrivateFolderMode) != 0) return VsmPrivateFolder::kNotMade;
  return ::chmod(path, kPrivateFolderMode) == 0 ? VsmPrivateFolder::kMade
                                                : VsmPrivateFolder::kModeNotSet;
}
