// The road of a forwarded file between three programs: the owner protects a
// file for the forwarder, the forwarder forwards it to the recipient, and
// the recipient's key requests travel to the owner and back through the
// forwarder, as a chat client carries each message to the chat its
// notification names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VessomarBlob.pb.h"
#include "VessomarProtocol.pb.h"
#include "chat_peer.h"
#include "chat_relay.h"
#include "scratch_dir.h"
#include "state_files.h"
#include "vsm.h"

namespace {

namespace fs = std::filesystem;

constexpr int kOwnerToForwarder = 100;      // at the owner
constexpr int kForwarderToOwner = 200;      // at the forwarder
constexpr int kForwarderToRecipient = 300;  // at the forwarder
constexpr int kForwarderToSecond = 301;     // at the forwarder, a second recipient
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

// The images and records a set-up message carries: their names.
std::set<std::string> materialNames(const Notification& note) {
  std::set<std::string> names;
  const VessPDU pdu = message(note);
  for (const KgmCollection& image : pdu.kgm_collection()) names.insert(image.kgm_name());
  for (const KdfCollection& record : pdu.kdf_collection()) names.insert(record.kdf_name());
  return names;
}

// One recipient of the forwarded file: its program, the forwarder's chat
// with it, and the copy it received.
struct Recipient {
  ChatPeer* peer;
  int atForwarder;
  std::string copy;
};

class ForwardRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.connect(owner_.core(), kOwnerToForwarder, forwarder_.core(), kForwarderToOwner);
    relay_.connect(forwarder_.core(), kForwarderToRecipient, recipient_.core(),
                   kRecipientToForwarder);
    startUser(owner_, "olga@example.org", "Olga");
    startUser(forwarder_, "fred@example.org", "Fred");
    startUser(recipient_, "rita@example.org", "Rita");

    // Both chats of the forwarder are set up back to back, as a rule within
    // one second: the recipient keeps the owner's material and the
    // forwarder's side by side, and no name of the one is a name of the
    // other.
    const int64_t first = wallSecond();
    while (wallSecond() == first) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::set<std::string> ownerChat = setUpChat(owner_, kOwnerToForwarder, forwarder_);
    const std::set<std::string> recipientChat =
        setUpChat(forwarder_, kForwarderToRecipient, recipient_);
    for (const std::string& name : recipientChat) EXPECT_EQ(ownerChat.count(name), 0u) << name;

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

  static void startUser(ChatPeer& peer, const char* id, const char* name) {
    EXPECT_EQ(peer.call("startEventLoop", "{}"), "Native event loop started");
    peer.event(1, 0, "", name, id);
    onlyNote(peer.settle(), 3);
  }

  // Request, acceptance, completion; the names of the material both sides
  // drew.
  std::set<std::string> setUpChat(ChatPeer& initiator, int chatId, ChatPeer& peer) {
    initiator.event(5, chatId, "", "Peer");
    const Notification request = onlyNote(initiator.settle(), 8);
    const Notification accepted = onlyNote(deliver(initiator, request, peer), 8);
    const Notification complete = onlyNote(deliver(peer, accepted, initiator), 10);
    onlyNote(deliver(initiator, complete, peer), 11);
    std::set<std::string> names = materialNames(request);
    names.merge(materialNames(accepted));
    return names;
  }

  // Carries a message to the chat its notification names; what the
  // receiving side raised in turn.
  std::vector<Notification> deliver(ChatPeer& from, const Notification& note, ChatPeer& to) {
    EXPECT_TRUE(relay_.deliver(from.core(), note)) << "code " << note.code;
    return to.settle();
  }

