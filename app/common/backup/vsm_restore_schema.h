// Whether a database's schema is one the program made.
//
// A restored database runs under the program's statements as it stands. A
// trigger or a view the program does not make runs or answers in their
// place (a trigger that empties a table on every insert), and a table
// declared otherwise makes them fail or act otherwise (a missing column,
// a NOT NULL, CHECK or UNIQUE constraint, a conflict clause that replaces
// rows, another type, collation or key). SQLite knows an object only by
// the statement text it keeps of it, so every object's text must be the
// text the program's own statements (vsm_db_schema.h), run on a database
// in memory, give it. Anything else is refused too: an extra table (a
// newer version's, which this one would not keep up to date, another
// program's, or SQLite's statistics, which steer its plans), index, view
// or trigger.
//
// A database an earlier version made is the program's as well: it may
// lack the indexes and the added columns a start makes, and a table that
// a start added a column to holds the text SQLite's ALTER TABLE gives it.
//
// No operation throws.
#ifndef VSM_RESTORE_SCHEMA_H_
#define VSM_RESTORE_SCHEMA_H_

#include <sqlite3.h>

#include <string>

// Why the schema of the open database `db` is not the program's, naming
// the object that is wrong ("" when it is the program's). It only reads.
std::string vsmSchemaFault(sqlite3* db);

#endif  // VSM_RESTORE_SCHEMA_H_
