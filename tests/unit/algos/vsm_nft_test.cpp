// Key-generation images: bunches, sizes, the files as written, where their
// randomness comes from, shape groups and picking image indices.
#include <gtest/gtest.h>

#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "scratch_dir.h"
#include "vsm_nft.h"

namespace {

namespace fs = std::filesystem;

// An image as a decoder independent of the one under test reads it.
struct DecodedPng {
  // The format as stored in the file, read before conversion; rgb holds the pixels converted to 3
  // bytes each.
  png_uint_32 format = 0;
  int rows = 0;
  int cols = 0;
  std::vector<unsigned char> rgb;
};

// Uses libpng's simplified API. begin_read records the file's own format; setting PNG_FORMAT_RGB
// then makes finish_read convert to 8-bit RGB, and PNG_IMAGE_SIZE is rows × cols × 3. Returns
// false on either failure.
bool decodePng(const std::string& path, DecodedPng& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  out.format = image.format;
  out.rows = static_cast<int>(image.height);
  out.cols = static_cast<int>(image.width);
  image.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  return true;
}

// What `work` returns, computed in a child process of its own.
std::string inChild(const std::function<std::string()>& work) {
  // Runs work in a child process, so settings it changes (limits, signal handlers) and generators
  // seeded at process start stay out of the test process. The child writes its result into a pipe,
  // and the parent reads to end of file before reaping it.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string result = work();
    const ssize_t written = write(fds[1], result.data(), result.size());
    // _exit leaves the child without unwinding, so the fixture state the child inherited is not
    // torn down there. A short write yields exit status 1 and a truncated string.
    _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  // The parent must close its write end, or read would never see end of file.
  close(fds[1]);
  std::string result;
  char chunk[256];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof(chunk))) > 0) result.append(chunk, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return result;
}

// The names of a bunch whose files exist, in number order.
std::vector<std::string> bunchFiles(const std::string& prefix) {
  std::vector<std::string> names;
  for (;;) {
    const std::string name = prefix + "_" + std::to_string(names.size() + 1) + ".png";
    if (!fs::exists(name)) return names;
    names.push_back(name);
  }
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  // lstat reports a link's own mode rather than its target's. Special bits are kept, so setuid or
  // sticky bits would fail an exact 0600 check. A missing path gives 0.
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class NftTest : public testing::Test {
 protected:
  VsmNFT nft;
  ScratchDir dir;
};

// Bounds 2 and 6 must give 2 to 5 files. The bunch text starts as "earlier;" to check that each
// name and its ";" are appended after it.
TEST_F(NftTest, BunchWritesTwoToFiveSmallPngsAndAppendsTheirNames) {
  fs::create_directories("chats/7/sent");
  for (int round = 0; round < 5; ++round) {
    const std::string prefix = "chats/7/sent/" + std::to_string(1000 + round);
    std::string bunch = "earlier;";
    LogCapture log;
    nft.createNftBunch(bunch, prefix, 2, 6);

    const std::vector<std::string> names = bunchFiles(prefix);
    std::string expected = "earlier;";
    for (const std::string& name : names) expected += name + ";";
    EXPECT_GE(names.size(), 2u);
    EXPECT_LE(names.size(), 5u);
    EXPECT_EQ(bunch, expected);
    EXPECT_EQ(log.count("Created NFT " + prefix + "_"), static_cast<int>(names.size()));

    for (const std::string& name : names) {
      DecodedPng image;
      ASSERT_TRUE(decodePng(name, image)) << name;
      EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGB)) << name;
      EXPECT_GE(image.rows, 12) << name;
      EXPECT_LE(image.rows, 15) << name;
      EXPECT_GE(image.cols, 12) << name;
      EXPECT_LE(image.cols, 15) << name;
      // The image must not be all black: some byte of the RGB data is nonzero.
      EXPECT_NE(std::count(image.rgb.begin(), image.rgb.end(), 0),
                static_cast<std::ptrdiff_t>(image.rgb.size()))
          << name;
    }
  }
}