  // The forwarder forwards the container `file` of its inbox to the
  // recipient, whose inbox gets the copy; the message (code 27), for the
  // chat client to carry.
  Notification forwardOnly(Recipient& to, const std::string& file, const char* name) {
    const std::string forwarded = forwarder_.member(
        "forwardFile",
        R"({"chatId":200,"forwardToChatId":)" + std::to_string(to.atForwarder) +
            R"(,"forwardToName":)" + jsonQuoted(name) + R"(,"filePath":)" +
            jsonQuoted((forwarder_.dir() / "inbox").string()) + R"(,"fileName":)" +
            jsonQuoted(file) + R"(,"outgoing":1})",
        "forwardedFile");
    EXPECT_FALSE(forwarded.empty());
    if (forwarded.empty()) return Notification();
    const Notification forward = onlyNote(forwarder_.take(), 27);
    EXPECT_EQ(forward.chatId, kForwarderToOwner);
    EXPECT_EQ(forward.fwdToChatId, to.atForwarder);
    EXPECT_EQ(forward.seqNo, forwarder_.lastSeqno());
    EXPECT_EQ(message(forward).msgtype(), VSM_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST);
    to.copy = fs::path(forwarded).filename().string();
    fs::create_directories(to.peer->dir() / "inbox");
    fs::copy_file(forwarded, to.peer->dir() / "inbox" / to.copy);
    return forward;
  }

  // The forward of the file, carried to the recipient, which stores what
  // came with it.
  void forwardTo(Recipient& to, const char* name) {
    const Notification forward = forwardOnly(to, name_, name);
    EXPECT_TRUE(deliver(forwarder_, forward, *to.peer).empty());
    EXPECT_EQ(to.peer->call("isChatVessomarProtected", R"({"chatId":400})"), "true");
  }

  std::string openAt(ChatPeer& peer, int chatId, const std::string& copy, int outgoing) {
    return peer.member("decryptForwardedFile",
                       R"({"chatId":)" + std::to_string(chatId) + R"(,"filePath":)" +
                           jsonQuoted((peer.dir() / "inbox").string()) + R"(,"fileName":)" +
                           jsonQuoted(copy) + R"(,"outgoing":)" + std::to_string(outgoing) + "}",
                       "decryptedFile");
  }
  std::string openAtRecipient(Recipient& r) {
    return openAt(*r.peer, kRecipientToForwarder, r.copy, 0);
  }
  std::string openAtRecipient() { return openAtRecipient(rita_); }

  // The recipient opens its copy: the original content under the stored
  // name.
  void expectOpened(Recipient& r, const std::string& stored, const std::string& original) {
    const fs::path out = r.peer->dir() / "inbox" / stored;
    fs::remove(out);
    EXPECT_EQ(openAtRecipient(r), out.string());
    EXPECT_EQ(readFile(out), original);
  }
  void expectOpened(Recipient& r) { expectOpened(r, stored_, original_); }
  void expectOpened() { expectOpened(rita_); }

  // The recipient's request goes to the owner through the forwarder; the
  // owner's notifications in turn.
  std::vector<Notification> askOwner(const std::string& answer, Recipient& r) {
    EXPECT_EQ(openAtRecipient(r), answer);
    const Notification request = onlyNote(r.peer->take(), 28);
    EXPECT_EQ(request.chatId, kRecipientToForwarder);
    EXPECT_EQ(message(request).msgtype(), VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST);
    const Notification relayed = onlyNote(deliver(*r.peer, request, forwarder_), 29);
    EXPECT_EQ(relayed.chatId, r.atForwarder);
    EXPECT_EQ(relayed.fwdToChatId, kForwarderToOwner);
    return deliver(forwarder_, relayed, owner_);
  }
  std::vector<Notification> askOwner(const std::string& answer) { return askOwner(answer, rita_); }

  // The owner's answer goes back to the recipient through the forwarder.
  void answerRecipient(const Notification& answer, Recipient& r) {
    EXPECT_EQ(answer.chatId, kOwnerToForwarder);
    const Notification relayed = onlyNote(deliver(owner_, answer, forwarder_), 31);
    EXPECT_EQ(relayed.chatId, kForwarderToOwner);
    EXPECT_EQ(relayed.fwdToChatId, r.atForwarder);
    EXPECT_TRUE(deliver(forwarder_, relayed, *r.peer).empty());
  }
  void answerRecipient(const Notification& answer) { answerRecipient(answer, rita_); }

