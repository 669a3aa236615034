// Backups killed at random moments, as a backup tool may be: the copies of
// the secrets they leave (the database's snapshot, a part of the archive)
// go with the next backup of that data folder, or the next start of its
// program, also in a data folder restored and not started since, and none
// of them ever takes the place of the archive before.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kill_moments.h"
#include "scratch_dir.h"
#include "state_files.h"
#include "vsm_backup.h"
#include "vsm_file_output.h"
#include "vsm_si.h"

namespace fs = std::filesystem;

namespace {

const std::string kHome = ".vessomar/";
const std::string kDatabase = kHome + "dbase/vsmchat.db";
const std::string kRecords = kHome + "temporaries";
constexpr char kArchive[] = "vault/state.tar";
constexpr char kUsersFile[] = ".vsmtmp-A1b2C3d4E5f6";
constexpr int kImages = 16;
// Kills at least this many backups, and more, up to the most, until the
// kills have left each kind of copy at least once.
constexpr int kKills = 8;
constexpr int kMostKills = 80;

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
  return out;
}

// Whether the file is an archive read whole to its end, with `entries`
// entries.
bool isWholeArchive(const fs::path& path, int entries) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  int rc = archive_read_open_filename(a.get(), path.c_str(), 10240);
  archive_entry* entry = nullptr;
  int read = 0;
  while (rc == ARCHIVE_OK && (rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    if (archive_read_data_skip(a.get()) != ARCHIVE_OK) return false;
    ++read;
  }
  return rc == ARCHIVE_EOF && read == entries;
}

// A backup of the data folder in a child process, as a backup tool beside
// the program makes it; without `unnamed`, the child makes its files as on
// a file system without unnamed files.
bool backUp(bool unnamed) {
  if (!unnamed) vsmTurnOffUnnamedFiles();
  VessomarBackup backup(kArchive);
  const bool whole = backup.createBackup(kDatabase, kHome + "chats");
  return backup.close() && whole;
}

// The working folder of a program that has run (its data folder with a
// database of several MiB and some images), and a backup folder that holds
// an archive and files of the user's.
class KilledBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      SystemInstance program;
      ASSERT_TRUE(program.createPrivateDirectories(kHome + "chats/1/sent"));
      for (int i = 0; i < kImages; ++i) {
        const std::string name = std::to_string(i) + ".png";
        writeFile(kHome + "chats/1/sent/" + name, std::string(60000, static_cast<char>('a' + i)));
        ASSERT_EQ(program.insertSentKgmsTB(1, name, program.getHomePath() + "chats/1/sent/" + name),
                  VSM_SUCCESS);
      }
    }
    dbExec(kDatabase,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
           "INSERT INTO config (keyname, value) SELECT 'bulk' || i, randomblob(4000) FROM n;");
    writeFile(kArchive, "the previous archive");
    writeFile(fs::path("vault") / kUsersFile, "the user's own");
    writeFile("vault/notes.txt", "the user's notes");
    vault_ = names("vault");
  }

  // Kills backups at random moments of their course, every other one
  // without unnamed files. A backup that completes comes first, and tells
  // how long a course is.
  void killBackups() {
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::vector<fs::path> watched = {kHome + "dbase", kHome + "chats/1/sent", "vault"};
    int course = 0;
    {
      FileEvents events(watched);
      ChildRun child([] { return backUp(true); });
      course = events.wait(INT_MAX, child.ended());
      ASSERT_TRUE(child.succeeded());
      ASSERT_GT(course, 0);
    }
    const std::string previous = readFile(kArchive);
    bool snapshotLeft = false, partLeft = false;
    for (int kill = 0; kill < kMostKills && (kill < kKills || !snapshotLeft || !partLeft);
         ++kill) {
      FileEvents events(watched);
      ChildRun child([kill] { return backUp(kill % 2 == 0); });
      events.wait(std::uniform_int_distribution<int>(1, course)(random), child.ended());
      child.kill();
      const bool snapshot = names(kHome + "dbase").size() > 1;
      const bool part = names("vault") != vault_;
      // What a kill left is recorded for the next sweep.
      if (snapshot || part) {
        EXPECT_FALSE(fs::is_empty(kRecords)) << kill;
      }
      snapshotLeft = snapshotLeft || snapshot;
      partLeft = partLeft || part;
      // The previous archive, or one that a backup killed after naming it
      // completed.
      EXPECT_TRUE(readFile(kArchive) == previous || isWholeArchive(kArchive, 1 + kImages))
          << kill;
    }
    ASSERT_TRUE(snapshotLeft);
    ASSERT_TRUE(partLeft);
  }

  // Nothing is left of the killed backups.
  void expectNothingLeft() {
    EXPECT_EQ(names("vault"), vault_);
    EXPECT_EQ(readFile(fs::path("vault") / kUsersFile), "the user's own");
    EXPECT_EQ(names(kHome + "dbase"), std::set<std::string>{"vsmchat.db"});
    EXPECT_TRUE(fs::is_empty(kRecords));
  }

  ScratchDir dir_;
  std::set<std::string> vault_;
};

TEST_F(KilledBackups, TheNextBackupRemovesWhatTheyLeft) {
  ASSERT_NO_FATAL_FAILURE(killBackups());
  VessomarBackup backup(kArchive);
  EXPECT_TRUE(backup.createBackup(kDatabase, kHome + "chats"));
  EXPECT_TRUE(backup.close());
  expectNothingLeft();
  EXPECT_TRUE(isWholeArchive(kArchive, 1 + kImages));
}

// A restore gives the data folder its records folder, as a start does.
TEST_F(KilledBackups, ARestoredFolderNotStartedKeepsNothingOfThem) {
  {
    VessomarBackup backup("state.tar");
    ASSERT_TRUE(backup.createBackup(kDatabase, kHome + "chats"));
    ASSERT_TRUE(backup.close());
  }
  fs::remove_all(kHome);
  ASSERT_TRUE(VessomarBackup::extractBackup("state.tar", "."));
  ASSERT_TRUE(fs::is_directory(kRecords));
  ASSERT_NO_FATAL_FAILURE(killBackups());
  VessomarBackup backup(kArchive);
  EXPECT_TRUE(backup.createBackup(kDatabase, kHome + "chats"));
  EXPECT_TRUE(backup.close());
  expectNothingLeft();
}

TEST_F(KilledBackups, TheProgramsStartRemovesWhatTheyLeft) {
  ASSERT_NO_FATAL_FAILURE(killBackups());
  SystemInstance program;
  expectNothingLeft();
}

}  // namespace
