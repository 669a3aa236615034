/*
 * Checks a restored SQLite database before it is used. The file is opened read-only, SQLite's
 * integrity check is run on it, and its table names are compared with those the schema script
 * creates in a throwaway in-memory database. The result is "" when every check passes, or a phrase
 * naming the first check that failed. rows collects first-column values into a set and serves the
 * integrity check and both table listings.
 */
#include "vsm_restore_database.h"

#include <sqlite3.h>

#include <memory>
#include <set>

#include "vsm_db_schema.h"

namespace {

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbClose>;

struct StatementFinalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

std::string columnText(sqlite3_stmt* statement) {
  const unsigned char* text = sqlite3_column_text(statement, 0);
  // An SQL NULL in the column is stored as "".
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// The first column of every row of `sql`; false with `fault` set when the
// query fails.
bool rows(sqlite3* db, const char* sql, std::set<std::string>& out, std::string& fault) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Statement statement(raw);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
      out.insert(columnText(statement.get()));
    }
  }
  // rc holds either the prepare failure or the last step's code. Only a query that runs to its end
  // returns true.
  if (rc == SQLITE_DONE) return true;
  fault = sqlite3_errmsg(db);
  return false;
}

// Names starting with "sqlite_" belong to SQLite's own tables, such as sqlite_sequence. They are
// left out so that only the program's tables are compared.
constexpr const char* kTablesQuery =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%';";

// The program's tables, as its one schema script makes them.
bool programTables(std::set<std::string>& tables, std::string& fault) {
  sqlite3* raw = nullptr;
  // The wanted list comes from running the program's schema script, and doing that in memory
  // leaves the restored file untouched.
  const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK || sqlite3_exec(db.get(), kVsmTablesScript, nullptr, nullptr, nullptr) !=
                             SQLITE_OK) {
    fault = "the program's tables cannot be listed";
    return false;
  }
  return rows(db.get(), kTablesQuery, tables, fault);
}

}  // namespace

std::string vsmRestoredDatabaseFault(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and its message explains the
    // failure. A null handle means memory ran out.
    return std::string("it cannot be opened: ") + (db ? sqlite3_errmsg(db.get()) : "out of memory");
  }
  std::string fault;
  std::set<std::string> report;
  if (!rows(db.get(), "PRAGMA integrity_check;", report, fault)) {
    return "its integrity check cannot run: " + fault;
  }
  // A sound database answers with exactly one row, "ok". The set is sorted, so the message
  // reported is the alphabetically smallest one, not necessarily the first.
  if (report != std::set<std::string>{"ok"}) {
    return "its integrity check fails: " + (report.empty() ? std::string("no answer")
                                                           : *report.begin());
  }
  std::set<std::string> wanted, held;
  if (!programTables(wanted, fault)) return fault;
  if (!rows(db.get(), kTablesQuery, held, fault)) return "its tables cannot be listed: " + fault;
  // Extra tables in the restored file pass; only a missing program table fails.
  for (const std::string& table : wanted) {
    if (held.count(table) == 0) return "it lacks the program's table " + table;
  }
  return "";
}
