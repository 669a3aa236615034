// The road of a forwarded file between three programs: the owner protects a
// file for the forwarder, the forwarder forwards it to the recipient, and
// the recipient's key requests travel to the owner and back through the
// forwarder, as a chat client carries each message to the chat its
// notification names.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "VessomarProtocol.pb.h"
#include "chat_peer.h"
#include "chat_relay.h"
#include "scratch_dir.h"
#include "vsm.h"

namespace {

namespace fs = std::filesystem;

constexpr int kOwnerToForwarder = 100;      // at the owner
constexpr int kForwarderToOwner = 200;      // at the forwarder
constexpr int kForwarderToRecipient = 300;  // at the forwarder
constexpr int kRecipientToForwarder = 400;  // at the recipient

VessPDU message(const Notification& note) {
  VessPDU pdu;
  EXPECT_TRUE(pdu.ParseFromString(note.pdu));
  return pdu;
}

int64_t wallSecond() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ForwardRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.connect(owner_.core(), kOwnerToForwarder, forwarder_.core(), kForwarderToOwner);
    relay_.connect(forwarder_.core(), kForwarderToRecipient, recipient_.core(),
                   kRecipientToForwarder);
    const struct {
      ChatPeer* peer;
      const char* id;
      const char* name;
    } users[] = {{&owner_, "olga@example.org", "Olga"},
                 {&forwarder_, "fred@example.org", "Fred"},
                 {&recipient_, "rita@example.org", "Rita"}};
    for (const auto& user : users) {
      EXPECT_EQ(user.peer->call("startEventLoop", "{}"), "Native event loop started");
      user.peer->event(1, 0, "", user.name, user.id);
      onlyNote(user.peer->settle(), 3);
    }

    setUpChat(owner_, kOwnerToForwarder, forwarder_);
    // Images and records are named after the second they are drawn in; the
    // recipient keeps the owner's and the forwarder's side by side, so the
    // second chat is set up in a later second.
    const int64_t first = wallSecond();
    while (wallSecond() == first) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    setUpChat(forwarder_, kForwarderToRecipient, recipient_);

