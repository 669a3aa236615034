// Restores into a folder full of a user's own files (a home folder): only
// what a backup writes is taken, and a restore killed at any moment leaves
// no copy of the state behind for good.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kill_moments.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "state_files.h"
#include "vsm_backup.h"
#include "vsm_restore_staging.h"
#include "vsm_si.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDbEntry = ".vessomar/dbase/vsmchat.db";

// Makes `staging` in the data folder `data`, as a restore does from the
// folder it opened.
bool makeStaging(VsmRestoreStaging& staging, const fs::path& data) {
  const VsmFd folder(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder.valid() && staging.make(folder.get(), data.string());
}

// An archive entry: a file with its data, or a folder.
struct Item {
  std::string name;
  std::string data;
  bool folder = false;
};

void writeArchive(const fs::path& path, const std::vector<Item>& items) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK);
  for (const Item& item : items) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                         archive_entry_free);
    archive_entry_set_pathname(entry.get(), item.name.c_str());
    archive_entry_set_filetype(entry.get(), item.folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), item.folder ? 0755 : 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.data.size()));
    ASSERT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK) << item.name;
    archive_write_data(a.get(), item.data.data(), item.data.size());
  }
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The staging folders of restores below root.
std::vector<std::string> stagingFolders(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(".restore-")) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// A home folder of a user's: a dotfile, a folder of documents open to
// others, and no data folder yet.
void makeHome() {
  writeFile("home/.bashrc", "the user's shell settings");
  writeFile("home/Documents/report.docx", "the user's report");
  fs::permissions("home", fs::perms(0755));
  fs::permissions("home/Documents", fs::perms(0755));
}

class Restore : public ::testing::Test {
 protected:
  ScratchDir dir_;
  LogCapture log_;
  const std::string database_ = programDatabase(
      "genuine", {".vessomar/chats/12/sent/1_1.png", ".vessomar/chats/12/received/2_1.png"});
};

// An archive holding anything but what a backup writes, beside a genuine
// database, is refused whole: the home folder stays as it was, modes
// included, and no data folder is left in it.
TEST_F(Restore, OnlyWhatABackupWritesIsTaken) {
  makeHome();
  const std::map<std::string, std::string> before = snapshot("home");
  const Item cases[] = {
      {".bashrc", "alias ls='rm -rf ~'"},
      {".ssh/authorized_keys", "ssh-ed25519 AAAA intruder"},
      {"Documents/report.docx", "another report"},
      {"Documents", "", true},
      {".vessomar/temporaries/.vsmtmp-abcDEF123456", "/home/user\0"},
      {".vessomar/dbase/vsmchat.db-journal", "pages to play into the database"},
      {".vessomar/dbase/other.db", "another database"},
      {".vessomar/chats/12/sent/notes.txt", "not an image"},
      {".vessomar/chats/12/sent/.vsmtmp-abcDEF123456.png", "a temporary's name"},
      {".vessomar/chats/12/sent/.png", "no name before the extension"},
      {".vessomar/chats/12/sent/deeper/a.png", "an image below an image folder"},
      {".vessomar/chats/12/other/a.png", "neither sent nor received"},
      {".vessomar/chats/x12/sent/a.png", "no chat id"},
      {".vessomar/chats/12/sent/a.png", "", true},
      {".vessomar/chats/12", "a file for a chat's folder"},
      {kDbEntry, "a second database, which the images were not judged by"},
  };
  for (const Item& hostile : cases) {
    log_.clear();
    writeArchive("hostile.tar", {{kDbEntry, database_},
                                 {".vessomar/chats/12/sent/1_1.png", "an image"},
                                 hostile});
    EXPECT_FALSE(VessomarBackup::extractBackup("hostile.tar", "home")) << hostile.name;
    EXPECT_TRUE(log_.contains("Refused archive entry [" + hostile.name))
        << hostile.name << ": " << ::testing::PrintToString(log_.messages());
    EXPECT_EQ(snapshot("home"), before) << hostile.name;
  }

  // A genuine archive, with the folders a tar of a restored folder holds
  // and an image given twice (the later one counts), restores over it and
  // leaves the user's files and folders as they were. Its folder entries
  // make nothing: the folders on the images' way are made with them.
  writeArchive("genuine.tar", {{"./", "", true},
                               {".vessomar/", "", true},
                               {".vessomar/chats/12/sent/1_1.png", "an earlier image"},
                               {kDbEntry, database_},
                               {".vessomar/chats/12/sent/1_1.png", "an image"},
                               {".vessomar/chats/12/received/2_1.png", "a received image"},
                               {".vessomar/chats/13/sent/", "", true}});
  ASSERT_TRUE(VessomarBackup::extractBackup("genuine.tar", "home"));
  EXPECT_TRUE(readFile(fs::path("home") / kDbEntry) == database_);
  EXPECT_EQ(readFile("home/.vessomar/chats/12/sent/1_1.png"), "an image");
  EXPECT_EQ(readFile("home/.vessomar/chats/12/received/2_1.png"), "a received image");
  EXPECT_FALSE(fs::exists("home/.vessomar/chats/13"));
  std::map<std::string, std::string> after = snapshot("home");
  for (auto it = after.begin(); it != after.end();) {
    if (!it->first.starts_with(".vessomar")) {
      ++it;
      continue;
    }
    const bool folder = it->second.ends_with(":folder");
    EXPECT_EQ(modeOf(fs::path("home") / it->first), folder ? 0700u : 0600u) << it->first;
    it = after.erase(it);
  }
  EXPECT_EQ(after, before);
}

