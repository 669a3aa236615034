// What a restore asks of the database it brings and of the place it puts
// it: the staged database must be one the program can run on and, once
// in place, nothing but itself.
//
// An archive carries no checksum of its data, so a copy, a download or a
// disk that damages it would otherwise put a damaged database in place of
// a good one. Before anything moves, the staged file must open as an SQLite
// database, pass its integrity check and hold the program's schema and
// nothing else (vsm_restore_schema.h); the indexes and columns added since
// are made by the program's next start, so a database of an earlier version
// still passes.
//
// SQLite plays a log it finds beside a database file into that database
// when it opens it: a rollback journal ("-journal") that a writer killed
// mid-transaction left, or a write-ahead log ("-wal") that holds commits
// not yet copied into the file, which a database in WAL mode keeps between
// runs (the program never closes its connection) and after a kill. Either
// belongs to the database the restore replaces, so a restore does not put
// a database where one lies, and puts the database it brings in
// rollback-journal mode: a WAL database keeps a log beside it for good,
// which the next restore over it could only refuse. (The program sets no
// journal mode; a database keeps the mode it was given.) A "-shm" beside
// the database is the index of a write-ahead log, read only in WAL mode
// and rebuilt from the log by the first connection of one: it applies to
// nothing, and stays.
//
// No operation throws.
#ifndef VSM_RESTORE_DATABASE_H_
#define VSM_RESTORE_DATABASE_H_

#include <fcntl.h>  // AT_FDCWD

#include <string>

// Why the database file `name` in the folder open as `folder`, which a
// restore staged, is not one the program can run on, or "" when it is:
// "is damaged: <why>", "is not the program's: <the object that is wrong
// and how>", or "has no row keys left: <the sequence or the key>". The
// file is opened read-only through the folder's descriptor, not followed
// if it is a link (vsm_staged_database.h), and never changed; it must be
// in rollback-journal mode (vsmPutInRollbackJournalMode), so that reading
// it needs no file beside it.
//
// A database whose tables could take no more rows would stop the program
// at its next protect. Every table but vsmstate draws its row keys
// (AUTOINCREMENT): the next is one above both its largest key and its
// sequence in sqlite_sequence, and none is drawn above the largest 64-bit
// value. So a sequence or a row key above 2^62, which no database reaches
// by the rows a program adds, is refused, and so is a sequence of a table
// that draws no keys, which SQLite never writes. A sequence above the
// table's largest key is what deleting rows leaves, and a sequence below
// it (negative included) is passed over: both restore.
std::string vsmRestoredDatabaseFault(int folder, const std::string& name);

// Puts the database file `name` in the folder open as `folder`, which a
// restore staged and no one else has open, in rollback-journal mode: the
// two journal bytes of its header that say WAL mode say rollback-journal
// mode instead, as SQLite writes them when a database leaves WAL mode (the
// staged copy has no log of its own beside it). The file is reached
// through the folder's descriptor and not followed if it is a link. A file
// in that mode already, or no SQLite database at all (the check says why),
// is not written to. "" when done, else "cannot be put in rollback-journal
// mode: <why>".
std::string vsmPutInRollbackJournalMode(int folder, const std::string& name);

// Why SQLite would play a log beside the database file `name` (relative to
// the folder open as `folder`, or to the working folder with AT_FDCWD)
// into any database placed under that name, or null when none lies there.
// A log is a "-journal" or "-wal" file that is not empty, or anything but
// a regular file under such a name (a link, a folder); SQLite takes an
// empty one for none. Nothing is followed or changed.
const char* vsmLogBesideDatabase(int folder, const std::string& name);

#endif  // VSM_RESTORE_DATABASE_H_
