/*
 * Makes a new file in a folder without exposing it half-written. VsmNewFile opens the folder,
 * creates an unnamed file when the file system allows or else a temporary whose name record_
 * makes, and fills it by pwrite, uncached writes or a shared mapping. finish trims it, then place,
 * placeBeside or replace gives it its final name. place never overwrites an existing name, while
 * replace renames over one. Any unlink first checks through namesThisFile that the name still
 * leads to the open file.
 */
#include "vsm_file_output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "vsm_file_names.h"
#include "vsm_fs_helpers.h"
#include "vsm_logging.h"

namespace {

constexpr int kNameAttempts = 16;
// An opened file whose name is taken goes under "<stem> (2)<ext>" and so
// on; a folder that holds this many of them already gets no more.
constexpr int kMaxCandidates = 1000;
// Large writes let the page cache take the bytes in large pieces, which the
// file's later readers then read faster; no single call holds on for long.
constexpr uint64_t kWriteBlockBytes = 8 << 20;
// What a write past the page cache asks of its memory, offset and length on
// the file systems in use.
constexpr uint64_t kUncachedAlignment = 4096;
// sameBytesAs reads each file this many bytes at a time, so comparing uses two fixed buffers
// whatever the file size.
constexpr std::size_t kCompareBlockBytes = 1 << 20;

// Once vsmTurnOffUnnamedFiles sets it, every later create makes a named temporary; atomic so any
// thread may set it.
std::atomic<bool> gUnnamedFilesOff{false};

// Unlike vsmIsPlainFileName, lets a backslash and the reserved prefix through; it only keeps the
// name inside the opened folder.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

bool sameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// Removes the temporary name only while it still leads to this file, so a name another file has
// taken is left alone; an unnamed file disappears when fd_ closes.
VsmNewFile::~VsmNewFile() {
  unmap();
  if (!temporaryName_.empty() && namesThisFile(temporaryName_)) {
    ::unlinkat(folderFd_.get(), temporaryName_.c_str(), 0);
  }
}

bool VsmNewFile::create(const std::string& folder, Kind kind, const std::string& records) {
  folder_ = folder;
  records_ = records;
  folderFd_ = VsmFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folderFd_.valid()) {
    VSM_LOG(1, "Cannot open folder %s: %s", folder.c_str(), vsmErrnoText(errno).c_str());
    return false;
  }
  if (gUnnamedFilesOff) kind = Kind::kNamedTemporary;
  // createUnnamed can succeed with no descriptor when O_TMPFILE is unsupported; the fd_ check
  // below then falls back to a named temporary.
  if (kind == Kind::kUnnamedIfSupported && !createUnnamed()) return false;
  if (!fd_.valid() && !createNamed()) return false;
  // The umask may have taken bits the mode asked for.
  if (::fchmod(fd_.get(), 0600) != 0) {
    VSM_LOG(1, "Cannot set the mode of a new file in %s: %s", folder.c_str(),
            vsmErrnoText(errno).c_str());
    return false;
  }
  return true;
}

