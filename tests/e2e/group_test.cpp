// The road of a group between two programs: a caller of the core sets up a
// group in the working directory of a running program that has its vault,
// beside it; the group's message is delivered to a running program in
// another, which becomes a member; a file the creator's program then
// protects for the group opens on the member's side.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VessomarProtocol.pb.h"
#include "chat_peer.h"
#include "chat_relay.h"
#include "core_process.h"
#include "request_lines.h"
#include "scratch_dir.h"
#include "state_files.h"
#include "vsm.h"

namespace fs = std::filesystem;

namespace {

constexpr int kCreatorChat = 40;  // the creator's id of the group
constexpr int kMemberChat = 14;   // the member's id of the same group
constexpr const char* kDb = ".vessomar/dbase/vsmchat.db";

// Runs the group driver in dir: the core's answer, or nothing when the
// driver failed.
std::optional<std::string> addGroup(const fs::path& dir, int chatId, const std::string& name) {
  const std::string id = std::to_string(chatId);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(VSM_GROUP_DRIVER, VSM_GROUP_DRIVER, id.c_str(), name.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string hex;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) hex.append(buffer, n);
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || hex.empty() || hex.back() != '\n') {
    return std::nullopt;
  }
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The member `name` of the object that a request's result text holds.
std::string resultMember(CoreProcess& core, const std::string& line, int seqno,
                         const char* name) {
  std::optional<std::string> response = core.call(line, seqno);
  if (!response) return "<no answer>";
  cJSON* root = cJSON_Parse(response->c_str());
  cJSON* result = cJSON_Parse(cJSON_GetStringValue(cJSON_GetObjectItem(root, "result")));
  const char* value = cJSON_GetStringValue(cJSON_GetObjectItem(result, name));
  std::string text = value != nullptr ? value : "<missing>";
  cJSON_Delete(result);
  cJSON_Delete(root);
  return text;
}

TEST(GroupRoad, MemberReceivesTheCreatorsMaterialAndOpensItsFiles) {
  ScratchDir creatorDir(false);
  // The creator's program runs, with its vault, while the group is made.
  CoreProcess creator(creatorDir.path());
  ASSERT_TRUE(creator.call(requestLine("startEventLoop", "{}", 1), 1));
  creator.send(produceEventRequest(1, 0, 2, "Creator", "", "creator-id", "pass code"));
  ASSERT_TRUE(creator.waitFor([](const std::string& line) {
    std::optional<Notification> note = parseNotification(line);
    return note && note->code == VSM_APP_STATUS_VAULT_IS_READY;
  }));
  std::optional<std::string> message = addGroup(creatorDir.path(), kCreatorChat, "Team");
  ASSERT_TRUE(message);
  VessPDU pdu;
  ASSERT_TRUE(pdu.ParseFromString(*message));
  EXPECT_EQ(pdu.msgtype(), VSM_PDU_MSG_TYPE_GROUP_ADD_REQUEST);
  EXPECT_EQ(addGroup(creatorDir.path(), kCreatorChat, "Team"), std::optional<std::string>("25"));

  // The member's program receives the message as the chat client hands it
  // over, and answers nothing to the sender.
  ChatPeer member(kMemberChat, 0);
  member.event(1, 0, "", "Me", "member-id");
  ASSERT_EQ(member.call("startEventLoop", "{}"), "Native event loop started");
  const int received = member.event(6, kMemberChat, *message, "Team");
  const std::vector<Notification> notes = member.settle();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].code, 3);  // the vault
  EXPECT_EQ(notes[1].code, VSM_APP_STATUS_GROUP_ADD_ACCEPTED);
  EXPECT_EQ(notes[1].chatId, kMemberChat);
  EXPECT_EQ(notes[1].seqNo, received);
  EXPECT_EQ(notes[1].pdu, "");

  EXPECT_EQ(dbRows(creatorDir.path() / kDb, "SELECT type, name, am_i_admin, is_vessmar_protected "
                                    "FROM chats WHERE chat_id = 40;"),
            std::vector<std::string>{"2|Team|1|1"});
  EXPECT_EQ(dbRows(member.dir() / kDb, "SELECT type, name, am_i_admin, is_vessmar_protected "
                                   "FROM chats WHERE chat_id = 14;"),
            std::vector<std::string>{"2|Team|0|1"});
  const std::map<std::string, std::string> sent =
      filesIn(creatorDir.path() / ".vessomar/chats/40/sent");
  EXPECT_EQ(static_cast<int>(sent.size()), pdu.kgm_collection_size());
  EXPECT_EQ(filesIn(member.dir() / ".vessomar/chats/14/received"), sent);
  const std::string records = "SELECT kdf_name, algo, ikm, salt, info FROM ";
  EXPECT_EQ(dbRows(member.dir() / kDb, records + "ReceivedKdfs WHERE sender_id = 14 ORDER BY 1;"),
            dbRows(creatorDir.path() / kDb, records + "SentKdfs WHERE recipient_id = 40 ORDER BY 1;"));

  // The creator's program, started before the group was made, protects a
  // file for the group; the member opens it with the points the creator
  // sends.
  ChatRelay relay;
  relay.connect(creator, kCreatorChat, member.core(), kMemberChat);
  const std::string original = std::string("group plan\0\xff", 12) + std::string(500, 'g');
  writeFile(creatorDir.path() / "docs/plan.txt", original);
  const std::string container = resultMember(
      creator,
      requestLine("encryptFile",
              R"({"chatId":40,"filePath":)" + jsonQuoted((creatorDir.path() / "docs").string()) +
                  R"(,"fileName":"plan.txt","deleteInputFile":false})",
              5),
      5, "encryptedFile");
  ASSERT_TRUE(fs::exists(container)) << container;
  // An access time, so that the points do not expire before the open.
  ASSERT_TRUE(creator.call(
      requestLine("setFileAttributes",
                  R"({"chatId":40,"vsmFilename":)" + jsonQuoted(container) +
                      R"(,"outgoing":1,"allowDownload":1,"allowForward":0,"accessTime":30})",
                  9),
      9));
  creator.send(requestLine("freshOtsp", R"({"chatId":40,"filePath":)" + jsonQuoted(container) + "}", 6));
  ASSERT_TRUE(relay.expect(creator, VSM_APP_STATUS_PEER_OTSP_SPLITKEYS));
  EXPECT_TRUE(member.settle().empty());

  const std::string opened = member.openReceived(14, container);
  EXPECT_EQ(readFile(opened), original) << opened;
}

