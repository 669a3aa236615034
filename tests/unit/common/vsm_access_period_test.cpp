// Access periods at the edges of the 32-bit access time: the expiry instant
// every side stores is never earlier than the period asked for (no wrap at
// 2^32 seconds), and a period below 0 grants no access (expiry now).
// Asserted on the stored instant against the clock read around the write.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "vsm_db_table_fixture.h"
#include "vsm_fsm.h"
#include "vsm_raw_table.h"

namespace {

// Around the old wrap (71,582,789 minutes is just over 2^32 seconds), the
// ends of the range, and no or negative access.
const int32_t kAccessTimes[] = {71582788, 71582789, INT32_MAX, 0, -1, INT32_MIN};

int64_t periodOf(int32_t minutes) { return minutes < 0 ? 0 : int64_t{minutes} * 60; }

// A digest of its own for each access time.
std::string digestFor(int32_t minutes) {
  std::string digest = std::to_string(static_cast<uint32_t>(minutes));
  return std::string(64 - digest.size(), '0') + digest;
}

class AccessPeriod : public DbTableTest {
 protected:
  AccessPeriod() {
    si_.setChat(kChat, VSM_CHAT_TYPE_SINGLE, "peer");
    si_.updateChatProtection(kChat, VSM_PEER_PROTECTED);
    // First points are stored only under a record the chat holds.
    si_.insertReceivedKdfsTB(kChat, "kdf_1", "chats/5/received/", "hkdf-sha256", "a.png",
                             "b.png", "info");
  }

  // Runs write, then expects the instant that `sql` reads to lie `minutes`
  // after the clock as it was around the write.
  void expectExpiry(int32_t minutes, const std::function<void()>& write, const std::string& sql,
                    const std::string& where) {
    const int64_t before = rawtable::nowSeconds();
    write();
    const int64_t after = rawtable::nowSeconds();
    const int64_t expiry = rawtable::intValue(sql);
    EXPECT_GE(expiry, before + periodOf(minutes)) << where << " " << minutes;
    EXPECT_LE(expiry, after + periodOf(minutes)) << where << " " << minutes;
  }

  // A type 8 (first points) or type 6 (answer) from the owner, through the
  // dispatcher as the event loop hands it over.
  void receive(int type, const std::string& digest, int32_t minutes) {
    VessPDU pdu;
    pdu.set_msgtype(type);
    PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
    resp->set_filename("f_" + digest.substr(54) + ".txt.vsm");
    resp->mutable_hash()->set_data(digest);
    resp->set_kdfs("kdf_1");
    resp->mutable_splitkeyspts()->set_data("encrypted points");
    resp->set_accesstime(minutes);
    EventPayload e;
    e.eventType = VSM_EVENT_RECEIVED_PEER_PDU;
    e.chatId = kChat;
    pdu.SerializeToString(&e.pdu);
    vsm_status_t status = VSM_FAILURE;
    vsm_cb_parse_received_pdu(VSM_STATE_WAITING_FOR_ACTION, VSM_EVENT_RECEIVED_PEER_PDU, si_, &e,
                              &status);
  }

  static std::string expiryOf(const std::string& table, const std::string& digest) {
    return "SELECT expiry_time FROM " + table + " WHERE file_hash = '" + digest + "';";
  }

  static constexpr int kChat = 5;
};

TEST_F(AccessPeriod, PeerFirstPointsAndAnswers) {
  for (int32_t minutes : kAccessTimes) {
    const std::string digest = digestFor(minutes);
    expectExpiry(
        minutes, [&] { receive(VSM_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, digest, minutes); },
        expiryOf("ReceivedSplitKeys", digest), "first points");
  }
  // Answers renew the period of a file already held.
  for (int32_t minutes : kAccessTimes) {
    const std::string digest = digestFor(minutes);
    expectExpiry(
        minutes, [&] { receive(VSM_PDU_MSG_TYPE_SPLITKEYS_RESPONSE, digest, minutes); },
        expiryOf("ReceivedSplitKeys", digest), "answer");
  }
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM ReceivedSplitKeys;"),
            std::to_string(std::size(kAccessTimes)));
}

TEST_F(AccessPeriod, ForwardOwnerAndRecipientRecords) {
  for (int32_t minutes : kAccessTimes) {
    const std::string digest = digestFor(minutes);
    expectExpiry(
        minutes,
        [&] {
          si_.insertForwardOwnerTB(kChat, "carol-id", "Carol", "f.txt.vsm", digest, "kdf_1", 4,
                                   "points", VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, true,
                                   false, minutes);
        },
        expiryOf("ForwardOwnerSplitKeys", digest), "owner's forward record");
    expectExpiry(
        minutes,
        [&] {
          si_.updateForwardOwnerFileAttributesTB(kChat, "carol-id", digest, minutes, true, false);
        },
        expiryOf("ForwardOwnerSplitKeys", digest), "owner's forward renewal");
    si_.insertForwardRecipientTB(3, kChat, "f.txt.vsm", digest, "kdf_1",
                                 VSM_SPLITKEYS_STATE_TYPE_NONE, 4, "", 0, false, false);
    expectExpiry(
        minutes,
        [&] {
          si_.updateForwardRecipientSplitKeysFileAttributesTB(kChat, digest, 1, 0, minutes,
                                                              "kdf_1", "points");
        },
        expiryOf("ForwardRecipientSplitKeys", digest), "recipient's grant");
  }
}

}  // namespace
