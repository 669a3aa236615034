// Writing a backup archive: the instance's archive, its entries, and the
// snapshot of the state database that goes into it.
#include "vsm_backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "vsm_backup_entries.h"
#include "vsm_db.h"
#include "vsm_file_output.h"
#include "vsm_fs_helpers.h"
#include "vsm_key_images.h"
#include "vsm_logging.h"
#include "vsm_sqlite_handles.h"
#include "vsm_temporaries.h"

namespace fs = std::filesystem;

namespace {

constexpr la_int64_t kCopyChunk = 8192;
constexpr int kEntryPerm = 0644;
// How long a step of the snapshot waits for a writer of the database to
// finish.
constexpr int kSnapshotBusyMs = 10000;
// The snapshot copies the database this many pages at a time, taking the
// read lock only for a step, so a writer never waits long for it.
constexpr int kSnapshotStepPages = 256;
// A write by another connection between two steps makes the copy start
// over. Against a busy writer it might never end, so after this many
// restarts the rest goes in one step, whose read lock the writers wait out
// (their connection waits for locks).
constexpr int kSnapshotRestarts = 4;
// A step that still meets a lock is tried again after a pause, this often.
constexpr int kSnapshotBusyPauseMs = 20;
constexpr int kSnapshotBusyTries = 10;

const char* archiveErrorText(archive* a) {
  const char* text = a != nullptr ? archive_error_string(a) : nullptr;
  return text != nullptr ? text : "unknown error";
}

// A file descriptor closed on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct EntryFree {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

// A private copy of the database: it holds the database as one commit left
// it, never a mix of two. SQLite needs a name for it, so it is a temporary
// of the database's own folder, whose plaintext goes no further than the
// database's, recorded in `records` (see VsmTemporaryRecord::make) so that
// a kill leaves it to the next sweep. Removed when the object goes.
class DbSnapshot {
 public:
  DbSnapshot(const std::string& folder, const std::string& records) {
    if (!file_.create(folder, VsmNewFile::Kind::kNamedTemporary, records)) {
      VSM_LOG(1, "Unable to create a database snapshot in %s", folder.c_str());
      return;
    }
    path_ = (fs::path(folder) / file_.temporaryName()).string();
  }
  DbSnapshot(const DbSnapshot&) = delete;
  DbSnapshot& operator=(const DbSnapshot&) = delete;

  const std::string& path() const { return path_; }

  // Copies db_path into the snapshot file; false (logged) on any failure.
  bool take(const std::string& db_path) {
    if (path_.empty()) return false;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    VsmSqliteHandle copy(raw);
    if (rc != SQLITE_OK) return failed("open", path_, copy.get());
    // The private copy needs neither journal nor syncing (the archive is
    // synced), and the shorter its commit, the shorter the source's read lock.
    if (sqlite3_exec(copy.get(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
      return failed("prepare", path_, copy.get());
    }
    // The database of this very process goes through its own connection,
    // whose writes the library carries into the copy as it goes.
    sqlite3* dest = copy.get();
    rc = VsmDb::copyOpenDatabase(db_path,
                                 [dest](sqlite3* source) { return copyInSteps(source, dest); });
    if (rc == SQLITE_NOTFOUND) rc = copyThroughOwnConnection(db_path, dest);
    if (rc != SQLITE_DONE) return failed("copy", db_path, copy.get());
    return true;
  }

 private:
  static int copyThroughOwnConnection(const std::string& db_path, sqlite3* copy) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    VsmSqliteHandle source(raw);
    if (rc != SQLITE_OK) return rc;
    sqlite3_busy_timeout(source.get(), kSnapshotBusyMs);
    return copyInSteps(source.get(), copy);
  }

  // Copies source into dest in steps, each a read transaction of its own
  // on the source. The copy is the database as one commit left it: a step
  // after another connection's write starts over. SQLITE_DONE when
  // complete.
  static int copyInSteps(sqlite3* source, sqlite3* dest) {
    sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source, "main");
    if (backup == nullptr) return sqlite3_errcode(dest);
    int restarts = 0, busy = 0, copied = 0;
    int rc;
    for (;;) {
      rc = sqlite3_backup_step(backup, restarts < kSnapshotRestarts ? kSnapshotStepPages : -1);
      if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        if (++busy > kSnapshotBusyTries) break;
        sqlite3_sleep(kSnapshotBusyPauseMs);
        continue;
      }
      if (rc != SQLITE_OK) break;
      busy = 0;  // the tries are a step's: a long copy meets many writers
      // A step that ends no further on than the one before began again
      // from the first page.
      const int now = sqlite3_backup_pagecount(backup) - sqlite3_backup_remaining(backup);
      if (now <= copied) ++restarts;
      copied = now;
    }
    const int finished = sqlite3_backup_finish(backup);
    if (rc == SQLITE_DONE && finished != SQLITE_OK) return finished;
    return rc;
  }

