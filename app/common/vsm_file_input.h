// Reading files through descriptors: an owned descriptor, opening a file
// that must be a regular one, and reading an exact span of it.
//
// Paths here come from the chat client or from a folder a peer's file lies
// in, so a pipe or a device under such a path must never block or feed the
// caller: only regular files are opened.
#ifndef VSM_FILE_INPUT_H_
#define VSM_FILE_INPUT_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

// An owned file descriptor, closed when it goes. -1 means none.
class VsmFd {
 public:
  VsmFd() = default;
  explicit VsmFd(int fd) : fd_(fd) {}
  ~VsmFd();
  VsmFd(VsmFd&& other) noexcept : fd_(other.release()) {}
  VsmFd& operator=(VsmFd&& other) noexcept;
  VsmFd(const VsmFd&) = delete;
  VsmFd& operator=(const VsmFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// Opens `path` read-only when it names a regular file (links followed, as
// for any path the caller chose) and fills `st` with its status. An invalid
// descriptor, with errno set, for anything else; a pipe is not waited on.
VsmFd vsmOpenRegularFile(const std::string& path, struct stat& st);

// Reads exactly `length` bytes at `offset` into `dest`. False on a read
// error or an end of file before them.
bool vsmReadExactly(int fd, uint64_t offset, unsigned char* dest, uint64_t length);

#endif  // VSM_FILE_INPUT_H_
