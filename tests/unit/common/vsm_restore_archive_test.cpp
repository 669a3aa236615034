// Which archives a restore reads: a tar (ustar, pax or GNU tar), plain or
// under a compression the library decodes in this process; anything else
// is refused with a line that says what it is, and no archive ever makes a
// restore start another program.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "scratch_dir.h"
#include "state_files.h"
#include "vsm_backup.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDbEntry = ".vessomar/dbase/vsmchat.db";
constexpr const char* kImageEntry = ".vessomar/chats/1/sent/a.png";

using Format = int (*)(archive*);
using Filter = int (*)(archive*);

// A genuine backup's entries (the folders on the way, the database, an
// image) in `format`, under `filter` when one is given. "" when this
// library writes that filter only through another program.
std::string backupArchive(const std::string& database, Format format,
                          Filter filter = nullptr) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  EXPECT_EQ(format(a.get()), ARCHIVE_OK);
  if (filter != nullptr && filter(a.get()) != ARCHIVE_OK) return "";
  std::string out(database.size() + (1 << 20), '\0');
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a.get(), out.data(), out.size(), &used), ARCHIVE_OK);
  const struct {
    const char* name;
    std::string data;
    bool folder;
  } entries[] = {{".vessomar", "", true},
                 {".vessomar/dbase", "", true},
                 {kDbEntry, database, false},
                 {".vessomar/chats/1/sent", "", true},
                 {kImageEntry, "an image", false}};
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                         archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name);
    archive_entry_set_filetype(entry.get(), e.folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), e.folder ? 0755 : 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    EXPECT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK) << e.name;
    if (!e.data.empty()) archive_write_data(a.get(), e.data.data(), e.data.size());
  }
  EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
  out.resize(used);
  return out;
}

// Everything at and below root: path -> mode, size and a digest of the
// content.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    const std::string content = S_ISREG(st.st_mode) ? readFile(entry.path()) : "";
    out[entry.path().string()] = std::to_string(st.st_mode) + ":" +
                                 std::to_string(content.size()) + ":" +
                                 std::to_string(std::hash<std::string>()(content));
  }
  return out;
}

// Stand-ins for every program the library may hand a compression to, first
// on PATH while the object lives. Each records that it ran and answers with
// a genuine backup, so a restore that ran one would even succeed.
class StandIns {
 public:
  static constexpr const char* kPrograms[] = {"lrzip", "grzip", "lzop", "lz4",  "zstd",
                                              "gzip",  "bzip2", "xz",   "lzma", "lzip"};