  // The owner decides on the waiting request of `recipientId` (of the
  // oldest when empty); the answer it raises.
  Notification decide(bool grant, const std::string& recipientId = std::string()) {
    const std::string recipient =
        recipientId.empty() ? std::string() : R"(,"recipientId":)" + jsonQuoted(recipientId);
    EXPECT_EQ(owner_.call("answerForwardRequest",
                          R"({"chatId":100,"fileName":)" + jsonQuoted(stored_) +
                              R"(,"fileHash":)" + jsonQuoted(digest_) + R"(,"grant":)" +
                              (grant ? "true" : "false") + recipient + "}"),
              "true");
    const Notification answer = onlyNote(owner_.take(), 30);
    EXPECT_EQ(message(answer).msgtype(),
              grant ? VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST
                    : VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED);
    return answer;
  }

  // The recipients' access runs out, and so has the forwarder's window at
  // the owner, after which the owner renews.
  void expire(const std::vector<ChatPeer*>& recipients) {
    for (ChatPeer* peer : recipients) {
      peer->exec("UPDATE ForwardRecipientSplitKeys SET expiry_time = 1;");
    }
    owner_.exec("UPDATE SentSplitKeys SET expiry_time = 1;");
  }
  void expire() { expire({&recipient_}); }

  // A recipient of its own for one case of an order table, holding nothing
  // of the owner's material: set up with the forwarder on a chat of its
  // own. Each stays until the fixture ends, so that no chat of the relay
  // outlives its program.
  Recipient freshRecipient() {
    const int n = static_cast<int>(readers_.size());
    const int chat = 310 + n;
    readers_.push_back(std::make_unique<ChatPeer>(kRecipientToForwarder, 11000 + 2000 * n));
    ChatPeer& peer = *readers_.back();
    relay_.connect(forwarder_.core(), chat, peer.core(), kRecipientToForwarder);
    const std::string id = "reader" + std::to_string(n) + "@example.org";
    startUser(peer, id.c_str(), "Reader");
    setUpChat(forwarder_, chat, peer);
    return {&peer, chat, ""};
  }

  // The recipient's record of the file: owner chat, file name, state and
  // access time.
  static std::vector<std::string> recipientRecords(ChatPeer& peer) {
    return dbRows(peer.dir() / ".vessomar/dbase/vsmchat.db",
                  "SELECT owner_chat_id, file_name, state, access_time FROM "
                  "ForwardRecipientSplitKeys ORDER BY splitkeys_id;");
  }

  ChatPeer owner_{kOwnerToForwarder, 1000};
  ChatPeer forwarder_{kForwarderToOwner, 3000};
  ChatPeer recipient_{kRecipientToForwarder, 5000};
  Recipient rita_{&recipient_, kForwarderToRecipient, ""};
  ChatRelay relay_;
  std::string original_;
  std::string container_;
  std::string name_;
  std::string stored_;
  std::string digest_;
  std::vector<std::unique_ptr<ChatPeer>> readers_;  // last: ended first
};

