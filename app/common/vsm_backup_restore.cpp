// Restoring a backup archive into a folder.
//
// An archive is outside input, and a restore often goes into a user's home
// folder: it takes only the entries a backup writes (the database, the
// images of the chats' folders and the folders on their way, all in the
// data folder ".vessomar/"), and an archive holding anything else is
// refused whole. Every entry's name, kind and size is checked before the
// library sees it. An entry's data must fill exactly the size it announces:
// the library would pad a short file with zeros and skip the data of one
// announced empty, so a damaged archive would restore as a success with
// files that are not the ones it carries.
//
// The files go into a staging folder of the target's data folder first
// (vsm_restore_staging.h), each under a name of its own, and are listed
// with the place they go to. Only an archive read to its end with every
// entry sound, holding a database that passes its checks
// (vsm_restore_database.h), is moved into the target, so a restore over the
// current state (the way to roll back) either brings the archive's state or
// leaves the current one, never a mix of both.
#include <archive.h>
#include <archive_entry.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "vsm_backup.h"
#include "vsm_backup_entries.h"
#include "vsm_data_folder_lock.h"
#include "vsm_fs_helpers.h"
#include "vsm_key_images.h"
#include "vsm_logging.h"
#include "vsm_restore_database.h"
#include "vsm_restore_staging.h"
#include "vsm_temporaries.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlockSize = 10240;
// Staged files get fresh names of a private folder: no attribute beyond
// their mode is restored (access-control lists could open what the mode
// closes, file flags such as immutable would keep the program, and its
// user, from ever changing the restored state). Their times are those of
// the restore: a backup writes none, and a time from an archive tells
// nothing of when the state was written.
constexpr int kExtractFlags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_NO_OVERWRITE;
// Restored state holds every secret of the system.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;
// The largest database a restore takes. Rows take a few hundred bytes for
// each chat, protected file and message, so this holds tens of millions of
// them; an entry that announces more is damage or an attempt to fill the
// disk (a sparse entry of a terabyte takes a few bytes of archive).
constexpr la_int64_t kMaxDatabaseBytes = la_int64_t{4} << 30;
// A tar ends with two zero blocks of this size. Its reader takes a plain
// end of file after an entry for the archive's end as well, which is how a
// tar cut at an entry's boundary looks.
constexpr la_int64_t kTarBlock = 512;
constexpr la_int64_t kTarEndBytes = 2 * kTarBlock;

// The archive formats whose end shows whether the archive is whole: a tar
// by its end blocks (checked here, see kTarEndBytes), a cpio by its
// trailer entry, a zip by its central directory, 7-Zip, xar and ISO 9660 by
// the directory of their entries and sizes; the library refuses one that
// lacks them. Formats that end wherever their last entry ends (ar, LHA,
// WARC, RAR, CAB, whose end record is optional or not checked) would
// restore an archive cut short as a whole one, and mtree holds no content
// at all (it names files of this machine for the library to read). An
// empty file is read as an archive of no entries. In the library's own
// order: the formats that read far ahead to recognise an archive come
// last, and registered earlier they leave an archive cut short in its last
// header looking whole.
int (*const kFormats[])(archive*) = {
    archive_read_support_format_cpio, archive_read_support_format_empty,
    archive_read_support_format_tar,  archive_read_support_format_xar,
    archive_read_support_format_7zip, archive_read_support_format_iso9660,
    archive_read_support_format_zip,
};

struct ReaderFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

struct WriterFree {
  void operator()(archive* writer) const { archive_write_free(writer); }
};

