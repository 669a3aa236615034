// Records of the temporary files this program makes under a name.
//
// Where a file system has no unnamed files (vfat, exFAT, network shares), a
// new file lives under a temporary name until it is complete (see
// vsm_file_output.h), and a process killed meanwhile leaves it behind in the
// user's folder, holding what was written so far: an opened file's
// plaintext, for one. A file is never removed because of its name, which a
// user's own file may bear as well. Instead, before a temporary is made, a
// record of it is written and flushed into a private folder of the data
// folder; the record is held (locked) while its writer lives and removed
// once the temporary is named or gone. At start the program removes every
// recorded temporary whose writer has ended, and forgets it. A process that
// writes for a data folder it does not run (a backup tool) records its
// temporaries in that data folder's records, which the program's next start
// then sweeps as well.
//
// A record is a file named as its temporary, holding the absolute path of
// the temporary's folder and a NUL, then, written before the temporary
// holds anything or bears its name, the temporary's device and inode as
// decimals ("<device> <inode>") and a NUL. A left temporary is removed only
// when the file under its name is that very file: a record never costs a
// user a file of the same name, wherever its folder is. A record without
// them (its writer ended in between, or an earlier version wrote it) names
// only an empty file written after the record itself, as its writer left
// it; any other file under its name is left in place with a log line.
#ifndef VSM_TEMPORARIES_H_
#define VSM_TEMPORARIES_H_

#include <string>

#include "vsm_file_input.h"

// The name of a data folder's records folder.
inline constexpr char kVsmTemporaryRecordsName[] = "temporaries";

// The records folder of the data folder `data_folder`: where the program
// keeps the records of its temporaries, and where a backup of that data
// folder keeps those of its own.
std::string vsmTemporaryRecordsFolder(const std::string& data_folder);

// Keeps the records of this process's temporaries in `folder` (created,
// 0700, when missing; its parent must exist) from now on, and removes what
// was left there (vsmRemoveLeftTemporaries). Until this is called,
// temporaries are made without records unless their maker names a records
// folder. False (logged) when the folder cannot be made or read;
// temporaries then cannot be made.
bool vsmKeepTemporaryRecords(const std::string& folder);

// Removes every temporary recorded in `folder` whose writer has ended, with
// its record. A writer that lives holds its record, whichever process it
// is, so its temporary stays. A record whose temporary's folder cannot be
// reached now (a share not mounted) is kept for a later sweep. False
// (logged) when the folder cannot be read; nothing is created.
bool vsmRemoveLeftTemporaries(const std::string& folder);

// Stops keeping records in `folder`, when they are kept there: temporaries
// made from now on have none. For an owner of a data folder that goes.
void vsmStopTemporaryRecords(const std::string& folder);

// The record of one temporary; removed when the object goes.
class VsmTemporaryRecord {
 public:
  VsmTemporaryRecord() = default;
  ~VsmTemporaryRecord() { forget(); }
  VsmTemporaryRecord(const VsmTemporaryRecord&) = delete;
  VsmTemporaryRecord& operator=(const VsmTemporaryRecord&) = delete;

  // Draws a temporary name for a file in `folder` and records it on disk
  // before returning it: in `records`, an existing folder, or when that is
  // "" in this process's records folder, if records are kept. "" (logged)
  // when the record cannot be written: the temporary must not be made then.
  std::string make(const std::string& folder, const std::string& records = "");

  // Writes the identity of the temporary, open at `fd`, into the record,
  // once the temporary exists and before it holds anything or bears its
  // name. True, and nothing written, when no record is kept. False
  // (logged) when it cannot be written: the temporary must not be kept.
  bool identify(int fd);

  // Removes the record: its temporary is named or gone.
  void forget();

 private:
  VsmFd records_;
  VsmFd record_;  // locked while held
  std::string name_;
};

#endif  // VSM_TEMPORARIES_H_
