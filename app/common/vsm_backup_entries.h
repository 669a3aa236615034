// Names of a backup archive's entries that its writer and the restore both
// use, so that the restore takes what the backup writes.
#ifndef VSM_BACKUP_ENTRIES_H_
#define VSM_BACKUP_ENTRIES_H_

// The entry that holds the snapshot of the state database.
inline constexpr char kVsmDatabaseEntry[] = ".vessomar/dbase/vsmchat.db";

#endif  // VSM_BACKUP_ENTRIES_H_
