// The backup archive: what goes in, that an archive replaces the previous
// one only once complete, the round trip of a core's state, and restores
// that refuse whatever would reach outside their folder.
#include "vsm_backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file_size_limit.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "state_files.h"
#include "vsm_si.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDbEntry = ".vessomar/dbase/vsmchat.db";
constexpr const char* kImageEntry = ".vessomar/chats/1/sent/a.png";

// One archive entry, as read back or as a test writes it.
struct Entry {
  Entry() = default;
  Entry(std::string n, unsigned t, int p = 0644, std::string d = "", std::string s = "",
        std::string h = "")
      : name(std::move(n)), type(t), perm(p), data(std::move(d)), symlink(std::move(s)),
        hardlink(std::move(h)) {}

  std::string name;
  unsigned type = AE_IFREG;
  int perm = 0644;
  std::string data;
  std::string symlink;   // target of a symbolic link
  std::string hardlink;  // target of a hard link
};

// The entries of an archive; `complete` tells whether its end was reached.
std::vector<Entry> readArchive(const fs::path& path, bool* complete = nullptr) {
  std::vector<Entry> out;
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_all(a.get());
  archive_read_support_filter_all(a.get());
  int rc = archive_read_open_filename(a.get(), path.c_str(), 10240);
  archive_entry* entry = nullptr;
  while (rc == ARCHIVE_OK && (rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    Entry e;
    e.name = archive_entry_pathname(entry);
    e.type = archive_entry_filetype(entry);
    e.perm = archive_entry_perm(entry);
    e.data.resize(static_cast<size_t>(archive_entry_size(entry)));
    if (!e.data.empty() && archive_read_data(a.get(), e.data.data(), e.data.size()) !=
                               static_cast<la_ssize_t>(e.data.size())) {
      break;
    }
    out.push_back(e);
  }
  if (complete) *complete = rc == ARCHIVE_EOF;
  return out;
}

// Writes entries as a restricted pax archive (plain ustar headers where
// they suffice), or in `format`, gzip-compressed when asked.
void writeArchive(const fs::path& path, const std::vector<Entry>& entries, bool gzip = false,
                  int (*format)(archive*) = archive_write_set_format_pax_restricted) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  format(a.get());
  if (gzip) archive_write_add_filter_gzip(a.get());
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                         archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_filetype(entry.get(), e.type);
    archive_entry_set_perm(entry.get(), e.perm);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
    if (!e.symlink.empty()) archive_entry_set_symlink(entry.get(), e.symlink.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry.get(), e.hardlink.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry.get(), makedev(1, 3));
    ASSERT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK) << e.name;
    if (!e.data.empty()) archive_write_data(a.get(), e.data.data(), e.data.size());
  }
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
}

// Writes an archive of a sound database naming it and then one file entry "name"
// announcing `size` bytes and carrying `data`, in the format `format` (with
// `options` when not empty); `adjust` adds what the case needs (file
// flags, a sparse map) to that entry.
void writeOneFile(const fs::path& path, int (*format)(archive*), const char* options,
                  const std::string& name, la_int64_t size, const std::string& data,
                  void (*adjust)(archive_entry*) = [](archive_entry*) {}) {
  const std::string database = programDatabase("one file's", {name});
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  format(a.get());
  if (*options != '\0') {
    ASSERT_EQ(archive_write_set_options(a.get(), options), ARCHIVE_OK);
  }
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK);
  {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                         archive_entry_free);
    archive_entry_set_pathname(entry.get(), kDbEntry);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(database.size()));
    ASSERT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK);
    archive_write_data(a.get(), database.data(), database.size());
  }
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                       archive_entry_free);
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), size);
  adjust(entry.get());
  ASSERT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK);
  archive_write_data(a.get(), data.data(), data.size());
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
}

mode_t modeOf(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Everything below root but the subtree `skip`: path -> kind, mode and
// content (or link target).
std::map<std::string, std::string> tree(const fs::path& root, const fs::path& skip = fs::path()) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (!skip.empty() && it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    std::string& what = out[it->path().lexically_relative(root).string()];
    what = std::to_string(modeOf(it->path())) + ":";
    if (it->is_symlink()) {
      what += "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      what += readFile(it->path());
    } else if (it->is_directory()) {
      what += "folder";
    } else {
      what += "other";
    }
  }
  return out;
}

// A small database file of our own.
void makeDatabase(const fs::path& path, const std::string& value) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, ("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('" + value + "');").c_str(),
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

class Backup : public ::testing::Test {
 protected:
  ScratchDir dir_;
  LogCapture log_;
};

// ---- Writing --------------------------------------------------------------

