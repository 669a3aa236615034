// The harness's own access to the state database: connections of its own,
// beside the program's, to read every row and to put the seeded rows back.
#ifndef VSM_FUZZ_DB_H_
#define VSM_FUZZ_DB_H_

#include <sqlite3.h>

#include <string>
#include <vector>

// Opens (creating) a database; URI names are understood. Failures end the
// process, as every failure below does.
sqlite3* vsmFuzzOpenDb(const std::string& name);
void vsmFuzzExec(sqlite3* db, const std::string& sql);
// Replaces all of `to` with `from` (SQLite's backup).
void vsmFuzzCopyDb(sqlite3* from, sqlite3* to);
// Changes whenever another connection has committed to the database.
int vsmFuzzDataVersion(sqlite3* db);
// The tables of the main schema by name; SQLite's own (sqlite_sequence)
// last, when asked for.
std::vector<std::string> vsmFuzzTableNames(sqlite3* db, bool withInternal);

// A script of statements, prepared once and run as often as needed.
class VsmStatements {
 public:
  VsmStatements(sqlite3* db, const std::string& script);
  ~VsmStatements();
  VsmStatements(const VsmStatements&) = delete;
  VsmStatements& operator=(const VsmStatements&) = delete;

  void run();  // ends the process on any failure

 private:
  sqlite3* db_;
  std::vector<sqlite3_stmt*> statements_;
};

// The rows of every table of one connection, as text, one line each,
// leaving out those whose chat columns name a given chat. Which columns name
// a chat is listed per table in fuzz_db.cpp; the configuration, the machine
// state and the contacts name none, so their rows always count.
class VsmRowDump {
 public:
  explicit VsmRowDump(sqlite3* db);
  ~VsmRowDump();
  VsmRowDump(const VsmRowDump&) = delete;
  VsmRowDump& operator=(const VsmRowDump&) = delete;

  std::string rowsOutsideChat(int chatId);

 private:
  struct Table {
    std::string name;
    sqlite3_stmt* select = nullptr;
    std::vector<int> chatColumns;  // indexes of the columns that name a chat
  };
  sqlite3* db_;
  std::vector<Table> tables_;
};

#endif  // VSM_FUZZ_DB_H_