TEST_F(ForwardRoad, RecipientOpensRenewsIsDeniedAndLosesAccess) {
  forwardTo(rita_, "Rita");

  // First open: the owner answers at once, and the file opens.
  const Notification granted = onlyNote(askOwner("SPLITKEYS_REQUESTING"), 30);
  EXPECT_EQ(message(granted).msgtype(), VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST);
  answerRecipient(granted);
  expectOpened();

  // The forwarder opens its own copy too.
  const fs::path atForwarder = forwarder_.dir() / "inbox" / stored_;
  EXPECT_EQ(openAt(forwarder_, kForwarderToRecipient, rita_.copy, 1), atForwarder.string());
  EXPECT_EQ(readFile(atForwarder), original_);

  // Access runs out and is renewed.
  expire();
  answerRecipient(onlyNote(askOwner("SPLITKEYS_EXPIRED"), 30));
  expectOpened();

  // The recipient's access alone runs out, the owner's window for the
  // forwarder lasts: the owner's standing grant answers.
  recipient_.exec("UPDATE ForwardRecipientSplitKeys SET expiry_time = 1;");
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
  EXPECT_EQ(asked.filename(), stored_);
  EXPECT_EQ(asked.hash().data(), digest_);
  EXPECT_EQ(asked.forid(), "rita@example.org");
  EXPECT_EQ(asked.forname(), "Rita");
  EXPECT_EQ(openAtRecipient(), "SPLITKEYS_REQUESTED");
  answerRecipient(decide(false));

  // A forwarder that names the file otherwise: the prompt shows the owner's
  // name, and the recipient as the forwarder named it.
  VessPDU claim = waitingRequest;
  claim.mutable_splitkeysreq()->set_filename("holiday-photo.jpg");
  claim.mutable_splitkeysreq()->set_forid("mallory@example.org");
  claim.mutable_splitkeysreq()->set_forname("Mallory");
  owner_.event(6, kOwnerToForwarder, claim.SerializeAsString());
  const VessPDU shown = message(onlyNote(owner_.settle(), 19));
  EXPECT_EQ(shown.msgtype(), VSM_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST);
  EXPECT_EQ(shown.splitkeysreq().filename(), stored_);
  EXPECT_EQ(shown.splitkeysreq().hash().data(), digest_);
  EXPECT_EQ(shown.splitkeysreq().forid(), "mallory@example.org");
  EXPECT_EQ(shown.splitkeysreq().forname(), "Mallory");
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
  EXPECT_EQ(openAt(forwarder_, kForwarderToRecipient, rita_.copy, 1), "SPLITKEYS_REVOKED");
  EXPECT_TRUE(recipient_.take().empty());
  EXPECT_TRUE(forwarder_.take().empty());

  // A request the recipient sent before the revocation reached it: the
  // forwarder no longer relays anything for the file.
  VessPDU request;
  request.set_msgtype(VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST);
  request.mutable_splitkeysreq()->set_filename(stored_);
  request.mutable_splitkeysreq()->mutable_hash()->set_data(digest_);
  request.mutable_splitkeysreq()->set_forid("rita@example.org");
  request.mutable_splitkeysreq()->set_forname("Rita");
  forwarder_.event(6, kForwarderToRecipient, request.SerializeAsString());
  EXPECT_TRUE(forwarder_.settle().empty());
  EXPECT_EQ(openAt(forwarder_, kForwarderToRecipient, rita_.copy, 1), "SPLITKEYS_REVOKED");

  // A relayed request for a file the owner holds no record of: "deleted",
  // which the forwarder does not pass on.
  owner_.exec("DELETE FROM SentSplitKeys;");
  VessPDU relayed = request;
  relayed.set_msgtype(VSM_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST);
  owner_.event(6, kOwnerToForwarder, relayed.SerializeAsString());
  const Notification deleted = onlyNote(owner_.settle(), 30);
  EXPECT_EQ(message(deleted).msgtype(), VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_DELETED);
  EXPECT_EQ(message(deleted).splitkeysresp().hash().data(), digest_);
  EXPECT_TRUE(deliver(owner_, deleted, forwarder_).empty());
}