// The images of the chats (relative to the working folder), the database
// of a program that wrote rows naming some of them in the ways the program
// does, from another working folder, and some rows that name no image the
// program would read.
class NamedImages : public Restore {
 protected:
  NamedImages() {
    {
      ScratchDir earlier;
      SystemInstance si;
      const std::string chats = si.getHomePath() + "chats/";
      // Drawn here: each image's path, and records of the folder.
      EXPECT_EQ(si.insertSentKgmsTB(12, "a.png", chats + "12/sent/a.png"), VSM_SUCCESS);
      EXPECT_EQ(si.insertSentKdfsTB(12, "kdf", chats + "12/sent/", "algo", "ikm.png", "salt.png",
                                    "info"),
                VSM_SUCCESS);
      // Sent by the peer: the folder and each image's name.
      EXPECT_EQ(si.insertReceivedKgmsTB(12, "b.png", chats + "12/received/"), VSM_SUCCESS);
      EXPECT_EQ(si.insertReceivedKdfsTB(12, "kdf", chats + "12/received/", "algo", "b.png",
                                        "c.png", "info"),
                VSM_SUCCESS);
      // Passed on by a forward: chat 13's rows name chat 12's images.
      EXPECT_EQ(si.insertSentKgmsTB(13, "f.png", chats + "12/sent/f.png"), VSM_SUCCESS);
      // None the program reads: a path outside any data folder, and one
      // with a ".." in it.
      EXPECT_EQ(si.insertSentKgmsTB(12, "r.png", "chats/12/sent/r.png"), VSM_SUCCESS);
      EXPECT_EQ(si.insertSentKgmsTB(12, "d.png", chats + "12/received/../sent/d.png"),
                VSM_SUCCESS);
      naming_ = readFile(si.getDatabasePath());
    }
    for (const char* name : {"12/sent/a.png", "12/sent/ikm.png", "12/sent/salt.png",
                             "12/received/b.png", "12/received/c.png", "12/sent/f.png"}) {
      named_.push_back(std::string(".vessomar/chats/") + name);
    }
  }

  // The images placed below home's data folder, as archive places.
  static std::vector<std::string> placedImages() {
    std::vector<std::string> placed;
    if (!fs::exists("home/.vessomar/chats")) return placed;
    for (const auto& entry : fs::recursive_directory_iterator("home/.vessomar/chats")) {
      if (entry.is_regular_file()) {
        placed.push_back(entry.path().lexically_relative("home").string());
      }
    }
    std::sort(placed.begin(), placed.end());
    return placed;
  }

  std::string naming_;  // the database naming them
  std::vector<std::string> named_;
};