  static bool failed(const char* what, const std::string& path, sqlite3* db) {
    VSM_LOG(1, "Database snapshot: unable to %s %s: %s", what, path.c_str(),
            db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    return false;
  }

  VsmNewFile file_;
  std::string path_;  // "" when the file could not be made
};

// The records folder of the data folder whose database's folder is
// db_folder: that data folder's "dbase" holds the database. "" in any other
// layout, or when the data folder has none (made by an older version, or
// restored and not started since): no folder is made for it.
std::string recordsFolderBeside(const fs::path& db_folder) {
  if (db_folder.filename() != kVsmDatabaseFolderName) return "";
  const std::string records = vsmTemporaryRecordsFolder(db_folder.parent_path().string());
  struct stat st;
  if (::lstat(records.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return records;
}

// Opens path for reading a regular file: -1 (logged) for anything else, so
// that neither a folder nor a fifo ever becomes an entry. With `noLink`, a
// symbolic link under the name is refused too.
int openRegularFile(const std::string& path, struct stat& st, bool noLink) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (noLink ? O_NOFOLLOW : 0));
  if (fd < 0) {
    VSM_LOG(1, "Backup: unable to open %s: %s", path.c_str(), vsmErrnoText(errno).c_str());
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    VSM_LOG(1, "Backup: %s is not a regular file", path.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

// What a backup holds at the place of `relative`, a path relative to the
// chats' folder.
VsmBackupEntry entryBelowChats(const fs::path& relative) {
  std::vector<std::string> parts = {kVsmDataFolderName, kVsmChatsFolderName};
  for (const fs::path& part : relative) parts.push_back(part.string());
  return vsmBackupEntryAt(parts);
}

// Reads up to `size` bytes, retrying interrupted reads; -1 on error.
ssize_t readSome(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

VessomarBackup::VessomarBackup(const std::string& tar_filename) : tar_filename_(tar_filename) {
  archive_ = archive_write_new();
  if (archive_ == nullptr) {
    spoil("no writer");
  } else if (archive_write_set_format_pax_restricted(archive_) != ARCHIVE_OK) {
    spoil("format");
  } else if (archive_write_open2(archive_, this, nullptr, &VessomarBackup::writeArchiveBytes,
                                 nullptr, nullptr) != ARCHIVE_OK) {
    spoil("open");
  }
}

VessomarBackup::~VessomarBackup() {
  if (!closed_) close();
}

ssize_t VessomarBackup::writeArchiveBytes(archive*, void* self, const void* bytes,
                                          size_t length) {
  VessomarBackup& backup = *static_cast<VessomarBackup*>(self);
  // A spoiled archive is dropped: no more of it is written.
  if (backup.spoiled_ || (!backup.file_ && !backup.makeFile()) ||
      !backup.file_->writeAt(backup.written_, static_cast<const unsigned char*>(bytes), length)) {
    return -1;
  }
  backup.written_ += length;
  return static_cast<ssize_t>(length);
}

// Made at the first write, when createBackup may have named the records
// folder of its data folder.
bool VessomarBackup::makeFile() {
  const fs::path folder = fs::path(tar_filename_).parent_path();
  auto file = std::make_unique<VsmNewFile>();
  if (!file->create(folder.empty() ? "." : folder.string(),
                    VsmNewFile::Kind::kUnnamedIfSupported, records_)) {
    VSM_LOG(1, "Unable to create backup archive %s", tar_filename_.c_str());
    return false;
  }
  file_ = std::move(file);
  return true;
}

void VessomarBackup::spoil(const char* what) {
  if (!spoiled_) {
    VSM_LOG(1, "Backup archive %s failed (%s): %s", tar_filename_.c_str(), what,
            archiveErrorText(archive_));
  }
  spoiled_ = true;
}

bool VessomarBackup::addFile(const std::string& real_path, const std::string& archive_path) {
  return addSource(real_path, archive_path, false);
}

bool VessomarBackup::addSource(const std::string& real_path, const std::string& archive_path,
                               bool image) {
  std::error_code ec;
  if (!fs::exists(real_path, ec)) {
    VSM_LOG(2, "Backup: %s does not exist", real_path.c_str());
    return false;
  }
  if (spoiled_ || closed_) return false;
  struct stat st;
  Fd source(openRegularFile(real_path, st, image));
  if (source.get() < 0) return false;
  if (image && static_cast<uint64_t>(st.st_size) > kVsmMaxImageBytes) {
    VSM_LOG(1, "Backup: %s is larger than an image can be", real_path.c_str());
    return false;
  }

  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  if (!entry) {
    spoil("no entry");
    return false;
  }
  archive_entry_set_pathname(entry.get(), archive_path.c_str());
  archive_entry_set_size(entry.get(), st.st_size);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), kEntryPerm);
  if (archive_write_header(archive_, entry.get()) != ARCHIVE_OK) {
    spoil("header");
    return false;
  }

  // Exactly the announced size goes in; a file that shrinks or grows
  // meanwhile would give an entry that is not the file.
  char buffer[kCopyChunk];
  la_int64_t left = st.st_size;
  while (left > 0) {
    const ssize_t n = readSome(source.get(), buffer, static_cast<size_t>(std::min(left, kCopyChunk)));
    if (n <= 0) {
      VSM_LOG(1, "Backup: %s ended early or could not be read", real_path.c_str());
      spoil("short source");
      return false;
    }
    if (archive_write_data(archive_, buffer, static_cast<size_t>(n)) != n) {
      spoil("data");
      return false;
    }
    left -= n;
  }
  if (readSome(source.get(), buffer, 1) != 0) {
    VSM_LOG(1, "Backup: %s changed while it was read", real_path.c_str());
    spoil("growing source");
    return false;
  }
  if (archive_write_finish_entry(archive_) != ARCHIVE_OK) {
    spoil("entry");
    return false;
  }
  return true;
}

bool VessomarBackup::addDirectory(const std::string& base_path,
                                  const std::string& archive_prefix) {
  std::error_code ec;
  if (!fs::exists(base_path, ec)) {
    VSM_LOG(2, "Backup: %s does not exist", base_path.c_str());
    return false;
  }
  const fs::path base = fs::path(base_path).lexically_normal();
  bool all = true;
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(base);
    std::error_code typeEc;
    const fs::file_type type = it->symlink_status(typeEc).type();
    const bool folder = type == fs::file_type::directory;
    const VsmBackupEntry entry = entryBelowChats(relative);
    if (folder && entry == VsmBackupEntry::kFolder) continue;
    if (folder || entry != VsmBackupEntry::kImage) {
      // Only the program's images go in: anything else (a user's file, a
      // sync tool's, a name no restore takes) would make the archive one
      // that cannot be restored. A folder is left out with what it holds.
      VSM_LOG(2, "Backup: %s left out, it is no image the program keeps", it->path().c_str());
      if (folder) it.disable_recursion_pending();
      continue;
    }
    // The program writes its images as regular files: a link or anything
    // else under an image's name is none of its state.
    if (type != fs::file_type::regular) {
      VSM_LOG(2, "Backup: %s skipped, it is no regular file", it->path().c_str());
      continue;
    }
    const std::string name = archive_prefix + "/" + relative.string();
    if (!addSource(it->path().string(), name, true)) all = false;
  }
  if (ec) {
    VSM_LOG(1, "Backup: unable to walk %s: %s", base_path.c_str(), ec.message().c_str());
    return false;
  }
  return all;
}

bool VessomarBackup::createBackup(const std::string& db_path, const std::string& data_dir) {
  const fs::path db_folder = fs::path(db_path).lexically_normal().parent_path();
  records_ = recordsFolderBeside(db_folder);
  // What killed backups (or a killed program) left goes first.
  if (!records_.empty()) vsmRemoveLeftTemporaries(records_);
  bool complete = false;
  std::error_code ec;
  if (!fs::exists(db_path, ec)) {
    VSM_LOG(2, "Backup: %s does not exist", db_path.c_str());
  } else {
    DbSnapshot snapshot(db_folder.empty() ? "." : db_folder.string(), records_);
    complete = snapshot.take(db_path) && addFile(snapshot.path(), kVsmDatabaseEntry);
  }
  complete = complete && addDirectory(data_dir, kVsmChatsEntry);
  if (complete) backed_up_ = true;
  if (!complete && !spoiled_) {
    // A backup without the whole state must never take an archive's place.
    VSM_LOG(1, "Backup archive %s dropped: the state could not be added whole",
            tar_filename_.c_str());
    spoiled_ = true;
  }
  return complete;
}

bool VessomarBackup::close() {
  if (closed_) return close_result_;
  closed_ = true;
  bool ok = !spoiled_;
  if (archive_ != nullptr) {
    if (archive_write_close(archive_) != ARCHIVE_OK) {
      spoil("close");
      ok = false;
    }
    archive_write_free(archive_);
    archive_ = nullptr;
  }
  // The library writes at least the archive's end, so a sound archive has
  // its file. It is on disk before it takes the name.
  ok = ok && file_ && file_->finish(written_, true) && placeArchive();
  // An archive that is not in place is dropped with its writer.
  file_.reset();
  close_result_ = ok;
  return ok;
}

bool VessomarBackup::placeArchive() {
  if (backed_up_) {
    // The name is on disk too before the archive counts as made.
    return vsmPlaceOverFile(*file_, tar_filename_) && vsmFlushToDisk(tar_filename_);
  }
  // Without the whole state, the archive may only take a free name: an
  // earlier archive is worth more than this one.
  switch (file_->place(fs::path(tar_filename_).filename().string(), true)) {
    case VsmNewFile::Placed::kPlaced:
      return true;
    case VsmNewFile::Placed::kFailed:
      return false;
    case VsmNewFile::Placed::kNameTaken:
      break;
  }
  VSM_LOG(1, "Backup archive %s dropped: no backup of the whole state was added, and the "
          "name holds a file already", tar_filename_.c_str());
  return false;
}