// The file forwarded to two recipients: each asks and is answered for
// itself, and a revocation reaches both.
// A container with one bit changed in a name it carries is refused where
// it is: the forwarder neither opens nor forwards it and sends nothing, and
// a copy changed so does not open at the recipient, whose request and grant
// were carried.
TEST_F(ForwardRoad, ADamagedContainerIsRefusedWhereItIs) {
  const auto damage = [](const fs::path& container, bool imageName) {
    Blob blob;
    EXPECT_TRUE(blob.ParseFromString(readFile(container)));
    std::string& name = imageName ? *blob.mutable_kgms(0) : *blob.mutable_kdfs(0);
    name[0] = static_cast<char>(name[0] ^ 0x01);
    writeFile(container, blob.SerializeAsString());
  };
  const fs::path inbox = forwarder_.dir() / "inbox";
  const std::string genuine = readFile(inbox / name_);
  damage(inbox / name_, true);
  EXPECT_EQ(forwarder_.member("decryptFile",
                              R"({"chatId":200,"filePath":)" + jsonQuoted(inbox.string()) +
                                  R"(,"fileName":)" + jsonQuoted(name_) + R"(,"direction":0})",
                              "decryptedFile"),
            "");
  EXPECT_EQ(forwarder_.member("forwardFile",
                              R"({"chatId":200,"forwardToChatId":300,"forwardToName":"Rita",)"
                              R"("filePath":)" + jsonQuoted(inbox.string()) +
                                  R"(,"fileName":)" + jsonQuoted(name_) + R"(,"outgoing":1})",
                              "forwardedFile"),
            "");
  EXPECT_TRUE(forwarder_.take().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(inbox), fs::directory_iterator()), 1);

  writeFile(inbox / name_, genuine);
  forwardTo(rita_, "Rita");
  answerRecipient(onlyNote(askOwner("SPLITKEYS_REQUESTING"), 30));
  const fs::path copy = recipient_.dir() / "inbox" / rita_.copy;
  const std::string genuineCopy = readFile(copy);
  for (bool imageName : {true, false}) {
    damage(copy, imageName);
    EXPECT_EQ(openAtRecipient(), "") << imageName;
    EXPECT_TRUE(recipient_.take().empty());
    EXPECT_FALSE(fs::exists(recipient_.dir() / "inbox" / stored_));
    writeFile(copy, genuineCopy);
  }
  expectOpened();
}

TEST_F(ForwardRoad, TwoRecipientsOpenApartAndLoseAccessTogether) {
  ChatPeer sam{kRecipientToForwarder, 7000};
  relay_.connect(forwarder_.core(), kForwarderToSecond, sam.core(), kRecipientToForwarder);
  startUser(sam, "sam@example.org", "Sam");
  setUpChat(forwarder_, kForwarderToSecond, sam);
  Recipient second{&sam, kForwarderToSecond, ""};
  forwardTo(rita_, "Rita");
  forwardTo(second, "Sam");

  // Answered at once, each answer reaches the recipient that asked.
  answerRecipient(onlyNote(askOwner("SPLITKEYS_REQUESTING", rita_), 30), rita_);
  answerRecipient(onlyNote(askOwner("SPLITKEYS_REQUESTING", second), 30), second);
  expectOpened(rita_);
  expectOpened(second);

  // The owner decides: both wait; the later is answered first, by its id,
  // then the oldest.
  EXPECT_EQ(owner_.call("setConfiguration", R"({"key":"notify_forward_access","value":"true"})"),
            "true");
  expire({&recipient_, &sam});
  onlyNote(askOwner("SPLITKEYS_EXPIRED", rita_), 19);
  const Notification samWaits = onlyNote(askOwner("SPLITKEYS_EXPIRED", second), 19);
  EXPECT_EQ(message(samWaits).splitkeysreq().forid(), "sam@example.org");
  answerRecipient(decide(true, "sam@example.org"), second);
  answerRecipient(decide(false), rita_);
  expectOpened(second);
  EXPECT_EQ(openAtRecipient(rita_), "SPLITKEYS_DENIED");

  // Revoked, the file is revoked for both.
  EXPECT_EQ(owner_.call("revokeMsg", R"({"chatId":100,"fileName":)" + jsonQuoted(name_) + "}"),
            "true");
  const std::vector<Notification> passedOn =
      deliver(owner_, onlyNote(owner_.take(), 22), forwarder_);
  ASSERT_EQ(passedOn.size(), 2u);
  for (const Recipient& r : {rita_, second}) {
    const auto note = std::find_if(passedOn.begin(), passedOn.end(), [&](const Notification& n) {
      return n.code == 34 && n.fwdToChatId == r.atForwarder;
    });
    ASSERT_NE(note, passedOn.end()) << r.atForwarder;
    EXPECT_TRUE(deliver(forwarder_, *note, *r.peer).empty());
  }
  for (Recipient* r : {&rita_, &second}) {
    EXPECT_EQ(openAtRecipient(*r), "SPLITKEYS_REVOKED");
    EXPECT_TRUE(r->peer->take().empty());
  }
  EXPECT_FALSE(sam.sawFailure());
}

