#include "vsm_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "vsm_db_schema.h"
#include "vsm_logging.h"
#include "vsm_si.h"

// ---- VsmDb -----------------------------------------------------------------

namespace {

// How long a statement waits for a lock that another connection holds (a
// backup or a reader in another process) before it fails as it would at
// once without the wait. Others hold their locks for a step of a backup or
// one statement: milliseconds.
constexpr int kBusyTimeoutMs = 5000;

// SQLite would create the file with 0644 less the umask, and gives its
// journal the database file's mode: a file made here first, for its owner
// alone, keeps both private. An existing file is left to the caller (and
// never opened and closed here, which would drop SQLite's locks on it).
// True when this call created the file.
bool createPrivateFileIfMissing(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;  // there already, or SQLite reports why it cannot be
  ::fchmod(fd, 0600);
  ::close(fd);
  return true;
}

std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<VsmDb*>& openConnections() {
  static std::vector<VsmDb*> connections;
  return connections;
}

bool sameFile(const struct stat& a, const std::string& path) {
  struct stat b;
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

VsmDb::VsmDb() : lockWaitMs_(kBusyTimeoutMs) {}

VsmDb::~VsmDb() { close(); }

void VsmDb::enlist() {
  std::lock_guard<std::mutex> lock(registryMutex());
  openConnections().push_back(this);
}

void VsmDb::delist() {
  std::lock_guard<std::mutex> lock(registryMutex());
  std::erase(openConnections(), this);
}

int VsmDb::copyOpenDatabase(const std::string& path,
                            const std::function<int(sqlite3* source)>& copy) {
  struct stat wanted;
  if (::stat(path.c_str(), &wanted) != 0) return SQLITE_NOTFOUND;
  std::lock_guard<std::mutex> registry(registryMutex());
  for (VsmDb* db : openConnections()) {
    if (!sameFile(wanted, db->path_)) continue;
    std::shared_lock<std::shared_mutex> lock(db->mutex_);
    if (db->handle_ == nullptr) continue;
    return copy(db->handle_);
  }
  return SQLITE_NOTFOUND;
}

void VsmDb::createWithSchema(const std::string& path, const std::string& schema) {
  if (!createPrivateFileIfMissing(path)) return;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    const std::string script = std::string("BEGIN;") + schema + "COMMIT;";
    char* message = nullptr;
    if (sqlite3_exec(handle, script.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      VSM_LOG(2, "New database %s left for the schema script: %s", path.c_str(),
              message ? message : "");
    }
    sqlite3_free(message);
  }
  sqlite3_close(handle);
}

vsm_status_t VsmDb::open(const std::string& path) {
  delist();
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (handle_ != nullptr) {
      sqlite3_close(handle_);
      handle_ = nullptr;
    }
    createPrivateFileIfMissing(path);
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
    if (rc != SQLITE_OK) {
      VSM_LOG(1, "Error open DB %s", handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
      // A failed open may still hand back a handle that must be released.
      sqlite3_close(handle);
      return VSM_NATIVE_DB_CONNECTION_FAILED;
    }
    sqlite3_busy_timeout(handle, lockWaitMs_);
    handle_ = handle;
    path_ = path;
  }
  enlist();
  VSM_LOG(4, "Opened Database Successfully!");
  return VSM_SUCCESS;
}

int VsmDb::exec(const char* sql, std::string* error) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (handle_ == nullptr) {
    if (error) *error = "database is not open";
    return SQLITE_MISUSE;
  }
  char* message = nullptr;
  int rc = sqlite3_exec(handle_, sql, nullptr, nullptr, &message);
  if (error) *error = message ? message : "";
  sqlite3_free(message);
  return rc;
}

void VsmDb::close() {
  delist();
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (handle_ == nullptr) return;
  // No statement is outstanding while we hold the lock exclusively.
  sqlite3_close(handle_);
  handle_ = nullptr;
}

void VsmDb::setLockWait(int milliseconds) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  lockWaitMs_ = milliseconds;
  if (handle_ != nullptr) sqlite3_busy_timeout(handle_, lockWaitMs_);
}

bool VsmDb::isOpen() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return handle_ != nullptr;
}

// ---- VsmStatement ------------------------------------------------------------

VsmStatement::VsmStatement(VsmDb& db, const char* sql, const char* method,
                           VsmDbMsgStyle style, int prepare_severity)
    : lock_(db.mutex_), db_(db.handle_), method_(method), style_(style) {
  const char* error = "database is not open";
  if (db_ != nullptr) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) == SQLITE_OK) return;
    stmt_ = nullptr;
    error = sqlite3_errmsg(db_);
  }
  const int sev = prepare_severity;
  switch (style_) {
    case VsmDbMsgStyle::kStandard:
      vsm_log(sev, VSM_LOG_PREFIX "TB: Failed in %s to prepare statement: %s\n", sev, method_,
              __LINE__, __FILE__, method_, error);
      break;
    case VsmDbMsgStyle::kBracketed:
      vsm_log(sev, VSM_LOG_PREFIX "TB: Failed in [%s] to prepare statement: %s\n", sev,
              method_, __LINE__, __FILE__, method_, error);
      break;
    case VsmDbMsgStyle::kNoLineFeed:
      vsm_log(sev, VSM_LOG_PREFIX "TB: Failed in %s to prepare statement: %s", sev, method_,
              __LINE__, __FILE__, method_, error);
      break;
  }
}

