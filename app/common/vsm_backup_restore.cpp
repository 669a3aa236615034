// Restoring a backup archive into a folder.
//
// An archive is outside input: every entry's name, kind and size is checked
// before the library sees it, and the library writes it with its own
// defences on top (no "..", no writing through symbolic links, writes to a
// temporary name renamed into place). An entry's data must fill exactly the
// size it announces: the library would pad a short file with zeros and skip
// the data of one announced empty, so a damaged archive would restore as a
// success with files that are not the ones it carries.
//
// The entries go into a private folder first, in the target or beside a
// missing one. Only an archive read to its end with every entry sound is
// moved into the target, so a restore over the current state (the way to
// roll back) either brings the archive's state or leaves the current one,
// never a mix of both.
#include <archive.h>
#include <archive_entry.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vsm_backup.h"
#include "vsm_key_images.h"
#include "vsm_logging.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlockSize = 10240;
constexpr int kExtractFlags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_ACL |
                              ARCHIVE_EXTRACT_FFLAGS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                              ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SAFE_WRITES;
// Restored state holds every secret of the system.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;
constexpr const char* kDatabaseEntry = ".vessomar/dbase/vsmchat.db";
// The largest database a restore takes. Rows take a few hundred bytes for
// each chat, protected file and message, so this holds tens of millions of
// them; an entry that announces more is damage or an attempt to fill the
// disk (a sparse entry of a terabyte takes a few bytes of archive).
constexpr la_int64_t kMaxDatabaseBytes = la_int64_t{4} << 30;

// Every archive format the library reads, but mtree: an mtree file holds no
// content, it names files of this machine for the library to read, so a
// "backup" in it would copy whatever it names (the program's own stdin
// through /proc/self/fd/0, a fifo that blocks forever) into the restore.
// In the library's own order: the formats that read far ahead to recognise
// an archive come last, and registered earlier they leave an archive cut
// short in its last header looking whole.
int (*const kFormats[])(archive*) = {
    archive_read_support_format_ar,   archive_read_support_format_cpio,
    archive_read_support_format_empty, archive_read_support_format_lha,
    archive_read_support_format_tar,  archive_read_support_format_xar,
    archive_read_support_format_warc, archive_read_support_format_7zip,
    archive_read_support_format_cab,  archive_read_support_format_rar,
    archive_read_support_format_rar5, archive_read_support_format_iso9660,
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

// Makes the folder `dir` (0700) when missing; false when something else
// holds its place, a symbolic link included.
bool makePrivateFolder(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  if (::mkdir(dir.c_str(), kFolderMode) != 0) return false;
  return ::chmod(dir.c_str(), kFolderMode) == 0;  // mkdir's mode passes the umask
}

// Makes the folders between root and the entry's place (the library would
// make them with its default mode) and checks what already holds the place:
// no symbolic link, and nothing of the other kind (over a file, the
// library's safe writes turn a folder's entry into a file with the folder's
// mode). Why not, or null.
const char* placeFault(const fs::path& root, const char* name, archive_entry* entry) {
  const std::vector<std::string> parts = components(name);
  fs::path at = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    if (!makePrivateFolder(at)) return "its folder cannot be made or is no folder";
  }
  if (!parts.empty()) at /= parts.back();
  struct stat st;
  if (::lstat(at.c_str(), &st) != 0) return nullptr;
  if (S_ISLNK(st.st_mode)) return "a symbolic link holds its place";
  if (S_ISDIR(st.st_mode) != (archive_entry_filetype(entry) == AE_IFDIR)) {
    return "something of another kind holds its place";
  }
  return nullptr;
}