// Two files of one record of the owner forwarded to a recipient, the
// earlier forward's message held back by the chat client: carried after the
// later file's request, after the later file opened, or never. The later
// file opens once its own forward, request and grant are carried; the
// earlier one, once its own are.
TEST_F(ForwardRoad, AForwardOpensWhateverBecameOfAnEarlierForwardsMessage) {
  // The earlier file, protected under the record of the first one.
  owner_.exec("DELETE FROM SentKdfs WHERE kdf_name NOT IN (SELECT kdf_name FROM SentSplitKeys);");
  const std::string earlierContent = std::string("the earlier\0memo", 16);
  writeFile(owner_.dir() / "docs/memo.txt", earlierContent);
  const std::string earlier = owner_.member(
      "encryptFile",
      R"({"chatId":100,"filePath":)" + jsonQuoted((owner_.dir() / "docs").string()) +
          R"(,"fileName":"memo.txt","deleteInputFile":false})",
      "encryptedFile");
  ASSERT_FALSE(earlier.empty());
  const std::string earlierName = fs::path(earlier).filename().string();
  const std::string earlierStored = earlierName.substr(0, earlierName.size() - 4);
  EXPECT_TRUE(deliver(owner_,
                      owner_.grantPoints(100, earlier,
                                         R"("allowDownload":1,"allowForward":1,"accessTime":60)"),
                      forwarder_)
                  .empty());
  fs::copy_file(earlier, forwarder_.dir() / "inbox" / earlierName);

  enum When { kAfterTheRequest, kAfterTheOpen, kNever };
  const struct {
    const char* what;
    When when;
  } cases[] = {
      {"earlier forward carried between the later one's request and grant", kAfterTheRequest},
      {"earlier forward carried after the later file opened", kAfterTheOpen},
      {"earlier forward never carried", kNever},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recipient first = freshRecipient();
    Recipient later = first;
    ChatPeer& peer = *first.peer;
    const Notification held = forwardOnly(first, earlierName, "Reader");
    const Notification carried = forwardOnly(later, name_, "Reader");
    EXPECT_EQ(message(carried).splitkeysresp().kdfs(), message(held).splitkeysresp().kdfs());
    EXPECT_TRUE(deliver(forwarder_, carried, peer).empty());
    const Notification grant = onlyNote(askOwner("SPLITKEYS_REQUESTING", later), 30);
    if (c.when == kAfterTheRequest) {
      EXPECT_TRUE(deliver(forwarder_, held, peer).empty());
    }
    answerRecipient(grant, later);
    expectOpened(later);
    if (c.when == kAfterTheOpen) {
      EXPECT_TRUE(deliver(forwarder_, held, peer).empty());
    }
    if (c.when != kNever) {
      answerRecipient(onlyNote(askOwner("SPLITKEYS_REQUESTING", first), 30), first);
      expectOpened(first, earlierStored, earlierContent);
    }

    // The rights stored: the owner grants the reading, for its access time.
    std::vector<std::string> rights = {name_ + "|1|0|0|60"};
    if (c.when != kNever) rights.push_back(earlierName + "|1|0|0|60");
    EXPECT_EQ(dbRows(peer.dir() / ".vessomar/dbase/vsmchat.db",
                     "SELECT file_name, state, can_download, can_forward, access_time FROM "
                     "ForwardRecipientSplitKeys ORDER BY splitkeys_id;"),
              rights);
    EXPECT_FALSE(peer.sawFailure());
  }
}

