#include "vsm_restore_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "vsm_file_input.h"
#include "vsm_fs_helpers.h"
#include "vsm_restore_schema.h"
#include "vsm_sqlite_handles.h"

namespace {

// The database header: its first bytes, and the two bytes that say which
// journal a writer and a reader use (1 a rollback journal, 2 a write-ahead
// log).
constexpr size_t kHeaderBytes = 100;
constexpr char kSqliteMagic[] = "SQLite format 3";  // with its closing zero byte
constexpr off_t kVersionsAt = 18;
constexpr char kRollbackVersion = 1;
constexpr char kWalVersion = 2;

std::string columnText(sqlite3_stmt* statement) {
  const unsigned char* text = sqlite3_column_text(statement, 0);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// The first column of every row of `sql`; false with `fault` set when the
// query fails.
bool rows(sqlite3* db, const char* sql, std::set<std::string>& out, std::string& fault) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  VsmSqliteStatement statement(raw);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
      out.insert(columnText(statement.get()));
    }
  }
  if (rc == SQLITE_DONE) return true;
  fault = sqlite3_errmsg(db);
  return false;
}

// Opens the file at `path` with `flags` for the restore's own reading. The
// file is outside input: SQLite runs no function with side
// effects that its schema names, and nothing may write the schema.
VsmSqliteHandle openDatabase(const std::string& path, int flags, std::string& fault) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  VsmSqliteHandle db(raw);
  if (rc != SQLITE_OK) {
    fault = std::string("it cannot be opened: ") + (db ? sqlite3_errmsg(raw) : "out of memory");
    return nullptr;
  }
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  return db;
}

}  // namespace

std::string vsmRestoredDatabaseFault(const std::string& path) {
  std::string fault;
  const VsmSqliteHandle db = openDatabase(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, fault);
  if (!db) return "is damaged: " + fault;
  std::set<std::string> report;
  if (!rows(db.get(), "PRAGMA integrity_check;", report, fault)) {
    return "is damaged: its integrity check cannot run: " + fault;
  }
  if (report != std::set<std::string>{"ok"}) {
    return "is damaged: its integrity check fails: " +
           (report.empty() ? std::string("no answer") : *report.begin());
  }
  fault = vsmSchemaFault(db.get());
  return fault.empty() ? "" : "is not the program's: " + fault;
}

std::string vsmPutInRollbackJournalMode(int folder, const std::string& name) {
  constexpr const char* kFault = "cannot be put in rollback-journal mode: ";
  // Through a descriptor of the very file: a user racing the restore may
  // swap the folders on the file's path, and SQLite would follow them.
  const VsmFd file(::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return kFault + vsmErrnoText(errno);
  char header[kHeaderBytes];
  const ssize_t got = ::pread(file.get(), header, sizeof header, 0);
  if (got < 0) return kFault + vsmErrnoText(errno);
  // Not an SQLite database: the check says so.
  if (static_cast<size_t>(got) < sizeof header ||
      std::memcmp(header, kSqliteMagic, sizeof kSqliteMagic) != 0) {
    return "";
  }
  char* versions = header + kVersionsAt;
  if (versions[0] == kWalVersion && versions[1] == kWalVersion) {
    // What SQLite itself writes when a database leaves WAL mode; the staged
    // copy has no log of its own to play in first.
    const char rollback[2] = {kRollbackVersion, kRollbackVersion};
    if (::pwrite(file.get(), rollback, sizeof rollback, kVersionsAt) !=
        static_cast<ssize_t>(sizeof rollback)) {
      return kFault + vsmErrnoText(errno);
    }
    return "";
  }
  if (versions[0] != kRollbackVersion || versions[1] != kRollbackVersion) {
    return kFault + std::string("its header names journal versions ") +
           std::to_string(versions[0]) + " and " + std::to_string(versions[1]);
  }
  return "";
}

const char* vsmLogBesideDatabase(int folder, const std::string& name) {
  const struct {
    const char* suffix;
    const char* fault;
  } logs[] = {
      {"-journal", "a journal of the database in the target is in use or left by a crash"},
      {"-wal", "a write-ahead log of the database in the target is in use or left by a crash"},
  };
  for (const auto& log : logs) {
    struct stat held;
    if (::fstatat(folder, (name + log.suffix).c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return "the folder of the database in the target cannot be read";
    }
    if (!S_ISREG(held.st_mode) || held.st_size > 0) return log.fault;
  }
  return nullptr;
}