// The most an entry named `name` may hold: the database's limit for the
// database, an image's for anything else (a backup holds nothing else).
la_int64_t sizeLimit(const std::string& name) {
  std::string place;
  for (const std::string& part : components(name)) place += (place.empty() ? "" : "/") + part;
  return place == kDatabaseEntry ? kMaxDatabaseBytes : static_cast<la_int64_t>(kVsmMaxImageBytes);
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
// failure of either archive is logged.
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

// Where a restore goes: the target folder, and the private folder where the
// entries wait until the whole archive was found sound.
class Staging {
 public:
  Staging() = default;
  ~Staging() {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Finds the target (its real path, free of links and "..", which the
  // library's checks then see in every entry's path), makes its missing
  // parents (0700) and the private folder. False, logged, when either
  // cannot be had.
  //
  // The private folder goes into a target that exists: its parent may be
  // closed to the user (a home folder's) or another file system (a disk
  // mounted on the target), and moving the entries must be renaming. A
  // missing target will be made in its parent, where they wait beside it.
  bool prepare(const std::string& output_dir) {
    std::error_code ec;
    fs::path wanted = fs::absolute(output_dir, ec).lexically_normal();
    if (!wanted.has_filename()) wanted = wanted.parent_path();
    std::string pattern;
    if (!ec && wanted.has_filename()) {
      if (fs::exists(wanted, ec)) {
        target_ = fs::canonical(wanted, ec);
        if (!ec && !fs::is_directory(target_, ec)) target_.clear();
        if (!target_.empty()) pattern = (target_ / ".restore-XXXXXX").string();
      } else if (makeFolders(wanted.parent_path())) {
        const fs::path parent = fs::canonical(wanted.parent_path(), ec);
        if (!ec) target_ = parent / wanted.filename();
        if (!target_.empty()) {
          pattern = (parent / ("." + wanted.filename().string() + ".restore-XXXXXX")).string();
        }
      }
    }
    if (pattern.empty() || ::mkdtemp(pattern.data()) == nullptr) {
      VSM_LOG(4, "Failed to prepare %s for the restore", output_dir.c_str());
      return false;
    }
    folder_ = pattern;
    return true;
  }

  const fs::path& folder() const { return folder_; }

  // Moves what the private folder holds into the target: files in place of
  // files of the same names, folders into folders, anything the target
  // lacks as it is. Everything that could stop it half-way is checked
  // first; false, logged, when a check or a move fails.
  //
  // The database names the images, so it moves last: a move that stops
  // half-way all the same (a kill, a failure) leaves the target's own
  // database, beside at most some images it does not name.
  bool moveIntoTarget() {
    if (!checkPlaces()) return false;
    if (!makeFolders(target_)) {
      VSM_LOG(4, "Failed to extract: %s cannot be made", target_.c_str());
      return false;
    }
    const fs::path database = folder_ / kDatabaseEntry;
    if (!moveChildren(folder_, target_, database)) return false;
    struct stat staged;
    if (::lstat(database.c_str(), &staged) != 0) return true;  // the archive holds none
    const fs::path place = target_ / kDatabaseEntry;
    return moved(::rename(database.c_str(), place.c_str()) == 0, place);
  }

 private:
  // Makes dir and its missing parents, each 0700.
  static bool makeFolders(const fs::path& dir) {
    std::error_code ec;
    fs::path built;
    for (const fs::path& part : dir) {
      built /= part;
      if (part.empty() || fs::is_directory(built, ec)) continue;
      if (!makePrivateFolder(built)) return false;
    }
    return fs::is_directory(dir, ec);
  }

  // Every restored entry can take its place in the target: none is reached
  // through a link or meets something of the other kind there, and every
  // folder it goes into is on the private folder's file system, so that
  // moving is renaming.
  bool checkPlaces() const {
    struct stat staged;
    if (::lstat(folder_.c_str(), &staged) != 0) return false;
    const char* fault = folderFault(target_, staged.st_dev);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder_, ec), end; !fault && !ec && it != end;
         it.increment(ec)) {
      const fs::path name = it->path().lexically_relative(folder_);
      struct stat held;
      // A journal beside the database belongs to the one there (a program
      // writing it, or killed while it did): opened with the restored one,
      // it would be played into it.
      if (name == kDatabaseEntry &&
          ::lstat((target_ / (name.string() + "-journal")).c_str(), &held) == 0) {
        fault = "a journal of the database in the target is in use or left by a crash";
      } else if (::lstat((target_ / name).c_str(), &held) != 0) {
        continue;
      } else if (S_ISLNK(held.st_mode)) {
        fault = "a symbolic link holds its place in the target";
      } else if (S_ISDIR(held.st_mode) != it->is_directory(ec)) {
        fault = "something of another kind holds its place in the target";
      } else if (S_ISDIR(held.st_mode)) {
        fault = folderFault(target_ / name, staged.st_dev);
      }
      if (fault != nullptr) {
        VSM_LOG(1, "Refused archive entry [%s]: %s", name.c_str(), fault);
        return false;
      }
    }
    if (ec || fault != nullptr) {
      VSM_LOG(1, "Refused the restore into %s: %s", target_.c_str(),
              fault != nullptr ? fault : ec.message().c_str());
      return false;
    }
    return true;
  }

  static const char* folderFault(const fs::path& dir, dev_t device) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return nullptr;  // made when moving
    if (!S_ISDIR(st.st_mode)) return "it is no folder";
    return st.st_dev == device ? nullptr : "it is on another file system";
  }

  // Moves what `from` holds into `to`, but `last`: the folders on its way
  // are made in `to` (0700) and what else they hold is moved.
  static bool moveChildren(const fs::path& from, const fs::path& to, const fs::path& last) {
    std::error_code ec;
    std::vector<fs::path> children;
    // Advanced with an error code: a read error ends the walk, never throws.
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    if (ec) return moved(false, from);
    for (const fs::path& child : children) {
      if (child == last) continue;
      const fs::path place = to / child.filename();
      const bool onTheWay = last.string().starts_with(child.string() + "/");
      struct stat held;
      if (::lstat(place.c_str(), &held) == 0 && S_ISDIR(held.st_mode)) {
        if (::chmod(place.c_str(), kFolderMode) != 0 || !moveChildren(child, place, last)) {
          return moved(false, place);
        }
      } else if (onTheWay) {
        if (!makePrivateFolder(place) || !moveChildren(child, place, last)) {
          return moved(false, place);
        }
      } else if (::rename(child.c_str(), place.c_str()) != 0) {
        return moved(false, place);
      }
    }
    return true;
  }

  static bool moved(bool ok, const fs::path& place) {
    if (!ok) VSM_LOG(4, "Failed to extract: %s cannot be put in place", place.c_str());
    return ok;
  }

  fs::path target_;
  fs::path folder_;
};

}  // namespace

