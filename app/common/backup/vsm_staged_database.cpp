#include "vsm_staged_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "vsm_file_input.h"
#include "vsm_fs_helpers.h"

namespace {

constexpr const char* kVfsName = "vsm-descriptor";
constexpr int kSectorSize = 4096;  // what SQLite's own VFS assumes

// A database file read through a descriptor of its own.
struct DescriptorFile {
  sqlite3_file base;
  int fd;
};

int descriptorOf(sqlite3_file* file) { return reinterpret_cast<DescriptorFile*>(file)->fd; }

int closeFile(sqlite3_file* file) {
  ::close(descriptorOf(file));
  return SQLITE_OK;
}

int readFile(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  char* bytes = static_cast<char*>(out);
  int got = 0;
  while (got < amount) {
    const ssize_t read = ::pread(descriptorOf(file), bytes + got,
                                 static_cast<std::size_t>(amount - got), offset + got);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return SQLITE_IOERR_READ;
    if (read == 0) break;
    got += static_cast<int>(read);
  }
  if (got == amount) return SQLITE_OK;
  // As SQLite's own VFS does: what lies past the end reads as zeros.
  std::memset(bytes + got, 0, static_cast<std::size_t>(amount - got));
  return SQLITE_IOERR_SHORT_READ;
}

int refuseWrite(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }

int refuseTruncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }

int sync(sqlite3_file*, int) { return SQLITE_OK; }

int fileSize(sqlite3_file* file, sqlite3_int64* size) {
  struct stat st;
  if (::fstat(descriptorOf(file), &st) != 0) return SQLITE_IOERR_FSTAT;
  *size = st.st_size;
  return SQLITE_OK;
}

// The staged file is the restore's: no connection but its own checks'
// ever opens it, and they only read.
int lock(sqlite3_file*, int) { return SQLITE_OK; }

int checkReservedLock(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}

int fileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }

int sectorSize(sqlite3_file*) { return kSectorSize; }

int deviceCharacteristics(sqlite3_file*) { return 0; }

// Version 1: no shared memory (no WAL), no memory mapping.
const sqlite3_io_methods kDescriptorMethods = [] {
  sqlite3_io_methods methods{};
  methods.iVersion = 1;
  methods.xClose = closeFile;
  methods.xRead = readFile;
  methods.xWrite = refuseWrite;
  methods.xTruncate = refuseTruncate;
  methods.xSync = sync;
  methods.xFileSize = fileSize;
  methods.xLock = lock;
  methods.xUnlock = lock;
  methods.xCheckReservedLock = checkReservedLock;
  methods.xFileControl = fileControl;
  methods.xSectorSize = sectorSize;
  methods.xDeviceCharacteristics = deviceCharacteristics;
  return methods;
}();

sqlite3_vfs* fallback(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// A database's name is the number of the descriptor it is read through;
// an unnamed file is one of SQLite's temporaries (a sort's, a temporary
// table's), which the default VFS makes.
int openFile(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  if (name == nullptr) return fallback(vfs)->xOpen(fallback(vfs), name, file, flags, out_flags);
  file->pMethods = nullptr;
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || (flags & SQLITE_OPEN_READONLY) == 0) {
    return SQLITE_CANTOPEN;
  }
  int given = -1;
  const char* end = name + std::strlen(name);
  const auto [at, error] = std::from_chars(name, end, given);
  if (error != std::errc() || at != end || given < 0) return SQLITE_CANTOPEN;
  // A descriptor of its own, which SQLite closes with the connection.
  const int fd = ::fcntl(given, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return SQLITE_CANTOPEN;
  reinterpret_cast<DescriptorFile*>(file)->fd = fd;
  file->pMethods = &kDescriptorMethods;
  if (out_flags != nullptr) *out_flags = flags;
  return SQLITE_OK;
}

int deleteFile(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

// No journal, log or other file lies beside a database read here.
int access(sqlite3_vfs*, const char*, int, int* found) {
  *found = 0;
  return SQLITE_OK;
}

int fullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  const std::size_t length = std::strlen(name);
  if (length >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

void* dlOpen(sqlite3_vfs* vfs, const char* name) {
  return fallback(vfs)->xDlOpen(fallback(vfs), name);
}

void dlError(sqlite3_vfs* vfs, int size, char* out) {
  fallback(vfs)->xDlError(fallback(vfs), size, out);
}

void (*dlSym(sqlite3_vfs* vfs, void* library, const char* symbol))(void) {
  return fallback(vfs)->xDlSym(fallback(vfs), library, symbol);
}

void dlClose(sqlite3_vfs* vfs, void* library) { fallback(vfs)->xDlClose(fallback(vfs), library); }

int randomness(sqlite3_vfs* vfs, int size, char* out) {
  return fallback(vfs)->xRandomness(fallback(vfs), size, out);
}

int sleepFor(sqlite3_vfs* vfs, int microseconds) {
  return fallback(vfs)->xSleep(fallback(vfs), microseconds);
}

int currentTime(sqlite3_vfs* vfs, double* now) {
  return fallback(vfs)->xCurrentTime(fallback(vfs), now);
}

int lastError(sqlite3_vfs* vfs, int size, char* out) {
  return fallback(vfs)->xGetLastError(fallback(vfs), size, out);
}

int currentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  return fallback(vfs)->xCurrentTimeInt64(fallback(vfs), now);
}

// The VFS, registered at its first use; null when SQLite has no default
// VFS to make temporaries with.
sqlite3_vfs* descriptorVfs() {
  static sqlite3_vfs vfs{};
  static const bool registered = [] {
    if (sqlite3_initialize() != SQLITE_OK) return false;
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr || base->iVersion < 2) return false;
    vfs.iVersion = 2;
    vfs.szOsFile = std::max(static_cast<int>(sizeof(DescriptorFile)), base->szOsFile);
    vfs.mxPathname = base->mxPathname;
    vfs.zName = kVfsName;
    vfs.pAppData = base;
    vfs.xOpen = openFile;
    vfs.xDelete = deleteFile;
    vfs.xAccess = access;
    vfs.xFullPathname = fullPathname;
    vfs.xDlOpen = dlOpen;
    vfs.xDlError = dlError;
    vfs.xDlSym = dlSym;
    vfs.xDlClose = dlClose;
    vfs.xRandomness = randomness;
    vfs.xSleep = sleepFor;
    vfs.xCurrentTime = currentTime;
    vfs.xGetLastError = lastError;
    vfs.xCurrentTimeInt64 = currentTimeInt64;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? &vfs : nullptr;
}

}  // namespace

VsmSqliteHandle vsmOpenStagedDatabase(int folder, const std::string& name, std::string& fault) {
  constexpr const char* kFault = "it cannot be opened: ";
  // Not blocking: a fifo put in the file's place must not hold the restore.
  const VsmFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    fault = kFault + vsmErrnoText(errno);
    return nullptr;
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fault = std::string(kFault) + "it is no regular file";
    return nullptr;
  }
  sqlite3_vfs* vfs = descriptorVfs();
  if (vfs == nullptr) {
    fault = std::string(kFault) + "SQLite cannot read it through its descriptor";
    return nullptr;
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(std::to_string(file.get()).c_str(), &raw, SQLITE_OPEN_READONLY, vfs->zName);
  VsmSqliteHandle db(raw);
  if (rc != SQLITE_OK) {
    fault = std::string(kFault) + (db ? sqlite3_errmsg(raw) : "out of memory");
    return nullptr;
  }
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  return db;
}
