// The whole road of a protected file between two chat partners: two
// programs, each in its own directory, whose protocol messages are carried
// across as a chat client would carry them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "VessomarProtocol.pb.h"
#include "chat_peer.h"
#include "chat_relay.h"
#include "core_process.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int kOwnerChat = 100;  // the owner's id of the chat
constexpr int kPeerChat = 200;   // the peer's id of the same chat

std::string serialize(const VessPDU& pdu) {
  std::string bytes;
  EXPECT_TRUE(pdu.SerializeToString(&bytes));
  return bytes;
}

VessPDU message(const Notification& note) {
  VessPDU pdu;
  EXPECT_TRUE(pdu.ParseFromString(note.pdu));
  return pdu;
}

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.connect(owner_.core(), kOwnerChat, peer_.core(), kPeerChat);
    for (ChatPeer* side : {&owner_, &peer_}) {
      EXPECT_EQ(side->call("startEventLoop", "{}"), "Native event loop started");
      side->event(1, 0, "", "Me", "me-" + std::to_string(side->chat()));
      onlyNote(side->settle(), 3);
    }
    // Chat set-up: request, acceptance, completion.
    owner_.event(5, kOwnerChat, "", "Peer");
    Notification request = onlyNote(owner_.settle(), 8);
    Notification accepted = onlyNote(deliver(owner_, request, peer_), 8);
    Notification complete = onlyNote(deliver(peer_, accepted, owner_), 10);
    onlyNote(deliver(owner_, complete, peer_), 11);

    // The owner protects a file, records the peer's rights and sends the
    // first points; the chat client carries the container across.
    original_ = std::string("plan\0with\xffzeros", 15);
    for (int i = 0; i < 300; ++i) original_ += static_cast<char>(i * 7);
    writeFile(owner_.dir() / "docs/plan.txt", original_);
    container_ = protect();
    ASSERT_FALSE(container_.empty());
    EXPECT_TRUE(owner_.take().empty());
    name_ = fs::path(container_).filename().string();
    const Notification otsp =
        owner_.grantPoints(100, container_, R"("allowDownload":1,"allowForward":0,"accessTime":5)");
    EXPECT_EQ(otsp.chatId, kOwnerChat);
    digest_ = message(otsp).splitkeysresp().hash().data();
    ASSERT_EQ(digest_.size(), 64u);
    fs::create_directories(peer_.dir() / "inbox");
    fs::copy_file(container_, peer_.dir() / "inbox" / name_);
    EXPECT_TRUE(deliver(owner_, otsp, peer_).empty());
  }

  // Hands a message to the other side as the chat client does; what that
  // side raised in turn.
  std::vector<Notification> deliver(ChatPeer& from, const Notification& note, ChatPeer& to) {
    EXPECT_TRUE(relay_.deliver(from.core(), note)) << "code " << note.code;
    return to.settle();
  }

  std::string protect() {
    return owner_.member("encryptFile",
                         R"({"chatId":100,"filePath":)" +
                             jsonQuoted((owner_.dir() / "docs").string()) +
                             R"(,"fileName":"plan.txt","deleteInputFile":false})",
                         "encryptedFile");
  }

  // The peer opens its copy of the container.
  std::string open() {
    return peer_.member("decryptFile",
                        R"({"chatId":200,"filePath":)" +
                            jsonQuoted((peer_.dir() / "inbox").string()) + R"(,"fileName":)" +
                            jsonQuoted(name_) + R"(,"direction":0})",
                        "decryptedFile");
  }

  // The peer's open gives the original content under the stored name.
  void expectOpened() {
    fs::path out = peer_.dir() / "inbox" / fs::path(name_).stem();
    fs::remove(out);
    EXPECT_EQ(open(), out.string());
    EXPECT_EQ(readFile(out), original_);
  }

  std::string peerAccessState() {
    return peer_.member("getFileAccessState",
                        R"({"chatId":200,"fileName":)" + jsonQuoted(name_) + R"(,"outgoing":1})",
                        "fileAccessState");
  }

  // The peer's access runs out; its next open asks the owner again.
  Notification expireAndOpen() {
    peer_.exec("UPDATE ReceivedSplitKeys SET expiry_time = 1");
    EXPECT_EQ(open(), "SPLITKEYS_EXPIRED");
    Notification renewal = onlyNote(peer_.take(), 20);
    EXPECT_EQ(renewal.chatId, kPeerChat);
    EXPECT_EQ(renewal.seqNo, 0);
    VessPDU pdu = message(renewal);
    EXPECT_EQ(pdu.msgtype(), 5);
    EXPECT_EQ(pdu.splitkeysreq().filename(), name_);
    EXPECT_EQ(pdu.splitkeysreq().hash().data(), digest_);
    return renewal;
  }

  std::string requestFor(const std::string& digest) {
    VessPDU pdu;
    pdu.set_msgtype(5);
    pdu.mutable_splitkeysreq()->set_filename(name_);
    pdu.mutable_splitkeysreq()->mutable_hash()->set_data(digest);
    return serialize(pdu);
  }

  ChatPeer owner_{kOwnerChat, 1000};
  ChatPeer peer_{kPeerChat, 5000};
  ChatRelay relay_;
  std::string original_;
  std::string container_;
  std::string name_;
  std::string digest_;
};