    // The owner protects a file for the forwarder, allows forwards for an
    // hour and sends the first points; the container travels alongside.
    original_ = std::string("quarterly\0figures", 17) + std::string(500, '\x7f');
    writeFile(owner_.dir() / "docs/plan.txt", original_);
    container_ = owner_.member("encryptFile",
                               R"({"chatId":100,"filePath":)" +
                                   jsonQuoted((owner_.dir() / "docs").string()) +
                                   R"(,"fileName":"plan.txt","deleteInputFile":false})",
                               "encryptedFile");
    ASSERT_FALSE(container_.empty());
    name_ = fs::path(container_).filename().string();
    stored_ = name_.substr(0, name_.size() - 4);
    const Notification points = owner_.grantPoints(
        100, container_, R"("allowDownload":1,"allowForward":1,"accessTime":60)");
    digest_ = message(points).splitkeysresp().hash().data();
    EXPECT_TRUE(deliver(owner_, points, forwarder_).empty());
    fs::create_directories(forwarder_.dir() / "inbox");
    fs::copy_file(container_, forwarder_.dir() / "inbox" / name_);
  }

  void TearDown() override {
    for (ChatPeer* peer : {&owner_, &forwarder_, &recipient_}) {
      EXPECT_FALSE(peer->sawFailure()) << "code 1 at " << peer->chat();
    }
  }

  // Request, acceptance, completion.
  void setUpChat(ChatPeer& initiator, int chatId, ChatPeer& peer) {
    initiator.event(5, chatId, "", "Peer");
    const Notification request = onlyNote(initiator.settle(), 8);
    const Notification accepted = onlyNote(deliver(initiator, request, peer), 8);
    const Notification complete = onlyNote(deliver(peer, accepted, initiator), 10);
    onlyNote(deliver(initiator, complete, peer), 11);
  }

  // Carries a message to the chat its notification names; what the
  // receiving side raised in turn.
  std::vector<Notification> deliver(ChatPeer& from, const Notification& note, ChatPeer& to) {
    EXPECT_TRUE(relay_.deliver(from.core(), note)) << "code " << note.code;
    return to.settle();
  }

  std::string openAt(ChatPeer& peer, int chatId, const std::string& copy, int outgoing) {
    return peer.member("decryptForwardedFile",
                       R"({"chatId":)" + std::to_string(chatId) + R"(,"filePath":)" +
                           jsonQuoted((peer.dir() / "inbox").string()) + R"(,"fileName":)" +
                           jsonQuoted(copy) + R"(,"outgoing":)" + std::to_string(outgoing) + "}",
                       "decryptedFile");
  }
  std::string openAtRecipient() { return openAt(recipient_, kRecipientToForwarder, copy_, 0); }

  // The recipient opens its copy: the original content under the stored
  // name.
  void expectOpened() {
    const fs::path out = recipient_.dir() / "inbox" / stored_;
    fs::remove(out);
    EXPECT_EQ(openAtRecipient(), out.string());
    EXPECT_EQ(readFile(out), original_);
  }

  // The recipient's request goes to the owner through the forwarder; the
  // owner's notifications in turn.
  std::vector<Notification> askOwner(const std::string& answer) {
    EXPECT_EQ(openAtRecipient(), answer);
    const Notification request = onlyNote(recipient_.take(), 28);
    EXPECT_EQ(request.chatId, kRecipientToForwarder);
    EXPECT_EQ(message(request).msgtype(), VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST);
    const Notification relayed = onlyNote(deliver(recipient_, request, forwarder_), 29);
    EXPECT_EQ(relayed.chatId, kForwarderToRecipient);
    EXPECT_EQ(relayed.fwdToChatId, kForwarderToOwner);
    return deliver(forwarder_, relayed, owner_);
  }

  // The owner's answer goes back to the recipient through the forwarder.
  void answerRecipient(const Notification& answer) {
    EXPECT_EQ(answer.chatId, kOwnerToForwarder);
    const Notification relayed = onlyNote(deliver(owner_, answer, forwarder_), 31);
    EXPECT_EQ(relayed.chatId, kForwarderToOwner);
    EXPECT_EQ(relayed.fwdToChatId, kForwarderToRecipient);
    EXPECT_TRUE(deliver(forwarder_, relayed, recipient_).empty());
  }

  // The recipient's access runs out, and so has the forwarder's window at
  // the owner, after which the owner renews.
  void expire() {
    recipient_.exec("UPDATE ForwardRecipientSplitKeys SET expiry_time = 1;");
    owner_.exec("UPDATE SentSplitKeys SET expiry_time = 1;");
  }

  ChatPeer owner_{kOwnerToForwarder, 1000};
  ChatPeer forwarder_{kForwarderToOwner, 3000};
  ChatPeer recipient_{kRecipientToForwarder, 5000};
  ChatRelay relay_;
  std::string original_;
  std::string container_;
  std::string name_;
  std::string stored_;
  std::string digest_;
  std::string copy_;
};

