// Fixture for the table-method tests: a fresh working directory with its own
// SystemInstance, a second raw connection on the same database file to look
// at rows (or to hold a lock), and a capture of every log line logged after
// set-up.
#ifndef VSM_TESTS_DB_TABLE_FIXTURE_H_
#define VSM_TESTS_DB_TABLE_FIXTURE_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "scratch_dir.h"
#include "vsm_si.h"

using VsmRows = std::vector<std::vector<std::string>>;

// A plain connection of the test's own; NULL columns read as "<NULL>".
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
    }
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
    }
    sqlite3_free(error);
  }

  VsmRows rows(const std::string& sql) {
    VsmRows out;
    char* error = nullptr;
    auto collect = [](void* sink, int n, char** values, char**) {
      std::vector<std::string> row;
      for (int i = 0; i < n; ++i) row.emplace_back(values[i] ? values[i] : "<NULL>");
      static_cast<VsmRows*>(sink)->push_back(std::move(row));
      return 0;
    };
    if (sqlite3_exec(db_, sql.c_str(), collect, &out, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
    }
    sqlite3_free(error);
    return out;
  }

  // The first column of the first row, "" when there is none.
  std::string value(const std::string& sql) {
    VsmRows r = rows(sql);
    return r.empty() || r[0].empty() ? std::string() : r[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// The forwarder's relay table as versions before its last column left it:
// without recipient_email, its rows kept.
inline void dropRelayRecipientColumn(RawDb& raw) {
  raw.exec("ALTER TABLE ForwardRelaySplitKeys DROP COLUMN recipient_email;");
}

class DbTableTest : public ::testing::Test {
 protected:
  // The first captured message containing text, "" if none.
  std::string logLine(const std::string& text) const {
    for (const std::string& m : log_.messages()) {
      if (m.find(text) != std::string::npos) return m;
    }
    return std::string();
  }

  // Holds an exclusive lock from the raw connection, so that every statement
  // of the instance fails at its step, at once rather than after the wait
  // for the lock.
  void lockDatabase() {
    si_.setDatabaseLockWait(0);
    raw_.exec("BEGIN EXCLUSIVE;");
  }
  void unlockDatabase() { raw_.exec("ROLLBACK;"); }

  ScratchDir dir_;
  SystemInstance si_;
  RawDb raw_{".vessomar/dbase/vsmchat.db"};
  LogCapture log_;
};

#endif  // VSM_TESTS_DB_TABLE_FIXTURE_H_
