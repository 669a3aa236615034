#include "vsm_restore_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "vsm_file_input.h"
#include "vsm_fs_helpers.h"
#include "vsm_restore_schema.h"
#include "vsm_sqlite_handles.h"
#include "vsm_staged_database.h"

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

// The largest row key a restored database may hold or have drawn. A table
// declared AUTOINCREMENT draws each new key above both its largest key and
// its sequence (its row of sqlite_sequence), and takes no row at all once
// either stands at the largest 64-bit value. Keys grow by one for each row
// the program adds, so no database of its reaches 2^62 in any lifetime,
// and a database below it leaves the program as many rows again.
constexpr sqlite3_int64 kLargestRowKey = sqlite3_int64{1} << 62;

// The name of a table quoted for a statement's text.
std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (const char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Why the program could not add rows to the open database `db`, whose
// schema is the program's: a sequence, or a row key, above the largest one
// a database may hold; or a sequence of a table that draws none, which
// SQLite never writes. A sequence below the table's largest key (negative
// included) is none of these: SQLite draws the next key above both. ""
// when there is none; "is damaged: <why>" when the tables cannot be read.
std::string rowKeysFault(sqlite3* db) {
  std::set<std::string> tables;  // those that draw their keys
  std::string fault;
  if (!rows(db,
            "SELECT name FROM sqlite_schema WHERE type = 'table' AND sql LIKE "
            "'%AUTOINCREMENT%';",
            tables, fault)) {
    return "is damaged: its tables cannot be read: " + fault;
  }
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT name, seq FROM sqlite_sequence;", -1, &raw, nullptr);
  VsmSqliteStatement sequences(raw);
  if (rc == SQLITE_OK) rc = sqlite3_step(sequences.get());
  for (; rc == SQLITE_ROW; rc = sqlite3_step(sequences.get())) {
    const std::string table = columnText(sequences.get());
    // The value as SQLite takes it when it draws a key.
    const sqlite3_int64 sequence = sqlite3_column_int64(sequences.get(), 1);
    if (tables.count(table) == 0) {
      return "is not the program's: sqlite_sequence holds a sequence of " + table +
             ", which draws no row keys";
    }
    if (sequence > kLargestRowKey) {
      return "has no row keys left: the sequence of " + table + " stands at " +
             std::to_string(sequence);
    }
  }
  if (rc != SQLITE_DONE) return std::string("is damaged: its sequences cannot be read: ") +
                                sqlite3_errmsg(db);
  for (const std::string& table : tables) {
    rc = sqlite3_prepare_v2(db, ("SELECT max(rowid) FROM " + quoted(table) + ";").c_str(), -1,
                            &raw, nullptr);
    VsmSqliteStatement largest(raw);
    if (rc == SQLITE_OK) rc = sqlite3_step(largest.get());
    if (rc != SQLITE_ROW) {
      return "is damaged: the table " + table + " cannot be read: " + sqlite3_errmsg(db);
    }
    const sqlite3_int64 key = sqlite3_column_int64(largest.get(), 0);
    if (key > kLargestRowKey) {
      return "has no row keys left: a row of " + table + " has the key " + std::to_string(key);
    }
  }
  return "";
}

}  // namespace

std::string vsmRestoredDatabaseFault(int folder, const std::string& name) {
  std::string fault;
  const VsmSqliteHandle db = vsmOpenStagedDatabase(folder, name, fault);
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
  if (!fault.empty()) return "is not the program's: " + fault;
  return rowKeysFault(db.get());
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
