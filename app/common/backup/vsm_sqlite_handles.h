// Owners of a connection and a statement that the program opens on its own,
// beside its one connection of vsm_db.h: the backup's copy and the
// restore's checks of a staged database.
#ifndef VSM_SQLITE_HANDLES_H_
#define VSM_SQLITE_HANDLES_H_

#include <sqlite3.h>

#include <memory>

struct VsmSqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using VsmSqliteHandle = std::unique_ptr<sqlite3, VsmSqliteClose>;

struct VsmSqliteFinalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using VsmSqliteStatement = std::unique_ptr<sqlite3_stmt, VsmSqliteFinalize>;

#endif  // VSM_SQLITE_HANDLES_H_