TEST_F(Backup, RoundTripOfACoresState) {
  SystemInstance si;
  si.setConfig("user_id", "me");
  ASSERT_GT(si.vsm_add_new_group(40, "Team").size(), 1u);
  const fs::path sent = si.getHomePath() + "chats/40/sent";
  fs::create_directories("vault");

  VessomarBackup backup("vault/state.tar");
  EXPECT_TRUE(backup.createBackup(si.getDatabasePath(), si.getHomePath() + "chats"));
  EXPECT_TRUE(backup.close());
  // The archive alone is left: no ".part", no snapshot.
  EXPECT_EQ(tree("vault").size(), 1u);
  EXPECT_EQ(modeOf("vault/state.tar"), 0600u);

  bool complete = false;
  const std::vector<Entry> entries = readArchive("vault/state.tar", &complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(entries.size(), filesIn(sent).size() + 1);
  EXPECT_EQ(entries[0].name, kDbEntry);
  for (const Entry& e : entries) {
    EXPECT_EQ(e.type, AE_IFREG) << e.name;
    EXPECT_EQ(e.perm, 0644) << e.name;
    if (e.name != kDbEntry) {
      EXPECT_EQ(e.name.rfind(".vessomar/chats/40/sent/", 0), 0u) << e.name;
      EXPECT_EQ(e.data, readFile(sent / fs::path(e.name).filename())) << e.name;
    }
  }

  const time_t restoring = ::time(nullptr);
  ASSERT_TRUE(VessomarBackup::extractBackup("vault/state.tar", "restored"))
      << ::testing::PrintToString(log_.messages());
  const fs::path db = "restored/.vessomar/dbase/vsmchat.db";
  EXPECT_EQ(dbValue(db, "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(dbValue(db, "SELECT value FROM config WHERE keyname = 'user_id';"), "me");
  EXPECT_EQ(dbValue(db, "SELECT type || ',' || name || ',' || am_i_admin FROM chats;"), "2,Team,1");
  EXPECT_EQ(filesIn("restored/.vessomar/chats/40/sent"), filesIn(sent));
  EXPECT_EQ(modeOf("restored"), 0700u);
  // The records folder a start makes, for backups before the first start.
  EXPECT_TRUE(fs::is_directory("restored/.vessomar/temporaries"));
  for (const auto& entry : fs::recursive_directory_iterator("restored")) {
    EXPECT_EQ(modeOf(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
    // The time of the restore, not the archive's zero (the archive's
    // entries carry none).
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, restoring - 1) << entry.path();
  }
}

// A new user's vault, before any chat: its start made the chats' folder,
// so the backup finds a data folder and the vault comes back whole.
TEST_F(Backup, AVaultAloneIsBackedUpAndRestored) {
  SystemInstance si;
  EXPECT_EQ(modeOf(si.getHomePath() + "chats"), 0700u);
  ASSERT_EQ(si.setConfig("user_id", "me"), VSM_SUCCESS);
  fs::create_directories("vault");
  VessomarBackup backup("vault/state.tar");
  EXPECT_TRUE(backup.createBackup(si.getDatabasePath(), si.getHomePath() + "chats"));
  ASSERT_TRUE(backup.close());
  ASSERT_TRUE(VessomarBackup::extractBackup("vault/state.tar", "restored"));
  EXPECT_EQ(dbValue("restored/.vessomar/dbase/vsmchat.db",
                    "SELECT value FROM config WHERE keyname = 'user_id';"),
            "me");
}

// A backup taken beside the process's own writers never makes one of their
// writes fail.
TEST_F(Backup, TheProcesssOwnWritesGoOnDuringABackup) {
  SystemInstance si;
  fs::create_directories("vault");
  ASSERT_TRUE(si.createPrivateDirectories(si.getHomePath() + "chats"));
  std::atomic<bool> done{false};
  int failures = 0;
  std::thread writer([&] {
    for (int i = 0; !done || i < 200; ++i) {
      if (si.setConfig("key" + std::to_string(i % 50), std::to_string(i)) != VSM_SUCCESS) {
        ++failures;
      }
    }
  });
  for (int i = 0; i < 20; ++i) {
    VessomarBackup backup("vault/state.tar");
    EXPECT_TRUE(backup.createBackup(si.getDatabasePath(), si.getHomePath() + "chats"));
    EXPECT_TRUE(backup.close());
  }
  done = true;
  writer.join();
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(VessomarBackup::extractBackup("vault/state.tar", "restored"));
  EXPECT_EQ(dbValue("restored/.vessomar/dbase/vsmchat.db", "PRAGMA integrity_check;"), "ok");
}

TEST_F(Backup, HoldsTheDatabaseAndOnlyTheImages) {
  makeDatabase("data/vsmchat.db", "rows");
  writeFile("tree/12/sent/1_1.png", "image bytes");
  writeFile("tree/12/notes.txt", "not an image");
  {
    VessomarBackup backup("out.tar");
    EXPECT_TRUE(backup.createBackup("data/vsmchat.db", "tree"));
  }
  const std::vector<Entry> entries = readArchive("out.tar");
  std::vector<std::string> names;
  for (const Entry& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.perm, 0644) << e.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{kDbEntry, ".vessomar/chats/12/sent/1_1.png"}));
  ASSERT_FALSE(entries.empty());
  writeFile("copy.db", entries[0].data);
  EXPECT_EQ(dbValue("copy.db", "SELECT v FROM t;"), "rows");
  // The snapshot went, and no folder was made for records of temporaries:
  // this is no program's data folder.
  EXPECT_EQ(filesIn("data").size(), 1u);
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    top.push_back(entry.path().filename().string());
  }
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"copy.db", "data", "out.tar", "tree"}));
}

