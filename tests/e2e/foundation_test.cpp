// The program as a chat client sees it: start, answer, end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "chat_relay.h"
#include "core_process.h"
#include "scratch_dir.h"
#include "vsm_apis.h"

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

// The program never reads an archive, so its start loads none of the
// archive library or what that library loads in turn.
TEST(Program, StartMapsNoArchiveLibrary) {
  ScratchDir dir(false);
  CoreProcess core(dir.path());
  ASSERT_TRUE(core.call(R"({"jsonrpc":"2.0","method":"version","seqno":1})", 1).has_value());
  std::ifstream maps("/proc/" + std::to_string(core.pid()) + "/maps");
  ASSERT_TRUE(maps.is_open());
  std::string line;
  int libraries = 0;
  while (std::getline(maps, line)) {
    if (line.find(".so") != std::string::npos) ++libraries;
    for (const char* absent : {"libarchive", "libicu", "libxml2"}) {
      EXPECT_EQ(line.find(absent), std::string::npos) << line;
    }
  }
  EXPECT_GT(libraries, 0);  // the maps were read, the C library among them
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
}

const char* kVersion = R"({"jsonrpc":"2.0","result":"{\"version\":\"0.0.9\"}","seqNo":)";
const char* kInvalidJson =
    R"({"jsonrpc":"2.0","seqNo":0,"error":{"code":1,"message":"Invalid JSON format"}})";

TEST(Program, LinesEndingInCrLf) {
  ScratchDir dir(false);
  CoreProcess core(dir.path());
  core.send("\r");  // a blank CR LF line
  core.send(R"({"jsonrpc":"2.0","method":"version","seqno":1})" + std::string("\r"));
  EXPECT_EQ(core.readLine(), kVersion + std::string("1}"));
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
  EXPECT_EQ(core.readLine(std::chrono::milliseconds(100)), std::nullopt);
}

TEST(Program, LineOverTheLimitIsAnsweredAndTheNextServed) {
  ScratchDir dir(false);
  CoreProcess core(dir.path());
  // White space after the JSON value is allowed: padding makes a request
  // of any length.
  auto versionOfLength = [](std::size_t length, int seqno) {
    std::string line =
        R"({"jsonrpc":"2.0","method":"version","seqno":)" + std::to_string(seqno) + "}";
    line.resize(length, ' ');
    return line;
  };
  core.send(versionOfLength(kMaxRequestLineBytes + 1, 1));
  EXPECT_EQ(core.readLine(), kInvalidJson);
  core.send(versionOfLength(kMaxRequestLineBytes, 2) + "\r");
  EXPECT_EQ(core.readLine(), kVersion + std::string("2}"));
  core.send(R"({"jsonrpc":"2.0","method":"version","seqno":3})");
  EXPECT_EQ(core.readLine(), kVersion + std::string("3}"));
}

// A line is one request: whatever it holds after the JSON value but white
// space makes it no request at all, so nothing of it is served or queued,
// and the lines after it are served as before.
TEST(Program, OnlyWhiteSpaceMayFollowTheRequest) {
  ScratchDir dir(false);
  CoreProcess core(dir.path());
  auto vault = [](int seqno, const std::string& name = "Me") {
    return produceEventRequest(1, 0, seqno, name, "", "me-id", "pw");
  };
  const std::string start = R"({"jsonrpc":"2.0","method":"startEventLoop","seqno":)";
  core.send(start + "1} x");
  EXPECT_EQ(core.readLine(), kInvalidJson);
  core.send(vault(2) + vault(3));  // two requests on one line
  EXPECT_EQ(core.readLine(), kInvalidJson);
  // An escaped lone surrogate in an event's text.
  std::string surrogate = vault(4, "NAME");
  surrogate.replace(surrogate.find("\"NAME\""), 6, "\"Me\\ud800\"");
  core.send(surrogate);
  EXPECT_EQ(core.readLine(), kInvalidJson);
  // Control characters that are no JSON white space after the value, and
  // one unescaped in an event's text.
  for (const char* tail : {"\f", "\v", "\x01", "\x1b", "\x1f"}) {
    core.send(vault(4) + tail);
    EXPECT_EQ(core.readLine(), kInvalidJson) << ::testing::PrintToString(tail);
  }
  std::string control = vault(4, "NAME");
  control.replace(control.find("\"NAME\""), 6, "\"M\x1b[2Je\"");
  core.send(control);
  EXPECT_EQ(core.readLine(), kInvalidJson);
  // A byte-order mark before the request; spaces, tabs and a CR after the
  // value (the line break's CR aside).
  core.send("\xEF\xBB\xBF" + start + "5} \t \r\r");
  EXPECT_EQ(core.readLine(), R"({"jsonrpc":"2.0","result":"Native event loop started","seqNo":5})");
  core.send(vault(6));
  // Had any event above been queued, the loop would have handled it first.
  const std::optional<std::string> note = core.readLine();
  ASSERT_TRUE(note);
  const std::optional<Notification> vaultReady = parseNotification(*note);
  ASSERT_TRUE(vaultReady) << *note;
  EXPECT_EQ(vaultReady->code, 3);
  EXPECT_EQ(vaultReady->seqNo, 6);
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
  EXPECT_EQ(core.readLine(std::chrono::milliseconds(100)), std::nullopt);
}

TEST(Program, DataFolderThatCannotBeMadeStillAnswersAndReportsEvents) {
  ScratchDir dir(false);
  writeFile(dir.path() / ".vessomar", "a file where the folder belongs");
  CoreProcess core(dir.path());
  EXPECT_EQ(
      core.call(R"({"jsonrpc":"2.0","method":"isPeerAdded","params":{"chatId":5},"seqno":1})", 1),
      R"({"jsonrpc":"2.0","result":"false","seqNo":1})");
  core.call(R"({"jsonrpc":"2.0","method":"startEventLoop","seqno":2})", 2);
  core.send(produceEventRequest(VSM_EVENT_CREATE_VAULT, 0, 3, "Alice", "", "u-1", "pass"));
  auto line = core.waitFor([](const std::string& l) { return parseNotification(l).has_value(); });
  ASSERT_TRUE(line);
  const Notification note = *parseNotification(*line);
  EXPECT_EQ(note.code, VSM_APP_STATUS_VAULT_FAILED);
  EXPECT_EQ(note.chatId, 0);
  EXPECT_EQ(note.seqNo, 3);
}

}  // namespace
