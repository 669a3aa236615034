#include "vsm_file_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Large reads keep a file of hundreds of megabytes to a few hundred calls;
// small enough that no single call holds the caller for long.
constexpr uint64_t kReadBlockBytes = 8 << 20;

}  // namespace

VsmFd::~VsmFd() {
  if (fd_ >= 0) ::close(fd_);
}

VsmFd& VsmFd::operator=(VsmFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int VsmFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

VsmFd vsmOpenRegularFile(const std::string& path, struct stat& st) {
  // Non-blocking so that opening a pipe returns at once; it changes nothing
  // for a regular file.
  VsmFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return fd;
  if (::fstat(fd.get(), &st) != 0) return VsmFd();
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return VsmFd();
  }
  return fd;
}

bool vsmReadExactly(int fd, uint64_t offset, unsigned char* dest, uint64_t length) {
  uint64_t done = 0;
  while (done < length) {
    const std::size_t want = static_cast<std::size_t>(std::min(length - done, kReadBlockBytes));
    const ssize_t got = ::pread(fd, dest + done, want, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<uint64_t>(got);
  }
  return true;
}
