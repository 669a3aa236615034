// Writing a file into a folder the user gave without ever harming what the
// folder holds.
//
// A VsmNewFile is a file that only this object created. It is written while
// it has no name anyone else uses and receives its final name only once it
// is complete, so no one ever finds a partial file under that name; a
// process killed half-way leaves nothing under a final name. Placing it never
// follows a symbolic link and never truncates, replaces or removes anything
// that was there before (replace() excepted, which its caller asks for).
//
// Where the file system offers unnamed files (Linux's O_TMPFILE), the file
// has no name at all until it is placed, and a crash leaves nothing behind.
// Elsewhere it is created exclusively under a hidden temporary name
// (vsm_file_names.h), recorded before it is made so that the next start
// removes what a crash left (vsm_temporaries.h); nothing is ever removed
// because of its name alone. The record goes into the process's records
// folder, or into one its maker names (a backup, into the records of the
// data folder it backs up).
//
// Typical use: create(), map(size) and write the bytes at data(), or
// writeAt(), then finish(), then place() or placeBeside(). Dropped unplaced,
// the file vanishes. Every failure is logged at severity 1 and leaves the
// folder as it was.
#ifndef VSM_FILE_OUTPUT_H_
#define VSM_FILE_OUTPUT_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "vsm_file_input.h"
#include "vsm_temporaries.h"

class VsmNewFile {
 public:
  enum class Kind {
    kUnnamedIfSupported,
    kNamedTemporary,  // what a file system without unnamed files gets
  };
  enum class Placed { kPlaced, kNameTaken, kFailed };

  VsmNewFile() = default;
  ~VsmNewFile();
  VsmNewFile(const VsmNewFile&) = delete;
  VsmNewFile& operator=(const VsmNewFile&) = delete;

  // Creates the file in `folder`, readable and writable by its owner alone
  // (0600) whatever the umask. Its temporary names, if it gets any, are
  // recorded in `records` (an existing folder), or where that is "" as
  // VsmTemporaryRecord::make says.
  bool create(const std::string& folder, Kind kind = Kind::kUnnamedIfSupported,
              const std::string& records = "");

  // The file's temporary name in its folder; "" for an unnamed or placed
  // file. For a maker that must open the file by name (SQLite).
  const std::string& temporaryName() const { return temporaryName_; }

  // Gives the file `size` bytes, reserved on disk, and maps them for writing
  // at data(). A full disk or a file-size limit fails here, so that writing
  // the mapped bytes can never fail later. `size` must not be 0.
  bool map(uint64_t size);
  unsigned char* data() const { return map_; }

  // Writes `length` bytes at `offset`, within the mapped bytes or beyond
  // them.
  bool writeAt(uint64_t offset, const unsigned char* bytes, uint64_t length);
  bool writeAt(uint64_t offset, const std::string& bytes);

  // Writes the `length` bytes at `bytes` as the file's first bytes, the bulk
  // of them straight to the disk, past the page cache, where the file system
  // allows: filling cache pages for hundreds of megabytes can take longer
  // than the disk takes to store them. The rest, and every byte where the
  // file system refuses, goes through the cache as writeAt does.
  bool writeUncached(const unsigned char* bytes, uint64_t length);

  // Ends the writing: unmaps, cuts the file to `length` bytes and, with
  // `durable`, flushes it to disk (fsync).
  bool finish(uint64_t length, bool durable);

  // Gives the file `name` (a plain file name) in its folder, unless
  // something holds that name already: that is left alone and kNameTaken
  // returned. With `durable`, the folder is flushed to disk too.
  Placed place(const std::string& name, bool durable);

  // Places an opened file: under `name`; when a regular file holding exactly
  // these bytes has that name, that file is the answer and this one is
  // dropped; when anything else holds it, under the first free or equal
  // "<stem> (k)<extension>", k = 2, 3, ..., the stem cut short where the
  // name would be too long (vsmFitFileName). Returns the name the bytes are
  // under, or "" on failure.
  std::string placeBeside(const std::string& name);

  // Gives the file `name`, replacing whatever holds it (a symbolic link is
  // replaced, never followed). For callers whose contract is to replace.
  bool replace(const std::string& name);

  // Removes the name place() gave, if it still names this file.
  void withdraw();

 private:
  bool createUnnamed();
  bool createNamed();
  Placed linkUnnamed(const std::string& name);
  Placed renameNamed(const std::string& name);
  bool namesThisFile(const std::string& name) const;
  bool sameBytesAs(const std::string& name) const;
  void unmap();

  std::string folder_;
  VsmFd folderFd_;
  VsmFd fd_;
  std::string temporaryName_;  // empty while the file is unnamed
  std::string records_;        // where temporaryName_ is recorded; "" as make() says
  VsmTemporaryRecord record_;  // of temporaryName_
  std::string placedName_;
  unsigned char* map_ = nullptr;
  uint64_t mapped_ = 0;
};

// Test seam: every VsmNewFile made from now on in this process is made as
// on a file system without unnamed files. The program never calls it.
void vsmTurnOffUnnamedFiles();

// Writes `bytes` as the whole content of the file at `path`, private (0600)
// whatever the umask: the bytes go into a new file that takes the name only
// once complete, replacing a regular file of that name. Anyone who reads
// `path` meanwhile finds the earlier file or the complete new one, never a
// part, and a failure or a kill half-way leaves the earlier file as it was.
// Anything else under the name (a symbolic link, a folder) is left alone
// and the write fails. Not flushed to disk. False (logged) on failure.
bool vsmWriteWholeFile(const std::string& path, const std::string& bytes);

// Names `file`, complete and created in the folder of `path`, as `path`:
// under a free name, or in place of a regular file of that name. Anything
// else under the name is left alone and the naming fails. False (logged)
// on failure.
bool vsmPlaceOverFile(VsmNewFile& file, const std::string& path);

// Flushes the file at `path` and its folder to disk; false when either
// cannot be opened or flushed.
bool vsmFlushToDisk(const std::string& path);

#endif  // VSM_FILE_OUTPUT_H_
