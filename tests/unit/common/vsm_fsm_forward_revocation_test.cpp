// A revocation on the forward road holds whatever order the chat client
// carries the three sides' messages in: late, twice, or before the forward
// itself. Each case plays one order through the dispatchers of owner,
// forwarder and recipient, then shows what the recipient's and the
// forwarder's opens answer and what every side raised on the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vsm_forward_fixture.h"
#include "vsm_raw_table.h"

namespace {

// A step of an order: an action of one side (negative), or the delivery of
// the message last raised under a notification code to where the chat
// client carries it.
enum Step {
  kOpen = -1,          // the recipient opens its copy
  kRevoke = -2,        // the owner revokes the file ("revokeMsg")
  kUndo = -3,          // the owner restores access (protecting it again)
  kExpire = -4,        // the recipient's access and the owner's period run out
  kOwnerDecides = -5,  // "notify_forward_access" "true" at the owner
  kRefuse = -6,        // the owner's user refuses the waiting request
  kKeepGrant = -7,     // remember the grant last passed on (31) ...
  kOldGrant = -8,      // ... and carry it to the recipient again
  // A revocation (22) reaching the recipient that its forwarder never sent
  // in this chat: an older chat's, naming its own record, or one of an
  // earlier version naming none, or one naming the forward's own record.
  kOldChatsRevocation = -9,
  kUnnamedRevocation = -10,
  kRevocationOfItsRecord = -11,
  kForwardMsg = VSM_APP_STATUS_FORWARD_PDU,                              // 27 to the recipient
  kRequest = VSM_APP_STATUS_FORWARD_SPLITKEYS_REQUEST,                   // 28 to the forwarder
  kRelayed = VSM_APP_STATUS_RELAY_FORWARD_SPLITKEYS_REQUEST,             // 29 to the owner
  kAnswer = VSM_APP_STATUS_REVERT_FORWARD_SPLITKEYS_REQUEST,             // 30 to the forwarder
  kPassedOn = VSM_APP_STATUS_RELAY_BACKWARD_SPLITKEYS_RESPONSE,          // 31 to the recipient
  kRevocation = VSM_APP_STATUS_PEER_SPLITKEYS_REVOKED,                   // 22 to the forwarder
  kUndoMsg = VSM_APP_STATUS_PEER_SPLITKEYS_UNDO_REVOKED,                 // 33 to the forwarder
  kRevocationPassedOn = VSM_APP_STATUS_FORWARD_SPLITKEYS_REVOKED,        // 34 to the recipient
};

constexpr const char* kOpened = "opened";

struct Order {
  const char* name;
  std::vector<Step> steps;
  const char* raised;     // every code raised on the way, in order
  const char* recipient;  // its open at the end, kOpened for the plain file
  const char* forwarder;  // its own open of its copy at the end
  const char* states;     // recipient's record / forwarder's relay record
};

class Road {
 public:
  explicit Road(ForwardSides& t) : t_(t) {
    name_ = t_.receiveProtectedFile();
    const VsmFileResult forwarded = t_.forward(name_);
    EXPECT_TRUE(forwarded.success);
    collect();
    copy_ = std::filesystem::path(forwarded.filepath).filename().string();
    std::filesystem::create_directories(t_.recipient_.files());
    std::filesystem::copy_file(forwarded.filepath, t_.recipient_.files() + "/" + copy_);
    raised_.clear();  // the forward's 27 is the road's start, held for delivery
  }

  void play(Step step) {
    switch (step) {
      case kOpen:
        t_.openAsRecipient(copy_);
        break;
      case kRevoke:
      case kUndo:
        EXPECT_TRUE(t_.owner_.si().revokeMessage(kOwnerChat, t_.digest_, step == kRevoke));
        break;
      case kExpire:
        t_.recipient_.raw().exec("UPDATE ForwardRecipientSplitKeys SET expiry_time = 1;");
        t_.owner_.raw().exec("UPDATE SentSplitKeys SET expiry_time = 1;");
        break;
      case kOwnerDecides:
        t_.owner_.si().setConfig("notify_forward_access", "true");
        break;
      case kRefuse:
        EXPECT_TRUE(t_.owner_.si().vsm_owner_relay_forward_sk_response(
            kOwnerChat, t_.digest_, name_.substr(0, name_.size() - 4), false, kSeq));
        break;
      case kKeepGrant:
        oldGrant_ = held_[kPassedOn];
        break;
      case kOldGrant:
        t_.receive(t_.recipient_, kFromForwarder, oldGrant_);
        break;
      case kOldChatsRevocation:
        revocationNaming("kdf_of_an_older_chat");
        break;
      case kUnnamedRevocation:
        revocationNaming("");
        break;
      case kRevocationOfItsRecord:
        revocationNaming(parsePdu(held_[kForwardMsg]).splitkeysresp().kdfs());
        break;
      default:
        deliver(step);
        break;
    }
    collect();
  }

