// Opening the database file a restore staged, for the restore's own
// reading, through the staging folder's descriptor.
//
// SQLite opens a database by its path, and resolves each link on that path
// into another path first. A restore run as root stages into a folder that
// another user owns, who may rename what is there or swap it for a link
// meanwhile: a path would lead SQLite to another file than the one staged,
// checked and moved in. So the staged file is opened once, from the staging
// folder's descriptor without following a link, and SQLite reads it through
// that descriptor alone: a VFS of this process ("vsm-descriptor") reads a
// database's pages from the descriptor it is handed, opens no other file
// but SQLite's own temporaries (through the default VFS), finds no journal
// or log beside the database (a staged database has none of its own, and
// is in rollback-journal mode, vsm_restore_database.h), and writes nothing.
//
// The file is outside input: the connection runs no function with side
// effects that its schema names, and nothing may write the schema.
//
// No operation throws. Connections may be opened from several threads.
#ifndef VSM_STAGED_DATABASE_H_
#define VSM_STAGED_DATABASE_H_

#include <string>

#include "vsm_sqlite_handles.h"

// Opens the database file `name` in the folder open as `folder`,
// read-only, through no link. Null with `fault` set ("it cannot be opened:
// <why>") when it cannot be opened.
VsmSqliteHandle vsmOpenStagedDatabase(int folder, const std::string& name, std::string& fault);

#endif  // VSM_STAGED_DATABASE_H_
