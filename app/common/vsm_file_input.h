// Reading files through descriptors: an owned descriptor, opening a file
// that must be a regular one, reading an exact span of it (on one thread or
// several), and reading a file in place through a mapping.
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

// Whether `name` in the folder open at `folder` is, without following a
// link, the very file open at `fd`: a name can be taken over by another
// file between two steps, and only then may it be removed or kept.
bool vsmNamesOpenFile(int folder, const char* name, int fd);

// Reads exactly `length` bytes at `offset` into `dest`. False on a read
// error or an end of file before them.
bool vsmReadExactly(int fd, uint64_t offset, unsigned char* dest, uint64_t length);

// vsmReadExactly split among a few threads, for large spans: one thread
// alone cannot move bytes out of the page cache as fast as memory takes them.
bool vsmReadInParallel(int fd, uint64_t offset, unsigned char* dest, uint64_t length);

// The first bytes of a regular file, mapped read-only so that they can be
// read in place, without a copy.
//
// Another process may cut the file short while it is mapped; reading a page
// beyond its new end then raises SIGBUS. Read the bytes only inside
// vsmReadGuarded, which turns that into a failed read.
class VsmMappedFile {
 public:
  VsmMappedFile() = default;
  ~VsmMappedFile();
  VsmMappedFile(const VsmMappedFile&) = delete;
  VsmMappedFile& operator=(const VsmMappedFile&) = delete;

  // Maps the first `length` bytes of `fd`; a length of 0 maps nothing and
  // leaves data() null. False, with errno set, when the system refuses.
  bool map(int fd, uint64_t length);
  const unsigned char* data() const { return data_; }
  uint64_t length() const { return length_; }

 private:
  unsigned char* data_ = nullptr;
  uint64_t length_ = 0;
};

// Runs work() on the calling thread. When it reads a byte of `file` that is
// gone because the file was cut short meanwhile, work() is abandoned where it
// stands and the result is false; otherwise true once it returns. Since it
// may be abandoned at any point, work() must own nothing that needs undoing
// (no lock, no allocation, no object with a destructor of its own): reading
// and computing over the bytes only. Faults elsewhere keep their effect.
template <typename Work>
bool vsmReadGuarded(const VsmMappedFile& file, Work& work);

bool vsmReadGuardedCall(const VsmMappedFile& file, void (*run)(void*), void* work);

template <typename Work>
bool vsmReadGuarded(const VsmMappedFile& file, Work& work) {
  return vsmReadGuardedCall(file, [](void* w) { (*static_cast<Work*>(w))(); }, &work);
}

#endif  // VSM_FILE_INPUT_H_