  // What the recipient's open answers; nothing may leave with it.
  std::string recipientOpens() {
    const std::string answer = t_.openAsRecipient(copy_);
    EXPECT_TRUE(t_.take().empty());
    return answer == plainAt(t_.recipient_) ? kOpened : answer;
  }
  std::string forwarderOpens() {
    const std::string answer = t_.openAsForwarder(copy_);
    return answer == plainAt(t_.forwarder_) ? kOpened : answer;
  }
  std::string states() {
    return t_.recipient_.raw().value("SELECT group_concat(state) FROM ForwardRecipientSplitKeys;") +
           "/" + t_.forwarder_.raw().value("SELECT group_concat(state) FROM ForwardRelaySplitKeys;");
  }
  const std::string& raised() const { return raised_; }

 private:
  void deliver(Step code) {
    ASSERT_TRUE(held_.count(code)) << "nothing raised under " << code;
    const std::string& pdu = held_[code];
    switch (code) {
      case kForwardMsg:
      case kPassedOn:
      case kRevocationPassedOn:
        t_.receive(t_.recipient_, kFromForwarder, pdu);
        break;
      case kRequest:
        t_.receive(t_.forwarder_, kToRecipient, pdu);
        break;
      case kRelayed:
        t_.receive(t_.owner_, kOwnerChat, pdu);
        break;
      default:  // the owner's messages to the forwarder
        t_.receive(t_.forwarder_, kFromOwner, pdu);
        break;
    }
  }
  void revocationNaming(const std::string& record) {
    VessPDU pdu;
    pdu.set_msgtype(VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED);
    pdu.mutable_splitkeysreq()->mutable_hash()->set_data(t_.digest_);
    pdu.mutable_splitkeysreq()->set_kdfs(record);
    t_.receive(t_.recipient_, kFromForwarder, pdu);
  }
  void collect() {
    for (const Notification& note : t_.take()) {
      raised_ += (raised_.empty() ? "" : " ") + std::to_string(note.code);
      held_[note.code] = note.pdu;
    }
  }
  std::string plainAt(ChatSide& side) const {
    return side.files() + "/" + name_.substr(0, name_.size() - 4);
  }