  explicit StandIns(const std::string& answer) : folder_(fs::absolute("programs")) {
    fs::create_directories(folder_);
    writeFile(folder_ / "answer.tar", answer);
    for (const char* program : kPrograms) {
      const fs::path script = folder_ / program;
      writeFile(script, "#!/bin/sh\necho \"$0 $*\" >>'" + (folder_ / "ran").string() +
                            "'\ncat >'" + (folder_ / "input").string() + "'\ncat '" +
                            (folder_ / "answer.tar").string() + "'\n");
      fs::permissions(script, fs::perms(0755));
    }
    const char* path = ::getenv("PATH");
    if (path != nullptr) saved_ = path;
    ::setenv("PATH", (folder_.string() + ":" + saved_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  ~StandIns() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // What the stand-ins that ran recorded; "" when none ran.
  std::string ran() const { return readFile(folder_ / "ran"); }

 private:
  fs::path folder_;
  std::optional<std::string> saved_;
};

class RestoreArchive : public ::testing::Test {
 protected:
  // The target holds a current state; `archive` is restored over it.
  void arrangeTarget() {
    fs::remove_all("target");
    writeFile(std::string("target/") + kDbEntry, current_);
    writeFile(std::string("target/") + kImageEntry, "the current image");
  }

  ScratchDir dir_;
  LogCapture log_;
  const std::string database_ = programDatabase("the archive's", {kImageEntry});
  const std::string current_ = programDatabase("the current");
};

// Archives that begin as a compression the library hands to a program
// (always for lrzip and grzip; for lzop, lz4, zstd, gzip, bzip2 and the
// lzma family where it lacks their library) are refused, and no program
// runs: not even a stand-in placed first on PATH that would answer with a
// genuine backup.
TEST_F(RestoreArchive, NoArchiveStartsAnotherProgram) {
  const std::string genuine = backupArchive(database_, archive_write_set_format_pax_restricted);
  StandIns programs(genuine);
  const struct {
    const char* what;
    std::string magic;
  } cases[] = {
      {"lrzip", std::string("LRZI\0\x06", 6)},
      {"grzip", std::string("GRZipII\0\x02\x04:)", 12)},
      {"lzop", std::string("\x89LZO\0\r\n\x1a\n\x10\x30\x20\xa0\x09\x40\x01\x05", 17)},
      {"lz4", std::string("\x04\x22\x4d\x18\x64\x40\xa7", 7)},
      {"lz4 legacy", std::string("\x02\x21\x4c\x18", 4)},
      {"zstd", std::string("\x28\xb5\x2f\xfd\x04\x58", 6)},
      {"gzip", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10)},
      {"bzip2", "BZh91AY&SY"},
      {"xz", std::string("\xfd" "7zXZ\0\0\x04\xe6\xd6\xb4\x46", 12)},
      {"lzip", std::string("LZIP\x01\x0c", 6)},
      {"lzma", std::string("\x5d\0\0\x80\0\xff\xff\xff\xff\xff\xff\xff\xff", 13)},
  };
  for (const auto& c : cases) {
    log_.clear();
    arrangeTarget();
    writeFile("hostile", c.magic + genuine);
    const std::map<std::string, std::string> before = tree("target");
    EXPECT_FALSE(VessomarBackup::extractBackup("hostile", "target")) << c.what;
    EXPECT_EQ(programs.ran(), "") << c.what;
    EXPECT_EQ(tree("target"), before) << c.what;
    EXPECT_TRUE(log_.contains("Refused archive [hostile]: "))
        << c.what << ": " << ::testing::PrintToString(log_.messages());
  }
}

// A restore reads what a backup is, a tar, in the formats tools write a
// tar in: ustar, pax (the backup's) and GNU tar. Every other format the
// library reads is refused with a line that names it, and the target stays
// as it was.
TEST_F(RestoreArchive, OnlyATarIsRead) {
  const struct {
    const char* what;
    Format format;
    const char* why;  // "" when it restores
  } cases[] = {
      {"restricted pax", archive_write_set_format_pax_restricted, ""},
      {"pax", archive_write_set_format_pax, ""},
      {"ustar", archive_write_set_format_ustar, ""},
      {"GNU tar", archive_write_set_format_gnutar, ""},
      {"pre-POSIX tar", archive_write_set_format_v7tar, "it is a tar (non-POSIX) archive"},
      {"cpio", archive_write_set_format_cpio_newc, "it is a cpio archive"},
      {"binary cpio", archive_write_set_format_cpio, "it is a cpio archive"},
      {"zip", archive_write_set_format_zip, "it is a zip archive"},
      {"7-Zip", archive_write_set_format_7zip, "it is a 7-Zip archive"},
      {"xar", archive_write_set_format_xar, "it is a xar archive"},
      {"ISO 9660", archive_write_set_format_iso9660, "it is an ISO 9660 image"},
  };
  for (const auto& c : cases) {
    log_.clear();
    arrangeTarget();
    writeFile("archive", backupArchive(database_, c.format));
    const std::map<std::string, std::string> before = tree("target");
    const bool restored = VessomarBackup::extractBackup("archive", "target");
    if (*c.why == '\0') {
      EXPECT_TRUE(restored) << c.what << ": " << ::testing::PrintToString(log_.messages());
      EXPECT_TRUE(readFile(std::string("target/") + kDbEntry) == database_) << c.what;
      EXPECT_EQ(readFile(std::string("target/") + kImageEntry), "an image") << c.what;
      continue;
    }
    EXPECT_FALSE(restored) << c.what;
    EXPECT_EQ(tree("target"), before) << c.what;
    EXPECT_TRUE(log_.contains(std::string("Refused archive [archive]: ") + c.why))
        << c.what << ": " << ::testing::PrintToString(log_.messages());
  }
}

// A backup compressed with a tool of the day restores wherever this
// library decodes that compression in-process; elsewhere it is refused,
// and no program runs in either case.
TEST_F(RestoreArchive, ACompressedTarRestoresWhereTheLibraryDecodesIt) {
  const struct {
    const char* what;
    Filter write;
    Filter read;
  } filters[] = {
      {"gzip", archive_write_add_filter_gzip, archive_read_support_filter_gzip},
      {"bzip2", archive_write_add_filter_bzip2, archive_read_support_filter_bzip2},
      {"compress", archive_write_add_filter_compress, archive_read_support_filter_compress},
      {"xz", archive_write_add_filter_xz, archive_read_support_filter_xz},
      {"lzma", archive_write_add_filter_lzma, archive_read_support_filter_lzma},
      {"lzip", archive_write_add_filter_lzip, archive_read_support_filter_lzip},
      {"lz4", archive_write_add_filter_lz4, archive_read_support_filter_lz4},
      {"zstd", archive_write_add_filter_zstd, archive_read_support_filter_zstd},
      {"lzop", archive_write_add_filter_lzop, archive_read_support_filter_lzop},
  };
  int restoredHere = 0;
  for (const auto& f : filters) {
    // Written here only when the library writes it in-process too.
    const std::string compressed =
        backupArchive(database_, archive_write_set_format_pax_restricted, f.write);
    if (compressed.empty()) continue;
    std::unique_ptr<archive, decltype(&archive_read_free)> probe(archive_read_new(),
                                                                 archive_read_free);
    const bool decodedHere = f.read(probe.get()) == ARCHIVE_OK;
    log_.clear();
    arrangeTarget();
    writeFile("compressed", compressed);
    StandIns programs(backupArchive(current_, archive_write_set_format_pax_restricted));
    EXPECT_EQ(VessomarBackup::extractBackup("compressed", "target"), decodedHere)
        << f.what << ": " << ::testing::PrintToString(log_.messages());
    EXPECT_EQ(programs.ran(), "") << f.what;
    if (decodedHere) {
      ++restoredHere;
      EXPECT_TRUE(readFile(std::string("target/") + kDbEntry) == database_) << f.what;
    }
  }
  // gzip, bzip2 and xz at the least: the library of every supported
  // system decodes them.
  EXPECT_GE(restoredHere, 3);
}

}  // namespace
