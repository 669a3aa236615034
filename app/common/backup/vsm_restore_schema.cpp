#include "vsm_restore_schema.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "vsm_db_schema.h"
#include "vsm_sqlite_handles.h"

namespace {

using Text = std::optional<std::string>;  // none for NULL

Text textOf(sqlite3_stmt* row, int column) {
  const unsigned char* text = sqlite3_column_text(row, column);
  if (text == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(row, column)));
}

// Calls `each` for every row of `sql`, whose one parameter, if any, is
// `parameter`. False when the query fails.
bool eachRow(sqlite3* db, const char* sql, const std::string& parameter,
             const std::function<void(sqlite3_stmt*)>& each) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  VsmSqliteStatement statement(raw);
  if (rc != SQLITE_OK) return false;
  if (sqlite3_bind_parameter_count(raw) > 0) {
    sqlite3_bind_text(raw, 1, parameter.c_str(), static_cast<int>(parameter.size()),
                      SQLITE_TRANSIENT);
  }
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) each(raw);
  return rc == SQLITE_DONE;
}

// A schema's objects as sqlite_master lists them, by type and name.
struct SchemaObject {
  std::string table;  // the table it belongs to
  Text sql;           // none for the index of a table's UNIQUE constraint
};
using ObjectKey = std::pair<std::string, std::string>;
using Objects = std::map<ObjectKey, SchemaObject>;

bool readObjects(sqlite3* db, Objects& objects) {
  return eachRow(db, "SELECT type, name, tbl_name, sql FROM sqlite_master;", "",
                 [&objects](sqlite3_stmt* row) {
                   objects[{textOf(row, 0).value_or(""), textOf(row, 1).value_or("")}] = {
                       textOf(row, 2).value_or(""), textOf(row, 3)};
                 });
}

// A table's column as SQLite reads its declaration: its name, then its
// type, NOT NULL, default, place in the primary key and whether it is
// hidden or generated.
struct Column {
  std::string name;
  std::vector<Text> declared;
};

bool readColumns(sqlite3* db, const std::string& table, std::vector<Column>& columns) {
  return eachRow(db,
                 "SELECT name, type, \"notnull\", dflt_value, pk, hidden "
                 "FROM pragma_table_xinfo(?);",
                 table, [&columns](sqlite3_stmt* row) {
                   Column column{textOf(row, 0).value_or(""), {}};
                   for (int i = 1; i < 6; ++i) column.declared.push_back(textOf(row, i));
                   columns.push_back(std::move(column));
                 });
}

// The program's schema: the objects of a database this version makes, the
// columns of its tables, and every text its tables have in a database
// this version or an earlier one made.
struct ProgramSchema {
  Objects objects;
  std::map<std::string, std::vector<Column>> columns;
  std::map<std::string, std::set<std::string>> tableTexts;
};

VsmSqliteHandle memoryDatabase(const std::string& script) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  VsmSqliteHandle db(raw);
  if (rc != SQLITE_OK ||
      sqlite3_exec(raw, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return nullptr;
  }
  return db;
}

// The tables script of the version that knew the first `known` added
// columns: each later one's text taken out of its table's statement.
bool earlierTablesScript(size_t known, std::string& script) {
  script = kVsmTablesScript;
  for (size_t i = known; i < std::size(kVsmAddedColumns); ++i) {
    const VsmAddedColumn& added = kVsmAddedColumns[i];
    const std::string statement = std::string("CREATE TABLE IF NOT EXISTS ") + added.table + " (";
    const std::string column = std::string(added.column) + " " + added.definition + ",";
    const size_t start = script.find(statement);
    const size_t end = script.find(");", start);
    const size_t at = script.find(column, start);
    if (start == std::string::npos || at == std::string::npos || at > end) return false;
    script.erase(at, column.size());
  }
  return true;
}

bool addTableTexts(sqlite3* db, ProgramSchema& program) {
  Objects objects;
  if (!readObjects(db, objects)) return false;
  for (const auto& [key, object] : objects) {
    if (key.first == "table" && object.sql) program.tableTexts[key.second].insert(*object.sql);
  }
  return true;
}

