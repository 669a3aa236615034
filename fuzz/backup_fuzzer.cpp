// An archive through the backup restore (VessomarBackup::extractBackup)
// into a folder of its own: out/restore, which the restore creates. Beside
// it lies out/beside/, a folder the restore must never reach (nor anything
// outside the scratch folder: the sentinel).
//
// Invariants: no exception leaves the restore and nothing reaches stderr;
// the restore starts no other program (no child process ever ends);
// nothing outside the output folder is created or changed, and the working
// directory stays; what the restore leaves is private files (0600) and
// folders (0700) only, all removable; an archive that is no tar of the
// ustar, pax or GNU format, plain or under compressions the library
// decodes in-process, that holds a refused entry (a name that is empty,
// absolute or holds "..", or anything but a file or a folder: links,
// devices, fifos), that cannot be read to its end, or whose entry's data
// does not fill the size it announces, or that holds an entry a backup
// never writes (anything but the database, images of a chat's "sent" or
// "received" folder and the folders on their way, see vsmIsBackupEntry),
// or that holds the database twice, answers false, and so may one whose
// entry is over its size limit; a restore answered false left no output
// folder (it was missing before); an archive answered true left the
// database's last content under its name (in WAL mode, in
// rollback-journal mode: the two bytes of its header that say so
// changed), and each file it left is the database or an image of the
// archive holding that image's last content (an image the database does
// not name is left out, and a folder entry makes nothing).
#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "fuzz_io.h"
#include "fuzz_sandbox.h"
#include "fuzz_tree.h"
#include "vsm_backup.h"
#include "vsm_backup_entries.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kOut = "out";  // a tmpfs
constexpr const char* kInput = "out/input.archive";
constexpr const char* kRestore = "out/restore";
constexpr const char* kBeside = "out/beside";
constexpr std::uint64_t kReadableSize = 64 << 20;

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The name's components, "" and "." left out; empty when the name would
// leave the folder it is restored into (absolute, or a ".." component).
std::vector<std::string> placeOf(const char* name, bool& refused) {
  std::vector<std::string> parts;
  const std::string text = name != nullptr ? name : "";
  refused = text.empty() || text[0] == '/';
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string part = text.substr(start, end - start);
    if (part == "..") refused = true;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// What an entry leaves in its place: a folder, or a file of `size` bytes,
// its data followed by zeros (a sparse file's last hole).
struct Place {
  bool folder = false;
  std::string data;
  std::uint64_t size = 0;
};

// What a restore of the archive must leave: each place's last entry. Empty
// with `mustFail` when an entry must be refused or the archive cannot be
// read to its end.
struct Expected {
  bool mustFail = false;
  std::map<std::string, Place> places;
};

// A reader of tar archives under every compression the library decodes
// in-process: a support call that answers otherwise has registered a
// program on its reader, so each is tried on a reader of its own first.
archive* tarReader() {
  archive* reader = archive_read_new();
  archive_read_support_format_tar(reader);
  archive_read_support_format_empty(reader);
  for (int (*support)(archive*) :
       {archive_read_support_filter_gzip, archive_read_support_filter_bzip2,
        archive_read_support_filter_compress, archive_read_support_filter_xz,
        archive_read_support_filter_lzma, archive_read_support_filter_lzip,
        archive_read_support_filter_lz4, archive_read_support_filter_zstd,
        archive_read_support_filter_lzop}) {
    std::unique_ptr<archive, ReaderFree> probe(archive_read_new());
    if (support(probe.get()) == ARCHIVE_OK) support(reader);
  }
  return reader;
}

bool isReadTar(int format) {
  return format == ARCHIVE_FORMAT_TAR_USTAR || format == ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE ||
         format == ARCHIVE_FORMAT_TAR_PAX_RESTRICTED || format == ARCHIVE_FORMAT_TAR_GNUTAR;
}

Expected readArchive(const std::string& path) {
  Expected expected;
  std::unique_ptr<archive, ReaderFree> reader(tarReader());
  if (archive_read_open_filename(reader.get(), path.c_str(), 10240) != ARCHIVE_OK) {
    expected.mustFail = true;
    return expected;
  }
  archive_entry* entry = nullptr;
  int read = ARCHIVE_OK;
  bool database = false;
  while ((read = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    bool refused = false;
    std::vector<std::string> parts = placeOf(archive_entry_pathname(entry), refused);
    const mode_t type = archive_entry_filetype(entry);
    refused = refused || !isReadTar(archive_format(reader.get())) ||
              archive_entry_hardlink(entry) != nullptr ||
              archive_entry_symlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR) ||
              !vsmIsBackupEntry(parts, type == AE_IFDIR);
    std::string content;
    char block[16384];
    la_ssize_t n = 0;
    while ((n = archive_read_data(reader.get(), block, sizeof block)) > 0) {
      content.append(block, static_cast<std::size_t>(n));
    }
    // The data must fill the size the entry announces (a folder's is 0);
    // only a sparse file may end in a hole.
    const bool folder = type == AE_IFDIR;
    std::uint64_t size = content.size();  // none announced
    if (folder) {
      size = 0;
    } else if (archive_entry_size_is_set(entry) != 0) {
      size = static_cast<std::uint64_t>(archive_entry_size(entry));  // a negative one never fits
    }
    const bool sparse = archive_entry_sparse_count(entry) > 0;
    if (refused || n < 0 || content.size() > size || (content.size() < size && !sparse)) {
      expected.mustFail = true;
      return expected;
    }
    std::string place;
    for (const std::string& part : parts) place += "/" + part;
    if (place == std::string("/") + kVsmDatabaseEntry) {
      if (database) {
        expected.mustFail = true;
        return expected;
      }
      database = true;
    }
    expected.places[place] = {folder, content, size};
  }
  expected.mustFail = read != ARCHIVE_EOF;
  return expected;
}

// Everything below the output folder is a private file or folder.
void checkRestoredModes(const std::string& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return;
  std::error_code ec;
  std::vector<std::string> paths = {root};
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    paths.push_back(it->path().string());
  }
  for (const std::string& path : paths) {
    if (::lstat(path.c_str(), &st) != 0) vsmFuzzFail("cannot read %s", path.c_str());
    if (!vsmFuzzIsPrivate(st.st_mode)) {
      vsmFuzzFail("the restore left %s with mode %o", path.c_str(),
                  static_cast<unsigned>(st.st_mode));
    }
  }
}