TEST_F(NftTest, BunchSizeFollowsTheBounds) {
  struct Case {
    int min, max;
    std::size_t files;
  };
  // {3,3} must give exactly 3 files, while min > max and {0,1} give none.
  for (const Case& c : std::vector<Case>{{3, 3, 3}, {5, 2, 0}, {0, 1, 0}}) {
    const std::string prefix = "b" + std::to_string(c.min) + std::to_string(c.max);
    std::string bunch;
    nft.createNftBunch(bunch, prefix, c.min, c.max);
    EXPECT_EQ(bunchFiles(prefix).size(), c.files) << c.min << ".." << c.max;
  }
}

// Images are key material: whoever could redraw them could derive the
// chat's keys, also knowing the second they were drawn in.
TEST_F(NftTest, BunchesDrawnInTheSameSecondDiffer) {
  std::string first, second;
  nft.createNftBunch(first, "one", 5, 5);
  nft.createNftBunch(second, "two", 5, 5);
  std::set<std::string> contents;
  for (const char* prefix : {"one", "two"}) {
    for (const std::string& name : bunchFiles(prefix)) contents.insert(readFile(name));
  }
  // Ten distinct contents means no image of either bunch repeats another, even when drawn moments
  // apart.
  EXPECT_EQ(contents.size(), 10u);
}

TEST_F(NftTest, ShapeKindsDifferFromRunToRun) {
  const auto kinds = [this] {
    std::string sequence;
    for (int i = 0; i < 64; ++i) sequence += std::to_string(nft.getRandArt());
    return sequence;
  };
  // Each run is a fresh process. A generator seeded the same way at every start would give two
  // equal sequences; each kind is a single digit, so 64 calls give 64 characters.
  const std::string first = inChild(kinds);
  const std::string second = inChild(kinds);
  ASSERT_EQ(first.size(), 64u);
  ASSERT_EQ(second.size(), 64u);
  EXPECT_NE(first, second);
}

TEST_F(NftTest, ImagesArePrivateWhateverTheUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    bool existedOpen;  // a file of that name was there, readable by all
  };
  // Case a uses the usual umask 022, case b a umask of 0 that would leave group and others their
  // bits, and case c an earlier file with mode 0777; every case must end as 0600.
  const std::vector<Case> cases = {
      {"a.png", 022, false}, {"b.png", 0, false}, {"c.png", 0, true}};
  for (const Case& c : cases) {
    if (c.existedOpen) {
      writeFile(c.name, "older");
      fs::permissions(c.name, fs::perms::all);
    }
    // The umask is changed only around the call and restored, so later cases and tests keep the
    // process's own umask.
    const mode_t previous = umask(c.umask);
    const bool written = nft.createNft(c.name);
    umask(previous);
    EXPECT_TRUE(written) << c.name;
    EXPECT_EQ(modeOf(c.name), 0600u) << c.name;
    DecodedPng image;
    EXPECT_TRUE(decodePng(c.name, image)) << c.name;
  }
}

// A name in the bunch text must be a file: its digest is key material.
TEST_F(NftTest, ImagesThatCannotBeWrittenAreLeftOutOfTheBunch) {
  LogCapture log;
  std::string bunch = "kept;";
  nft.createNftBunch(bunch, "no/such/dir/123", 2, 6);
  EXPECT_EQ(bunch, "kept;");
  EXPECT_FALSE(log.contains("Created NFT"));
  EXPECT_TRUE(log.contains("Failed to write NFT no/such/dir/123_1.png"));

  // Neither another format nor a link planted under the name is written.
  writeFile("elsewhere", "untouched");
  // A link named like an image, pointing at a file that must stay unchanged.
  fs::create_symlink("elsewhere", "planted.png");
  EXPECT_FALSE(nft.createNft("picture.unknownformat"));
  EXPECT_FALSE(nft.createNft("planted.png"));
  EXPECT_EQ(readFile("elsewhere"), "untouched");
  EXPECT_FALSE(fs::exists("picture.unknownformat"));

  EXPECT_TRUE(nft.createNft("picture.png"));
  EXPECT_EQ(nft.deleteNft("picture.png"), 0);
  EXPECT_TRUE(fs::exists("picture.png"));
}

