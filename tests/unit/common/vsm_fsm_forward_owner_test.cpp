// The owner's answers to relayed key requests: at once, or once the user
// decided; and what the owner's records of the file settle on their own.
#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

#include "vsm_file_keys.h"
#include "vsm_forward_fixture.h"
#include "vsm_raw_table.h"

namespace {

const char* kRecord =
    "SELECT recipient_email, recipient_name, kdf_name, min_share, owners_share_points, state, "
    "can_download, can_forward, access_time FROM ForwardOwnerSplitKeys;";

class ForwardOwner : public ForwardTest {
 protected:
  void SetUp() override {
    name_ = receiveProtectedFile();
    ownPoints_ = owner_.raw().value("SELECT my_share_points FROM SentSplitKeys;");
  }

  VessPDU relayed(const std::string& digest, const std::string& forId = "rita@example.org") {
    VessPDU pdu;
    pdu.set_msgtype(VSM_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST);
    PeerSplitKeysPtsRequest* req = pdu.mutable_splitkeysreq();
    req->set_filename(name_.substr(0, name_.size() - 4));
    req->mutable_hash()->set_data(digest);
    req->set_forid(forId);
    req->set_forname("Rita");
    return pdu;
  }
  // The owner's one answer on the relay chat to a request, which must be of
  // `type`.
  VessPDU answerTo(const VessPDU& request, int type) {
    receive(owner_, kOwnerChat, request);
    return onlyMessage(VSM_APP_STATUS_REVERT_FORWARD_SPLITKEYS_REQUEST, kOwnerChat, 0, type);
  }
  VsmRows record() { return owner_.raw().rows(kRecord); }
  VsmRows recordIn(const std::string& state) {
    return {{"rita@example.org", "Rita", "kdf_1", "4", ownPoints_, state, "0", "0", "60"}};
  }