// A backup without the whole state never takes the place of the archive
// before it.
TEST_F(Backup, AFailedBackupKeepsThePreviousArchive) {
  makeDatabase("data/vsmchat.db", "rows");
  writeFile("data/damaged.db", std::string(8192, 'x'));
  writeFile("tree/12/sent/1_1.png", "image bytes");
  writeFile("large/12/sent/1_1.png", "image bytes");
  writeFile("large/12/sent/1_2.png", std::string(64 * 1024 + 1, 'i'));
  {
    VessomarBackup backup("a.tar");
    ASSERT_TRUE(backup.createBackup("data/vsmchat.db", "tree"));
    ASSERT_TRUE(backup.close());
  }
  const std::string previous = readFile("a.tar");
  const struct {
    const char* what;
    const char* db;
    const char* images;
  } cases[] = {
      {"no database", "data/missing.db", "tree"},
      {"a damaged database", "data/damaged.db", "tree"},
      {"no images", "data/vsmchat.db", "missing"},
      {"an image over an image's size", "data/vsmchat.db", "large"},
  };
  for (const auto& c : cases) {
    const std::map<std::string, std::string> before = tree(dir_.path());
    VessomarBackup backup("a.tar");
    EXPECT_FALSE(backup.createBackup(c.db, c.images)) << c.what;
    EXPECT_FALSE(backup.close()) << c.what;
    EXPECT_EQ(readFile("a.tar"), previous) << c.what;
    EXPECT_EQ(tree(dir_.path()), before) << c.what;
  }

  // Nor does an instance that backed up no whole state: none at all, or
  // parts of one.
  const std::map<std::string, std::string> before = tree(dir_.path());
  { VessomarBackup untouched("a.tar"); }
  {
    VessomarBackup parts("a.tar");
    EXPECT_TRUE(parts.addFile("data/vsmchat.db", kDbEntry));
    EXPECT_TRUE(parts.addDirectory("tree", ".vessomar/chats"));
    EXPECT_FALSE(parts.close());
  }
  EXPECT_EQ(tree(dir_.path()), before);
  EXPECT_TRUE(log_.contains("no backup of the whole state was added"));
}

TEST_F(Backup, WithoutAdditionsItIsAnEmptyArchive) {
  { VessomarBackup backup("empty.tar"); }
  bool complete = false;
  EXPECT_TRUE(readArchive("empty.tar", &complete).empty());
  EXPECT_TRUE(complete);
  EXPECT_GT(fs::file_size("empty.tar"), 0u);
  EXPECT_EQ(modeOf("empty.tar"), 0600u);
}

TEST_F(Backup, ThePreviousArchiveStaysUntilTheNewOneIsComplete) {
  writeFile("a.tar", "the previous archive");
  writeFile("a.tar.part", "a file of the user's");
  ::chmod("a.tar.part", 0644);
  makeDatabase("data/vsmchat.db", "rows");
  writeFile("tree/1/sent/1.png", "image");
  VessomarBackup backup("a.tar");
  EXPECT_TRUE(backup.createBackup("data/vsmchat.db", "tree"));
  EXPECT_EQ(readFile("a.tar"), "the previous archive");
  EXPECT_TRUE(backup.close());
  EXPECT_TRUE(backup.close());
  EXPECT_FALSE(backup.addFile("tree/1/sent/1.png", "x/2.png"));
  const std::vector<Entry> entries = readArchive("a.tar");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].data, "image");
  EXPECT_EQ(modeOf("a.tar"), 0600u);
  // Nothing but the archive's name was touched.
  EXPECT_EQ(readFile("a.tar.part"), "a file of the user's");
  EXPECT_EQ(modeOf("a.tar.part"), 0644u);
}

// Only a regular file under the archive's name is replaced: a link is
// neither followed nor removed, a folder stays.
TEST_F(Backup, WhatElseHoldsTheArchivesNameStays) {
  writeFile("outside/victim.tar", "precious");
  writeFile("1.png", "image");
  const struct {
    const char* what;
    void (*arrange)();
  } cases[] = {
      {"link", [] { fs::create_symlink("outside/victim.tar", "a.tar"); }},
      {"dangling link", [] { fs::create_symlink("outside/none.tar", "a.tar"); }},
      {"folder", [] { fs::create_directories("a.tar/inside"); }},
  };
  for (const auto& c : cases) {
    fs::remove_all("a.tar");
    c.arrange();
    const std::map<std::string, std::string> before = tree(dir_.path());
    VessomarBackup backup("a.tar");
    EXPECT_TRUE(backup.addFile("1.png", "1.png")) << c.what;
    EXPECT_FALSE(backup.close()) << c.what;
    EXPECT_EQ(tree(dir_.path()), before) << c.what;
  }
  EXPECT_EQ(readFile("outside/victim.tar"), "precious");
}