TEST_F(Road, PeerOpensRenewsLosesAndRegainsAccess) {
  expectOpened();
  EXPECT_EQ(peerAccessState(), "active");

  // Access runs out: one renewal request, then "requested" until the answer.
  Notification renewal = expireAndOpen();
  EXPECT_EQ(open(), "SPLITKEYS_REQUESTED");
  EXPECT_TRUE(peer_.take().empty());
  EXPECT_EQ(peerAccessState(), "requested");

  // The owner answers with the rights and access time it recorded.
  int seq = owner_.receive(renewal.pdu);
  Notification answer = onlyNote(owner_.settle(), 21);
  EXPECT_EQ(answer.chatId, kOwnerChat);
  EXPECT_EQ(answer.seqNo, seq);
  VessPDU granted = message(answer);
  EXPECT_EQ(granted.msgtype(), 6);
  EXPECT_EQ(granted.splitkeysresp().filename(), name_);
  EXPECT_EQ(granted.splitkeysresp().hash().data(), digest_);
  EXPECT_TRUE(granted.splitkeysresp().allowdownload());
  EXPECT_FALSE(granted.splitkeysresp().allowforward());
  EXPECT_EQ(granted.splitkeysresp().accesstime(), 5);
  EXPECT_TRUE(deliver(owner_, answer, peer_).empty());
  expectOpened();
  EXPECT_EQ(peerAccessState(), "active");

  // The owner revokes: the peer can no longer open, and asking gets nothing.
  EXPECT_EQ(owner_.call("revokeMsg", R"({"chatId":100,"fileName":)" + jsonQuoted(container_) + "}"),
            "true");
  Notification revoked = onlyNote(owner_.take(), 22);
  EXPECT_EQ(revoked.seqNo, 0);
  EXPECT_EQ(message(revoked).msgtype(), 7);
  EXPECT_EQ(message(revoked).splitkeysreq().hash().data(), digest_);
  EXPECT_TRUE(deliver(owner_, revoked, peer_).empty());
  EXPECT_EQ(open(), "SPLITKEYS_REVOKED");
  EXPECT_EQ(peerAccessState(), "revoked");
  EXPECT_TRUE(peer_.take().empty());
  owner_.receive(requestFor(digest_));
  EXPECT_TRUE(owner_.settle().empty());

  // The same content protected again gives the recorded container back and
  // restores the peer; the next answer brings the points.
  EXPECT_EQ(protect(), container_);
  Notification restored = onlyNote(owner_.take(), 33);
  EXPECT_EQ(message(restored).msgtype(), 23);
  EXPECT_EQ(message(restored).splitkeysreq().hash().data(), digest_);
  EXPECT_TRUE(deliver(owner_, restored, peer_).empty());
  EXPECT_EQ(peerAccessState(), "active");
  Notification again = onlyNote(deliver(peer_, expireAndOpen(), owner_), 21);
  EXPECT_TRUE(deliver(owner_, again, peer_).empty());
  expectOpened();
}

TEST_F(Road, OwnerWithoutARecordOfTheFileAnswersDeleted) {
  // A digest the owner never sent to this chat.
  const std::string unknownDigest(64, 'e');
  owner_.receive(requestFor(unknownDigest));
  Notification unknown = onlyNote(owner_.settle(), 32);
  EXPECT_EQ(message(unknown).msgtype(), 11);
  EXPECT_EQ(message(unknown).splitkeysresp().hash().data(), unknownDigest);

  // The owner no longer holds the file the peer asks for.
  owner_.exec("DELETE FROM SentSplitKeys");
  Notification deleted = onlyNote(deliver(peer_, expireAndOpen(), owner_), 32);
  EXPECT_EQ(message(deleted).msgtype(), 11);
  EXPECT_EQ(message(deleted).splitkeysresp().filename(), name_);
  EXPECT_EQ(message(deleted).splitkeysresp().hash().data(), digest_);
  EXPECT_TRUE(deliver(owner_, deleted, peer_).empty());
  EXPECT_EQ(open(), "SPLITKEYS_DELETED");
  EXPECT_TRUE(peer_.take().empty());
}

TEST_F(Road, PeerDeletingTheChatLeavesItUnknown) {
  ASSERT_TRUE(fs::exists(owner_.dir() / ".vessomar/chats/100"));
  VessPDU deleteChat;
  deleteChat.set_msgtype(9);
  owner_.receive(serialize(deleteChat));
  EXPECT_TRUE(owner_.settle().empty());
  EXPECT_EQ(owner_.call("isPeerAdded", R"({"chatId":100})"), "false");
  EXPECT_FALSE(fs::exists(owner_.dir() / ".vessomar/chats/100"));

  // A request that a known chat would get an answer to now goes unanswered.
  owner_.receive(requestFor(digest_));
  EXPECT_TRUE(owner_.settle().empty());
  EXPECT_EQ(owner_.call("isPeerAdded", R"({"chatId":100})"), "false");
}

}  // namespace