// The disk fills up in the middle of the file: no truncated image stays.
TEST_F(NftTest, AnImageCutShortIsRemoved) {
  const std::string outcome = inChild([this] {
    // With SIGXFSZ ignored, a write past the 64-byte file-size limit fails with an error instead
    // of ending the child.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64, 64};
    setrlimit(RLIMIT_FSIZE, &limit);
    LogCapture log;
    const bool written = nft.createNft("cut.png");
    return std::string(written ? "written" : "failed") +
           (log.contains("Failed to write NFT cut.png") ? ", logged" : "");
  });
  EXPECT_EQ(outcome, "failed, logged");
  EXPECT_FALSE(fs::exists("cut.png"));
}

TEST_F(NftTest, ShapeGroupsDrawFromACopyOfTheGenerator) {
  using Routine = int (VsmNFT::*)(cv::Mat&, cv::RNG);
  const std::vector<Routine> routines = {
      &VsmNFT::drawingLines,   &VsmNFT::drawingArrowedLines,
      &VsmNFT::drawingRectangles, &VsmNFT::drawingMarkers,
      &VsmNFT::drawingCircles, &VsmNFT::drawingEllipses};
  for (std::size_t kind = 0; kind < routines.size(); ++kind) {
    cv::RNG rng(0x5eed + kind);
    const uint64_t before = rng.state;
    cv::Mat first = cv::Mat::zeros(13, 15, CV_8UC3);
    cv::Mat second = cv::Mat::zeros(13, 15, CV_8UC3);
    // Both calls start from the same generator state, so the two images must be identical, the
    // caller's rng.state must not move, and the first image must be drawn on.
    EXPECT_EQ((nft.*routines[kind])(first, rng), 0);
    EXPECT_EQ((nft.*routines[kind])(second, rng), 0);
    EXPECT_EQ(rng.state, before) << "kind " << kind + 1;
    // reshape(1) views the 3-channel image as one channel, which countNonZero requires.
    EXPECT_GT(cv::countNonZero(first.reshape(1)), 0) << "kind " << kind + 1;
    EXPECT_EQ(cv::norm(first, second, cv::NORM_INF), 0) << "kind " << kind + 1;
  }
}

TEST_F(NftTest, ShapeKindsCoverOneToSix) {
  // The ASSERT_LE below runs before the increment, so only indices 1 to 6 are ever touched.
  std::vector<int> seen(8, 0);
  for (int i = 0; i < 600; ++i) {
    const unsigned kind = nft.getRandArt();
    ASSERT_GE(kind, 1u);
    ASSERT_LE(kind, 6u);
    ++seen[kind];
  }
  for (unsigned kind = 1; kind <= 6; ++kind) {
    EXPECT_GT(seen[kind], 0) << kind;
  }
}

TEST_F(NftTest, PicksStayWithinBothBounds) {
  struct Case {
    uint32_t min, max;
    uint64_t count;
    std::size_t size;
  };
  // Covers a single-value range, a count of zero, min > max (which must give nothing), the full
  // uint32 range, and the top two values, where max + 1 would overflow.
  const std::vector<Case> cases = {
      {0, 4, 200, 200},  {7, 7, 5, 5},   {1, 3, 0, 0},
      {5, 1, 3, 0},  // empty range
      {0, 4294967295u, 10, 10},
      {4294967294u, 4294967295u, 50, 50},
  };
  for (const Case& c : cases) {
    const std::vector<uint32_t> picks = nft.pickNftsFromRange(c.min, c.max,
                                                              c.count);
    EXPECT_EQ(picks.size(), c.size) << c.min << ".." << c.max;
    for (const uint32_t pick : picks) {
      EXPECT_GE(pick, c.min);
      EXPECT_LE(pick, c.max);
    }
  }
  const std::vector<uint32_t> picks = nft.pickNftsFromRange(0, 4, 200);
  // With 200 picks over five values, both ends are expected to occur.
  for (const uint32_t bound : {0u, 4u}) {
    EXPECT_NE(std::find(picks.begin(), picks.end(), bound), picks.end());
  }
}

}  // namespace