// Images the database does not name cost the restore nothing: those before
// the database are staged and dropped once it is read, those after it are
// never written. A few lines name the first ones, and one counts them all.
TEST_F(NamedImages, OnlyTheImagesTheDatabaseNamesArePlaced) {
  std::vector<Item> items;
  const auto stray = [&items](const std::string& name) {
    items.push_back({".vessomar/chats/" + name, "a stray image"});
  };
  stray("12/sent/before.png");
  items.push_back({named_[0], "named before the database"});
  items.push_back({kDbEntry, naming_});
  for (int i = 0; i < 300; ++i) stray("99/sent/" + std::to_string(i) + ".png");
  // Named by no row, or by one the program reads nowhere, or in another
  // folder than named.
  for (const char* name :
       {"12/sent/r.png", "12/sent/d.png", "12/received/a.png", "13/sent/f.png"}) {
    stray(name);
  }
  for (std::size_t i = 1; i < named_.size(); ++i) items.push_back({named_[i], named_[i]});
  writeArchive("strays.tar", items);

  ASSERT_TRUE(VessomarBackup::extractBackup("strays.tar", "home"))
      << ::testing::PrintToString(log_.messages());
  std::vector<std::string> expected = named_;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(placedImages(), expected);
  EXPECT_EQ(readFile(fs::path("home") / named_[0]), "named before the database");
  EXPECT_EQ(readFile(fs::path("home") / named_[5]), named_[5]);
  EXPECT_EQ(log_.count("Left out archive entry ["), 10);
  EXPECT_TRUE(log_.contains("Left out archive entry [.vessomar/chats/12/sent/before.png]: its "
                            "database names no such image"));
  EXPECT_TRUE(log_.contains("Left out 305 archive entries in all: images its database does "
                            "not name"));
  EXPECT_EQ(stagingFolders(dir_.path()), std::vector<std::string>{});
}

// Folder entries make nothing, however many: only the folders on the way
// to an image placed are made.
TEST_F(NamedImages, FolderEntriesMakeNoFolder) {
  std::vector<Item> items = {{".vessomar/chats/", "", true}, {kDbEntry, naming_}};
  for (int chat = 1000; chat < 4000; ++chat) {
    const std::string folder = ".vessomar/chats/" + std::to_string(chat) + "/";
    for (const char* leaf : {"", "sent/", "received/"}) items.push_back({folder + leaf, "", true});
  }
  items.push_back({named_[0], "an image"});
  writeArchive("folders.tar", items);

  ASSERT_TRUE(VessomarBackup::extractBackup("folders.tar", "home"))
      << ::testing::PrintToString(log_.messages());
  std::vector<std::string> folders;
  for (const auto& entry : fs::recursive_directory_iterator("home/.vessomar/chats")) {
    folders.push_back(entry.path().lexically_relative("home/.vessomar/chats").string());
  }
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"12", "12/sent", "12/sent/a.png"}));
}

// On a file system with room for the state but not for the stray images
// after its database, the restore still goes through: they are never
// staged.
TEST_F(NamedImages, StrayImagesAfterTheDatabaseNeedNoRoom) {
  // A file system of 2 MiB at home, for the test's length.
  struct Tmpfs {
    Tmpfs() : mounted(::mount("none", "home", "tmpfs", 0, "size=2m") == 0) {}
    ~Tmpfs() {
      if (mounted) ::umount2("home", MNT_DETACH);
    }
    const bool mounted;
  };
  fs::create_directories("home");
  const Tmpfs tmpfs;
  if (!tmpfs.mounted) GTEST_SKIP() << "no mounts here: " << std::strerror(errno);
  std::vector<Item> items = {{kDbEntry, naming_}};
  for (int i = 0; i < 100; ++i) {
    items.push_back({".vessomar/chats/99/sent/" + std::to_string(i) + ".png",
                     std::string(60000, static_cast<char>(i))});
  }
  items.push_back({named_[0], "an image"});
  writeArchive("strays.tar", items);
  EXPECT_TRUE(VessomarBackup::extractBackup("strays.tar", "home"))
      << ::testing::PrintToString(log_.messages());
  EXPECT_EQ(placedImages(), std::vector<std::string>{named_[0]});
}

// A data folder that is a link leads the restore elsewhere: refused, and
// nothing is written there.
TEST_F(Restore, ADataFolderThatIsALinkIsRefused) {
  fs::create_directories("home");
  fs::create_directories("elsewhere");
  fs::create_directory_symlink("../elsewhere", "home/.vessomar");
  writeArchive("genuine.tar", {{kDbEntry, database_}});
  EXPECT_FALSE(VessomarBackup::extractBackup("genuine.tar", "home"));
  EXPECT_TRUE(log_.contains("Refused the restore into"));
  EXPECT_TRUE(fs::is_empty("elsewhere"));
}