const char* archiveErrorText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// The name's components, "" and "." left out.
std::vector<std::string> components(std::string_view name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// Why a name cannot be placed below the output folder, or null.
const char* nameFault(const char* name) {
  if (name == nullptr || *name == '\0') return "empty name";
  if (*name == '/') return "absolute name";
  for (const std::string& part : components(name)) {
    if (part == "..") return "\"..\" in the name";
  }
  return nullptr;
}

// Only files and folders are restored: a link could lead a later write out
// of the folder, a device or fifo has no place in a backup.
const char* kindFault(archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr) return "hard link";
  // Some formats (mtree, xar) let a file's entry name a link target, and
  // the library then makes the link all the same: setting its mode and
  // times afterwards would reach whatever it points to.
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

// The size the entry's data must fill: a folder's is 0; -1 when it
// announces none. Why it cannot be taken, or null.
const char* announcedSize(archive_entry* entry, la_int64_t limit, la_int64_t& size) {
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

// Copies the entry's data to its place on disk. Holes between blocks stay
// holes; blocks out of order, data beyond the announced size (or, when none
// is announced, beyond `limit`), or (but in a sparse file, whose end may be
// a hole) data short of it are refused. Why the copy failed, or null; a
// failure of either archive is logged. `disk` may be null for an entry
// that may hold no data (a folder's size is 0).
const char* copyData(archive* reader, archive* disk, archive_entry* entry, la_int64_t size,
                     la_int64_t limit) {
  if (size >= 0) limit = size;
  la_int64_t end = 0;  // where the data copied so far ends
  for (;;) {
    const void* block = nullptr;
    size_t length = 0;
    la_int64_t offset = 0;
    const int read = archive_read_data_block(reader, &block, &length, &offset);
    if (read == ARCHIVE_EOF) break;
    if (read != ARCHIVE_OK) {
      VSM_LOG(4, "Failed to read archive: %s", archiveErrorText(reader));
      return "its data cannot be read";
    }
    if (offset < end) return "its data is out of order";
    if (offset > limit || length > static_cast<uint64_t>(limit - offset)) {
      return size >= 0 ? "it holds more data than its size" : "its data is over the limit";
    }
    if (length > 0 && archive_write_data_block(disk, block, length, offset) != ARCHIVE_OK) {
      VSM_LOG(4, "Failed to extract: %s", archiveErrorText(disk));
      return "its data cannot be written";
    }
    end = offset + static_cast<la_int64_t>(length);
  }
  if (end < size && archive_entry_sparse_count(entry) == 0) {
    return "it holds less data than its size";
  }
  return nullptr;
}

// The place of an entry below the target: its components joined by "/".
std::string placeOf(const std::vector<std::string>& parts) {
  std::string place;
  for (const std::string& part : parts) place += (place.empty() ? "" : "/") + part;
  return place;
}

bool refused(const std::string& name, const char* fault) {
  VSM_LOG(1, "Refused archive entry [%s]: %s", name.c_str(), fault);
  return false;
}

bool refusedArchive(const std::string& tar_path, const char* fault) {
  VSM_LOG(1, "Refused archive [%s]: %s", tar_path.c_str(), fault);
  return false;
}

// Whether the archive the reader is at the end of (the header read that
// answered its end began after `before` bytes of the unpacked archive)
// really ended there.
bool endsWhole(archive* reader, la_int64_t before) {
  if ((archive_format(reader) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_TAR) return true;
  return archive_filter_bytes(reader, 0) - before >= kTarEndBytes;
}

// Who gets what a restore run as root places: the owner of the target, or
// of the folder it is made in. A restore run by anyone else places what
// its user owns.
struct Owner {
  bool give = false;
  uid_t uid = 0;
  gid_t gid = 0;

  // Gives `path` (no link followed) to the owner; false (logged) when it
  // cannot be given.
  bool take(const fs::path& path) const {
    if (!give || ::lchown(path.c_str(), uid, gid) == 0) return true;
    VSM_LOG(4, "Failed to extract: %s cannot be given to its owner", path.c_str());
    return false;
  }
};

bool makeNewPrivateFolder(const fs::path& dir, const Owner& owner) {
  return vsmMakePrivateFolder(dir.c_str()) == VsmPrivateFolder::kMade && owner.take(dir);
}

// Makes the folder `dir` (0700) when missing, or brings the one there to
// 0700; false when something else holds its place, a symbolic link
// included.
bool makePrivateFolder(const fs::path& dir, const Owner& owner) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT && makeNewPrivateFolder(dir, owner);
  return S_ISDIR(st.st_mode) &&
         ((st.st_mode & 07777) == kFolderMode || ::chmod(dir.c_str(), kFolderMode) == 0);
}

// Why what holds `path` in the target keeps an entry (a folder when
// `folder`) from taking its place by a rename from `device`, or null.
const char* placeFault(const fs::path& path, bool folder, dev_t device) {
  struct stat held;
  if (::lstat(path.c_str(), &held) != 0) {
    return errno == ENOENT ? nullptr : "its place in the target cannot be read";
  }
  if (S_ISLNK(held.st_mode)) return "a symbolic link holds its place in the target";
  if (S_ISDIR(held.st_mode) != folder) {
    return "something of another kind holds its place in the target";
  }
  if (folder && held.st_dev != device) return "it is on another file system";
  return nullptr;
}

// The folder a restore goes into. What a restore that moves nothing in
// made for it (missing parents of the target, the target, its data folder)
// is removed again.
class Target {
 public:
  Target() = default;
  ~Target() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Finds the target (its real path, free of links and "..", which every
  // place below it then is), making it and its missing parents (0700) when
  // missing, and its data folder (0700) when missing; and, for a restore
  // run as root, the owner of what it places. False, logged, when either
  // cannot be had.
  bool prepare(const std::string& output_dir) {
    if (findRoot(output_dir)) {
      const fs::path data = dataFolder();
      struct stat st;
      if (::lstat(data.c_str(), &st) != 0) {
        if (errno == ENOENT && makeFolder(data)) return true;
      } else if (S_ISDIR(st.st_mode)) {
        return true;
      } else {
        VSM_LOG(1, "Refused the restore into %s: %s is no folder", root_.c_str(), kVsmDataFolderName);
        return false;
      }
    }
    VSM_LOG(4, "Failed to prepare %s for the restore", output_dir.c_str());
    return false;
  }

  // What was made stays: entries move in.
  void keep() { made_.clear(); }

  const fs::path& root() const { return root_; }
  fs::path dataFolder() const { return root_ / kVsmDataFolderName; }
  const Owner& owner() const { return owner_; }

 private:
  bool findRoot(const std::string& output_dir) {
    std::error_code ec;
    fs::path wanted = fs::absolute(output_dir, ec).lexically_normal();
    if (!wanted.has_filename()) wanted = wanted.parent_path();
    if (ec || !wanted.has_filename() || !findOwner(wanted)) return false;
    if (!makeFolders(wanted)) return false;
    root_ = fs::canonical(wanted, ec);
    return !ec && fs::is_directory(root_, ec);
  }

  // The owner of `wanted`, or of the nearest folder above it that exists.
  bool findOwner(const fs::path& wanted) {
    if (::geteuid() != 0) return true;
    for (fs::path at = wanted;; at = at.parent_path()) {
      struct stat st;
      if (::stat(at.c_str(), &st) == 0) {
        owner_ = {true, st.st_uid, st.st_gid};
        return true;
      }
      if (errno != ENOENT || at == at.parent_path()) return false;
    }
  }

  // Makes dir and its missing parents, each 0700; false when something but
  // a folder (or a link to one) holds a place on the way.
  bool makeFolders(const fs::path& dir) {
    std::error_code ec;
    fs::path built;
    for (const fs::path& part : dir) {
      built /= part;
      if (part.empty() || fs::is_directory(built, ec)) continue;
      if (!makeFolder(built)) return false;
    }
    return fs::is_directory(dir, ec);
  }

  bool makeFolder(const fs::path& dir) {
    const VsmPrivateFolder outcome = vsmMakePrivateFolder(dir.c_str());
    if (outcome == VsmPrivateFolder::kNotMade) return false;
    made_.push_back(dir);
    return outcome == VsmPrivateFolder::kMade && owner_.take(dir);
  }

  fs::path root_;
  Owner owner_;
  std::vector<fs::path> made_;
};

// An accepted entry: its place below the target, and the staged file that
// holds its data ("" for a folder).
struct StagedEntry {
  std::string place;
  std::string staged;
};

// One restore: the target, the staging folder in its data folder, and the
// entries staged there, in the archive's order.
class Restore {
 public:
  // Prepares the target and a staging folder in its data folder, once the
  // staging folders that restores killed there left are gone.
  bool prepare(const std::string& output_dir) {
    if (!target_.prepare(output_dir)) return false;
    const std::string data = target_.dataFolder().string();
    // A program running there, or another restore, owns the state.
    const VsmDataFolderLock::Outcome locked = lock_.take(data);
    if (locked != VsmDataFolderLock::Outcome::kTaken) {
      VSM_LOG(1, "Refused the restore into %s: %s", target_.root().c_str(),
              locked == VsmDataFolderLock::Outcome::kHeld
                  ? "its data folder is in use by a program or another restore"
                  : "its data folder's lock cannot be taken");
      return false;
    }
    vsmSweepRestoreStaging(data);
    if (!staging_.make(data)) return false;
    // A staging folder a kill leaves is for its owner's program to sweep.
    const Owner& owner = target_.owner();
    return !owner.give || staging_.giveTo(owner.uid, owner.gid);
  }

  // Reads the archive at tar_path to its end, staging every entry. False,
  // logged, at the first entry refused or failing, and for an archive that
  // is not whole.
  bool stage(archive* reader, const std::string& tar_path) {
    std::unique_ptr<archive, WriterFree> disk(archive_write_disk_new());
    if (!disk || archive_write_disk_set_options(disk.get(), kExtractFlags) != ARCHIVE_OK) {
      return false;
    }
    for (;;) {
      archive_entry* entry = nullptr;
      const la_int64_t before = archive_filter_bytes(reader, 0);
      const int read = archive_read_next_header(reader, &entry);
      if (read == ARCHIVE_EOF) {
        if (endsWhole(reader, before)) break;
        return refusedArchive(tar_path, "it ends without the end of a tar archive (cut short)");
      }
      if (read != ARCHIVE_OK) {
        VSM_LOG(4, "Failed to read archive: %s", archiveErrorText(reader));
        return refusedArchive(tar_path, "it cannot be read to its end");
      }
      if (!stageEntry(reader, disk.get(), entry)) return false;
    }
    if (archive_write_close(disk.get()) != ARCHIVE_OK) {
      VSM_LOG(4, "Failed to extract: %s", archiveErrorText(disk.get()));
      return false;
    }
    return true;
  }

  // Whether the staged archive holds a database the program can run on.
  // False, logged, when it holds none or an unsound one.
  bool checkDatabase(const std::string& tar_path) const {
    const auto at = index_.find(kVsmDatabaseEntry);
    if (at == index_.end()) return refusedArchive(tar_path, "it holds no database");
    const std::string fault = vsmRestoredDatabaseFault(entries_[at->second].staged);
    if (fault.empty()) return true;
    return refusedArchive(tar_path, ("its database is damaged: " + fault).c_str());
  }

  // Moves the staged entries into the target, once every one was found to
  // fit its place, and gives its data folder the records folder of
  // temporaries that a start makes (vsm_temporaries.h), so that a backup
  // of the restored state before the program's first start there records
  // its temporaries too. False, logged, when a check or a move fails.
  //
  // The database names the images, so it moves last: a move that stops
  // half-way all the same (a kill, a failure) leaves the target's own
  // database, beside at most some images it does not name.
  bool moveIn() {
    if (!checkPlaces()) return false;
    const fs::path records = vsmTemporaryRecordsFolder(target_.dataFolder().string());
    if (!makePrivateFolder(records, target_.owner())) {
      VSM_LOG(4, "Failed to extract: %s cannot be made", records.c_str());
      return false;
    }
    target_.keep();
    const StagedEntry* database = nullptr;
    for (const StagedEntry& entry : entries_) {
      if (entry.place == kVsmDatabaseEntry) {
        database = &entry;
      } else if (!moveEntry(entry)) {
        return false;
      }
    }
    return database == nullptr || moveEntry(*database);
  }

 private:
  bool stageEntry(archive* reader, archive* disk, archive_entry* entry) {
    const char* pathname = archive_entry_pathname(entry);
    const std::string name = pathname != nullptr ? pathname : "";
    const std::vector<std::string> parts = components(name);
    const std::string place = placeOf(parts);
    const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
    const la_int64_t limit = place == kVsmDatabaseEntry
                                 ? kMaxDatabaseBytes
                                 : static_cast<la_int64_t>(kVsmMaxImageBytes);
    la_int64_t size = -1;
    const char* fault = nameFault(pathname);
    if (fault == nullptr) fault = kindFault(entry);
    if (fault == nullptr && !vsmIsBackupEntry(parts, folder)) fault = "a backup holds no such entry";
    if (fault == nullptr) fault = announcedSize(entry, limit, size);
    if (fault != nullptr) return refused(name, fault);

    std::string staged;
    if (!folder) {
      staged = staging_.path() + "/" + std::to_string(files_++);
      archive_entry_set_perm(entry, kFileMode);
      archive_entry_set_pathname(entry, staged.c_str());
      if (archive_write_header(disk, entry) != ARCHIVE_OK) {
        VSM_LOG(4, "Failed to extract: %s", archiveErrorText(disk));
        return false;
      }
    }
    fault = copyData(reader, folder ? nullptr : disk, entry, size, limit);
    if (fault != nullptr) return refused(name, fault);
    if (!folder && archive_write_finish_entry(disk) != ARCHIVE_OK) {
      VSM_LOG(4, "Failed to extract: %s", archiveErrorText(disk));
      return false;
    }
    if (!folder && !target_.owner().take(staged)) return false;
    if (!parts.empty()) list(place, staged);
    return true;
  }

  // A later entry of a place takes it over from an earlier one, as in tar.
  void list(const std::string& place, const std::string& staged) {
    const auto [at, added] = index_.emplace(place, entries_.size());
    if (added) {
      entries_.push_back({place, staged});
      return;
    }
    StagedEntry& earlier = entries_[at->second];
    if (!earlier.staged.empty()) ::unlink(earlier.staged.c_str());
    earlier.staged = staged;
  }

  // Every staged entry can take its place in the target: neither it nor a
  // folder on its way is a link or of the other kind there, every such
  // folder is on the staging folder's file system (so that moving is
  // renaming), and no journal lies beside a database it replaces. A
  // refusal is logged.
  bool checkPlaces() const {
    struct stat staging;
    if (::lstat(staging_.path().c_str(), &staging) != 0) return false;
    for (const StagedEntry& entry : entries_) {
      const std::vector<std::string> parts = components(entry.place);
      std::string place;
      for (size_t i = 0; i < parts.size(); ++i) {
        place += (i == 0 ? "" : "/") + parts[i];
        const bool folder = i + 1 < parts.size() || entry.staged.empty();
        const char* fault = placeFault(target_.root() / place, folder, staging.st_dev);
        if (fault != nullptr) return refused(place, fault);
      }
      // A journal beside the database belongs to the one there (a program
      // writing it, or killed while it did): opened with the restored one,
      // it would be played into it.
      struct stat held;
      const fs::path journal = target_.root() / (entry.place + "-journal");
      if (entry.place == kVsmDatabaseEntry && ::lstat(journal.c_str(), &held) == 0) {
        return refused(entry.place,
                       "a journal of the database in the target is in use or left by a crash");
      }
    }
    return true;
  }

  // Makes the folders on the entry's way and renames its staged file into
  // its place. Folders that are there are brought to 0700, but the data
  // folder itself: the program's start tightens everything in a data
  // folder that is not 0700 yet, and the restore need not bring all of it.
  bool moveEntry(const StagedEntry& entry) const {
    const std::vector<std::string> parts = components(entry.place);
    fs::path at = target_.root();
    for (size_t i = 0; i < parts.size(); ++i) {
      at /= parts[i];
      const bool folder = i + 1 < parts.size() || entry.staged.empty();
      const bool placed = folder ? i == 0 || makePrivateFolder(at, target_.owner())
                                 : ::rename(entry.staged.c_str(), at.c_str()) == 0;
      if (!placed) {
        VSM_LOG(4, "Failed to extract: %s cannot be put in place", at.c_str());
        return false;
      }
    }
    return true;
  }

  Target target_;
  // Released, its file removed when the restore made it, before the
  // target's folders go.
  VsmDataFolderLock lock_{true};
  VsmRestoreStaging staging_;  // removed before what the target made
  std::vector<StagedEntry> entries_;
  std::unordered_map<std::string, size_t> index_;  // place -> its entry
  size_t files_ = 0;  // files staged so far
};

}  // namespace

bool VessomarBackup::extractBackup(const std::string& tar_path, const std::string& output_dir) {
  std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
  if (!reader) return false;
  for (const auto support : kFormats) support(reader.get());
  archive_read_support_filter_all(reader.get());
  if (archive_read_open_filename(reader.get(), tar_path.c_str(), kBlockSize) != ARCHIVE_OK) {
    VSM_LOG(4, "Failed to open archive: %s", archiveErrorText(reader.get()));
    return refusedArchive(tar_path, "it cannot be opened as an archive");
  }
  Restore restore;
  return restore.prepare(output_dir) && restore.stage(reader.get(), tar_path) &&
         restore.checkDatabase(tar_path) && restore.moveIn();
}
