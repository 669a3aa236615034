// Request lines read in bounded chunks: line breaks, CR LF, and lines over
// the limit, which are dropped whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "scratch_dir.h"
#include "vsm_line_reader.h"

namespace {

const std::string kTooLong = "<too long>";

// What the reader makes of `input`, up to the end of input.
std::vector<std::string> readAll(const std::string& input, std::size_t limit) {
  writeFile("input", input);
  const int fd = open("input", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  VsmLineReader reader(fd, limit);
  std::vector<std::string> out;
  std::string line;
  for (;;) {
    const VsmLineReader::Result result = reader.next(line);
    if (result == VsmLineReader::Result::kEnd) break;
    out.push_back(result == VsmLineReader::Result::kLine ? line : kTooLong);
  }
  close(fd);
  return out;
}

TEST(LineReader, SplitsLinesAndDropsThoseOverTheLimit) {
  ScratchDir dir;
  const std::string big(200000, 'y');  // spans several chunks
  struct Case {
    std::size_t limit;
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {4, "abcd\nabcde\nab\n", {"abcd", kTooLong, "ab"}},
      // CR LF: the CR goes with the line break and does not count.
      {4, "abcd\r\nabcde\r\n\r\n\n", {"abcd", kTooLong, "", ""}},
      // A CR elsewhere is the line's own.
      {4, "a\rb\n\r\rx\n", {"a\rb", "\r\rx"}},
      // A last line without a line break.
      {4, "ab\nxyz", {"ab", "xyz"}},
      {4, "ab\nxyzzy", {"ab", kTooLong}},
      {4, "", {}},
      {4, big + "\nok\n", {kTooLong, "ok"}},
      {big.size(), big + "\n" + big + "y\r\n" + big + "\r\n", {big, kTooLong, big}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readAll(c.input, c.limit), c.lines) << c.input.substr(0, 40);
  }
}

}  // namespace
