// Relaying forwarded key requests: the forwarder passes the recipient's
// requests to the owner and the owner's answers back, field by field, to the
// chat its relay record names; the recipient applies the answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vsm_forward_fixture.h"
#include "vsm_raw_table.h"

namespace {

namespace fs = std::filesystem;

// Points are key material and bytes: zero bytes must pass, the text must
// never reach a log.
const std::string kPoints = std::string("SECRET\0POINTS\xff", 14);

VessPDU ownerAnswer(int type, const std::string& digest, const std::string& points = kPoints) {
  VessPDU pdu;
  pdu.set_msgtype(type);
  PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
  resp->set_filename("doc.txt");
  resp->mutable_hash()->set_data(digest);
  resp->set_kdfs("kdf_1");
  resp->mutable_splitkeyspts()->set_data(points);
  resp->set_allowdownload(true);
  resp->set_allowforward(true);
  resp->set_accesstime(30);
  resp->set_ownerid(99);  // not one of the seven: not passed on
  return pdu;
}

class Relay : public ForwardTest {
 protected:
  void SetUp() override {
    name_ = receiveProtectedFile();
    copy_ = forwardToRecipient(name_);
    EXPECT_EQ(openAsRecipient(copy_), "SPLITKEYS_REQUESTING");
    request_ = only(VSM_APP_STATUS_FORWARD_SPLITKEYS_REQUEST);
  }
  std::string relayState() {
    return forwarder_.raw().value("SELECT group_concat(recipient_chat_id || ':' || state) FROM "
                                  "ForwardRelaySplitKeys;");
  }

  std::string name_;
  std::string copy_;
  Notification request_;
};

TEST_F(Relay, RequestGoesToTheOwnerChatOfTheRelayRecord) {
  receive(forwarder_, kToRecipient, request_.pdu);
  const VessPDU pdu = onlyMessage(VSM_APP_STATUS_RELAY_FORWARD_SPLITKEYS_REQUEST, kToRecipient,
                                  kFromOwner, VSM_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST);
  const VessPDU asked = parsePdu(request_.pdu);
  EXPECT_EQ(pdu.splitkeysreq().SerializeAsString(), asked.splitkeysreq().SerializeAsString());
  EXPECT_EQ(relayState(), "9:6");

  // A request for a file never forwarded to that chat goes nowhere.
  VessPDU other = asked;
  other.mutable_splitkeysreq()->mutable_hash()->set_data(std::string(64, 'e'));
  receive(forwarder_, kToRecipient, other);
  receive(forwarder_, kFromOwner, asked);  // nor one from the owner's chat
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(relayState(), "9:6");
}

// The same file forwarded to a second chat, whose recipient asked too: an
// answer goes to the chat of the recipient it names, field by field.
TEST_F(Relay, AnswersGoBackFieldByFieldToTheRecipientTheyName) {
  seedChat(forwarder_, 10, "sent");
  ASSERT_TRUE(forwarder_.si()
                  .vsm_file_forward_peer_add_request(kFromOwner, 10, "Sam", forwarder_.files(),
                                                     name_, true, kSeq)
                  .success);
  take();
  VessPDU samAsks = parsePdu(request_.pdu);
  samAsks.mutable_splitkeysreq()->set_forid("sam@example.org");
  receive(forwarder_, 10, samAsks);
  receive(forwarder_, kToRecipient, request_.pdu);
  EXPECT_EQ(take().size(), 2u);
  EXPECT_EQ(forwarder_.raw().value("SELECT group_concat(recipient_chat_id || ':' || "
                                   "recipient_email) FROM ForwardRelaySplitKeys;"),
            "9:rita@example.org,10:sam@example.org");

  VessPDU grant = ownerAnswer(17, digest_);
  grant.mutable_splitkeysreq()->set_forid("sam@example.org");
  receive(forwarder_, kFromOwner, grant);
  const Notification granted = only(VSM_APP_STATUS_RELAY_BACKWARD_SPLITKEYS_RESPONSE);
  EXPECT_EQ(granted.chatId, kFromOwner);
  EXPECT_EQ(granted.fwdToChatId, 10);
  EXPECT_EQ(granted.seqNo, kSeq);
  VessPDU expected = ownerAnswer(VSM_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE, digest_);
  expected.mutable_splitkeysresp()->clear_ownerid();
  EXPECT_EQ(granted.pdu, expected.SerializeAsString());
  EXPECT_EQ(relayState(), "9:6,10:7");
  EXPECT_TRUE(log_.contains("hash [" + digest_ + "] SK [14 bytes]"));
  EXPECT_FALSE(log_.contains("SECRET"));

  VessPDU refusal = ownerAnswer(19, digest_);
  refusal.mutable_splitkeysreq()->set_forid("rita@example.org");
  receive(forwarder_, kFromOwner, refusal);
  const Notification refused = only(VSM_APP_STATUS_RELAY_BACKWARD_SPLITKEYS_RESPONSE);
  EXPECT_EQ(refused.fwdToChatId, kToRecipient);
  VessPDU blocked;
  blocked.set_msgtype(VSM_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED);
  blocked.mutable_splitkeysresp()->set_filename("doc.txt");
  blocked.mutable_splitkeysresp()->mutable_hash()->set_data(digest_);
  EXPECT_EQ(refused.pdu, blocked.SerializeAsString());
  EXPECT_EQ(relayState(), "9:7,10:7");

  // An answer that names nobody (an owner that does not) goes to the first
  // recipient whose request waits, else to the first; one that names a
  // recipient the forwarder does not know goes nowhere.
  const struct {
    const char* named;
    const char* states;  // of chats 9 and 10
    int to;
  } cases[] = {{"", "6,6", kToRecipient},
               {"", "7,6", 10},
               {"", "0,7", kToRecipient},
               {"olga@example.org", "6,6", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.named) + " " + c.states);
    const std::string states = c.states;
    forwarder_.raw().exec("UPDATE ForwardRelaySplitKeys SET state = CASE recipient_chat_id WHEN 9 "
                          "THEN " + states.substr(0, 1) + " ELSE " + states.substr(2) + " END;");
    VessPDU answer = ownerAnswer(17, digest_);
    if (*c.named) answer.mutable_splitkeysreq()->set_forid(c.named);
    receive(forwarder_, kFromOwner, answer);
    const std::vector<Notification> notes = take();
    if (c.to == 0) {
      EXPECT_TRUE(notes.empty());
      continue;
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].fwdToChatId, c.to);
  }

  // Answers about files not forwarded, or from another chat, go nowhere.
  receive(forwarder_, kFromOwner, ownerAnswer(17, std::string(64, 'e')));
  receive(forwarder_, kFromOwner, ownerAnswer(19, std::string(64, 'e')));
  receive(forwarder_, kToRecipient, ownerAnswer(17, digest_));
  EXPECT_TRUE(take().empty());
}

