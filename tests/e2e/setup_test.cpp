// Events as a chat client sends them: the event loop's order, stop, restart
// and end of input; de-initialisation; and two running cores becoming
// peers of a protected chat through their notification lines.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "chat_relay.h"
#include "core_process.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

std::string call(const std::string& method, const std::string& params, int seqno) {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"seqno":)" +
         std::to_string(seqno) + "}";
}

std::string result(const std::string& text, int seqno) {
  return R"({"jsonrpc":"2.0","result":")" + text + R"(","seqNo":)" + std::to_string(seqno) + "}";
}

std::string vault(int seqno) { return produceEventRequest(1, 0, seqno, "Me", "", "me-id", "pw"); }
std::string addPeer(int chatId, int seqno) {
  return produceEventRequest(5, chatId, seqno, "Peer " + std::to_string(chatId));
}

// The next n notifications of core, those passed over by call() first.
std::vector<Notification> notifications(CoreProcess& core, size_t n) {
  std::vector<Notification> out;
  for (const std::string& line : core.takeSkipped()) {
    if (auto note = parseNotification(line)) out.push_back(*note);
  }
  while (out.size() < n) {
    std::optional<std::string> line = core.readLine(std::chrono::seconds(60));
    if (!line) break;
    if (auto note = parseNotification(*line)) out.push_back(*note);
  }
  return out;
}

void expectNotes(const std::vector<Notification>& notes,
                 const std::vector<std::pair<int, int>>& codeAndSeqno) {
  ASSERT_EQ(notes.size(), codeAndSeqno.size());
  for (size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ(notes[i].code, codeAndSeqno[i].first) << i;
    EXPECT_EQ(notes[i].seqNo, codeAndSeqno[i].second) << i;
  }
}

// Rows of a query on a core's database, columns joined by "|".
std::vector<std::string> rows(const fs::path& dir, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir / ".vessomar/dbase/vsmchat.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* text = sqlite3_column_text(st, i);
        row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
      }
      out.push_back(row);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// File name -> bytes of every file in dir.
std::map<std::string, std::string> images(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    out[entry.path().filename().string()] = readFile(entry.path());
  }
  return out;
}

TEST(Events, WaitForTheLoopKeepOrderAndWaitAgainAfterStop) {
  ScratchDir dir(false);
  CoreProcess core(dir.path());
  core.send(vault(1));
  core.send(addPeer(7, 2));
  core.send(addPeer(7, 3));  // the chat exists, its set-up unfinished: asked again
  EXPECT_EQ(core.call(call("startEventLoop", "{}", 4), 4), result("Native event loop started", 4));
  expectNotes(notifications(core, 3), {{3, 1}, {8, 2}, {8, 3}});
  EXPECT_EQ(core.call(call("startEventLoop", "{}", 5), 5), result("Native event loop started", 5));

  EXPECT_EQ(core.call(call("stopConsumer", "{}", 6), 6), result("Native event loop stoped", 6));
  core.send(addPeer(8, 7));
  EXPECT_EQ(core.call(call("isPeerAdded", R"({"chatId":8})", 8), 8), result("false", 8));
  EXPECT_TRUE(core.takeSkipped().empty());
  EXPECT_EQ(core.call(call("startEventLoop", "{}", 9), 9), result("Native event loop started", 9));
  expectNotes(notifications(core, 1), {{8, 7}});
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
}

TEST(Events, EndOfInputHandlesWhatIsQueuedThenExits) {
  ScratchDir dir(false);
  CoreProcess core(dir.path());
  EXPECT_EQ(core.call(call("startEventLoop", "{}", 1), 1), result("Native event loop started", 1));
  core.send(vault(2));
  core.send(addPeer(7, 3));
  core.send(addPeer(8, 4));
  core.closeInput();
  expectNotes(notifications(core, 3), {{3, 2}, {8, 3}, {8, 4}});
  EXPECT_EQ(core.wait(), 0);
  EXPECT_EQ(readFile(dir.path() / "stderr.log"), "");
}

TEST(Events, DeinitClosesTheDatabaseAndTheNextEventReopensIt) {
  ScratchDir dir(false);
  CoreProcess core(dir.path());
  EXPECT_EQ(core.call(call("startEventLoop", "{}", 1), 1), result("Native event loop started", 1));
  core.send(vault(2));
  core.send(produceEventRequest(2, 0, 3));
  core.send(vault(4));  // reopens, finds the vault: code 5, waiting again
  core.send(addPeer(9, 5));
  expectNotes(notifications(core, 3), {{3, 2}, {5, 4}, {8, 5}});
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
  EXPECT_EQ(rows(dir.path(), "SELECT fsm_state FROM vsmstate;"), std::vector<std::string>{"1"});
}