// The walk of the images takes regular files alone: a link under an image's
// name is skipped, and an image larger than an image can be fails the walk.
TEST_F(Backup, ImagesAreRegularFilesOfAnImagesSize) {
  writeFile("outside/secret.txt", "not the program's");
  writeFile("tree/1/sent/a.png", "image");
  fs::create_symlink(dir_.path() / "outside/secret.txt", "tree/1/sent/link.png");
  fs::create_directory_symlink(dir_.path() / "outside", "tree/1/folder-link.png");
  {
    VessomarBackup backup("links.tar");
    EXPECT_TRUE(backup.addDirectory("tree", ".vessomar/chats"));
  }
  std::vector<Entry> entries = readArchive("links.tar");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, ".vessomar/chats/1/sent/a.png");

  // A terabyte that takes no room on disk.
  const int fd = ::open("tree/1/sent/huge.png", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
  ::close(fd);
  {
    VessomarBackup backup("huge.tar");
    EXPECT_FALSE(backup.addDirectory("tree", ".vessomar/chats"));
    EXPECT_TRUE(backup.close());
  }
  EXPECT_TRUE(log_.contains("is larger than an image can be"));
  entries = readArchive("huge.tar");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, ".vessomar/chats/1/sent/a.png");
}

TEST_F(Backup, SourcesThatAreNoReadableFileGiveNoEntry) {
  writeFile("good.png", "good");
  fs::create_directories("folder.png");
  ASSERT_EQ(::mkfifo("fifo.png", 0600), 0);
  fs::create_symlink("nowhere.png", "dangling.png");
  VessomarBackup backup("out.tar");
  for (const char* source : {"missing.png", "folder.png", "fifo.png", "dangling.png"}) {
    EXPECT_FALSE(backup.addFile(source, source)) << source;
  }
  EXPECT_TRUE(backup.addFile("good.png", "good.png"));
  EXPECT_TRUE(backup.close());
  const std::vector<Entry> entries = readArchive("out.tar");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "good.png");
  EXPECT_EQ(entries[0].data, "good");
}

TEST_F(Backup, AFailedWriteKeepsThePreviousArchive) {
  writeFile("a.tar", "the previous archive");
  writeFile("big.png", std::string(256 * 1024, 'b'));
  // The write fails in a child held to a small file size.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16 * 1024, 16 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    VessomarBackup backup("a.tar");
    const bool added = backup.addFile("big.png", "big.png");
    const bool closed = backup.close();
    _exit((added ? 1 : 0) | (closed ? 2 : 0));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // neither the entry nor the archive succeeded
  EXPECT_EQ(readFile("a.tar"), "the previous archive");
  EXPECT_FALSE(fs::exists("a.tar.part"));
}

// ---- Restoring ------------------------------------------------------------

TEST_F(Backup, OnlyTheArchivesEndIsSuccess) {
  const std::string block(600, 'd');
  writeArchive("good.tar", {{".vessomar/chats/1/sent/a.png", AE_IFREG, 0644, block},
                            {".vessomar/chats/1/sent/b.png", AE_IFREG, 0644, block}});
  const std::string good = readFile("good.tar");
  // a.png's header, its data in two blocks, then b.png's header.
  std::string damaged = good;
  damaged.replace(1536, 100, std::string(100, 'x'));
  writeFile("damaged.tar", damaged);
  writeFile("truncated.tar", good.substr(0, 2048 + 100));
  // Both entries whole, the end of the archive cut short.
  writeFile("cut-end.tar", good.substr(0, 3072 + 403));

  for (const char* name : {"damaged.tar", "truncated.tar", "cut-end.tar"}) {
    const fs::path out = fs::path("out/deeper") / name;
    EXPECT_FALSE(VessomarBackup::extractBackup(name, out)) << name;
    // Not even the folder: a failed restore leaves nothing.
    EXPECT_FALSE(fs::exists(out)) << name;
  }
  // Nor the folders made on its way.
  EXPECT_FALSE(fs::exists("out"));
  EXPECT_TRUE(log_.contains("Failed to read archive:") || log_.contains("Failed to extract:"));

  EXPECT_FALSE(VessomarBackup::extractBackup("missing.tar", "out/missing"));
  EXPECT_TRUE(log_.contains("Failed to open archive:"));

  // A whole tar under a compression the library decodes in-process
  // restores.
  writeArchive("good.tar.gz",
               {{".vessomar/chats/1", AE_IFDIR, 0755},
                {kDbEntry, AE_IFREG, 0644,
                 programDatabase("gzipped", {".vessomar/chats/1/sent/c.png"})},
                {".vessomar/chats/1/sent/c.png", AE_IFREG, 0644, "c"}},
               true);
  EXPECT_TRUE(VessomarBackup::extractBackup("good.tar.gz", "out/gz"));
  EXPECT_EQ(readFile("out/gz/.vessomar/chats/1/sent/c.png"), "c");
  EXPECT_EQ(modeOf("out/gz/.vessomar/chats/1"), 0700u);
  EXPECT_EQ(modeOf("out/gz/.vessomar/chats/1/sent/c.png"), 0600u);
}

// A hostile archive; with linkOnDisk, out/.vessomar/chats -> ../../outside
// exists before. Refused unless `harmless`: it then restores, and only its
// database is placed.
struct Hostile {
  const char* what;
  std::vector<Entry> entries;
  bool linkOnDisk = false;
  bool harmless = false;
};

