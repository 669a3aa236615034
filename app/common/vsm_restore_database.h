// Whether a restore's staged database is one the program can run on.
//
// An archive carries no checksum of its data, so a copy, a download or a
// disk that damages it would otherwise put a damaged database in place of
// a good one. Before anything moves, the staged file must open as an SQLite
// database, pass its integrity check and hold every table of the program's
// schema (vsm_db_schema.h); columns and indexes added since are made by the
// program's next start, so a database of an earlier version still passes.
//
// No operation throws.
#ifndef VSM_RESTORE_DATABASE_H_
#define VSM_RESTORE_DATABASE_H_

#include <string>

// Why the database file at `path` is not sound, or "" when it is. The file
// is opened read-only and never changed.
std::string vsmRestoredDatabaseFault(const std::string& path);

#endif  // VSM_RESTORE_DATABASE_H_