// What the program keeps of events 2 to 4 across a restart is the vault
// gate, not the closed database: requests are served at once, events other
// than 1 are ignored until an event 1 comes.
TEST(Events, AfterDeinitARestartOpensTheDatabaseAndTakesOnlyEventOne) {
  ScratchDir dir(false);
  {
    CoreProcess core(dir.path());
    EXPECT_EQ(core.call(call("startEventLoop", "{}", 1), 1),
              result("Native event loop started", 1));
    core.send(vault(2));
    core.send(produceEventRequest(2, 0, 3));
    core.closeInput();  // both are handled before the program ends
    expectNotes(notifications(core, 1), {{3, 2}});
    EXPECT_EQ(core.wait(), 0);
  }
  CoreProcess core(dir.path());
  EXPECT_EQ(core.call(call("setConfiguration", R"({"key":"k","value":"v"})", 4), 4),
            result("true", 4));
  EXPECT_EQ(core.call(call("startEventLoop", "{}", 5), 5), result("Native event loop started", 5));
  core.send(addPeer(9, 6));  // ignored, without a notification
  core.send(vault(7));       // the vault exists: code 5, and events are taken again
  core.send(addPeer(9, 8));
  expectNotes(notifications(core, 2), {{5, 7}, {8, 8}});
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
}

TEST(PeerSetUp, TwoCoresBecomePeersOfAProtectedChat) {
  ScratchDir aliceDir(false);
  ScratchDir bobDir(false);
  CoreProcess alice(aliceDir.path());
  CoreProcess bob(bobDir.path());
  ChatRelay relay;
  relay.connect(alice, 21, bob, 12);  // each side knows the chat by its own id

  for (CoreProcess* core : {&alice, &bob}) {
    core->send(vault(1));
    EXPECT_EQ(core->call(call("startEventLoop", "{}", 2), 2),
              result("Native event loop started", 2));
    ASSERT_TRUE(relay.expect(*core, 3));
  }

  alice.send(addPeer(21, 10));
  // Requests keep being served while the loop works on the same database.
  EXPECT_TRUE(alice.call(call("isPeerAdded", R"({"chatId":21})", 11), 11));
  const auto request = relay.expect(alice, 8);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->chatId, 21);
  EXPECT_EQ(request->seqNo, 10);
  ASSERT_TRUE(relay.expect(bob, 8));              // type 2 back to alice
  const auto complete = relay.expect(alice, 10);  // type 3 on to bob
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->pdu, "\x08\x03");
  ASSERT_TRUE(relay.expect(bob, 11));

  EXPECT_EQ(alice.call(call("isChatVessomarProtected", R"({"chatId":21})", 20), 20),
            result("true", 20));
  EXPECT_EQ(bob.call(call("isChatVessomarProtected", R"({"chatId":12})", 21), 21),
            result("true", 21));

  const fs::path aliceChat = aliceDir.path() / ".vessomar/chats/21";
  const fs::path bobChat = bobDir.path() / ".vessomar/chats/12";
  for (const auto& [from, to] : {std::pair{aliceChat, bobChat}, std::pair{bobChat, aliceChat}}) {
    const auto sent = images(from / "sent");
    EXPECT_GE(sent.size(), 2u);
    EXPECT_LE(sent.size(), 5u);
    EXPECT_EQ(sent, images(to / "received"));
  }

  const struct {
    const fs::path& dir;
    int chatId;
  } sides[] = {{aliceDir.path(), 21}, {bobDir.path(), 12}};
  for (const auto& side : sides) {
    const std::string id = std::to_string(side.chatId);
    const auto sent = rows(side.dir, "SELECT ikm, salt FROM SentKdfs WHERE recipient_id = " + id);
    const auto received =
        rows(side.dir, "SELECT ikm, salt FROM ReceivedKdfs WHERE sender_id = " + id);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(received.size(), 2u);
    for (const std::string& row : sent) EXPECT_EQ(row.find("_1.png"), std::string::npos) << row;
    for (const std::string& row : received) EXPECT_EQ(row.find("_1.png"), std::string::npos) << row;
  }

  alice.closeInput();
  bob.closeInput();
  EXPECT_EQ(alice.wait(), 0);
  EXPECT_EQ(bob.wait(), 0);
}

}  // namespace