TEST_F(ForwardRoad, RecipientOpensRenewsIsDeniedAndLosesAccess) {
  // The forwarder forwards its copy; the recipient stores what came with it.
  const std::string forwarded = forwarder_.member(
      "forwardFile",
      R"({"chatId":200,"forwardToChatId":300,"forwardToName":"Rita","filePath":)" +
          jsonQuoted((forwarder_.dir() / "inbox").string()) + R"(,"fileName":)" +
          jsonQuoted(name_) + R"(,"outgoing":1})",
      "forwardedFile");
  ASSERT_FALSE(forwarded.empty());
  const Notification forward = onlyNote(forwarder_.take(), 27);
  EXPECT_EQ(forward.chatId, kForwarderToOwner);
  EXPECT_EQ(forward.fwdToChatId, kForwarderToRecipient);
  EXPECT_EQ(forward.seqNo, forwarder_.lastSeqno());
  EXPECT_EQ(message(forward).msgtype(), VSM_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST);
  EXPECT_TRUE(deliver(forwarder_, forward, recipient_).empty());
  EXPECT_EQ(recipient_.call("isChatVessomarProtected", R"({"chatId":400})"), "true");
  copy_ = fs::path(forwarded).filename().string();
  fs::create_directories(recipient_.dir() / "inbox");
  fs::copy_file(forwarded, recipient_.dir() / "inbox" / copy_);

  // First open: the owner answers at once, and the file opens.
  const Notification granted = onlyNote(askOwner("SPLITKEYS_REQUESTING"), 30);
  EXPECT_EQ(message(granted).msgtype(), VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST);
  answerRecipient(granted);
  expectOpened();

  // The forwarder opens its own copy too.
  const fs::path atForwarder = forwarder_.dir() / "inbox" / stored_;
  EXPECT_EQ(openAt(forwarder_, kForwarderToRecipient, copy_, 1), atForwarder.string());
  EXPECT_EQ(readFile(atForwarder), original_);

  // Access runs out and is renewed.
  expire();
  answerRecipient(onlyNote(askOwner("SPLITKEYS_EXPIRED"), 30));
  expectOpened();

  // The owner decides itself: the request waits and is announced, the user
  // refuses it.
  EXPECT_EQ(owner_.call("setConfiguration", R"({"key":"notify_forward_access","value":"true"})"),
            "true");
  expire();
  const Notification waiting = onlyNote(askOwner("SPLITKEYS_EXPIRED"), 19);
  EXPECT_EQ(waiting.chatId, kOwnerToForwarder);
  const VessPDU waitingRequest = message(waiting);
  const PeerSplitKeysPtsRequest& asked = waitingRequest.splitkeysreq();
  EXPECT_EQ(asked.hash().data(), digest_);
  EXPECT_EQ(asked.forid(), "rita@example.org");
  EXPECT_EQ(asked.forname(), "Rita");
  EXPECT_EQ(openAtRecipient(), "SPLITKEYS_REQUESTED");
  EXPECT_EQ(owner_.call("answerForwardRequest",
                        R"({"chatId":100,"fileName":)" + jsonQuoted(asked.filename()) +
                            R"(,"fileHash":)" + jsonQuoted(digest_) + R"(,"grant":false})"),
            "true");
  const Notification refused = onlyNote(owner_.take(), 30);
  EXPECT_EQ(message(refused).msgtype(), VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED);
  answerRecipient(refused);
  EXPECT_EQ(openAtRecipient(), "SPLITKEYS_DENIED");
  EXPECT_TRUE(recipient_.take().empty());

  // The owner revokes the file: the forwarder passes it on.
  EXPECT_EQ(owner_.call("revokeMsg", R"({"chatId":100,"fileName":)" + jsonQuoted(name_) + "}"),
            "true");
  const Notification revoked = onlyNote(owner_.take(), 22);
  const Notification passedOn = onlyNote(deliver(owner_, revoked, forwarder_), 34);
  EXPECT_EQ(passedOn.chatId, kForwarderToOwner);
  EXPECT_EQ(passedOn.fwdToChatId, kForwarderToRecipient);
  EXPECT_TRUE(deliver(forwarder_, passedOn, recipient_).empty());
  EXPECT_EQ(openAtRecipient(), "SPLITKEYS_REVOKED");
  EXPECT_EQ(openAt(forwarder_, kForwarderToRecipient, copy_, 1), "SPLITKEYS_REVOKED");
  EXPECT_TRUE(recipient_.take().empty());
  EXPECT_TRUE(forwarder_.take().empty());

  // A relayed request for a file the owner holds no record of: "deleted",
  // which the forwarder does not pass on.
  owner_.exec("DELETE FROM SentSplitKeys;");
  VessPDU request;
  request.set_msgtype(VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST);
  request.mutable_splitkeysreq()->set_filename(stored_);
  request.mutable_splitkeysreq()->mutable_hash()->set_data(digest_);
  request.mutable_splitkeysreq()->set_forid("rita@example.org");
  request.mutable_splitkeysreq()->set_forname("Rita");
  forwarder_.event(6, kForwarderToRecipient, request.SerializeAsString());
  const Notification relayed = onlyNote(forwarder_.settle(), 29);
  const Notification deleted = onlyNote(deliver(forwarder_, relayed, owner_), 30);
  EXPECT_EQ(message(deleted).msgtype(), VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_DELETED);
  EXPECT_EQ(message(deleted).splitkeysresp().hash().data(), digest_);
  EXPECT_TRUE(deliver(owner_, deleted, forwarder_).empty());
}

}  // namespace
