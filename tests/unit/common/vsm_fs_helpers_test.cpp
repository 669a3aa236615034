// The shared folder steps: a listing reads a folder whole, without "." and
// "..", even through a descriptor an earlier listing left at the end; the
// private folder maker gets 0700 past the umask and leaves alone a folder
// already there.
#include "vsm_fs_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "vsm_file_input.h"

namespace {

std::vector<std::string> namesOf(int folder) {
  std::vector<std::string> names;
  VsmFolderListing listing(folder);
  EXPECT_TRUE(listing.valid());
  while (const char* name = listing.next()) names.emplace_back(name);
  EXPECT_EQ(errno, 0);
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Sets the umask for the life of the object.
class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t previous_;
};

TEST(FolderListing, ListsEveryNameButTheDotsEachTime) {
  ScratchDir scratch;
  writeFile(scratch.path() / "a", "1");
  writeFile(scratch.path() / "b" / "c", "2");
  VsmFd folder(::open(scratch.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  const std::vector<std::string> expected = {"a", "b"};
  EXPECT_EQ(namesOf(folder.get()), expected);
  // The first listing left the shared position at the end.
  EXPECT_EQ(namesOf(folder.get()), expected);
}

TEST(FolderListing, NoFolderGivesNoListing) {
  errno = EACCES;
  VsmFolderListing listing(-1);
  EXPECT_FALSE(listing.valid());
  EXPECT_EQ(errno, EACCES);  // the caller's failure stays for its log
}

TEST(PrivateFolder, MadeOwnerOnlyWhateverTheUmask) {
  ScratchDir scratch;
  const Umask mask(0277);
  const std::string path = (scratch.path() / "made").string();
  EXPECT_EQ(vsmMakePrivateFolder(path.c_str()), VsmPrivateFolder::kMade);
  EXPECT_EQ(modeOf(path), 0700u);
}

TEST(PrivateFolder, FolderThereIsLeftAsItIs) {
  ScratchDir scratch;
  const std::string path = (scratch.path() / "there").string();
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  EXPECT_EQ(vsmMakePrivateFolder(path.c_str()), VsmPrivateFolder::kNotMade);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(modeOf(path), 0755u);
}

}  // namespace