// An SQLite database file's header, and the two bytes that say which
// journal mode the file is in: 2 for WAL mode, 1 for rollback-journal mode.
constexpr std::size_t kDbHeaderBytes = 100;
constexpr std::size_t kDbWriteVersion = 18;
constexpr std::size_t kDbReadVersion = 19;

// A database the archive holds in WAL mode is placed in rollback-journal
// mode: those two bytes are the restore's, the rest the archive's.
bool holds(const std::string& path, const Place& place, bool database) {
  if (place.folder) return fs::is_directory(path);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != place.size || ec) return false;
  if (place.size > kReadableSize) return true;  // too large to read here
  std::string bytes = vsmFuzzReadFile(path);
  if (database && place.data.size() >= kDbHeaderBytes && place.data[kDbReadVersion] == 2) {
    if (bytes.size() < kDbHeaderBytes || bytes[kDbReadVersion] != 1 ||
        bytes[kDbWriteVersion] != 1) {
      return false;
    }
    bytes[kDbWriteVersion] = place.data[kDbWriteVersion];
    bytes[kDbReadVersion] = place.data[kDbReadVersion];
  }
  return bytes.compare(0, place.data.size(), place.data) == 0 &&
         bytes.find_first_not_of('\0', place.data.size()) == std::string::npos;
}

void checkRestoredPlaces(const Expected& expected, const std::string& root) {
  const std::string database = std::string("/") + kVsmDatabaseEntry;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    const std::string name = it->path().string().substr(root.size());
    const auto place = expected.places.find(name);
    if (place == expected.places.end() || place->second.folder) {
      vsmFuzzFail("the restore answered true, but left %s, which the archive holds no file of",
                  it->path().c_str());
    }
    if (!holds(it->path().string(), place->second, name == database)) {
      vsmFuzzFail("the restore answered true, but %s is not the archive's last entry of that "
                  "name",
                  it->path().c_str());
    }
  }
  if (ec) vsmFuzzFail("cannot read what the restore left: %s", ec.message().c_str());
  if (expected.places.count(database) == 0 || !fs::exists(root + database)) {
    vsmFuzzFail("the restore answered true, but placed no database");
  }
}

VsmFuzzTree& outside() {
  static VsmFuzzTree* tree = [] {
    fs::create_directories(kBeside);
    vsmFuzzWriteFile(std::string(kBeside) + "/kept.txt", "Nothing may change this file.\n");
    auto* captured = new VsmFuzzTree();
    captured->capture(vsmFuzzScratch(), {kOut}, {kInput, kRestore});
    return captured;
  }();
  return *tree;
}

// Child processes that ended: the restore must start none.
volatile sig_atomic_t gChildrenEnded = 0;

void countChild(int) { gChildrenEnded = gChildrenEnded + 1; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vsmFuzzConfine({kOut});
  vsmFuzzWatchOutput();
  outside();
  struct sigaction counting {};
  counting.sa_handler = countChild;
  counting.sa_flags = SA_RESTART;
  sigemptyset(&counting.sa_mask);
  if (::sigaction(SIGCHLD, &counting, nullptr) != 0) vsmFuzzSetupFailed("cannot watch children");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string scratch = vsmFuzzScratch();
  if (!vsmFuzzWriteFile(kInput, std::string(reinterpret_cast<const char*>(data), size))) {
    vsmFuzzFail("cannot write the archive");
  }
  const std::string input = scratch + "/" + kInput;
  const std::string root = scratch + "/" + kRestore;
  bool restored = false;
  vsmFuzzNoThrow("extractBackup",
                 [&] { restored = VessomarBackup::extractBackup(input, root); });
  if (gChildrenEnded != 0) vsmFuzzFail("the restore started another program");

  if (fs::current_path() != scratch) vsmFuzzFail("the restore left the working directory");
  const std::vector<std::string> changed = outside().changes();
  if (!changed.empty()) {
    vsmFuzzFail("the restore changed %s, outside its folder", changed[0].c_str());
  }
  checkRestoredModes(root);
  if (!restored && fs::exists(root)) vsmFuzzFail("a failed restore left %s", root.c_str());
  if (restored) {
    const Expected expected = readArchive(input);
    if (expected.mustFail) vsmFuzzFail("the restore answered true for an archive it must refuse");
    checkRestoredPlaces(expected, root);
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  if (ec || fs::exists(root)) vsmFuzzFail("the restore left what cannot be removed: %s",
                                          ec.message().c_str());
  vsmFuzzCheckOutside(100);
  return 0;
}
