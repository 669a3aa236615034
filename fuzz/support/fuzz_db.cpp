/*
 * Gives the harness its own SQLite access: opening, executing, copying through the backup API,
 * sensing other connections' commits through data_version, listing tables, rerunnable prepared
 * scripts and a text dump of rows. Every failure goes to vsmFuzzFail and ends the process.
 * VsmRowDump prepares one ordered SELECT per user table once. Each rowsOutsideChat call then steps
 * and resets them all inside one transaction, skipping rows whose chat columns name the given
 * chat.
 */
#include "fuzz_db.h"

#include <map>

#include "fuzz_checks.h"

namespace {

// The columns that name a chat, per table; a table not listed names none
// (configuration, machine state, contacts).
const std::map<std::string, std::vector<std::string>>& chatColumns() {
  // Built once, on first use. The names are compared exactly, case included, with the column names
  // of SELECT *.
  static const std::map<std::string, std::vector<std::string>> columns = {
      {"chats", {"chat_id"}},
      {"Files", {"recipient_id"}},
      {"SentKgms", {"recipient_id"}},
      {"SentKdfs", {"recipient_id"}},
      {"SentSplitKeys", {"recipient_id"}},
      {"ReceivedKgms", {"sender_id"}},
      {"ReceivedKdfs", {"sender_id"}},
      {"ReceivedSplitKeys", {"sender_id"}},
      {"ForwardOwnerSplitKeys", {"relay_chat_id"}},
      {"ForwardRelaySplitKeys", {"owner_chat_id", "recipient_chat_id"}},
      {"ForwardRecipientSplitKeys", {"owner_chat_id", "relay_chat_id"}},
      {"Messages", {"chat_id"}},
  };
  return columns;
}

void appendValue(std::string& out, sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
      out += "NULL";
      return;
    // Blobs become lowercase hex, so bytes 0A FF give x'0aff'. Marking NULL and blobs keeps them
    // distinct from text that reads the same.
    case SQLITE_BLOB: {
      static const char kHex[] = "0123456789abcdef";
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
      out += "x'";
      for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) {
        out += kHex[bytes[k] >> 4];
        out += kHex[bytes[k] & 15];
      }
      out += "'";
      return;
    }
    // Integers, floats and text use SQLite's text form. The length comes from column_bytes, so the
    // whole value is kept.
    default:
      out.append(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                 static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
  }
}

}  // namespace

void vsmFuzzExec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    vsmFuzzFail("%s: %s", sql.substr(0, 80).c_str(), sqlite3_errmsg(db));
  }
}

sqlite3* vsmFuzzOpenDb(const std::string& name) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
  if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    vsmFuzzFail("cannot open %s", name.c_str());
  }
  return db;
}

void vsmFuzzCopyDb(sqlite3* from, sqlite3* to) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  // A step of -1 copies every page at once, and anything but SQLITE_DONE fails.
  if (backup == nullptr || sqlite3_backup_step(backup, -1) != SQLITE_DONE) {
    vsmFuzzFail("cannot copy the database: %s", sqlite3_errmsg(to));
  }
  sqlite3_backup_finish(backup);
}

int vsmFuzzDataVersion(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int version = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    version = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  return version;
}

std::vector<std::string> vsmFuzzTableNames(sqlite3* db, bool withInternal) {
  std::vector<std::string> names;
  sqlite3_stmt* st = nullptr;
  // The LIKE test is 0 for ordinary tables, so they sort before SQLite's own, each group by name
  // in binary order: Files, chats, sqlite_sequence.
  const std::string sql = std::string("SELECT name FROM sqlite_master WHERE type = 'table'") +
                          (withInternal ? "" : " AND name NOT LIKE 'sqlite%'") +
                          " ORDER BY name LIKE 'sqlite%', name";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    vsmFuzzFail("cannot list the tables: %s", sqlite3_errmsg(db));
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  return names;
}

VsmStatements::VsmStatements(sqlite3* db, const std::string& script) : db_(db) {
  const char* rest = script.c_str();
  while (*rest != '\0') {
    sqlite3_stmt* st = nullptr;
    // The tail pointer walks the script one statement at a time. A null statement, left by
    // trailing spaces or comments, is skipped.
    if (sqlite3_prepare_v2(db, rest, -1, &st, &rest) != SQLITE_OK) {
      vsmFuzzFail("cannot prepare %.80s: %s", rest, sqlite3_errmsg(db));
    }
    if (st != nullptr) statements_.push_back(st);
  }
}

VsmStatements::~VsmStatements() {
  for (sqlite3_stmt* st : statements_) sqlite3_finalize(st);
}

void VsmStatements::run() {
  for (sqlite3_stmt* st : statements_) {
    const int result = sqlite3_step(st);
    // Reset right after the step so the next run starts each statement afresh. Because SQLITE_ROW
    // fails too, the script must return no rows.
    sqlite3_reset(st);
    if (result != SQLITE_DONE) vsmFuzzFail("%s: %s", sqlite3_sql(st), sqlite3_errmsg(db_));
  }
}

VsmRowDump::VsmRowDump(sqlite3* db) : db_(db) {
  for (const std::string& name : vsmFuzzTableNames(db, false)) {
    Table table;
    table.name = name;
    // Ordered by rowid so that two dumps of the same content match line for line.
    const std::string sql = "SELECT * FROM \"" + table.name + "\" ORDER BY rowid";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &table.select, nullptr) != SQLITE_OK) {
      vsmFuzzFail("cannot read %s: %s", table.name.c_str(), sqlite3_errmsg(db));
    }
    const auto named = chatColumns().find(table.name);
    // Tables absent from the map get no chat columns, so every one of their rows is dumped.
    for (int i = 0; named != chatColumns().end() && i < sqlite3_column_count(table.select); ++i) {
      for (const std::string& column : named->second) {
        if (column == sqlite3_column_name(table.select, i)) table.chatColumns.push_back(i);
      }
    }
    tables_.push_back(std::move(table));
  }
}

VsmRowDump::~VsmRowDump() {
  for (Table& table : tables_) sqlite3_finalize(table.select);
}

std::string VsmRowDump::rowsOutsideChat(int chatId) {
  std::string rows;
  rows.reserve(64 * 1024);
  // One read of the file for all tables, not one per table.
  sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  for (Table& table : tables_) {
    while (sqlite3_step(table.select) == SQLITE_ROW) {
      bool namesChat = false;
      // Any matching column excludes the row. With chatId 7, a ForwardRelaySplitKeys row with
      // owner 3 and recipient 7 is left out. A NULL column reads as 0.
      for (int i : table.chatColumns) namesChat |= sqlite3_column_int64(table.select, i) == chatId;
      if (namesChat) continue;
      // Each kept row becomes one line, "table|v1|v2...".
      rows += table.name;
      for (int i = 0; i < sqlite3_column_count(table.select); ++i) {
        rows += '|';
        appendValue(rows, table.select, i);
      }
      rows += '\n';
    }
    // Reset so the statement can be stepped again on the next call.
    sqlite3_reset(table.select);
  }
  sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  return rows;
}