  ForwardSides& t_;
  std::string name_;
  std::string copy_;
  std::map<int, std::string> held_;
  std::string oldGrant_;
  std::string raised_;
};

TEST(ForwardRevocation, HoldsWhateverOrderTheMessagesArriveIn) {
  const std::vector<Step> granted = {kForwardMsg, kOpen, kRequest, kRelayed, kAnswer, kPassedOn};
  const auto then = [&granted](std::vector<Step> more) {
    std::vector<Step> steps = granted;
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  const Order orders[] = {
      // Roads never revoked: a grant carried twice, and a renewal.
      {"grant twice", then({kPassedOn}), "28 29 30 31", kOpened, kOpened, "1/7"},
      {"renewed",
       then({kExpire, kOpen, kRequest, kRelayed, kAnswer, kPassedOn, kPassedOn}),
       "28 29 30 31 28 29 30 31", kOpened, kOpened, "1/7"},
      // The grant passed on before the revocation reaches the recipient after
      // it, twice.
      {"grant after the 34",
       {kForwardMsg, kOpen, kRequest, kRelayed, kAnswer, kRevoke, kRevocation,
        kRevocationPassedOn, kPassedOn, kPassedOn},
       "28 29 30 31 22 34", "SPLITKEYS_REVOKED", "SPLITKEYS_REVOKED", "3/3"},
      // The owner's grant reaches the forwarder after its revocation, twice:
      // nothing is passed on, and the recipient's request waits until the 34.
      {"owner's grant after the 22",
       {kForwardMsg, kOpen, kRequest, kRelayed, kRevoke, kRevocation, kAnswer, kAnswer,
        kRevocationPassedOn},
       "28 29 30 22 34", "SPLITKEYS_REVOKED", "SPLITKEYS_REVOKED", "3/3"},
      // The recipient's request reaches the forwarder after the revocation.
      {"request after the 22",
       {kForwardMsg, kOpen, kRevoke, kRevocation, kRequest, kRequest, kRevocationPassedOn},
       "28 22 34", "SPLITKEYS_REVOKED", "SPLITKEYS_REVOKED", "3/3"},
      {"renewal's grant after the 34",
       then({kExpire, kOpen, kRequest, kRelayed, kAnswer, kRevoke, kRevocation,
             kRevocationPassedOn, kPassedOn, kPassedOn}),
       "28 29 30 31 28 29 30 31 22 34", "SPLITKEYS_REVOKED", "SPLITKEYS_REVOKED", "3/3"},
      // The copy opened before its forward was stored: the grant, carried
      // before or after the forward, opens it; a revocation carried before
      // the forward, or before the grant, holds all the same.
      {"opened before the forward, granted before it",
       {kOpen, kRequest, kRelayed, kAnswer, kPassedOn, kForwardMsg}, "28 29 30 31", kOpened,
       kOpened, "1/7"},
      {"opened before the forward, granted after it",
       {kOpen, kRequest, kRelayed, kAnswer, kForwardMsg, kPassedOn}, "28 29 30 31", kOpened,
       kOpened, "1/7"},
      {"opened before the forward, revoked before it",
       {kOpen, kRequest, kRelayed, kAnswer, kPassedOn, kRevoke, kRevocation, kRevocationPassedOn,
        kForwardMsg},
       "28 29 30 31 22 34", "SPLITKEYS_REVOKED", "SPLITKEYS_REVOKED", "3/3"},
      {"opened before the forward, granted after the 34",
       {kOpen, kRequest, kRelayed, kAnswer, kRevoke, kRevocation, kRevocationPassedOn, kPassedOn,
        kForwardMsg},
       "28 29 30 31 22 34", "SPLITKEYS_REVOKED", "SPLITKEYS_REVOKED", "3/3"},
      // The revocation reaches the recipient before the forward, which comes
      // twice: the file is revoked from its first open on, which asks nobody.
      {"34 before the forward",
       {kRevoke, kRevocation, kRevocationPassedOn, kForwardMsg, kForwardMsg, kOpen},
       "22 34", "SPLITKEYS_REVOKED", "SPLITKEYS_REVOKED", "3/3"},
      // A revocation the forwarder did not send in this chat, carried before
      // the forward: one naming another record (an older chat's, late) stays
      // out of the forward's way, whether the copy was opened before it or
      // not; one naming none (an earlier version's) or the forward's record
      // holds. With the chat's own revocation beside it, in either order, the
      // file stays revoked.
      {"old chat's 22 before the forward",
       {kOldChatsRevocation, kForwardMsg, kOpen, kRequest, kRelayed, kAnswer, kPassedOn},
       "28 29 30 31", kOpened, kOpened, "1/7"},
      {"old chat's 22 before the forward, opened between",
       {kOldChatsRevocation, kOpen, kForwardMsg, kOpen, kRequest, kRelayed, kAnswer, kPassedOn},
       "28 29 30 31", kOpened, kOpened, "1/7"},
      {"old chat's 22 after an early open",
       {kOpen, kOldChatsRevocation, kRequest, kRelayed, kAnswer, kPassedOn, kForwardMsg},
       "28 1 29 30 31", kOpened, kOpened, "1/7"},
      {"unnamed 22 before the forward", {kUnnamedRevocation, kForwardMsg, kOpen}, "",
       "SPLITKEYS_REVOKED", kOpened, "3/0"},
      {"22 of the forward's record before it", {kRevocationOfItsRecord, kForwardMsg, kOpen}, "",
       "SPLITKEYS_REVOKED", kOpened, "3/0"},
      {"old chat's 22, then the chat's own, before the forward",
       {kOldChatsRevocation, kRevoke, kRevocation, kRevocationPassedOn, kForwardMsg, kOpen},
       "22 34", "SPLITKEYS_REVOKED", "SPLITKEYS_REVOKED", "3/3"},
      {"the chat's own 22, then an old chat's, before the forward",
       {kRevoke, kRevocation, kRevocationPassedOn, kOldChatsRevocation, kForwardMsg, kOpen},
       "22 34", "SPLITKEYS_REVOKED", "SPLITKEYS_REVOKED", "3/3"},
      // The owner's undo reaches its peer, the forwarder, only.
      {"undone", then({kRevoke, kRevocation, kRevocationPassedOn, kUndo, kUndoMsg, kPassedOn}),
       "28 29 30 31 22 34 33", "SPLITKEYS_REVOKED", "SPLITKEYS_REVOKED", "3/3"},
      // A renewal refused; the first grant carried again changes nothing.
      {"old grant after a refusal",
       then({kKeepGrant, kExpire, kOwnerDecides, kOpen, kRequest, kRelayed, kRefuse, kAnswer,
             kPassedOn, kOldGrant, kOldGrant}),
       "28 29 30 31 28 29 19 30 31", "SPLITKEYS_DENIED", kOpened, "4/7"},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    ForwardSides t;
    Road road(t);
    for (Step step : order.steps) road.play(step);
    EXPECT_EQ(road.raised(), order.raised);
    EXPECT_EQ(road.recipientOpens(), order.recipient);
    EXPECT_EQ(road.forwarderOpens(), order.forwarder);
    EXPECT_EQ(road.states(), order.states);
    EXPECT_FALSE(t.log_.contains("not applied"));
  }
}

}  // namespace