TEST_F(Backup, HostileEntriesLeaveTheWorldOutsideAlone) {
  const std::string outside = (dir_.path() / "outside").string();
  const std::string database = programDatabase("hostile", {".vessomar/chats/1/sent/victim.png"});
  const Hostile cases[] = {
      {"dot-dot", {{"../escape.txt", AE_IFREG, 0644, "x"}}},
      {"dot-dot inside", {{"a/../../escape.txt", AE_IFREG, 0644, "x"}}},
      {"absolute", {{outside + "/abs.txt", AE_IFREG, 0644, "x"}}},
      {"symlink, then through it",
       {{"lnk", AE_IFLNK, 0777, "", outside}, {"lnk/victim.txt", AE_IFREG, 0644, "x"}}},
      {"through a link on disk",
       {{kDbEntry, AE_IFREG, 0644, database},
        {".vessomar/chats/1/sent/victim.png", AE_IFREG, 0644, "x"}},
       true},
      // A folder entry makes nothing: the link stays, and leads nowhere.
      {"in place of a link on disk",
       {{kDbEntry, AE_IFREG, 0644, database}, {".vessomar/chats", AE_IFDIR, 0755}}, true, true},
      {"hard link", {{"h", AE_IFREG, 0644, "", "", outside + "/victim.txt"}}},
      {"relative hard link", {{"h", AE_IFREG, 0644, "", "", "../outside/victim.txt"}}},
      {"device", {{"dev", AE_IFCHR, 0666}}},
      {"fifo", {{"pipe", AE_IFIFO, 0644}}},
  };
  writeFile("outside/victim.txt", "precious");
  for (const Hostile& c : cases) {
    log_.clear();
    fs::remove_all("out");
    fs::create_directories("out");
    if (c.linkOnDisk) {
      fs::create_directories("out/.vessomar");
      fs::create_directory_symlink("../../outside", "out/.vessomar/chats");
    }
    writeArchive("hostile.tar", c.entries);
    const std::map<std::string, std::string> world = tree(dir_.path(), dir_.path() / "out");
    std::map<std::string, std::string> inside = tree("out");

    EXPECT_EQ(VessomarBackup::extractBackup("hostile.tar", "out"), c.harmless) << c.what;
    EXPECT_EQ(log_.contains("Refused archive entry"), !c.harmless) << c.what;
    EXPECT_EQ(tree(dir_.path(), dir_.path() / "out"), world) << c.what;
    // Nothing was made inside either: no device, no link, no folder.
    if (c.harmless) {
      for (const char* made : {".vessomar/dbase", ".vessomar/temporaries"}) {
        inside[made] = "448:folder";
      }
      inside[kDbEntry] = "384:" + database;
    }
    EXPECT_EQ(tree("out"), inside) << c.what;
  }
  EXPECT_EQ(readFile("outside/victim.txt"), "precious");
}

// A file never becomes a folder nor a folder a file, whichever comes first:
// the kind of a backup's entry follows from its name.
TEST_F(Backup, AnEntryKeepsTheKindOfWhatHoldsItsPlace) {
  const std::string image = ".vessomar/chats/1/sent/a.png";
  writeArchive("folder-over-file.tar", {{image, AE_IFREG, 0644, "x"}, {image, AE_IFDIR, 0755}});
  EXPECT_FALSE(VessomarBackup::extractBackup("folder-over-file.tar", "out"));
  writeArchive("file-over-folder.tar",
               {{".vessomar/chats/1", AE_IFDIR, 0755}, {".vessomar/chats/1", AE_IFREG, 0644, "y"}});
  EXPECT_FALSE(VessomarBackup::extractBackup("file-over-folder.tar", "out"));
  // (A folder's name in a tar ends with "/".)
  const std::string why = "]: a backup holds no such entry";
  EXPECT_TRUE(log_.contains("Refused archive entry [" + image + "/" + why));
  EXPECT_TRUE(log_.contains("Refused archive entry [.vessomar/chats/1" + why));
  EXPECT_FALSE(fs::exists("out"));
}