bool VessomarBackup::extractBackup(const std::string& tar_path, const std::string& output_dir) {
  std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
  if (!reader) return false;
  for (const auto support : kFormats) support(reader.get());
  archive_read_support_filter_all(reader.get());
  if (archive_read_open_filename(reader.get(), tar_path.c_str(), kBlockSize) != ARCHIVE_OK) {
    VSM_LOG(4, "Failed to open archive: %s", archiveErrorText(reader.get()));
    return false;
  }
  Staging staging;
  if (!staging.prepare(output_dir)) return false;
  const fs::path& root = staging.folder();
  std::unique_ptr<archive, WriterFree> disk(archive_write_disk_new());
  if (!disk || archive_write_disk_set_options(disk.get(), kExtractFlags) != ARCHIVE_OK) {
    return false;
  }

  for (;;) {
    archive_entry* entry = nullptr;
    const int read = archive_read_next_header(reader.get(), &entry);
    if (read == ARCHIVE_EOF) break;
    if (read != ARCHIVE_OK) {
      VSM_LOG(4, "Failed to read archive: %s", archiveErrorText(reader.get()));
      return false;
    }
    const char* pathname = archive_entry_pathname(entry);
    const char* fault = nameFault(pathname);
    const std::string name = pathname != nullptr ? pathname : "";
    const la_int64_t limit = sizeLimit(name);
    la_int64_t size = -1;
    if (fault == nullptr) fault = kindFault(entry);
    if (fault == nullptr) fault = announcedSize(entry, limit, size);
    if (fault == nullptr) fault = placeFault(root, name.c_str(), entry);
    if (fault != nullptr) {
      VSM_LOG(1, "Refused archive entry [%s]: %s", name.c_str(), fault);
      return false;
    }
    // Access-control lists could open what the modes close; file flags
    // (immutable, append-only) would keep the program, and its user, from
    // ever changing or removing the restored state.
    archive_entry_acl_clear(entry);
    archive_entry_set_fflags(entry, 0, 0);
    archive_entry_set_perm(entry,
                           archive_entry_filetype(entry) == AE_IFDIR ? kFolderMode : kFileMode);
    archive_entry_set_pathname(entry, (root.string() + "/" + name).c_str());
    if (archive_write_header(disk.get(), entry) != ARCHIVE_OK) {
      VSM_LOG(4, "Failed to extract: %s", archiveErrorText(disk.get()));
      return false;
    }
    fault = copyData(reader.get(), disk.get(), entry, size, limit);
    if (fault != nullptr) {
      VSM_LOG(1, "Refused archive entry [%s]: %s", name.c_str(), fault);
      return false;
    }
    if (archive_write_finish_entry(disk.get()) != ARCHIVE_OK) {
      VSM_LOG(4, "Failed to extract: %s", archiveErrorText(disk.get()));
      return false;
    }
  }
  // Closing sets the folders' modes and times, which the library defers.
  if (archive_write_close(disk.get()) != ARCHIVE_OK) {
    VSM_LOG(4, "Failed to extract: %s", archiveErrorText(disk.get()));
    return false;
  }
  return staging.moveIntoTarget();
}
