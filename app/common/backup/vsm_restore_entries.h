// Which entries of an archive a restore takes.
//
// A restore often goes into a user's home folder, and the archive comes
// from outside: it takes only what a backup writes (vsm_backup_entries.h),
// the database, the images and the folders on their way, and an archive
// holding anything else is refused whole. Each entry's name, kind and size
// is checked before any of its data is read.
//
// No operation throws.
#ifndef VSM_RESTORE_ENTRIES_H_
#define VSM_RESTORE_ENTRIES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct archive_entry;

// The largest database a restore takes. Rows take a few hundred bytes for
// each chat, protected file and message, so this holds tens of millions of
// them; an entry that announces more is damage or an attempt to fill the
// disk (a sparse entry of a terabyte takes a few bytes of archive).
inline constexpr std::int64_t kVsmMaxRestoredDatabaseBytes = std::int64_t{4} << 30;

// An entry a restore takes.
struct VsmRestoreEntry {
  std::string name;                // as the archive names it
  std::vector<std::string> parts;  // its place's components below the target
  std::string place;               // those joined by "/"
  bool folder = false;
  std::int64_t size = -1;   // what its data must fill (a folder's is 0); -1: none announced
  std::int64_t limit = 0;   // the most data it may hold
};

// Reads the entry's name, kind and size into `out`. Why a restore cannot
// take it, or null when it can: a name that is empty, absolute or holds a
// ".." component; anything but a file or a folder (links of either kind,
// devices, fifos); a place or kind a backup never writes; a negative size
// or one over the limit of the database or of an image (kVsmMaxImageBytes).
const char* vsmRestoreEntryFault(archive_entry* entry, VsmRestoreEntry& out);

// The components of an entry's name, "" and "." left out.
std::vector<std::string> vsmEntryNameParts(std::string_view name);

#endif  // VSM_RESTORE_ENTRIES_H_