  std::string name_;
  std::string ownPoints_;
};

// What a grant carries: the record the file was protected with, an empty
// text encrypted under its metadata key, no rights, the forwarder's time,
// and the recipient it is for.
void expectGrant(ChatSide& owner, const VessPDU& answer, const std::string& digest,
                 const std::string& recipient = "rita@example.org") {
  EXPECT_EQ(answer.splitkeysreq().forid(), recipient);
  const PeerSplitKeysPtsResponse& resp = answer.splitkeysresp();
  EXPECT_EQ(resp.hash().data(), digest);
  EXPECT_EQ(resp.kdfs(), "kdf_1");
  EXPECT_FALSE(resp.allowdownload());
  EXPECT_FALSE(resp.allowforward());
  EXPECT_EQ(resp.accesstime(), 60);
  const VsmKeyNonce keys = deriveMetadataKey(owner.si().getKdfRecord(kOwnerChat, "SentKdfs", "kdf_1"));
  const std::string& sealed = resp.splitkeyspts().data();
  ASSERT_EQ(sealed.size(), crypto_aead_aegis256_ABYTES);
  unsigned long long length = 1;
  EXPECT_EQ(crypto_aead_aegis256_decrypt(nullptr, &length, nullptr,
                                         reinterpret_cast<const unsigned char*>(sealed.data()),
                                         sealed.size(), nullptr, 0, keys.nonce, keys.key),
            0);
  EXPECT_EQ(length, 0u);
}

TEST_F(ForwardOwner, AtOnceGrantThenGrantAgainThenRenewAfterTheExpiry) {
  const VessPDU grant = answerTo(relayed(digest_), VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST);
  EXPECT_EQ(grant.splitkeysresp().filename(), name_.substr(0, name_.size() - 4));
  expectGrant(owner_, grant, digest_);
  EXPECT_EQ(record(), recordIn("1"));
  EXPECT_TRUE(log_.contains("Unable to access notify_forward_access configuration"));

  // Asked again before the forwarder's access runs out (the grant never
  // reached the recipient's record): the standing decision answers, as the
  // owner's records say now; a request that waits for the user stays so.
  const struct {
    const char* what;
    const char* change;
    int type;  // 0: no answer
    int accessTime;
    const char* state;
  } again[] = {
      {"granted before", "", VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST, 60, "1"},
      {"access time changed since", "UPDATE SentSplitKeys SET access_time = 90;",
       VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST, 90, "1"},
      {"waiting for the user", "UPDATE ForwardOwnerSplitKeys SET state = 8;", 0, 90, "8"},
      {"refused", "UPDATE ForwardOwnerSplitKeys SET state = 4;",
       VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED, 90, "4"},
      {"forwarding withdrawn since",
       "UPDATE ForwardOwnerSplitKeys SET state = 1; UPDATE SentSplitKeys SET can_forward = 0;",
       VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED, 90, "1"},
      {"revoked since", "UPDATE SentSplitKeys SET can_forward = 1, revoked = 1;",
       VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED, 90, "1"},
  };
  for (const auto& c : again) {
    SCOPED_TRACE(c.what);
    owner_.raw().exec(c.change);
    const int64_t before = rawtable::nowSeconds();
    if (c.type == 0) {
      receive(owner_, kOwnerChat, relayed(digest_));
      EXPECT_TRUE(take().empty());
      EXPECT_TRUE(log_.contains("Invalid request by peer Rita(rita@example.org)"));
    } else {
      const VessPDU answer = answerTo(relayed(digest_), c.type);
      if (c.type == VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST) {
        EXPECT_EQ(answer.splitkeysresp().accesstime(), c.accessTime);
        EXPECT_GE(std::stoll(owner_.raw().value("SELECT expiry_time FROM ForwardOwnerSplitKeys;")),
                  before + 60 * c.accessTime);
      }
    }
    EXPECT_EQ(owner_.raw().value("SELECT state || ':' || access_time FROM ForwardOwnerSplitKeys;"),
              std::string(c.state) + ":" + std::to_string(c.accessTime));
  }
  owner_.raw().exec(
      "UPDATE SentSplitKeys SET revoked = 0, access_time = 60; UPDATE ForwardOwnerSplitKeys SET "
      "access_time = 60;");

  // After it, the grant is renewed; the record's state stays as it was.
  owner_.raw().exec("UPDATE SentSplitKeys SET expiry_time = 1;");
  owner_.raw().exec("UPDATE ForwardOwnerSplitKeys SET state = 2, access_time = 0, expiry_time = 1;");
  const int64_t before = rawtable::nowSeconds();
  expectGrant(owner_, answerTo(relayed(digest_), VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST),
              digest_);
  EXPECT_EQ(record(), recordIn("2"));
  EXPECT_GE(std::stoll(owner_.raw().value("SELECT expiry_time FROM ForwardOwnerSplitKeys;")),
            before + 3600);

  // A recipient refused or revoked stays so.
  for (const char* state : {"3", "4", "5"}) {
    owner_.raw().exec(std::string("UPDATE ForwardOwnerSplitKeys SET state = ") + state + ";");
    const VsmRows held = record();
    answerTo(relayed(digest_), VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED);
    EXPECT_EQ(record(), held);
  }
}

// What the sent record settles before any recipient record is looked at.
TEST_F(ForwardOwner, TheSentRecordSettlesSomeRequestsAlone) {
  const std::string unknown(64, 'e');
  const VessPDU deleted =
      answerTo(relayed(unknown), VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_DELETED);
  EXPECT_EQ(deleted.splitkeysresp().hash().data(), unknown);

  owner_.raw().exec("UPDATE SentSplitKeys SET can_forward = 0;");
  const VessPDU refused = answerTo(relayed(digest_), VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED);
  EXPECT_EQ(refused.splitkeysresp().hash().data(), digest_);

  owner_.raw().exec("UPDATE SentSplitKeys SET revoked = 1;");
  const VessPDU revoked = answerTo(relayed(digest_), VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED);
  EXPECT_EQ(revoked.splitkeysreq().hash().data(), digest_);
  EXPECT_EQ(revoked.splitkeysreq().filename(), name_.substr(0, name_.size() - 4));
  EXPECT_TRUE(record().empty());

  // A record that cannot be read is neither refused nor granted.
  owner_.raw().exec("UPDATE SentSplitKeys SET revoked = 0, can_forward = 1;");
  owner_.raw().exec("ALTER TABLE SentSplitKeys RENAME TO Hidden;");
  receive(owner_, kOwnerChat, relayed(digest_));
  owner_.raw().exec("ALTER TABLE Hidden RENAME TO SentSplitKeys;");
  const Notification failed = only(VSM_APP_STATUS_FAILED);
  EXPECT_EQ(failed.chatId, kOwnerChat);
  EXPECT_EQ(failed.pdu, "");
  EXPECT_TRUE(record().empty());
}

// The prompt shows the owner's own name for the file, whatever name the
// forwarder's request gives it.
TEST_F(ForwardOwner, WaitingRequestsAreAnnouncedAndAnsweredByTheUser) {
  owner_.si().setConfig("notify_forward_access", "true");
  SystemInstance& si = owner_.si();
  EXPECT_FALSE(si.vsm_owner_relay_forward_sk_response(kOwnerChat, digest_, "f", true, 3));

  VessPDU request = relayed(digest_);
  request.mutable_splitkeysreq()->set_filename("holiday-photo.jpg");
  receive(owner_, kOwnerChat, request);
  const Notification waiting = only(VSM_APP_STATUS_AWAITING_PEER_AUTH);
  EXPECT_EQ(waiting.chatId, kOwnerChat);
  EXPECT_EQ(waiting.seqNo, kSeq);
  EXPECT_EQ(waiting.pdu, relayed(digest_).SerializeAsString());
  EXPECT_EQ(record(), recordIn("8"));

  // Refused: type 19 for the recipient, the record blocked; nothing waits
  // any more.
  EXPECT_TRUE(si.vsm_owner_relay_forward_sk_response(kOwnerChat, digest_, "f", false, 3));
  Notification answer = only(VSM_APP_STATUS_REVERT_FORWARD_SPLITKEYS_REQUEST);
  EXPECT_EQ(answer.seqNo, 3);
  EXPECT_EQ(parsePdu(answer.pdu).msgtype(), VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED);
  EXPECT_EQ(parsePdu(answer.pdu).splitkeysresp().filename(), "f");
  EXPECT_EQ(parsePdu(answer.pdu).splitkeysreq().forid(), "rita@example.org");
  EXPECT_EQ(record(), recordIn("4"));
  EXPECT_FALSE(si.vsm_owner_relay_forward_sk_response(kOwnerChat, digest_, "f", true, 3));
  EXPECT_TRUE(take().empty());

  // Asked again: waiting again, then granted.
  receive(owner_, kOwnerChat, request);
  only(VSM_APP_STATUS_AWAITING_PEER_AUTH);
  EXPECT_EQ(record(), recordIn("8"));
  EXPECT_TRUE(si.vsm_owner_relay_forward_sk_response(kOwnerChat, digest_, "f", true, 4));
  answer = only(VSM_APP_STATUS_REVERT_FORWARD_SPLITKEYS_REQUEST);
  EXPECT_EQ(answer.seqNo, 4);
  expectGrant(owner_, parsePdu(answer.pdu), digest_);
  EXPECT_EQ(record(), recordIn("1"));

  // A waiting request is refused where the sent record settles it.
  receive(owner_, kOwnerChat, request);
  only(VSM_APP_STATUS_AWAITING_PEER_AUTH);
  owner_.raw().exec("UPDATE SentSplitKeys SET revoked = 1;");
  EXPECT_FALSE(si.vsm_owner_relay_forward_sk_response(kOwnerChat, digest_, "f", true, 5));
  EXPECT_EQ(parsePdu(only(VSM_APP_STATUS_REVERT_FORWARD_SPLITKEYS_REQUEST).pdu).msgtype(),
            VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED);
  EXPECT_FALSE(si.vsm_owner_relay_forward_sk_response(0, digest_, "f", true, 5));
  EXPECT_TRUE(take().empty());
}

// Two recipients of the file through the same forwarder: each request, and
// each decision, concerns that recipient's record alone.
TEST_F(ForwardOwner, EachRecipientIsAnsweredForItself) {
  SystemInstance& si = owner_.si();
  const auto states = [&] {
    return owner_.raw().value(
        "SELECT group_concat(recipient_email || ':' || state, ' ') FROM ForwardOwnerSplitKeys;");
  };
  const VessPDU rita = relayed(digest_);
  const VessPDU sam = relayed(digest_, "sam@example.org");
  answerTo(rita, VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST);

  si.setConfig("notify_forward_access", "true");
  receive(owner_, kOwnerChat, sam);
  only(VSM_APP_STATUS_AWAITING_PEER_AUTH);
  EXPECT_EQ(states(), "rita@example.org:1 sam@example.org:8");
  EXPECT_TRUE(si.vsm_owner_relay_forward_sk_response(kOwnerChat, digest_, "f", false, 3,
                                                     "sam@example.org"));
  take();
  EXPECT_EQ(states(), "rita@example.org:1 sam@example.org:4");
  receive(owner_, kOwnerChat, rita);
  only(VSM_APP_STATUS_AWAITING_PEER_AUTH);
  EXPECT_EQ(states(), "rita@example.org:8 sam@example.org:4");
  receive(owner_, kOwnerChat, sam);
  only(VSM_APP_STATUS_AWAITING_PEER_AUTH);
  EXPECT_EQ(states(), "rita@example.org:8 sam@example.org:8");

  // The decision names its recipient, or takes the oldest waiting request.
  const struct {
    std::optional<std::string> recipient;
    bool grant;
    bool answered;
    const char* states;
  } cases[] = {
      {"nobody@example.org", true, false, "rita@example.org:8 sam@example.org:8"},
      {"sam@example.org", true, true, "rita@example.org:8 sam@example.org:1"},
      {std::nullopt, false, true, "rita@example.org:4 sam@example.org:1"},
      {std::nullopt, true, false, "rita@example.org:4 sam@example.org:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipient.value_or("(oldest)"));
    EXPECT_EQ(si.vsm_owner_relay_forward_sk_response(kOwnerChat, digest_, "f", c.grant, 6,
                                                     c.recipient),
              c.answered);
    EXPECT_EQ(states(), c.states);
    const std::vector<Notification> notes = take();
    ASSERT_EQ(notes.size(), c.answered ? 1u : 0u);
    if (!c.answered) continue;
    const VessPDU answer = parsePdu(notes[0].pdu);
    EXPECT_EQ(answer.msgtype(), c.grant ? VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST
                                        : VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED);
    EXPECT_EQ(answer.splitkeysreq().forid(), c.recipient.value_or("rita@example.org"));
  }
}

}  // namespace
