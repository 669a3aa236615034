// Reading a backup archive for a restore: which archives a restore reads,
// and the headers and data of their entries.
//
// A backup is a tar in the restricted pax format (vsm_backup.h); its user
// may have compressed it, or packed it again with a tar tool. So a restore
// reads a tar, plain or compressed, and nothing else:
// - Formats: POSIX ustar and pax, which the backup and most tools write,
//   and GNU tar, which GNU tar writes by default. The pre-POSIX tar is
//   refused: its headers carry no magic, so any 512 bytes whose checksum
//   adds up read as one, and no tool writes it unless asked to. No other
//   format's reader (cpio, zip, 7-Zip, xar, ISO 9660, mtree, ...) is
//   enabled: a backup is none of them, and none needs to see an archive
//   from outside.
// - Compressions: gzip, bzip2, compress, xz, lzma, lzip, lz4, zstd and
//   lzop, each only where the library decodes it in this process, one
//   layered on another included. For a compression it has no code for
//   (always lrzip and grzip; the others where it was built without their
//   library) the library starts a program found on PATH, chosen by the
//   archive's first bytes: a restore, often run as root, never starts one.
//   A compression's support call answers ARCHIVE_WARN when it would start
//   a program, and has by then registered that program on its reader, so
//   each is tried on a reader of its own first, and only those that answer
//   ARCHIVE_OK are enabled on the reader of the archive. uuencode and RPM,
//   which the library reads as filters too, are no compression a tar gets
//   and are not read.
//
// Beside what the library checks, a tar must end with its end-of-archive
// blocks (a tar cut at an entry's boundary would read as a whole one), and
// an entry's data must fill exactly the size it announces (the library
// would pad a short file with zeros, and skip the data of one announced
// empty).
//
// Refusals are logged at severity 1 as "Refused archive [<archive>]:
// <why>", with the library's own finding before them at severity 4. No
// operation throws.
#ifndef VSM_RESTORE_ARCHIVE_H_
#define VSM_RESTORE_ARCHIVE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct archive;
struct archive_entry;

class VsmRestoreArchive {
 public:
  VsmRestoreArchive();
  ~VsmRestoreArchive();
  VsmRestoreArchive(const VsmRestoreArchive&) = delete;
  VsmRestoreArchive& operator=(const VsmRestoreArchive&) = delete;

  // Opens the archive at `path` for reading. False, logged, when it cannot
  // be opened.
  bool open(const std::string& path);

  enum class Next {
    kEntry,    // `entry` holds the next entry's header
    kEnd,      // the archive ended, and ended whole
    kRefused,  // logged: no archive a restore reads, damaged, or cut short
  };
  // Reads the next entry's header; `entry` lasts until the next call.
  Next next(archive_entry*& entry);

  // Copies the data of the entry `next` gave into the file open at `fd`,
  // each block at its offset, so holes stay holes; with `fd` -1 the data
  // is read and checked alike, and kept nowhere (a folder's, which its
  // size 0 allows none, or an entry left out). The data must fill exactly `size` bytes
  // (but a sparse file may end in a hole, which the file then gets), or,
  // when the entry announces no size (`size` -1), at most `limit`. Why the
  // data cannot be taken, or null; a failure to read or to write is
  // logged at severity 4.
  const char* copyData(int fd, archive_entry* entry, std::int64_t size, std::int64_t limit);

  // Logs "Refused archive [<path>]: <why>"; false.
  bool refuse(const std::string& why) const;

 private:
  // Reads the stream under the archive's compressions again, and says
  // what it is when it is some other archive or compression: "" when it
  // is none known, none when it cannot be read.
  std::optional<std::string> describe() const;

  struct ReaderFree {
    void operator()(archive* reader) const;
  };
  std::unique_ptr<archive, ReaderFree> reader_;
  std::string path_;
  bool read_entry_ = false;  // an entry's header was read
};

#endif  // VSM_RESTORE_ARCHIVE_H_