// A group of three: its creator, who protects files for it, and two
// members. The chat client carries each notification of the group to every
// other member.
class GroupOfThree : public ::testing::Test {
 protected:
  static constexpr int kChatB = 14;
  static constexpr int kChatC = 15;

  void SetUp() override {
    int n = 0;
    for (ChatPeer* side : {&creator_, &b_, &c_}) {
      side->event(1, 0, "", "Me", "me-" + std::to_string(++n));
      ASSERT_EQ(side->call("startEventLoop", "{}"), "Native event loop started");
      onlyNote(side->settle(), 3);
    }
    // The group is set up by a caller of the core, with the program down.
    creator_.kill();
    std::optional<std::string> message = addGroup(creator_.dir(), kCreatorChat, "Team");
    ASSERT_TRUE(message);
    creator_.restart();
    ASSERT_EQ(creator_.call("startEventLoop", "{}"), "Native event loop started");
    groupMessage_ = *message;
    join(b_);

    original_ = std::string("group notes\0\xff", 13) + std::string(300, 'n');
    writeFile(creator_.dir() / "docs/notes.txt", original_);
    container_ = protect();
    ASSERT_TRUE(fs::exists(container_)) << container_;
    name_ = fs::path(container_).filename().string();
  }

  void join(ChatPeer& member) {
    member.event(6, member.chat(), groupMessage_, "Team");
    onlyNote(member.settle(), VSM_APP_STATUS_GROUP_ADD_ACCEPTED);
  }

  std::string protect() {
    return creator_.member("encryptFile",
                           R"({"chatId":40,"filePath":)" +
                               jsonQuoted((creator_.dir() / "docs").string()) +
                               R"(,"fileName":"notes.txt","deleteInputFile":false})",
                           "encryptedFile");
  }

  // Carries a notification of `from` to every other member; what each of
  // them raised in turn, in the order carried.
  std::vector<Notification> carry(ChatPeer& from, const Notification& note,
                                  std::vector<ChatPeer*> order = {}) {
    if (order.empty()) order = {&creator_, &b_, &c_};
    std::vector<Notification> raised;
    for (ChatPeer* to : order) {
      if (to == &from) continue;
      to->receive(note.pdu);
      for (const Notification& n : to->settle()) raised.push_back(n);
    }
    return raised;
  }