// A copy opened before its forward message was stored: before the chat
// client handed the message over, or the moment it did, the event loop not
// having stored it yet. The open's request is kept: the copy opens once its
// forward, a request and the owner's grant are carried, the grant before
// the forward or after it. A revocation carried meanwhile still holds.
TEST_F(ForwardRoad, ACopyOpenedBeforeItsForwardIsStoredOpensOnceAllIsCarried) {
  enum Open { kBeforeHandingOver, kWhileTheLoopHoldsIt };
  enum Grant { kBeforeTheForward, kAfterTheForward };
  const struct {
    const char* what;
    Open open;
    Grant grant;
  } cases[] = {
      {"opened before the forward was handed over, granted before it is carried",
       kBeforeHandingOver, kBeforeTheForward},
      {"opened before the forward was handed over, granted after it is carried",
       kBeforeHandingOver, kAfterTheForward},
      {"opened the moment the forward was handed over", kWhileTheLoopHoldsIt, kAfterTheForward},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recipient r = freshRecipient();
    ChatPeer& peer = *r.peer;
    const Notification forward = forwardOnly(r, name_, "Reader");
    if (c.open == kWhileTheLoopHoldsIt) {
      // Handed over while the loop is held: queued, not stored.
      EXPECT_EQ(peer.call("stopConsumer", "{}"), "Native event loop stoped");
      EXPECT_TRUE(relay_.deliver(forwarder_.core(), forward));
    }
    const Notification grant = onlyNote(askOwner("SPLITKEYS_REQUESTING", r), 30);
    EXPECT_EQ(openAtRecipient(r), "SPLITKEYS_REQUESTED");
    if (c.open == kWhileTheLoopHoldsIt) {
      EXPECT_EQ(peer.call("startEventLoop", "{}"), "Native event loop started");
      EXPECT_TRUE(peer.settle().empty());
    }
    if (c.grant == kBeforeTheForward) answerRecipient(grant, r);
    if (c.open == kBeforeHandingOver) {
      EXPECT_TRUE(deliver(forwarder_, forward, peer).empty());
    }
    if (c.grant == kAfterTheForward) answerRecipient(grant, r);
    expectOpened(r);
    EXPECT_TRUE(peer.take().empty());
    EXPECT_EQ(recipientRecords(peer),
              std::vector<std::string>{std::to_string(kForwarderToOwner) + "|" + name_ + "|1|60"});
    EXPECT_FALSE(peer.sawFailure());
  }

  // Opened early and granted, then the file is revoked before the forward
  // is carried: the forward finds it revoked, and no open asks again.
  Recipient r = freshRecipient();
  const Notification forward = forwardOnly(r, name_, "Reader");
  answerRecipient(onlyNote(askOwner("SPLITKEYS_REQUESTING", r), 30), r);
  EXPECT_EQ(owner_.call("revokeMsg", R"({"chatId":100,"fileName":)" + jsonQuoted(name_) + "}"),
            "true");
  const std::vector<Notification> passedOn =
      deliver(owner_, onlyNote(owner_.take(), 22), forwarder_);
  const auto toR = std::find_if(passedOn.begin(), passedOn.end(), [&](const Notification& n) {
    return n.code == 34 && n.fwdToChatId == r.atForwarder;
  });
  ASSERT_NE(toR, passedOn.end());
  EXPECT_TRUE(deliver(forwarder_, *toR, *r.peer).empty());
  EXPECT_TRUE(deliver(forwarder_, forward, *r.peer).empty());
  EXPECT_EQ(openAtRecipient(r), "SPLITKEYS_REVOKED");
  EXPECT_TRUE(r.peer->take().empty());
  EXPECT_FALSE(r.peer->sawFailure());
}

}  // namespace
