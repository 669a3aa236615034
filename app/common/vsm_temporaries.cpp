#include "vsm_temporaries.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "vsm_file_names.h"
#include "vsm_fs_helpers.h"
#include "vsm_logging.h"

namespace {

constexpr int kNameAttempts = 16;
// A record holds one path; anything longer is not one of ours.
constexpr std::size_t kMaxRecordBytes = 8192;

std::mutex gRecordsMutex;
std::optional<std::string> gRecordsFolder;  // none while no records are kept

std::optional<std::string> recordsFolder() {
  std::lock_guard<std::mutex> lock(gRecordsMutex);
  return gRecordsFolder;
}

bool writeAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// What a record holds: the temporary's folder and, once written, which
// file the temporary is.
struct Recorded {
  std::string folder;
  bool identified = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// "<device> <inode>" as a record holds it.
std::string identityText(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Reads the identity text into `recorded`; anything else (a write cut
// short) leaves it unidentified.
void parseIdentity(const std::string& text, Recorded& recorded) {
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(text.c_str(), "%llu %llu", &device, &inode) != 2 ||
      text != std::to_string(device) + " " + std::to_string(inode)) {
    return;
  }
  recorded.device = static_cast<dev_t>(device);
  recorded.inode = static_cast<ino_t>(inode);
  recorded.identified = true;
}

// Whether `file` was last written before `record` was.
bool madeBefore(const struct stat& file, const struct stat& record) {
  if (file.st_mtim.tv_sec != record.st_mtim.tv_sec) {
    return file.st_mtim.tv_sec < record.st_mtim.tv_sec;
  }
  return file.st_mtim.tv_nsec < record.st_mtim.tv_nsec;
}

// What a record holds; false for a record its writer did not finish,
// which was written before its temporary was made: there is none.
bool readRecord(int fd, Recorded& recorded) {
  std::string bytes(kMaxRecordBytes + 1, '\0');
  std::size_t length = 0;
  while (length < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + length, bytes.size() - length,
                              static_cast<off_t>(length));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (length < 2 || length > kMaxRecordBytes) return false;
  bytes.resize(length);
  const std::size_t folderEnd = bytes.find('\0');
  if (folderEnd == std::string::npos || folderEnd == 0 || bytes.front() != '/') return false;
  recorded.folder = bytes.substr(0, folderEnd);
  // An identity cut short names no file.
  const std::string rest = bytes.substr(folderEnd + 1);
  if (!rest.empty() && rest.back() == '\0') {
    parseIdentity(rest.substr(0, rest.size() - 1), recorded);
  }
  return true;
}

// Removes the temporary recorded as `name` when its writer has ended, and
// then the record. A writer that lives holds its record's lock.
void removeLeftTemporary(int records, const std::string& name) {
  VsmFd record(::openat(records, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened;
  if (!record.valid() || ::fstat(record.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      ::flock(record.get(), LOCK_EX | LOCK_NB) != 0) {
    return;
  }
  Recorded recorded;
  if (readRecord(record.get(), recorded)) {
    struct stat held;
    if (::stat(recorded.folder.c_str(), &held) != 0) return;  // not reachable now
    const std::string temporary = recorded.folder + "/" + name;
    if (::lstat(temporary.c_str(), &held) == 0) {
      // A temporary is a regular file; anything else is not the writer's,
      // and neither is a file the record does not name. A writer killed
      // before it named its file leaves it empty and made after the record.
      const bool recordedFile =
          S_ISREG(held.st_mode) &&
          (recorded.identified
               ? held.st_dev == recorded.device && held.st_ino == recorded.inode
               : held.st_size == 0 && !madeBefore(held, opened));
      if (recordedFile) {
        if (::unlink(temporary.c_str()) != 0) {
          VSM_LOG(1, "Cannot remove %s, left by a writer that ended early: %s",
                  temporary.c_str(), vsmErrnoText(errno).c_str());
          return;
        }
        VSM_LOG(4, "Removed %s, left by a writer that ended early", temporary.c_str());
      } else if (S_ISREG(held.st_mode)) {
        VSM_LOG(2, "Left %s in place: its record does not show it is the file a writer made",
                temporary.c_str());
      }
    } else if (errno != ENOENT) {
      return;
    }
  }
  if (vsmNamesOpenFile(records, name.c_str(), record.get())) ::unlinkat(records, name.c_str(), 0);
}

}  // namespace

std::string vsmTemporaryRecordsFolder(const std::string& data_folder) {
  return (std::filesystem::path(data_folder) / kVsmTemporaryRecordsName).string();
}

bool vsmKeepTemporaryRecords(const std::string& folder) {
  {
    std::lock_guard<std::mutex> lock(gRecordsMutex);
    gRecordsFolder = folder;
  }
  if (vsmMakePrivateFolder(folder.c_str()) == VsmPrivateFolder::kNotMade && errno != EEXIST) {
    VSM_LOG(1, "Unable to create %s: %s", folder.c_str(), vsmErrnoText(errno).c_str());
    return false;
  }
  return vsmRemoveLeftTemporaries(folder);
}

bool vsmRemoveLeftTemporaries(const std::string& folder) {
  VsmFd records(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  VsmFolderListing listing(records.get());
  if (!listing.valid()) {
    VSM_LOG(1, "Unable to read %s: %s", folder.c_str(), vsmErrnoText(errno).c_str());
    return false;
  }
  while (const char* name = listing.next()) {
    if (vsmIsTemporaryName(name)) removeLeftTemporary(records.get(), name);
  }
  return true;
}

void vsmStopTemporaryRecords(const std::string& folder) {
  std::lock_guard<std::mutex> lock(gRecordsMutex);
  if (gRecordsFolder == folder) gRecordsFolder.reset();
}

std::string VsmTemporaryRecord::make(const std::string& folder, const std::string& records) {
  forget();
  const std::optional<std::string> kept =
      records.empty() ? recordsFolder() : std::optional<std::string>(records);
  if (!kept) return vsmTemporaryName();
  std::error_code ec;
  const std::filesystem::path where = std::filesystem::canonical(folder, ec);
  records_ = VsmFd(::open(kept->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (ec || !records_.valid()) {
    VSM_LOG(1, "Cannot record a temporary file in %s: %s", folder.c_str(),
            (ec ? ec.message() : vsmErrnoText(errno)).c_str());
    return "";
  }
  std::string content = where.string();
  content.push_back('\0');
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name = vsmTemporaryName();
    VsmFd record(::openat(records_.get(), name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!record.valid()) {
      if (errno == EEXIST) continue;
      break;
    }
    if (::flock(record.get(), LOCK_EX) != 0) {
      const int error = errno;
      ::unlinkat(records_.get(), name.c_str(), 0);
      errno = error;
      break;
    }
    // A start's sweep may have taken the record between its creation and
    // the lock; it is ours only if the name still names it.
    if (!vsmNamesOpenFile(records_.get(), name.c_str(), record.get())) continue;
    if (!writeAll(record.get(), content) || ::fsync(record.get()) != 0 ||
        ::fsync(records_.get()) != 0) {
      const int error = errno;
      ::unlinkat(records_.get(), name.c_str(), 0);
      errno = error;
      break;
    }
    record_ = std::move(record);
    name_ = name;
    return name;
  }
  VSM_LOG(1, "Cannot record a temporary file in %s: %s", folder.c_str(),
          vsmErrnoText(errno).c_str());
  records_ = VsmFd();
  return "";
}

bool VsmTemporaryRecord::identify(int fd) {
  if (!record_.valid()) return true;
  struct stat st;
  std::string identity = ::fstat(fd, &st) == 0 ? identityText(st) : "";
  identity.push_back('\0');
  if (identity.size() > 1 && writeAll(record_.get(), identity) && ::fsync(record_.get()) == 0) {
    return true;
  }
  VSM_LOG(1, "Cannot record a temporary file %s: %s", name_.c_str(), vsmErrnoText(errno).c_str());
  return false;
}

void VsmTemporaryRecord::forget() {
  if (record_.valid() && vsmNamesOpenFile(records_.get(), name_.c_str(), record_.get())) {
    ::unlinkat(records_.get(), name_.c_str(), 0);
  }
  record_ = VsmFd();
  records_ = VsmFd();
  name_.clear();
}
