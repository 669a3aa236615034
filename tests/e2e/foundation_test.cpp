// The program as a chat client sees it: start, answer, end.
#include <gtest/gtest.h>

#include <filesystem>

#include "core_process.h"
#include "scratch_dir.h"

namespace {

TEST(Program, AnswersAndExitsAtEndOfInput) {
  ScratchDir dir(false);
  CoreProcess core(dir.path());
  core.send("");
  core.send(R"({"jsonrpc":"2.0","method":"version","seqno":1})");
  EXPECT_EQ(core.readLine(), R"({"jsonrpc":"2.0","result":"{\"version\":\"0.0.9\"}","seqNo":1})");
  core.send("{");
  EXPECT_EQ(core.readLine(),
            R"({"jsonrpc":"2.0","seqNo":0,"error":{"code":1,"message":"Invalid JSON format"}})");
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
  // The empty line got no answer at all.
  EXPECT_EQ(core.readLine(std::chrono::milliseconds(100)), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".vessomar/dbase/vsmchat.db"));
}

}  // namespace
