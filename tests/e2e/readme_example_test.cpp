// The worked example of README.md, replayed against two programs: the
// document a chat client's author works from cannot drift from what the
// program does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "example_replay.h"
#include "scratch_dir.h"

namespace {

constexpr const char* kHeading = "## Worked example";

TEST(ReadmeExample, ReplaysAgainstTwoPrograms) {
  const std::string readme = readFile(VSM_README_PATH);
  ASSERT_FALSE(readme.empty()) << "cannot read " << VSM_README_PATH;
  std::vector<ExampleLine> lines;
  const std::string unreadable = readExample(readme, "README.md", kHeading, lines);
  ASSERT_TRUE(unreadable.empty()) << unreadable;
  const std::string broken = replayExample(lines, "README.md");
  EXPECT_TRUE(broken.empty()) << broken;
}

// A broken example fails, naming its line and what broke.
TEST(ReadmeExample, BrokenExampleFailsAtItsLine) {
  const struct {
    const char* example;
    const char* failure;  // the start of the message
  } cases[] = {
      // A fixed part the program writes otherwise.
      {"A> {\"jsonrpc\":\"2.0\",\"method\":\"version\",\"seqno\":1}\n"
       "A< {\"jsonrpc\":\"2.0\",\"result\":\"{\\\"version\\\":\\\"0.0.8\\\"}\",\"seqNo\":1}\n",
       "doc line 4 (A<): expected\n"
       "  {\"jsonrpc\":\"2.0\",\"result\":\"{\\\"version\\\":\\\"0.0.8\\\"}\",\"seqNo\":1}\n"
       "but A's program wrote\n"
       "  {\"jsonrpc\":\"2.0\",\"result\":\"{\\\"version\\\":\\\"0.0.9\\\"}\",\"seqNo\":1}"},
      // A line the program writes that the example leaves out.
      {"B> {\"jsonrpc\":\"2.0\",\"method\":\"version\",\"seqno\":1}\n",
       "doc: after the last line of the example, B's program wrote\n"
       "  {\"jsonrpc\":\"2.0\",\"result\":\"{\\\"version\\\":\\\"0.0.9\\\"}\",\"seqNo\":1}"},
      // A file that does not hold what the example says.
      {"A+ notes.txt: one\nA= notes.txt: two\n", "doc line 4 (A=): notes.txt holds\n  one"},
      // Lines the notation does not know.
      {"C> {}\n", "doc line 3: cannot read \"C> {}\""},
      {"A> {\"pdu\":[<bytes>]}\n", "doc line 3 (A>): <bytes> is used before a program wrote it"},
      {"A? {}\nB< {}\n", "doc line 3 (A?): the next line must be its answer, a line A<"},
      {"A+ ../outside.txt: x\n", "doc line 3 (A+): the path must be relative"},
  };
  for (const auto& c : cases) {
    const std::string document = std::string("## Worked example\n```\n") + c.example + "```\n";
    std::vector<ExampleLine> lines;
    std::string failure = readExample(document, "doc", kHeading, lines);
    if (failure.empty()) failure = replayExample(lines, "doc");
    EXPECT_EQ(failure.substr(0, std::string(c.failure).size()), c.failure) << c.example;
  }
}

}  // namespace