VsmStatement::~VsmStatement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

void VsmStatement::bindText(int index, const std::string& text) {
  // Length -1: the text is stored up to its first NUL.
  sqlite3_bind_text(stmt_, index, text.c_str(), -1, SQLITE_TRANSIENT);
}

void VsmStatement::bindInt(int index, int value) { sqlite3_bind_int(stmt_, index, value); }

void VsmStatement::bindInt64(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
}

void VsmStatement::bindBlob(int index, const std::string& bytes) {
  sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                    SQLITE_TRANSIENT);
}

vsm_status_t VsmStatement::execute() {
  if (sqlite3_step(stmt_) == SQLITE_DONE) return VSM_SUCCESS;
  logExecutionFailure();
  return VSM_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

vsm_status_t VsmStatement::stepRow(vsm_status_t no_row) {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return VSM_SUCCESS;
  if (rc == SQLITE_DONE) return no_row;
  logExecutionFailure();
  return VSM_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

bool VsmStatement::exists(int failure_severity) {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) logExecutionFailure(failure_severity);
  return false;
}

bool VsmStatement::nextRow() { return sqlite3_step(stmt_) == SQLITE_ROW; }

vsm_status_t VsmStatement::readAllRows(const std::function<void()>& onRow) {
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) onRow();
  if (rc == SQLITE_DONE) return VSM_SUCCESS;
  logExecutionFailure();
  return VSM_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

int VsmStatement::columnInt(int index) const { return sqlite3_column_int(stmt_, index); }

int64_t VsmStatement::columnInt64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

std::string VsmStatement::columnText(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

std::string VsmStatement::columnBlob(int index) const {
  const void* data = sqlite3_column_blob(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr || size <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

void VsmStatement::logExecutionFailure(int severity) const {
  const char* error = sqlite3_errmsg(db_);
  if (style_ == VsmDbMsgStyle::kNoLineFeed) {
    vsm_log(severity, VSM_LOG_PREFIX "TB: [%s] Error executing query: %s", severity, method_,
            __LINE__, __FILE__, method_, error);
  } else {
    vsm_log(severity, VSM_LOG_PREFIX "TB: [%s] Error executing query: %s\n", severity,
            method_, __LINE__, __FILE__, method_, error);
  }
}

// ---- SystemInstance: connection ----------------------------------------------

namespace {

// A new database's tables and indexes, for one transaction.
std::string newDatabaseScript() {
  std::string script = kVsmTablesScript;
  for (const VsmIndex& index : kVsmIndexes) script += vsmIndexStatement(index);
  return script;
}

void addMissingColumns(VsmDb& db) {
  for (const VsmAddedColumn& added : kVsmAddedColumns) {
    const std::string probe =
        std::string("SELECT ") + added.column + " FROM " + added.table + " LIMIT 0;";
    if (db.exec(probe.c_str(), nullptr) == SQLITE_OK) continue;
    std::string error;
    if (db.exec(vsmAddColumnStatement(added).c_str(), &error) != SQLITE_OK) {
      VSM_LOG(1, "Error adding column %s to %s: %s", added.column, added.table, error.c_str());
    } else {
      VSM_LOG(4, "Column %s added to %s", added.column, added.table);
    }
  }
}

// An index that cannot be made only costs its lookups their speed.
void createIndexes(VsmDb& db) {
  for (const VsmIndex& index : kVsmIndexes) {
    std::string error;
    if (db.exec(vsmIndexStatement(index).c_str(), &error) != SQLITE_OK) {
      VSM_LOG(1, "Error creating index %s on %s: %s", index.name, index.on, error.c_str());
    }
  }
}

}  // namespace

vsm_status_t SystemInstance::connectToDatabase() {
  db.createWithSchema(databaseName, newDatabaseScript());
  return db.open(databaseName);
}

// A tables script that fails leaves a file that takes no schema change (no
// database, locked, read-only): the columns and indexes would fail alike.
void SystemInstance::initializeDatabaseSchema() {
  std::string error;
  if (db.exec(kVsmTablesScript, &error) != SQLITE_OK) {
    VSM_LOG(1, "Error creating tables:  %s", error.c_str());
    return;
  }
  VSM_LOG(4, "Tables created successfully.");
  addMissingColumns(db);
  createIndexes(db);
}

void SystemInstance::setDatabaseLockWait(int milliseconds) { db.setLockWait(milliseconds); }

void SystemInstance::closeDatabase() {
  db.close();
  VSM_LOG(4, "Closed Database Successfully!");
}

std::string SystemInstance::removeVsmExtensionIfPresent(
    const std::filesystem::path& file) const {
  if (file.extension() == ".vsm") return (file.parent_path() / file.stem()).string();
  return file.string();
}