// File flags an archive carries (immutable, append-only) would keep the
// restored state from ever being changed or removed.
TEST_F(Backup, FileFlagsAreNotRestored) {
  const std::string image = ".vessomar/chats/1/sent/locked.png";
  writeOneFile("flags.tar", archive_write_set_format_pax, "", image, 1, "x",
               [](archive_entry* entry) { archive_entry_copy_fflags_text(entry, "schg,sappnd"); });
  EXPECT_TRUE(VessomarBackup::extractBackup("flags.tar", "out"));
  EXPECT_EQ(readFile("out/" + image), "x");

  const int fd = ::open(("out/" + image).c_str(), O_RDONLY);
  int flags = 0;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = 0;  // no flags here
  const int locking = flags & (FS_IMMUTABLE_FL | FS_APPEND_FL);
  EXPECT_EQ(locking, 0);
  if (locking != 0) {  // so that the scratch folder can go
    flags &= ~locking;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  if (fd >= 0) ::close(fd);
}

// An mtree file lists paths of this machine; a restore takes content from
// the archive alone.
TEST_F(Backup, AnMtreeListIsNoArchive) {
  writeFile("outside/victim.txt", "precious");
  writeFile("list.mtree", "#mtree\ncopy type=file contents=" +
                              (dir_.path() / "outside/victim.txt").string() + "\n");
  EXPECT_FALSE(VessomarBackup::extractBackup("list.mtree", "out"));
  EXPECT_FALSE(fs::exists("out/copy"));
}

// An entry restores exactly the data it carries, or the restore fails:
// the library alone would hand on data beyond the size a sparse entry
// announces. A pax sparse entry announces its size in its extended
// header, which no checksum covers; there it is changed, the data and the
// map of its blocks staying as they are.
TEST_F(Backup, AnEntrysDataMustFillItsAnnouncedSize) {
  writeOneFile("sparse.tar", archive_write_set_format_pax, "", kImageEntry, 60000, "abc",
               [](archive_entry* entry) { archive_entry_sparse_add_entry(entry, 0, 3); });
  const std::string sparse = readFile("sparse.tar");
  const std::string announced = "GNU.sparse.realsize=60000";
  ASSERT_NE(sparse.find(announced), std::string::npos);

  // A sparse file may end in a hole: its size is restored, the hole zeros.
  EXPECT_TRUE(VessomarBackup::extractBackup("sparse.tar", "out/sparse"));
  std::string restored(60000, '\0');
  restored.replace(0, 3, "abc");
  EXPECT_TRUE(readFile(fs::path("out/sparse") / kImageEntry) == restored);

  const struct {
    const char* what;
    const char* size;  // five digits, as the header's record has room for
  } cases[] = {{"announced empty", "00000"}, {"announced shorter", "00002"}};
  for (const auto& c : cases) {
    log_.clear();
    std::string damaged = sparse;
    damaged.replace(damaged.find(announced) + announced.size() - 5, 5, c.size);
    writeFile("damaged.tar", damaged);
    const fs::path out = fs::path("out") / c.what;
    EXPECT_FALSE(VessomarBackup::extractBackup("damaged.tar", out)) << c.what;
    EXPECT_FALSE(fs::exists(out)) << c.what;
    EXPECT_TRUE(log_.contains("it holds more data than its size"))
        << c.what << ": " << ::testing::PrintToString(log_.messages());
  }
}

// The bytes as a gzip stream.
std::string gzipped(const std::string& bytes) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  archive_write_set_format_raw(a.get());
  archive_write_add_filter_gzip(a.get());
  std::string out(bytes.size() + 4096, '\0');
  size_t used = 0;
  archive_write_open_memory(a.get(), out.data(), out.size(), &used);
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                       archive_entry_free);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_write_header(a.get(), entry.get());
  archive_write_data(a.get(), bytes.data(), bytes.size());
  archive_write_close(a.get());
  out.resize(used);
  return out;
}

// Where a tar entry of `size` bytes with a plain header ends.
size_t tarEntryBytes(size_t size) { return 512 + (size + 511) / 512 * 512; }