// Restores killed at moments of their course, chosen from their own reads
// of the archive, then one that completes:
// whatever the killed ones staged is gone, and the state is the archive's.
TEST_F(Restore, KilledRestoresLeaveNoStagedCopy) {
  constexpr int kKills = 12;
  makeHome();
  std::vector<std::string> images;
  for (int i = 1; i <= 300; ++i) {
    images.push_back(".vessomar/chats/12/sent/" + std::to_string(i) + ".png");
  }
  std::vector<Item> items = {{kDbEntry, programDatabase("big", 8 << 20, images)}};
  for (int i = 1; i <= 300; ++i) {
    items.push_back({images[i - 1], std::string(30000, static_cast<char>(i))});
  }
  fs::create_directories("archives");
  writeArchive("archives/big.tar", items);
  const auto restore = [] { return VessomarBackup::extractBackup("archives/big.tar", "home"); };
  // A restore that completes tells how long a course is.
  int course = 0;
  {
    FileEvents events({"archives"});
    ChildRun child(restore);
    course = events.wait(INT_MAX, child.ended());
    ASSERT_TRUE(child.succeeded());
    ASSERT_GT(course, 0);
  }

  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 draw(seed);
  int whileStaging = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const std::vector<std::string> before = stagingFolders("home");
    FileEvents events({"archives"});
    ChildRun child(restore);
    events.wait(std::uniform_int_distribution<int>(1, course)(draw), child.ended());
    child.kill();
    // A staging folder of its own is left: the kill landed while it staged.
    for (const std::string& folder : stagingFolders("home")) {
      if (std::find(before.begin(), before.end(), folder) == before.end()) {
        ++whileStaging;
        break;
      }
    }
  }
  EXPECT_GE(whileStaging, kKills / 2);
  ASSERT_TRUE(restore());
  EXPECT_EQ(stagingFolders(dir_.path()), std::vector<std::string>{});
  EXPECT_TRUE(readFile(fs::path("home") / kDbEntry) == items[0].data);
  EXPECT_EQ(readFile("home/.bashrc"), "the user's shell settings");
}

// What a restore killed in a data folder left goes at the program's next
// start there, or before the next restore into it; the staging folder of a
// restore that runs stays, and so does what is no restore's.
TEST_F(Restore, AStartOrARestoreRemovesWhatAKilledRestoreLeft) {
  writeArchive("genuine.tar", {{kDbEntry, database_}});
  const struct {
    const char* who;
    std::function<void()> sweep;  // in the working folder, whose data folder holds them
  } sweepers[] = {
      {"a start", [] { SystemInstance si; }},
      {"a restore", [] { EXPECT_TRUE(VessomarBackup::extractBackup("genuine.tar", ".")); }},
  };
  for (const auto& sweeper : sweepers) {
    SCOPED_TRACE(sweeper.who);
    fs::remove_all(".vessomar");
    fs::create_directories(".vessomar");
    // A restore killed once its staging folder held a copy.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      VsmRestoreStaging killed;
      if (makeStaging(killed, ".vessomar")) writeFile(fs::path(killed.path()) / "0", "a staged copy");
      ::kill(::getpid(), SIGKILL);
    }
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    std::vector<std::string> left = stagingFolders(".vessomar");
    ASSERT_EQ(left.size(), 1u);
    // One killed before it wrote its marker; a folder of the user's, of
    // another name; one holding files but no marker.
    fs::create_directories(".vessomar/.restore-a1B2c3");
    writeFile(".vessomar/.restore-old/notes.txt", "kept");
    writeFile(".vessomar/.restore-Z9y8X7/notes.txt", "kept");
    // A restore that runs.
    auto running = std::make_unique<VsmRestoreStaging>();
    ASSERT_TRUE(makeStaging(*running, ".vessomar"));
    writeFile(fs::path(running->path()) / "0", "staged by a running restore");

    sweeper.sweep();
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_FALSE(fs::exists(".vessomar/.restore-a1B2c3"));
    EXPECT_EQ(readFile(".vessomar/.restore-old/notes.txt"), "kept");
    EXPECT_EQ(readFile(".vessomar/.restore-Z9y8X7/notes.txt"), "kept");
    EXPECT_EQ(readFile(fs::path(running->path()) / "0"), "staged by a running restore");
    const std::string runningPath = running->path();
    running.reset();
    EXPECT_FALSE(fs::exists(runningPath));
    EXPECT_TRUE(log_.contains("left by a restore that ended early"));
  }
}

}  // namespace