  std::string open(ChatPeer& member) {
    const fs::path out = member.dir() / "inbox" / fs::path(name_).stem();
    fs::remove(out);
    const std::string answer = member.openReceived(member.chat(), container_);
    if (answer != out.string()) return answer;
    EXPECT_EQ(readFile(out), original_);
    return "opened";
  }

  std::string state(ChatPeer& member) {
    return member.member("getFileAccessState",
                         R"({"chatId":)" + std::to_string(member.chat()) + R"(,"fileName":)" +
                             jsonQuoted(name_) + R"(,"outgoing":1})",
                         "fileAccessState");
  }

  // The member's access runs out and it asks; the request reaches the others
  // in `order`; only the creator answers, and its answer reaches everybody.
  void renew(ChatPeer& member, std::vector<ChatPeer*> order = {}) {
    member.exec("UPDATE ReceivedSplitKeys SET expiry_time = 1");
    EXPECT_EQ(open(member), "SPLITKEYS_EXPIRED");
    const Notification request = onlyNote(member.take(), 20);
    const Notification answer = onlyNote(carry(member, request, order), 21);
    EXPECT_TRUE(carry(creator_, answer).empty());
  }

  Notification grant() {
    return creator_.grantPoints(kCreatorChat, container_,
                                R"("allowDownload":1,"allowForward":0,"accessTime":30)");
  }

  Notification revoke() {
    EXPECT_EQ(creator_.call("revokeMsg",
                            R"({"chatId":40,"fileName":)" + jsonQuoted(container_) + "}"),
              "true");
    return onlyNote(creator_.take(), 22);
  }

  ChatPeer creator_{kCreatorChat, 1000};
  ChatPeer b_{kChatB, 5000};
  ChatPeer c_{kChatC, 7000};
  std::string groupMessage_;
  std::string original_;
  std::string container_;
  std::string name_;
};

TEST_F(GroupOfThree, OnlyTheOwnerAnswersARenewalWhateverTheOrder) {
  join(c_);
  EXPECT_TRUE(carry(creator_, grant()).empty());
  for (ChatPeer* asker : {&b_, &c_}) {
    ChatPeer* other = asker == &b_ ? &c_ : &b_;
    for (bool creatorFirst : {true, false}) {
      SCOPED_TRACE(std::to_string(asker->chat()) +
                   (creatorFirst ? " creator first" : " member first"));
      renew(*asker, creatorFirst ? std::vector<ChatPeer*>{&creator_, other}
                                 : std::vector<ChatPeer*>{other, &creator_});
      EXPECT_EQ(open(b_), "opened");
      EXPECT_EQ(open(c_), "opened");
      EXPECT_EQ(state(b_), "active");
      EXPECT_EQ(state(c_), "active");
    }
  }
}

TEST_F(GroupOfThree, RevocationBeforeTheFirstPointsHoldsUntilTheUndo) {
  join(c_);
  const Notification points = grant();
  EXPECT_TRUE(carry(creator_, revoke()).empty());
  EXPECT_TRUE(carry(creator_, points).empty());
  for (ChatPeer* member : {&b_, &c_}) {
    EXPECT_EQ(open(*member), "SPLITKEYS_REVOKED");
    EXPECT_EQ(state(*member), "revoked");
  }

  // The same content protected again restores both; one renewal brings the
  // points to both.
  EXPECT_EQ(protect(), container_);
  EXPECT_TRUE(carry(creator_, onlyNote(creator_.take(), 33)).empty());
  c_.exec("UPDATE ReceivedSplitKeys SET expiry_time = 1");
  renew(b_);
  EXPECT_EQ(open(b_), "opened");
  EXPECT_EQ(open(c_), "opened");
}

TEST_F(GroupOfThree, MemberThatJoinsLateGetsThePointsByAsking) {
  EXPECT_TRUE(carry(creator_, grant(), {&b_}).empty());
  join(c_);
  // Nothing of the file reached the late member: it asks, and keeps the
  // creator's answer to its request.
  renew(c_);
  EXPECT_EQ(open(c_), "opened");
  EXPECT_EQ(state(c_), "active");
  EXPECT_EQ(open(b_), "opened");

  // A revocation and the undo reach it as any other member.
  EXPECT_TRUE(carry(creator_, revoke()).empty());
  EXPECT_EQ(open(c_), "SPLITKEYS_REVOKED");
  EXPECT_EQ(protect(), container_);
  EXPECT_TRUE(carry(creator_, onlyNote(creator_.take(), 33)).empty());
  renew(c_);
  EXPECT_EQ(open(c_), "opened");
}

}  // namespace
