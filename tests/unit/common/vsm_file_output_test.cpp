// A new file written into a user's folder: it has no name until complete,
// takes only a free name, and leaves nothing when it is dropped, whether
// unnamed or under a temporary name (file systems without unnamed files).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scratch_dir.h"
#include "vsm_file_output.h"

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

// A temporary name whose writer died is removed by the next file made in
// that folder; one whose writer lives, and any other name, stay.
TEST(NewFileTemporaries, OnlyThoseOfWritersThatEndedAreRemoved) {
  ScratchDir dir;
  VsmNewFile living;
  ASSERT_TRUE(living.create(".", VsmNewFile::Kind::kNamedTemporary));
  const std::set<std::string> withLiving = names(".");
  ASSERT_EQ(withLiving.size(), 1u);
  writeFile(".vsmtmp-A1b2C3d4E5f6", "left by a writer that was killed");
  writeFile(".vsmtmp-short", "not one of ours");
  writeFile("user.txt", "the user's");

  VsmNewFile next;
  ASSERT_TRUE(next.create(".", VsmNewFile::Kind::kNamedTemporary));
  std::set<std::string> expected = withLiving;
  expected.insert(".vsmtmp-short");
  expected.insert("user.txt");
  std::set<std::string> now = names(".");
  EXPECT_EQ(now.size(), expected.size() + 1);  // and next's own
  for (const std::string& name : expected) EXPECT_EQ(now.count(name), 1u) << name;
  EXPECT_EQ(now.count(".vsmtmp-A1b2C3d4E5f6"), 0u);
}

}  // namespace
