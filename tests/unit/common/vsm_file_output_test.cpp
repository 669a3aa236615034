// A new file written into a user's folder: it has no name until complete,
// takes only a free name, and leaves nothing when it is dropped, whether
// unnamed or under a temporary name (file systems without unnamed files),
// nor after a crash once the program starts again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scratch_dir.h"
#include "vsm_file_output.h"
#include "vsm_temporaries.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
  return out;
}

// The names but that of a file still being written under a temporary one.
std::set<std::string> finalNames(const fs::path& dir) {
  std::set<std::string> out = names(dir);
  std::erase_if(out, [](const std::string& name) { return name.rfind(".vsmtmp-", 0) == 0; });
  return out;
}

bool write(VsmNewFile& file, const std::string& bytes) {
  if (!file.map(bytes.size())) return false;
  std::memcpy(file.data(), bytes.data(), bytes.size());
  return file.finish(bytes.size(), true);
}

class NewFileTest : public testing::TestWithParam<VsmNewFile::Kind> {
 protected:
  ScratchDir dir;
};

TEST_P(NewFileTest, TakesOnlyAFreeNameAndLeavesNothingWhenDropped) {
  ScratchDir outside(false);
  writeFile(outside.path() / "target.txt", "outside");
  writeFile("taken.txt", "the user's");
  fs::create_symlink(outside.path() / "target.txt", "link");
  fs::create_directory("folder");
  const std::set<std::string> before = names(".");
  {
    VsmNewFile dropped;
    ASSERT_TRUE(dropped.create(".", GetParam()));
    ASSERT_TRUE(write(dropped, "never named"));
  }
  EXPECT_EQ(names("."), before);

  const mode_t umaskBefore = umask(0);  // the mode does not rest on the umask
  VsmNewFile file;
  ASSERT_TRUE(file.create(".", GetParam()));
  umask(umaskBefore);
  ASSERT_TRUE(write(file, "new bytes"));
  for (const char* taken : {"taken.txt", "link", "folder"}) {
    EXPECT_EQ(file.place(taken, true), VsmNewFile::Placed::kNameTaken) << taken;
  }
  EXPECT_EQ(file.place("../escape.txt", false), VsmNewFile::Placed::kFailed);
  EXPECT_EQ(finalNames("."), before);
  EXPECT_EQ(readFile("taken.txt"), "the user's");
  EXPECT_EQ(readFile(outside.path() / "target.txt"), "outside");

  ASSERT_EQ(file.place("new.txt", true), VsmNewFile::Placed::kPlaced);
  EXPECT_EQ(readFile("new.txt"), "new bytes");
  struct stat st;
  ASSERT_EQ(stat("new.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::set<std::string> withNew = before;
  withNew.insert("new.txt");
  EXPECT_EQ(names("."), withNew);
  file.withdraw();
  EXPECT_EQ(names("."), before);
}

TEST_P(NewFileTest, PlacesBesideWhatHoldsTheName) {
  // Names of 255 bytes: the free name's stem is cut to fit, never inside a
  // UTF-8 character.
  const std::string longAscii = std::string(251, 'a') + ".txt";
  std::string longAccented;
  for (int i = 0; i < 125; ++i) longAccented += "\xc3\xa9";
  std::string cutAccented = longAccented.substr(0, 246);
  longAccented += "x.txt";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> present;  // name, bytes
    std::string answer;
  } cases[] = {
      {"a.txt", {{"a.txt", "mine"}}, "a.txt"},
      {"a.txt", {{"a.txt", "other"}}, "a (2).txt"},
      {"a.txt", {{"a.txt", "other"}, {"a (2).txt", "mine"}}, "a (2).txt"},
      {"notes", {{"notes", "other"}, {"notes (2)", "other"}}, "notes (3)"},
      {longAscii, {{longAscii, "other"}}, std::string(247, 'a') + " (2).txt"},
      {longAccented, {{longAccented, "other"}}, cutAccented + " (2).txt"},
  };
  for (const Case& c : cases) {
    ScratchDir folder(false);
    for (const auto& [name, bytes] : c.present) writeFile(folder.path() / name, bytes);
    VsmNewFile file;
    ASSERT_TRUE(file.create(folder.str(), GetParam()));
    ASSERT_TRUE(write(file, "mine"));
    EXPECT_EQ(file.placeBeside(c.name), c.answer) << c.answer;
    EXPECT_EQ(readFile(folder.path() / c.answer), "mine") << c.answer;
    for (const auto& [name, bytes] : c.present) {
      EXPECT_EQ(readFile(folder.path() / name), bytes) << c.answer;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NewFileTest,
                         testing::Values(VsmNewFile::Kind::kUnnamedIfSupported,
                                         VsmNewFile::Kind::kNamedTemporary),
                         [](const testing::TestParamInfo<VsmNewFile::Kind>& info) {
                           return info.param == VsmNewFile::Kind::kNamedTemporary
                                      ? "NamedTemporary"
                                      : "Unnamed";
                         });

// Where there are no unnamed files: only temporaries recorded as the
// program's own, and whose writer has ended, are removed, at start; a
// user's file of the same form of name never is.
TEST(NewFileTemporaries, OnlyRecordedTemporariesOfEndedWritersAreRemoved) {
  ScratchDir dir;
  const std::string records = (dir.path() / "records").string();
  ASSERT_TRUE(vsmKeepTemporaryRecords(records));
  fs::create_directory("files");
  writeFile("files/.vsmtmp-A1b2C3d4E5f6", "the user's own");
  VsmNewFile living;
  ASSERT_TRUE(living.create("files", VsmNewFile::Kind::kNamedTemporary));
  ASSERT_TRUE(write(living, "being written"));
  const std::set<std::string> withLiving = names("files");
  ASSERT_EQ(withLiving.size(), 2u);
  ASSERT_EQ(names(records).size(), 1u);

  // A writer killed half-way through, leaving its plaintext.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    VsmNewFile killed;
    if (killed.create("files", VsmNewFile::Kind::kNamedTemporary)) {
      killed.writeAt(0, std::string("half of a plaintext"));
    }
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(names("files").size(), 3u);
  EXPECT_EQ(names(records).size(), 2u);

  // The next start removes what the killed writer left, and only that.
  ASSERT_TRUE(vsmKeepTemporaryRecords(records));
  EXPECT_EQ(names("files"), withLiving);
  EXPECT_EQ(readFile("files/.vsmtmp-A1b2C3d4E5f6"), "the user's own");
  EXPECT_EQ(names(records).size(), 1u);

  // Named, replaced or dropped, a temporary leaves no record behind.
  ASSERT_EQ(living.place("done.txt", true), VsmNewFile::Placed::kPlaced);
  EXPECT_TRUE(names(records).empty());
  ASSERT_TRUE(vsmWriteWholeFile("files/done.txt", "replaced"));
  EXPECT_EQ(readFile("files/done.txt"), "replaced");
  {
    VsmNewFile dropped;
    ASSERT_TRUE(dropped.create("files", VsmNewFile::Kind::kNamedTemporary));
  }
  EXPECT_TRUE(names(records).empty());
  EXPECT_EQ(names("files"), (std::set<std::string>{".vsmtmp-A1b2C3d4E5f6", "done.txt"}));

  // No temporary is made that could not be recorded.
  fs::remove_all(records);
  VsmNewFile unrecorded;
  EXPECT_FALSE(unrecorded.create("files", VsmNewFile::Kind::kNamedTemporary));
  EXPECT_EQ(names("files"), (std::set<std::string>{".vsmtmp-A1b2C3d4E5f6", "done.txt"}));
  vsmStopTemporaryRecords(records);
}

}  // namespace