bool buildProgramSchema(ProgramSchema& program) {
  std::string script = kVsmTablesScript;
  for (const VsmIndex& index : kVsmIndexes) script += vsmIndexStatement(index);
  const VsmSqliteHandle current = memoryDatabase(script);
  if (!current || !readObjects(current.get(), program.objects)) return false;
  for (const auto& [key, object] : program.objects) {
    if (key.first == "table" &&
        !readColumns(current.get(), key.second, program.columns[key.second])) {
      return false;
    }
  }
  // Each earlier version's tables, and as the starts since added the
  // columns they lack, one after the other.
  const size_t added = std::size(kVsmAddedColumns);
  for (size_t known = 0; known <= added; ++known) {
    std::string earlier;
    if (!earlierTablesScript(known, earlier)) return false;
    const VsmSqliteHandle db = memoryDatabase(earlier);
    if (!db || !addTableTexts(db.get(), program)) return false;
    for (size_t next = known; next < added; ++next) {
      if (sqlite3_exec(db.get(), vsmAddColumnStatement(kVsmAddedColumns[next]).c_str(), nullptr,
                       nullptr, nullptr) != SQLITE_OK ||
          !addTableTexts(db.get(), program)) {
        return false;
      }
    }
  }
  return true;
}

// An index a start makes, which a database an earlier version made lacks.
bool madeByAStart(const ObjectKey& key) {
  return key.first == "index" &&
         std::any_of(std::begin(kVsmIndexes), std::end(kVsmIndexes),
                     [&key](const VsmIndex& index) { return key.second == index.name; });
}

// A column a start adds, which a table an earlier version made lacks.
bool addedByAStart(const std::string& table, const std::string& column) {
  return std::any_of(std::begin(kVsmAddedColumns), std::end(kVsmAddedColumns),
                     [&](const VsmAddedColumn& added) {
                       return table == added.table && column == added.column;
                     });
}

// A name from the database as a log line shows it: printable ASCII, cut
// short.
std::string shown(const std::string& name) {
  constexpr size_t kShown = 64;
  std::string out;
  for (const char c : name.substr(0, kShown)) out += c >= ' ' && c <= '~' ? c : '?';
  return name.size() > kShown ? out + "..." : out;
}

const Column* named(const std::vector<Column>& columns, const std::string& name) {
  const auto at = std::find_if(columns.begin(), columns.end(),
                               [&name](const Column& column) { return column.name == name; });
  return at != columns.end() ? &*at : nullptr;
}

// How the table `table` of `db`, whose text is none of the program's,
// differs from the program's table.
std::string tableFault(sqlite3* db, const std::string& table, const std::vector<Column>& program) {
  std::vector<Column> held;
  if (!readColumns(db, table, held)) return "cannot be read: " + std::string(sqlite3_errmsg(db));
  for (const Column& column : program) {
    if (named(held, column.name) == nullptr && !addedByAStart(table, column.name)) {
      return "lacks the column " + column.name;
    }
  }
  for (size_t i = 0; i < held.size(); ++i) {
    const Column* made = named(program, held[i].name);
    if (made == nullptr) {
      return "has the column " + shown(held[i].name) + ", which the program does not make";
    }
    if (made->declared != held[i].declared) {
      return "declares the column " + made->name + " otherwise than the program";
    }
    if (made != &program[i]) return "holds its columns in another order than the program";
  }
  return "is declared otherwise than the program declares it";
}

}  // namespace

std::string vsmSchemaFault(sqlite3* db) {
  ProgramSchema program;
  if (!buildProgramSchema(program)) return "the program's own schema cannot be built";
  Objects held;
  if (!readObjects(db, held)) {
    return "its schema cannot be read: " + std::string(sqlite3_errmsg(db));
  }
  for (const auto& [key, object] : held) {
    const std::string what = "the " + shown(key.first) + " " + shown(key.second);
    const auto made = program.objects.find(key);
    if (made == program.objects.end()) {
      return "it holds " + what + ", which the program does not make";
    }
    if (key.first == "table") {
      if (!object.sql || program.tableTexts[key.second].count(*object.sql) == 0) {
        return what + " " + tableFault(db, key.second, program.columns[key.second]);
      }
    } else if (object.table != made->second.table || object.sql != made->second.sql) {
      return what + " is not the program's";
    }
  }
  for (const auto& [key, object] : program.objects) {
    if (held.count(key) == 0 && !madeByAStart(key)) {
      return "it lacks the " + key.first + " " + key.second;
    }
  }
  return "";
}
