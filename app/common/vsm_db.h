// The state database connection and the statement helper that every table
// method uses.
//
// VsmDb owns the one SQLite connection. Statements take a shared lock on it
// for their whole life and close() takes it exclusively, so no statement ever
// runs on a closed or half-closed connection: a statement built while the
// connection is closed fails as a prepare failure (23) with a log line.
//
// VsmStatement is one prepared statement, finalized on every path. Table
// methods follow one pattern: build, check ok(), bind by position from 1,
// then one of the step helpers, which log the standard "TB:" messages.
#ifndef VSM_DB_H_
#define VSM_DB_H_

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>

#include "vsm_errcode.h"

class VsmDb {
 public:
  VsmDb();
  ~VsmDb();
  VsmDb(const VsmDb&) = delete;
  VsmDb& operator=(const VsmDb&) = delete;

  // When no file is at path: creates it (mode 0600) and builds `schema` in
  // it on a short-lived connection of its own, in one transaction, so a
  // first start commits once rather than once per table and never leaves
  // half a schema. Does nothing for an existing file; failures only log (the
  // running connection's schema script completes whatever is missing).
  void createWithSchema(const std::string& path, const std::string& schema);

  // Opens (creating if missing) the database file read-write. A missing
  // file is created with mode 0600 whatever the umask; SQLite gives its
  // journal the same mode. Logs "Error open DB %s" or "Opened Database
  // Successfully!". An open connection is closed first.
  vsm_status_t open(const std::string& path);

  // Runs a script of statements (the schema). Returns the SQLite result
  // and the library's error text; SQLITE_MISUSE when not open.
  int exec(const char* sql, std::string* error);

  // Closes the connection and forgets the handle; waits for running
  // statements to finish.
  void close();

  bool isOpen() const;

  // How long a statement waits for a lock another connection holds before
  // it fails (by default a few seconds); for this connection and the ones
  // open() makes later. 0 fails at once, as a connection without the wait.
  void setLockWait(int milliseconds);

  // Runs copy(source) with the connection of this process that has the
  // database file at `path` open, however it is named, and answers what it
  // answered; the connection stays open meanwhile. A backup of the file
  // through that connection never starts over for this process's writes,
  // which the library applies to the copy as it goes. SQLITE_NOTFOUND when
  // no connection of this process has the file open.
  static int copyOpenDatabase(const std::string& path,
                              const std::function<int(sqlite3* source)>& copy);

 private:
  friend class VsmStatement;
  // The registry of open connections that copyOpenDatabase looks in. Never
  // called with mutex_ held, so the registry's lock always comes first.
  void enlist();
  void delist();

  mutable std::shared_mutex mutex_;
  sqlite3* handle_ = nullptr;
  int lockWaitMs_;
  std::string path_;
};

// Variants of the standard messages: most methods end them with a line feed
// and name the method bare; the configuration methods bracket the name in
// the prepare message; the two key-derivation getters have no line feed.
enum class VsmDbMsgStyle { kStandard, kBracketed, kNoLineFeed };

class VsmStatement {
 public:
  // Prepares sql on db. `method` names the table method in log lines;
  // `prepare_severity` is the severity of the prepare-failure line (a few
  // methods log it as information).
  VsmStatement(VsmDb& db, const char* sql, const char* method,
               VsmDbMsgStyle style = VsmDbMsgStyle::kStandard, int prepare_severity = 1);
  ~VsmStatement();
  VsmStatement(const VsmStatement&) = delete;
  VsmStatement& operator=(const VsmStatement&) = delete;

  // False when preparing failed (already logged); the method returns
  // VSM_NATIVE_DB_ERR_PREPARING_STATEMENT then.
  bool ok() const { return stmt_ != nullptr; }

  // Binding by position, from 1. A text is stored up to its first NUL.
  void bindText(int index, const std::string& text);
  void bindInt(int index, int value);
  void bindInt64(int index, int64_t value);
  void bindBlob(int index, const std::string& bytes);

  // Write: one step. VSM_SUCCESS on SQLITE_DONE, else logs the execution
  // failure and returns VSM_NATIVE_DB_ERR_EXECUTING_STATEMENT.
  vsm_status_t execute();

  // Single-row read: one step. VSM_SUCCESS on a row (read the columns),
  // `no_row` when there is none, 24 after the log line on an error.
  vsm_status_t stepRow(vsm_status_t no_row);

  // Existence test: true on a row; false on no row or (after the log line,
  // at `failure_severity`) an error.
  bool exists(int failure_severity = 1);

  // List read: true while there is another row. Errors end the list
  // silently, as any other non-row result does.
  bool nextRow();

  // List read that tells a complete list from a cut one: calls onRow for
  // each row, then VSM_SUCCESS once the rows ended, or 24 after the log
  // line when an error ended them.
  vsm_status_t readAllRows(const std::function<void()>& onRow);

  // Column reads of the current row, by position from 0.
  int columnInt(int index) const;
  int64_t columnInt64(int index) const;
  std::string columnText(int index) const;  // up to the first NUL; NULL reads ""
  std::string columnBlob(int index) const;  // exact bytes

 private:
  void logExecutionFailure(int severity = 1) const;

  std::shared_lock<std::shared_mutex> lock_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  const char* method_;
  VsmDbMsgStyle style_;
};

#endif  // VSM_DB_H_
