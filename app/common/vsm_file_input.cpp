#include "vsm_file_input.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Large reads keep a file of hundreds of megabytes to a few hundred calls;
// small enough that no single call holds the caller for long.
constexpr uint64_t kReadBlockBytes = 8 << 20;
// Four readers come close to what memory takes; a piece of less than a few
// megabytes is not worth a thread.
constexpr unsigned kParallelReaders = 4;
constexpr uint64_t kMinParallelPiece = 8 << 20;
// Pieces start on huge-page boundaries, so no two readers fault in the same
// huge page of the destination.
constexpr uint64_t kPieceAlignment = 2 << 20;

// The span a thread reads inside vsmReadGuarded, and where to go back to when
// a read in it fails.
struct Guard {
  const unsigned char* begin;
  const unsigned char* end;
  sigjmp_buf resume;
};

// Plain pointers only: read by the signal handler.
thread_local Guard* tGuard = nullptr;
struct sigaction gPreviousSigbus;
std::once_flag gSigbusInstalled;

void onSigbus(int signal, siginfo_t* info, void* context) {
  Guard* guard = tGuard;
  const auto* at = static_cast<const unsigned char*>(info->si_addr);
  if (guard != nullptr && at >= guard->begin && at < guard->end) {
    siglongjmp(guard->resume, 1);
  }
  // Not a guarded read: what would have happened without this handler.
  if ((gPreviousSigbus.sa_flags & SA_SIGINFO) != 0) {
    gPreviousSigbus.sa_sigaction(signal, info, context);
  } else if (gPreviousSigbus.sa_handler != SIG_DFL && gPreviousSigbus.sa_handler != SIG_IGN) {
    gPreviousSigbus.sa_handler(signal);
  } else {
    // The faulting read runs again on return and meets that disposition.
    ::sigaction(SIGBUS, &gPreviousSigbus, nullptr);
  }
}

void installSigbusHandler() {
  struct sigaction action = {};
  action.sa_sigaction = onSigbus;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &gPreviousSigbus);
}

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

bool vsmNamesOpenFile(int folder, const char* name, int fd) {
  struct stat named, opened;
  return ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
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

bool vsmReadInParallel(int fd, uint64_t offset, unsigned char* dest, uint64_t length) {
  const uint64_t readers =
      std::clamp<uint64_t>(length / kMinParallelPiece, 1, kParallelReaders);
  const uint64_t piece =
      (length / readers + kPieceAlignment - 1) & ~(kPieceAlignment - 1);
  std::array<std::thread, kParallelReaders> threads;
  std::array<bool, kParallelReaders> read{};
  const auto readPiece = [&](uint64_t i) {
    const uint64_t from = std::min(i * piece, length);
    read[i] = vsmReadExactly(fd, offset + from, dest + from, std::min(piece, length - from));
  };
  for (uint64_t i = 1; i < readers; ++i) {
    try {
      threads[i] = std::thread(readPiece, i);
    } catch (const std::system_error&) {
      readPiece(i);  // no thread to be had: this one reads it
    }
  }
  readPiece(0);
  bool all = true;
  for (uint64_t i = 0; i < readers; ++i) {
    if (threads[i].joinable()) threads[i].join();
    all = all && read[i];
  }
  return all;
}

VsmMappedFile::~VsmMappedFile() {
  if (data_ != nullptr) ::munmap(data_, static_cast<std::size_t>(length_));
}

bool VsmMappedFile::map(int fd, uint64_t length) {
  if (length == 0) return true;
  void* bytes = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
  if (bytes == MAP_FAILED) return false;
  data_ = static_cast<unsigned char*>(bytes);
  length_ = length;
  return true;
}

bool vsmReadGuardedCall(const VsmMappedFile& file, void (*run)(void*), void* work) {
  std::call_once(gSigbusInstalled, installSigbusHandler);
  Guard guard{file.data(), file.data() + file.length(), {}};
  Guard* const outer = tGuard;
  if (sigsetjmp(guard.resume, 1) != 0) {
    tGuard = outer;
    return false;
  }
  tGuard = &guard;
  run(work);
  tGuard = outer;
  return true;
}