// True with no file yet when the file system has no unnamed files.
bool VsmNewFile::createUnnamed() {
  fd_ = VsmFd(::openat(folderFd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd_.valid()) return true;
  // These errors mean the kernel or file system lacks O_TMPFILE, not that the folder is unusable;
  // fd_ stays invalid for the caller to fall back.
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return true;
  VSM_LOG(1, "Cannot create a file in %s: %s", folder_.c_str(), vsmErrnoText(errno).c_str());
  return false;
}

bool VsmNewFile::createNamed() {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name = record_.make(folder_, records_);
    if (name.empty()) return false;
    // O_EXCL with O_NOFOLLOW refuses any existing entry, a link included, so the descriptor is
    // always a file this call made.
    fd_ = VsmFd(::openat(folderFd_.get(), name.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The record must identify the new file; if it cannot, the empty file is removed and creation
    // fails.
    if (fd_.valid() && !record_.identify(fd_.get())) {
      ::unlinkat(folderFd_.get(), name.c_str(), 0);  // made just now, empty
      fd_ = VsmFd();
      record_.forget();
      return false;
    }
    if (fd_.valid()) {
      temporaryName_ = name;
      return true;
    }
    const int error = errno;
    record_.forget();
    if (error != EEXIST) {
      VSM_LOG(1, "Cannot create a file in %s: %s", folder_.c_str(), vsmErrnoText(error).c_str());
      return false;
    }
  }
  VSM_LOG(1, "Cannot create a temporary file in %s", folder_.c_str());
  return false;
}

bool VsmNewFile::map(uint64_t size) {
  // Zero cannot be mapped, and a size beyond off_t cannot be passed to posix_fallocate.
  if (size == 0 || size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    VSM_LOG(1, "Cannot map %llu bytes", static_cast<unsigned long long>(size));
    return false;
  }
  // Reserving the blocks first lets stores through the mapping find space; posix_fallocate returns
  // its error rather than setting errno.
  const int reserved = ::posix_fallocate(fd_.get(), 0, static_cast<off_t>(size));
  if (reserved != 0) {
    VSM_LOG(1, "Cannot reserve %llu bytes in %s: %s", static_cast<unsigned long long>(size),
            folder_.c_str(), vsmErrnoText(reserved).c_str());
    return false;
  }
  void* bytes = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                       MAP_SHARED, fd_.get(), 0);
  if (bytes == MAP_FAILED) {
    VSM_LOG(1, "Cannot map %llu bytes in %s: %s", static_cast<unsigned long long>(size),
            folder_.c_str(), vsmErrnoText(errno).c_str());
    return false;
  }
  map_ = static_cast<unsigned char*>(bytes);
  mapped_ = size;
  return true;
}

bool VsmNewFile::writeAt(uint64_t offset, const std::string& bytes) {
  return writeAt(offset, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool VsmNewFile::writeAt(uint64_t offset, const unsigned char* bytes, uint64_t length) {
  for (uint64_t done = 0; done < length;) {
    const std::size_t piece = static_cast<std::size_t>(std::min(length - done, kWriteBlockBytes));
    const ssize_t n = ::pwrite(fd_.get(), bytes + done, piece, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write makes no progress, so it is reported as ENOSPC instead of looping forever.
    if (n <= 0) {
      VSM_LOG(1, "Failed to write a file in %s: %s", folder_.c_str(),
              vsmErrnoText(n < 0 ? errno : ENOSPC).c_str());
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

// Writes from offset 0. Only a 4096-aligned buffer sends its largest 4096-multiple prefix with
// O_DIRECT: an aligned 10000-byte buffer sends 8192 bytes uncached and the last 1808 through
// writeAt.
bool VsmNewFile::writeUncached(const unsigned char* bytes, uint64_t length) {
  const bool aligned = reinterpret_cast<uintptr_t>(bytes) % kUncachedAlignment == 0;
  const uint64_t bulk = aligned ? length & ~(kUncachedAlignment - 1) : 0;
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  uint64_t done = 0;
  if (bulk > 0 && flags >= 0 && ::fcntl(fd_.get(), F_SETFL, flags | O_DIRECT) == 0) {
    while (done < bulk) {
      const std::size_t piece = static_cast<std::size_t>(std::min(bulk - done, kWriteBlockBytes));
      const ssize_t n = ::pwrite(fd_.get(), bytes + done, piece, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      // A refusal, or a short write that leaves the next one unaligned: the
      // cached writes below take over, and report a failure that persists.
      if (n <= 0 || static_cast<uint64_t>(n) % kUncachedAlignment != 0) {
        if (n > 0) done += static_cast<uint64_t>(n);
        break;
      }
      done += static_cast<uint64_t>(n);
    }
    ::fcntl(fd_.get(), F_SETFL, flags);
  }
  // Continues where the uncached part stopped; done is 0 when that part never ran.
  return writeAt(done, bytes + done, length - done);
}

bool VsmNewFile::finish(uint64_t length, bool durable) {
  // Unmapping first leaves no mapped page past the new end; the file may have been reserved larger
  // than length.
  unmap();
  if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0 ||
      (durable && ::fsync(fd_.get()) != 0)) {
    VSM_LOG(1, "Failed to complete a file in %s: %s", folder_.c_str(),
            vsmErrnoText(errno).c_str());
    return false;
  }
  return true;
}

VsmNewFile::Placed VsmNewFile::place(const std::string& name, bool durable) {
  // A file is placed once: a set placedName_ refuses a second place or replace.
  if (!isPlainName(name) || !fd_.valid() || !placedName_.empty()) {
    VSM_LOG(1, "Cannot name a file %s", name.c_str());
    return Placed::kFailed;
  }
  const Placed placed = temporaryName_.empty() ? linkUnnamed(name) : renameNamed(name);
  if (placed != Placed::kPlaced) return placed;
  placedName_ = name;
  // Syncing the folder makes the new entry survive a crash; on failure the name is withdrawn and
  // the placement fails.
  if (durable && ::fsync(folderFd_.get()) != 0) {
    VSM_LOG(1, "Failed to flush folder %s: %s", folder_.c_str(), vsmErrnoText(errno).c_str());
    withdraw();
    return Placed::kFailed;
  }
  return Placed::kPlaced;
}

VsmNewFile::Placed VsmNewFile::linkUnnamed(const std::string& name) {
  char self[64];
  // Links the unnamed file through its /proc entry; linkat never replaces an existing name, which
  // shows as EEXIST.
  std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd_.get());
  int linked = ::linkat(AT_FDCWD, self, folderFd_.get(), name.c_str(), AT_SYMLINK_FOLLOW);
  if (linked != 0 && errno == ENOENT) {  // no /proc mounted
    linked = ::linkat(fd_.get(), "", folderFd_.get(), name.c_str(), AT_EMPTY_PATH);
  }
  if (linked == 0) return Placed::kPlaced;
  if (errno == EEXIST) return Placed::kNameTaken;
  VSM_LOG(1, "Cannot name a file %s in %s: %s", name.c_str(), folder_.c_str(),
          vsmErrnoText(errno).c_str());
  return Placed::kFailed;
}

VsmNewFile::Placed VsmNewFile::renameNamed(const std::string& name) {
  const int folder = folderFd_.get();
  // RENAME_NOREPLACE fails with EEXIST instead of overwriting; EINVAL or ENOSYS means the kernel
  // or file system lacks it.
  int moved = ::renameat2(folder, temporaryName_.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // No exclusive rename here; a hard link refuses an existing name too.
    moved = ::linkat(folder, temporaryName_.c_str(), folder, name.c_str(), 0);
    // The temporary name goes only after the link succeeded, so the file never ends up with no
    // name.
    if (moved == 0) ::unlinkat(folder, temporaryName_.c_str(), 0);
  }
  if (moved == 0) {
    temporaryName_.clear();
    record_.forget();
    return Placed::kPlaced;
  }
  if (errno == EEXIST) return Placed::kNameTaken;
  VSM_LOG(1, "Cannot name a file %s in %s: %s", name.c_str(), folder_.c_str(),
          vsmErrnoText(errno).c_str());
  return Placed::kFailed;
}

std::string VsmNewFile::placeBeside(const std::string& name) {
  const std::filesystem::path path(name);
  const std::string stem = path.stem().string();
  const std::string extension = path.extension().string();
  // Tries name, then "stem (2)ext" up to (1000): report.pdf goes on to report (2).pdf. A taken
  // name holding the same bytes counts as placed, so a repeated file is not stored twice.
  for (int k = 1; k <= kMaxCandidates; ++k) {
    const std::string candidate =
        k == 1 ? name : vsmFitFileName(stem, " (" + std::to_string(k) + ")" + extension);
    if (candidate.empty()) break;
    switch (place(candidate, false)) {
      case Placed::kPlaced:
        return candidate;
      case Placed::kFailed:
        return "";
      case Placed::kNameTaken:
        if (sameBytesAs(candidate)) return candidate;
        break;
    }
  }
  VSM_LOG(1, "No free name for %s in %s", name.c_str(), folder_.c_str());
  return "";
}

bool VsmNewFile::replace(const std::string& name) {
  if (!isPlainName(name) || !fd_.valid() || !placedName_.empty()) {
    VSM_LOG(1, "Cannot name a file %s", name.c_str());
    return false;
  }
  // An unnamed file can only be linked to a free name: it takes a temporary
  // one first, which the rename then moves.
  for (int attempt = 0; temporaryName_.empty(); ++attempt) {
    const std::string temporary = attempt < kNameAttempts ? record_.make(folder_, records_) : "";
    // The record names the file before the file bears the name.
    const bool recorded = !temporary.empty() && record_.identify(fd_.get());
    const Placed linked = recorded ? linkUnnamed(temporary) : Placed::kFailed;
    if (linked == Placed::kPlaced) {
      temporaryName_ = temporary;
    } else {
      record_.forget();
      if (linked == Placed::kFailed) return false;
    }
  }
  // renameat swaps the name over any existing entry in one step, so a reader of name sees the old
  // file or the new one.
  if (::renameat(folderFd_.get(), temporaryName_.c_str(), folderFd_.get(), name.c_str()) != 0) {
    VSM_LOG(1, "Cannot name a file %s in %s: %s", name.c_str(), folder_.c_str(),
            vsmErrnoText(errno).c_str());
    return false;
  }
  temporaryName_.clear();
  record_.forget();
  placedName_ = name;
  return true;
}

void VsmNewFile::withdraw() {
  // Removes the placed name only while it still leads to this file, in case another file has taken
  // it since.
  if (!placedName_.empty() && namesThisFile(placedName_)) {
    ::unlinkat(folderFd_.get(), placedName_.c_str(), 0);
  }
  placedName_.clear();
}

bool VsmNewFile::namesThisFile(const std::string& name) const {
  return vsmNamesOpenFile(folderFd_.get(), name.c_str(), fd_.get());
}

bool VsmNewFile::sameBytesAs(const std::string& name) const {
  struct stat named, opened, ours;
  // Looked at before it is opened: opening a device may act on it.
  if (::fstatat(folderFd_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(named.st_mode) || ::fstat(fd_.get(), &ours) != 0 ||
      named.st_size != ours.st_size) {
    return false;
  }
  VsmFd theirs(::openat(folderFd_.get(), name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!theirs.valid() || ::fstat(theirs.get(), &opened) != 0 || !sameInode(named, opened)) {
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(ours.st_size);
  std::vector<unsigned char> mine(kCompareBlockBytes), other(kCompareBlockBytes);
  // Both files are read at the same offsets; any short read or difference ends in false.
  for (uint64_t done = 0; done < size;) {
    const uint64_t piece = std::min<uint64_t>(size - done, kCompareBlockBytes);
    if (!vsmReadExactly(fd_.get(), done, mine.data(), piece) ||
        !vsmReadExactly(theirs.get(), done, other.data(), piece) ||
        std::memcmp(mine.data(), other.data(), static_cast<std::size_t>(piece)) != 0) {
      return false;
    }
    done += piece;
  }
  return true;
}

void VsmNewFile::unmap() {
  if (map_ != nullptr) ::munmap(map_, static_cast<std::size_t>(mapped_));
  map_ = nullptr;
  mapped_ = 0;
}

void vsmTurnOffUnnamedFiles() { gUnnamedFilesOff = true; }

bool vsmWriteWholeFile(const std::string& path, const std::string& bytes) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  VsmNewFile file;
  return file.create(folder.empty() ? "." : folder.string()) && file.writeAt(0, bytes) &&
         file.finish(bytes.size(), false) && vsmPlaceOverFile(file, path);
}

bool vsmPlaceOverFile(VsmNewFile& file, const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  switch (file.place(name, false)) {
    case VsmNewFile::Placed::kPlaced:
      return true;
    case VsmNewFile::Placed::kFailed:
      return false;
    case VsmNewFile::Placed::kNameTaken:
      break;
  }
  struct stat held;
  // lstat does not follow a link, so only a regular file already under the name is replaced; a
  // link, folder or device is refused.
  if (::lstat(path.c_str(), &held) != 0 || !S_ISREG(held.st_mode)) {
    VSM_LOG(1, "Cannot write %s: the name holds something other than a file", path.c_str());
    return false;
  }
  return file.replace(name);
}

bool vsmFlushToDisk(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // O_NONBLOCK keeps a pipe under path from holding the open; the file is synced, then its folder,
  // so both data and entry reach the disk.
  VsmFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  VsmFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!file.valid() || !dir.valid() || ::fsync(file.get()) != 0 || ::fsync(dir.get()) != 0) {
    VSM_LOG(1, "Failed to flush %s to disk: %s", path.c_str(), vsmErrnoText(errno).c_str());
    return false;
  }
  return true;
}