// A restore over the current state either brings the archive's state or
// leaves the current one as it was, byte for byte and mode for mode,
// whatever stops it, damage to the archive and its database included, and
// says why in one severity-1 line.
TEST_F(Backup, AFailedRestoreLeavesTheTargetAsItWas) {
  const std::string image = ".vessomar/chats/1/sent/a.png";
  const std::string last = ".vessomar/chats/1/sent/b.png";
  const std::string database = programDatabase("the archive's", {image, last});
  const std::vector<Entry> soundEntries = {{kDbEntry, AE_IFREG, 0644, database},
                                           {image, AE_IFREG, 0644, "new"},
                                           {last, AE_IFREG, 0644, "last"}};
  writeArchive("sound.tar", soundEntries);
  const std::string sound = readFile("sound.tar");
  const size_t afterDatabase = tarEntryBytes(database.size());
  const size_t beforeLast = afterDatabase + tarEntryBytes(3);
  // The database with an entry's worth of damage: 64 bytes of its first
  // page's tree flipped, or bytes that are no database at all.
  std::string flipped = database;
  for (size_t i = 100; i < 164; ++i) flipped[i] = static_cast<char>(~flipped[i]);
  std::string noise(database.size(), '\0');
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  const auto withDatabase = [&](const std::string& bytes) {
    writeArchive("bad.tar", {{kDbEntry, AE_IFREG, 0644, bytes}, {image, AE_IFREG, 0644, "new"}});
  };
  // A terabyte announced in a few bytes of archive.
  const auto sparseEntry = [](const char* archive, const std::string& name) {
    writeOneFile(archive, archive_write_set_format_pax, "", name, la_int64_t{1} << 40, "x",
                 [](archive_entry* entry) { archive_entry_sparse_add_entry(entry, 0, 1); });
  };
  const struct {
    const char* what;
    const char* why;                // in the log
    std::function<void()> arrange;  // writes bad.tar, may change the target
  } cases[] = {
      {"random bytes as the database", "its database is damaged", [&] { withDatabase(noise); }},
      {"half a database, its size to match", "its database is damaged",
       [&] { withDatabase(database.substr(0, database.size() / 2)); }},
      {"a database with 64 flipped bytes", "its database is damaged",
       [&] { withDatabase(flipped); }},
      {"an empty file", "it holds no database", [&] { writeFile("bad.tar", ""); }},
      {"zeroes", "it holds no database", [&] { writeFile("bad.tar", std::string(10240, '\0')); }},
      {"endless zeroes", "it holds no database",
       [&] { fs::create_symlink("/dev/zero", "bad.tar"); }},
      {"images only", "it holds no database",
       [&] { writeArchive("bad.tar", {soundEntries[1], soundEntries[2]}); }},
      {"folders only", "it holds no database",
       [&] {
         writeArchive("bad.tar", {{".vessomar", AE_IFDIR, 0755},
                                  {".vessomar/dbase", AE_IFDIR, 0755},
                                  {".vessomar/chats/1/sent", AE_IFDIR, 0755}});
       }},
      {"cut after the database", "(cut short)",
       [&] { writeFile("bad.tar", sound.substr(0, afterDatabase)); }},
      {"cut before the last image", "(cut short)",
       [&] { writeFile("bad.tar", sound.substr(0, beforeLast)); }},
      {"cut before the last image, gzipped", "(cut short)",
       [&] { writeFile("bad.tar", gzipped(sound.substr(0, beforeLast))); }},
      {"a gzip stream cut short", "its data cannot be read",
       [&] {
         const std::string whole = gzipped(sound);
         writeFile("bad.tar", whole.substr(0, whole.size() / 2));
       }},
      {"a zip cut before its last entry", "it is a zip archive",
       [&] {
         writeArchive("whole.zip", soundEntries, false, archive_write_set_format_zip);
         const std::string zip = readFile("whole.zip");
         fs::remove("whole.zip");
         writeFile("bad.tar", zip.substr(0, zip.rfind("PK\x03\x04")));
       }},
      // The database entry's header, then half its data.
      {"database cut short", "its data cannot be read",
       [&] { writeFile("bad.tar", sound.substr(0, 512 + database.size() / 2)); }},
      {"damaged end", "Failed to read archive",
       [&] { writeFile("bad.tar", sound.substr(0, sound.size() - 1000)); }},
      {"refused entry after sound ones", "symbolic link",
       [&] {
         writeArchive("bad.tar", {{kDbEntry, AE_IFREG, 0644, database},
                                  {"link", AE_IFLNK, 0777, "", "/"}});
       }},
      {"sparse database of a terabyte", "its size is over the limit",
       [&] { sparseEntry("bad.tar", kDbEntry); }},
      {"sparse image of a terabyte", "its size is over the limit",
       [&] { sparseEntry("bad.tar", image); }},
      {"image over the image limit", "its size is over the limit",
       [&] { writeArchive("bad.tar", {{image, AE_IFREG, 0644, std::string(65537, 'i')}}); }},
      {"a link on an entry's way in the target", "a symbolic link holds its place in the target",
       [&] {
         fs::rename("target/.vessomar/chats", "outside/chats");
         fs::create_directory_symlink(dir_.path() / "outside/chats", "target/.vessomar/chats");
         fs::copy_file("sound.tar", "bad.tar");
       }},
      {"a journal of the current database", "a journal of the database",
       [&] {
         writeFile("target/" + std::string(kDbEntry) + "-journal", "pages of the current one");
         fs::copy_file("sound.tar", "bad.tar");
       }},
      {"a write-ahead log of the current database", "a write-ahead log of the database",
       [&] {
         writeFile("target/" + std::string(kDbEntry) + "-wal", "frames of the current one");
         fs::copy_file("sound.tar", "bad.tar");
       }},
      {"a link as the write-ahead log", "a write-ahead log of the database",
       [&] {
         fs::create_symlink(dir_.path() / "outside/kept.txt",
                            "target/" + std::string(kDbEntry) + "-wal");
         fs::copy_file("sound.tar", "bad.tar");
       }},
      {"a folder in the target where the archive has a file",
       "something of another kind holds its place in the target",
       [&] {
         fs::remove("target/" + std::string(kDbEntry));
         fs::create_directories("target/" + std::string(kDbEntry) + "/inside");
         fs::copy_file("sound.tar", "bad.tar");
       }},
  };
  const std::string current = programDatabase("the current");
  for (const auto& c : cases) {
    log_.clear();
    for (const char* path : {"target", "outside", "bad.tar"}) fs::remove_all(path);
    writeFile("target/" + std::string(kDbEntry), current);
    writeFile("target/" + image, "current");
    writeFile("target/notes.txt", "the user's");
    ::chmod("target/notes.txt", 0640);
    writeFile("outside/kept.txt", "kept");
    c.arrange();
    const std::map<std::string, std::string> world = tree(dir_.path());

    EXPECT_FALSE(VessomarBackup::extractBackup("bad.tar", "target")) << c.what;
    EXPECT_EQ(tree(dir_.path()), world) << c.what;
    int refusals = 0;
    for (const std::string& line : log_.messages()) {
      if (line.starts_with("[1]")) ++refusals;
    }
    EXPECT_EQ(refusals, 1) << c.what << ": " << ::testing::PrintToString(log_.messages());
    EXPECT_TRUE(log_.contains(c.why))
        << c.what << ": " << ::testing::PrintToString(log_.messages());
  }

  // A sound archive replaces the files it holds and leaves the others.
  for (const char* path : {"target", "outside"}) fs::remove_all(path);
  writeFile("target/" + std::string(kDbEntry), current);
  writeFile("target/notes.txt", "the user's");
  ASSERT_TRUE(VessomarBackup::extractBackup("sound.tar", "target"));
  EXPECT_TRUE(readFile("target/" + std::string(kDbEntry)) == database);
  EXPECT_EQ(readFile("target/" + image), "new");
  EXPECT_EQ(readFile("target/" + last), "last");
  EXPECT_EQ(readFile("target/notes.txt"), "the user's");
  EXPECT_EQ(modeOf("target/.vessomar/chats/1/sent"), 0700u);
  // The private folder of the restore is gone.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bad.tar", "sound.tar", "target"}));
}

