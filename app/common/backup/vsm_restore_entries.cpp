#include "vsm_restore_entries.h"

#include <archive.h>
#include <archive_entry.h>

#include "vsm_backup_entries.h"
#include "vsm_key_images.h"

namespace {

// Why a name cannot be placed below the target, or null.
const char* nameFault(const char* name) {
  if (name == nullptr || *name == '\0') return "empty name";
  if (*name == '/') return "absolute name";
  for (const std::string& part : vsmEntryNameParts(name)) {
    if (part == "..") return "\"..\" in the name";
  }
  return nullptr;
}

// Only files and folders are restored: a link could lead a later write out
// of the folder, a device or fifo has no place in a backup.
const char* kindFault(archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr) return "hard link";
  // Some formats let a file's entry name a link target as well.
  if (archive_entry_symlink(entry) != nullptr) return "symbolic link";
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return nullptr;
    case AE_IFLNK:
      return "symbolic link";
    default:
      return "neither a file nor a folder";
  }
}

// The size the entry's data must fill into `size`: a folder's is 0; -1
// when it announces none. Why it cannot be taken, or null.
const char* announcedSize(archive_entry* entry, std::int64_t limit, std::int64_t& size) {
  size = -1;
  if (archive_entry_filetype(entry) == AE_IFDIR) {
    size = 0;
  } else if (archive_entry_size_is_set(entry) != 0) {
    size = archive_entry_size(entry);
    if (size < 0) return "its size is negative";
    if (size > limit) return "its size is over the limit";
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> vsmEntryNameParts(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

const char* vsmRestoreEntryFault(archive_entry* entry, VsmRestoreEntry& out) {
  const char* pathname = archive_entry_pathname(entry);
  out.name = pathname != nullptr ? pathname : "";
  out.parts = vsmEntryNameParts(out.name);
  out.place.clear();
  for (const std::string& part : out.parts) out.place += (out.place.empty() ? "" : "/") + part;
  out.folder = archive_entry_filetype(entry) == AE_IFDIR;
  out.limit = out.place == kVsmDatabaseEntry ? kVsmMaxRestoredDatabaseBytes
                                             : static_cast<std::int64_t>(kVsmMaxImageBytes);
  const char* fault = nameFault(pathname);
  if (fault == nullptr) fault = kindFault(entry);
  if (fault == nullptr && !vsmIsBackupEntry(out.parts, out.folder)) {
    fault = "a backup holds no such entry";
  }
  if (fault == nullptr) fault = announcedSize(entry, out.limit, out.size);
  return fault;
}
