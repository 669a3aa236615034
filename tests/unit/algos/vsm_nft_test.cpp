// Key-generation images: bunches, sizes, failed writes, where their
// randomness comes from, shape groups and picking image indices.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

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

// What `work` returns, computed in a child process of its own.
std::string inChild(const std::function<std::string()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string result = work();
    const ssize_t written = write(fds[1], result.data(), result.size());
    _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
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

class NftTest : public testing::Test {
 protected:
  VsmNFT nft;
  ScratchDir dir;
};

TEST_F(NftTest, BunchWritesTwoToFiveSmallPngsAndAppendsTheirNames) {
  std::filesystem::create_directories("chats/7/sent");
  for (int round = 0; round < 5; ++round) {
    const std::string prefix = "chats/7/sent/" + std::to_string(1000 + round);
    std::string bunch = "earlier;";
    LogCapture log;
    nft.createNftBunch(bunch, prefix, 2, 6);

    std::string expected = "earlier;";
    int count = 0;
    while (std::filesystem::exists(prefix + "_" + std::to_string(count + 1) +
                                   ".png")) {
      expected += prefix + "_" + std::to_string(++count) + ".png;";
    }
    EXPECT_GE(count, 2);
    EXPECT_LE(count, 5);
    EXPECT_EQ(bunch, expected);
    EXPECT_EQ(log.count("Created NFT " + prefix + "_"), count);

    for (int n = 1; n <= count; ++n) {
      const std::string name = prefix + "_" + std::to_string(n) + ".png";
      const cv::Mat image = cv::imread(name, cv::IMREAD_UNCHANGED);
      ASSERT_FALSE(image.empty()) << name;
      EXPECT_EQ(image.type(), CV_8UC3) << name;
      EXPECT_GE(image.rows, 12) << name;
      EXPECT_LE(image.rows, 15) << name;
      EXPECT_GE(image.cols, 12) << name;
      EXPECT_LE(image.cols, 15) << name;
      EXPECT_GT(cv::countNonZero(image.reshape(1)), 0) << name;
    }
  }
}

TEST_F(NftTest, BunchSizeFollowsTheBounds) {
  struct Case {
    int min, max, files;
  };
  for (const Case& c : std::vector<Case>{{3, 3, 3}, {5, 2, 0}, {0, 1, 0}}) {
    const std::string prefix = "b" + std::to_string(c.min) + std::to_string(c.max);
    std::string bunch;
    nft.createNftBunch(bunch, prefix, c.min, c.max);
    int files = 0;
    while (std::filesystem::exists(prefix + "_" + std::to_string(files + 1) +
                                   ".png")) {
      ++files;
    }
    EXPECT_EQ(files, c.files) << c.min << ".." << c.max;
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
  EXPECT_EQ(contents.size(), 10u);
}

TEST_F(NftTest, ShapeKindsDifferFromRunToRun) {
  const auto kinds = [this] {
    std::string sequence;
    for (int i = 0; i < 64; ++i) sequence += std::to_string(nft.getRandArt());
    return sequence;
  };
  const std::string first = inChild(kinds);
  const std::string second = inChild(kinds);
  ASSERT_EQ(first.size(), 64u);
  ASSERT_EQ(second.size(), 64u);
  EXPECT_NE(first, second);
}

// A name in the bunch text must be a file: its digest is key material.
TEST_F(NftTest, ImagesThatCannotBeWrittenAreLeftOutOfTheBunch) {
  LogCapture log;
  std::string bunch = "kept;";
  nft.createNftBunch(bunch, "no/such/dir/123", 2, 6);
  EXPECT_EQ(bunch, "kept;");
  EXPECT_FALSE(log.contains("Created NFT"));
  EXPECT_TRUE(log.contains("Failed to write NFT no/such/dir/123_1.png"));

  EXPECT_FALSE(nft.createNft("picture.unknownformat"));
  EXPECT_TRUE(nft.createNft("picture.png"));
  EXPECT_EQ(nft.deleteNft("picture.png"), 0);
  EXPECT_TRUE(std::filesystem::exists("picture.png"));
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
    EXPECT_EQ((nft.*routines[kind])(first, rng), 0);
    EXPECT_EQ((nft.*routines[kind])(second, rng), 0);
    EXPECT_EQ(rng.state, before) << "kind " << kind + 1;
    EXPECT_GT(cv::countNonZero(first.reshape(1)), 0) << "kind " << kind + 1;
    EXPECT_EQ(cv::norm(first, second, cv::NORM_INF), 0) << "kind " << kind + 1;
  }
}

TEST_F(NftTest, ShapeKindsCoverOneToSix) {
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
  for (const uint32_t bound : {0u, 4u}) {
    EXPECT_NE(std::find(picks.begin(), picks.end(), bound), picks.end());
  }
}

}  // namespace