// A user restores into a folder of theirs whose parent is not theirs to
// write to (a home folder in "/home"): the restore needs no room there.
TEST_F(Backup, RestoresIntoAFolderWhoseParentIsClosedToWrites) {
  const std::string database = programDatabase("the archive's");
  writeArchive("sound.tar", {{kDbEntry, AE_IFREG, 0644, database}});
  writeFile("home/user/" + std::string(kDbEntry), "the current database");
  fs::permissions("home", fs::perms::owner_read | fs::perms::owner_exec);
  const int restored = runWithoutPermissionOverride(
      [] { return VessomarBackup::extractBackup("sound.tar", "home/user") ? 0 : 1; });
  fs::permissions("home", fs::perms::owner_all);
  EXPECT_EQ(restored, 0);
  EXPECT_TRUE(readFile("home/user/" + std::string(kDbEntry)) == database);
  // Nothing but the restored state is left.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("home/user")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{".vessomar"});
}

// An administrator restores into a user's folder: what the restore places,
// and the folders it makes on the way, are the user's, who can then run
// the program on them.
TEST_F(Backup, ARestoreByRootGivesWhatItPlacesToTheTargetsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root restores into another user's folder";
  constexpr uid_t kUser = 4321;
  constexpr gid_t kGroup = 4322;
  writeArchive("sound.tar",
               {{kDbEntry, AE_IFREG, 0644, programDatabase("the user's", {kImageEntry})},
                {kImageEntry, AE_IFREG, 0644, "image"}});
  fs::create_directories("home/user");
  ASSERT_EQ(::chown("home/user", kUser, kGroup), 0);
  ASSERT_TRUE(VessomarBackup::extractBackup("sound.tar", "home/user/new/state"));
  std::vector<fs::path> placed = {"home/user/new"};
  for (const auto& entry : fs::recursive_directory_iterator("home/user/new")) {
    placed.push_back(entry.path());
  }
  EXPECT_GT(placed.size(), 8u);
  for (const fs::path& path : placed) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, kUser) << path;
    EXPECT_EQ(st.st_gid, kGroup) << path;
  }
}

// The database names the images: a restore that stops half-way, for
// whatever reason, has put no database in place that would name images it
// did not bring, and takes back what it did (folders it made or brought to
// 0700).
TEST_F(Backup, TheDatabaseIsTheLastToTakeItsPlace) {
  const std::string image = ".vessomar/chats/3/sent/a.png";
  const std::string replacing = ".vessomar/chats/1/received/b.png";
  const std::string added = ".vessomar/chats/2/received/c.png";
  // Placed before the image, in the order of their places: one replaces
  // an image there, one goes into a chat folder the restore makes.
  writeArchive("sound.tar",
               {{replacing, AE_IFREG, 0644, "replacing"},
                {added, AE_IFREG, 0644, "a new one"},
                {image, AE_IFREG, 0644, "the archive's image"},
                {kDbEntry, AE_IFREG, 0644,
                 programDatabase("the archive's", {replacing, added, image})}});
  writeFile("target/" + std::string(kDbEntry), "the current database");
  writeFile("target/.vessomar/chats/1/received/b.png", "the current image");
  fs::create_directories("target/.vessomar/chats/3/sent");
  const std::map<std::string, std::string> before = snapshot("target");
  // The image's folder refuses the move (even to root); the checks before
  // it pass.
  const int folder = ::open("target/.vessomar/chats/3/sent", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  int flags = 0;
  if (::ioctl(folder, FS_IOC_GETFLAGS, &flags) != 0) flags = 0;
  const int unlocked = flags;
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(folder, FS_IOC_SETFLAGS, &flags) != 0) {
    ::close(folder);
    GTEST_SKIP() << "no immutable folders here";
  }
  const bool restored = VessomarBackup::extractBackup("sound.tar", "target");
  ::ioctl(folder, FS_IOC_SETFLAGS, &unlocked);
  ::close(folder);
  EXPECT_FALSE(restored);
  EXPECT_TRUE(log_.contains("Failed to restore into"));
  EXPECT_EQ(snapshot("target"), before);
}

}  // namespace