// A request the forwarder relayed while its relay records kept no user id,
// answered by the owner once the forwarder was upgraded: the answer names
// its recipient, the record names nobody, and the answer still reaches the
// recipient, which then opens the file. A record that names the recipient
// comes first.
TEST_F(Relay, ARequestWaitingAcrossAnUpgradeIsAnswered) {
  receive(forwarder_, kToRecipient, request_.pdu);
  const Notification relayed = only(VSM_APP_STATUS_RELAY_FORWARD_SPLITKEYS_REQUEST);
  // The forwarder's database as the older version left it, then its next
  // start.
  SystemInstance& forwarder = forwarder_.si();
  forwarder.closeDatabase();
  dropRelayRecipientColumn(forwarder_.raw());
  forwarder.connectToDatabase();
  forwarder.initializeDatabaseSchema();
  EXPECT_EQ(forwarder_.raw().value("SELECT quote(recipient_email) FROM ForwardRelaySplitKeys;"),
            "''");
  EXPECT_EQ(relayState(), "9:6");

  // Since then the file went to Sam too, who asked: an answer for Sam goes
  // to Sam's chat, whose record names Sam.
  seedChat(forwarder_, 10, "sent");
  ASSERT_TRUE(forwarder.vsm_file_forward_peer_add_request(kFromOwner, 10, "Sam",
                                                          forwarder_.files(), name_, true, kSeq)
                  .success);
  take();
  VessPDU samAsks = parsePdu(request_.pdu);
  samAsks.mutable_splitkeysreq()->set_forid("sam@example.org");
  receive(forwarder_, 10, samAsks);
  only(VSM_APP_STATUS_RELAY_FORWARD_SPLITKEYS_REQUEST);
  VessPDU forSam = ownerAnswer(17, digest_);
  forSam.mutable_splitkeysreq()->set_forid("sam@example.org");
  receive(forwarder_, kFromOwner, forSam);
  EXPECT_EQ(only(VSM_APP_STATUS_RELAY_BACKWARD_SPLITKEYS_RESPONSE).fwdToChatId, 10);
  EXPECT_EQ(relayState(), "9:6,10:7");

  // The owner answers the request that waited, naming its recipient.
  receive(owner_, kOwnerChat, relayed.pdu);
  const Notification grant = only(VSM_APP_STATUS_REVERT_FORWARD_SPLITKEYS_REQUEST);
  EXPECT_EQ(parsePdu(grant.pdu).splitkeysreq().forid(), "rita@example.org");
  relayAnswerToRecipient(grant);
  EXPECT_EQ(relayState(), "9:7,10:7");
  const std::string opened = openAsRecipient(copy_);
  EXPECT_EQ(opened, recipient_.files() + "/" + name_.substr(0, name_.size() - 4));
  EXPECT_EQ(readFile(opened), content_);
}

TEST_F(Relay, RecipientAppliesTheRelayedAnswer) {
  const std::string columns =
      "SELECT state, can_download, can_forward, access_time, kdf_name, "
      "hex(owners_share_points) FROM ForwardRecipientSplitKeys;";
  const std::string pointsHex = "53454352455400504F494E5453FF";
  struct Case {
    int type;
    std::string points;
    VsmRows after;  // the record
  } cases[] = {
      {18, kPoints, {{"1", "1", "1", "30", "kdf_1", pointsHex}}},
      // No points: refused, with the rights and access time stored all the same.
      {18, "", {{"4", "1", "1", "30", "kdf_1", ""}}},
      // A refusal changes nothing but the state.
      {20, kPoints, {{"4", "0", "0", "0", "kdf_1", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.points.size()));
    recipient_.raw().exec(
        "UPDATE ForwardRecipientSplitKeys SET state = 2, can_download = 0, can_forward = 0, "
        "access_time = 0, owners_share_points = '';");
    const int64_t before = rawtable::nowSeconds();
    receive(recipient_, kFromForwarder, ownerAnswer(c.type, digest_, c.points));
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(recipient_.raw().rows(columns), c.after);
    if (c.type == 18) {
      const int64_t expiry = std::stoll(
          recipient_.raw().value("SELECT expiry_time FROM ForwardRecipientSplitKeys;"));
      EXPECT_GE(expiry, before + 30 * 60);
      EXPECT_LE(expiry, rawtable::nowSeconds() + 30 * 60);
    }
  }
  // An answer about another file, or from another chat, touches nothing.
  const VsmRows held = recipient_.raw().rows(columns);
  receive(recipient_, kFromForwarder, ownerAnswer(18, std::string(64, 'e')));
  recipient_.si().setChat(22, VSM_CHAT_TYPE_SINGLE, "other");
  receive(recipient_, 22, ownerAnswer(18, digest_));
  EXPECT_EQ(recipient_.raw().rows(columns), held);
}

TEST(RelayCallbacks, BytesThatDoNotParseAreReported) {
  ForwardSides t;
  const std::function<void(SystemInstance&, EventPayload*)> callbacks[] = {
      vsm_cb_received_forward_sk_request, vsm_cb_received_relay_back_forward_sk_request,
      vsm_cb_owner_relay_forward_blocked, vsm_cb_received_relay_back_forward_sk_response,
      vsm_cb_relay_recipient_forward_blocked};
  for (const auto& callback : callbacks) {
    EventPayload event;
    event.chatId = kToRecipient;
    event.seqno = kSeq;
    event.pdu = "\xff\xff";
    t.log_.clear();
    callback(t.forwarder_.si(), &event);
    const Notification failed = t.only(VSM_APP_STATUS_FAILED);
    EXPECT_EQ(failed.chatId, kToRecipient);
    EXPECT_EQ(failed.seqNo, kSeq);
    EXPECT_EQ(failed.pdu, "");
    EXPECT_TRUE(t.log_.contains("Failed to parse PDU from byte stream"));

    // An event of no peer chat is dropped.
    event.chatId = 0;
    callback(t.forwarder_.si(), &event);
    EXPECT_TRUE(t.take().empty());
  }
}

}  // namespace
