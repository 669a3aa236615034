// The received-message dispatcher: routes by chat and message type, and its
// own actions on completion, blocking and an accepted set-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chat_relay.h"
#include "vsm_db_table_fixture.h"
#include "vsm_fsm.h"
#include "vsm_raw_table.h"
#include "vsm_stdout.h"

namespace {

// Serializes a VessPDU with only its message type set, so every other field reaches the dispatcher
// empty and only routing by type and chat is exercised.
std::string message(int type) {
  VessPDU pdu;
  pdu.set_msgtype(type);
  std::string bytes;
  pdu.SerializeToString(&bytes);
  return bytes;
}

// Where each message type that names a file carries its digest.
enum class Record { kRequest, kResponse };
// Used by both builders below and walked in full by the digest tests: 14 entries, each pairing a
// message type with the record (request or response) whose hash field carries the file's digest.
const struct {
  int type;
  Record record;
} kDigestTypes[] = {
    {5, Record::kRequest},   {6, Record::kResponse},  {7, Record::kRequest},
    {8, Record::kResponse},  {11, Record::kResponse}, {14, Record::kResponse},
    {15, Record::kRequest},  {16, Record::kRequest},  {17, Record::kResponse},
    {18, Record::kResponse}, {19, Record::kResponse}, {20, Record::kResponse},
    {22, Record::kRequest},  {23, Record::kRequest},
};

// The well-formed digest is 64 lowercase hexadecimal characters; the malformed cases below change
// exactly one of these traits (length 63 or 65, uppercase, a non-hex letter, a zero byte) or move
// it to the wrong record.
const std::string kGoodDigest(64, 'a');

// A message of `type` naming a file by `digest`, every other field filled
// as its sender fills it; no record at all when `digest` is empty and
// `bare`, the digest in the record the type does not use with `misplaced`.
std::string digestMessage(int type, Record record, const std::string& digest, bool bare = false,
                          bool misplaced = false) {
  // Both sub-records are filled, not just the one holding the digest, so only the digest's
  // presence or placement separates a refused message from an accepted one.
  VessPDU pdu;
  pdu.set_msgtype(type);
  // With bare set, neither sub-record is created, giving the "no record" case, which differs from
  // an empty digest in a record that is present.
  if (!bare) {
    PeerSplitKeysPtsRequest* req = pdu.mutable_splitkeysreq();
    PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
    // Exclusive-or of the type's record with misplaced: type 6 (kResponse) with misplaced true
    // gives (false != true) = true, so the digest lands in the request record the type does not
    // read.
    const bool inRequest = (record == Record::kRequest) != misplaced;
    (inRequest ? req->mutable_hash() : resp->mutable_hash())->set_data(digest);
    // These names and the kdf name match nothing stored by default; the well-formed test adds a
    // kdf_1 record so first points find one.
    req->set_filename("plan_c5Ab3xY.txt.vsm");
    req->set_forid("carol-id");
    req->set_forname("Carol");
    resp->set_filename("plan_c5Ab3xY.txt.vsm");
    resp->set_kdfs("kdf_1");
    resp->mutable_splitkeyspts()->set_data("encrypted points");
    resp->set_ownerid(3);
    resp->set_allowdownload(true);
    resp->set_allowforward(true);
    resp->set_accesstime(60);
  }
  std::string bytes;
  pdu.SerializeToString(&bytes);
  return bytes;
}

// A message of `type` whose only field beyond its type is a well-formed
// digest, in the record the type uses.
std::string digestOnly(int type) {
  VessPDU pdu;
  pdu.set_msgtype(type);
  // Only a type listed in kDigestTypes gets a digest; any other type comes out as a bare message.
  // The forward routes test uses types 14 to 20, all of which are listed.
  for (const auto& t : kDigestTypes) {
    if (t.type != type) continue;
    (t.record == Record::kRequest ? pdu.mutable_splitkeysreq()->mutable_hash()
                                  : pdu.mutable_splitkeysresp()->mutable_hash())
        ->set_data(kGoodDigest);
  }
  std::string bytes;
  pdu.SerializeToString(&bytes);
  return bytes;
}

// Every row of every table, bytes kept whole.
std::string everyRow(RawDb& raw) {
  // Lists tables by name in sorted order and dumps each one, so two snapshots are equal strings
  // exactly when no table's rows changed; the tests use this to prove nothing was stored.
  std::string out;
  for (const auto& table : raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' "
                                    "ORDER BY name;")) {
    out += table[0] + ":\n" + rawtable::dump(table[0]) + "\n";
  }
  return out;
}

// The base supplies raw_, si_, log_ and logLine; this fixture adds a line sink that turns output
// lines into notifications, plus helpers for chat rows.
class Dispatch : public DbTableTest {
 protected:
  Dispatch() {
    // Lines that do not parse as notifications are dropped, so notes_ holds only what the core
    // raised. The destructor clears the sink so later tests do not push into a destroyed fixture.
    vsm_set_line_sink([this](const std::string& line) {
      if (auto note = parseNotification(line)) notes_.push_back(*note);
    });
  }
  ~Dispatch() override { vsm_set_line_sink(nullptr); }

  // Calls the parse callback directly in the waiting state. Whatever the message, the state must
  // stay waiting and status must come back as VSM_FAILURE.
  void dispatch(int chatId, const std::string& bytes) {
    EventPayload e;
    e.eventType = VSM_EVENT_RECEIVED_PEER_PDU;
    e.chatId = chatId;
    e.mName = "Bob";
    e.pdu = bytes;
    // Every raised notification is expected to echo this 77 as its seqNo, tying it to the event
    // that caused it.
    e.seqno = 77;
    vsm_status_t status = VSM_FAILURE;
    EXPECT_EQ(vsm_cb_parse_received_pdu(VSM_STATE_WAITING_FOR_ACTION, VSM_EVENT_RECEIVED_PEER_PDU,
                                        si_, &e, &status),
              VSM_STATE_WAITING_FOR_ACTION);
    EXPECT_EQ(status, VSM_FAILURE);
  }

  // Inserts only id, type and name. The protection and blocked columns keep their defaults, which
  // the tests read as "0,0".
  void addChat(int chatId, int type = VSM_CHAT_TYPE_SINGLE) {
    raw_.exec("INSERT INTO chats (chat_id, type, name) VALUES (" + std::to_string(chatId) + ", " +
              std::to_string(type) + ", 'Bob');");
  }
  // "protected,blocked" of the chat's first row; "" when there is none.
  std::string flags(int chatId) {
    // Reads the first matching row; the empty-string case lets a test tell "no chat row" apart
    // from a row with flags.
    VsmRows r = raw_.rows("SELECT is_vessmar_protected, is_blocked FROM chats WHERE chat_id = " +
                          std::to_string(chatId) + ";");
    return r.empty() ? std::string() : r[0][0] + "," + r[0][1];
  }
  std::string chatCount() { return raw_.value("SELECT COUNT(*) FROM chats;"); }
  // Called at the start of each loop iteration so each dispatch's assertions see only its own log
  // lines and notifications.
  void reset() {
    log_.clear();
    notes_.clear();
  }

  std::vector<Notification> notes_;
};

TEST_F(Dispatch, UnparsableBytesAreReportedOnTheChat) {
  dispatch(5, "\xff\xff");
  // rfind(prefix, 0) == 0 is a prefix test: the parse-failure line must carry severity 1.
  EXPECT_EQ(logLine("Failed to parse vessPdu from byte stream").rfind("[1] ", 0), 0u);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_FAILED);
  EXPECT_EQ(notes_[0].chatId, 5);
  EXPECT_EQ(notes_[0].seqNo, 77);
  // The failure notification carries an empty pdu, not the bytes that failed to parse.
  EXPECT_EQ(notes_[0].pdu, "");
}

TEST_F(Dispatch, EmptyMessageIsTypeZeroAndRefused) {
  // Zero bytes parse as a message of type 0. With no chat row yet, the peer-presence line must not
  // appear.
  dispatch(5, "");
  EXPECT_TRUE(log_.contains("Invalid request [0] from Peer [5]"));
  EXPECT_FALSE(log_.contains("is present"));
  addChat(5);
  reset();
  dispatch(5, "");
  EXPECT_TRUE(log_.contains("Peer Bob [5] is present"));
  // With the chat known, presence is logged and the message is still refused at severity 1, with
  // no notification.
  EXPECT_EQ(logLine("Invalid request [0] from Peer [5]").rfind("[1] ", 0), 0u);
  EXPECT_TRUE(notes_.empty());
}

TEST_F(Dispatch, ForwardRoutesReachTheirCallbacks) {
  addChat(5);
  // Messages naming a file by its digest alone: a forward without a file
  // name is refused and leaves the chat unprotected, a relayed request for
  // a file never sent is answered "deleted", the others find no record and
  // change nothing.
  const struct {
    int type;
    const char* text;
    int code;  // of the one notification, 0 for none
  } cases[] = {
      {14, "VSM_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST", VSM_APP_STATUS_FAILED},
      {15, "VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST", 0},
      {16, "VSM_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST",
       VSM_APP_STATUS_REVERT_FORWARD_SPLITKEYS_REQUEST},
      {17, "VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST", 0},
      {18, "VSM_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE", 0},
      {19, "VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED", 0},
      {20, "VSM_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED", 0},
  };
  for (const auto& c : cases) {
    reset();
    dispatch(5, digestOnly(c.type));
    const std::string line = logLine(std::string("Received PDU msg: ") + c.text);
    // Each route logs its type name at severity 4, and the line must end with that name.
    EXPECT_EQ(line.rfind("[4] ", 0), 0u) << c.type;
    EXPECT_EQ(line.substr(line.size() - std::string(c.text).size()), c.text) << c.type;
    if (c.code == 0) {
      EXPECT_TRUE(notes_.empty()) << c.type;
    } else {
      ASSERT_EQ(notes_.size(), 1u) << c.type;
      EXPECT_EQ(notes_[0].code, c.code) << c.type;
      EXPECT_EQ(notes_[0].chatId, 5) << c.type;
      EXPECT_EQ(notes_[0].seqNo, 77) << c.type;
    }
    // None of these digest-only messages may protect or block the chat, and none may add a
    // forward-recipient row.
    EXPECT_EQ(flags(5), "0,0") << c.type;
  }
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM ForwardRecipientSplitKeys;"), "0");
}

TEST_F(Dispatch, RefusedTypesFromKnownChat) {
  addChat(5);
  // Covers types 0, 12, 13, 21 and 24 plus out-of-range values on both sides (-1 and 1000). None
  // reaches the "Received PDU msg" logging, and all are refused at severity 1.
  for (int type : {0, 12, 13, 21, 24, -1, 1000}) {
    reset();
    dispatch(5, message(type));
    const std::string line =
        logLine("Invalid request [" + std::to_string(type) + "] from Peer [5]");
    EXPECT_EQ(line.rfind("[1] ", 0), 0u) << type;
    EXPECT_FALSE(log_.contains("Received PDU msg")) << type;
    EXPECT_TRUE(notes_.empty()) << type;
  }
  EXPECT_EQ(flags(5), "0,0");
}

// The group request from an unknown chat has tests of its own.
TEST_F(Dispatch, UnknownChatAcceptsOnlyPeerAndGroupRequests) {
  // Types 2 through 23 from a chat with no row, skipping the group request, are each refused
  // without a notification. The final count proves no chat row was created on the way.
  for (int type = 2; type <= 23; ++type) {
    if (type == VSM_PDU_MSG_TYPE_GROUP_ADD_REQUEST) continue;
    reset();
    dispatch(5, message(type));
    EXPECT_TRUE(log_.contains("Invalid request [" + std::to_string(type) + "] from Peer [5]"))
        << type;
    EXPECT_TRUE(notes_.empty()) << type;
  }
  EXPECT_EQ(chatCount(), "0");
}

TEST_F(Dispatch, AcceptedSetUpIsStoredThenProtectedAndCompleted) {
  addChat(5);
  VessPDU accepted;
  accepted.set_msgtype(VSM_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  KgmCollection* image = accepted.add_kgm_collection();
  image->set_kgm_name("9_1.png");
  // The explicit length 6 keeps the embedded zero byte, so the stored file must match byte for
  // byte, including the part after the zero.
  image->set_data(std::string("\x89PNG\0x", 6));
  std::string bytes;
  accepted.SerializeToString(&bytes);

  dispatch(5, bytes);
  EXPECT_EQ(flags(5), "1,0");
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_PEER_ADD_COMPLETE);
  EXPECT_EQ(notes_[0].pdu, "\x08\x03");  // msgType 3 and nothing else
  EXPECT_EQ(readFile(".vessomar/chats/5/received/9_1.png"), std::string("\x89PNG\0x", 6));
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM ReceivedKgms WHERE sender_id = 5;"), "1");

  // The same acceptance again: the set-up was completed before.
  reset();
  // A repeat acceptance must neither notify nor add a second ReceivedKgms row; the count stays 1.
  dispatch(5, bytes);
  EXPECT_EQ(flags(5), "1,0");
  EXPECT_TRUE(notes_.empty());
  EXPECT_TRUE(log_.contains("Set-up of chat [5] was finished before"));
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM ReceivedKgms WHERE sender_id = 5;"), "1");
}

TEST_F(Dispatch, AcceptedSetUpWhoseMaterialCannotBeStoredIsNotCompleted) {
  addChat(5);
  // Swapping the chats folder for a plain file makes creating the per-chat folder fail. The chat
  // must then stay unprotected and a failure must be raised.
  std::filesystem::remove(".vessomar/chats");  // made at start, empty
  writeFile(".vessomar/chats", "a file where the directory belongs");
  dispatch(5, message(VSM_PDU_MSG_TYPE_PEER_ADD_ACCEPTED));
  EXPECT_TRUE(log_.contains("Unable to create"));
  EXPECT_EQ(flags(5), "0,0");
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_FAILED);
}

TEST_F(Dispatch, CompletionProtectsTheChatAndConcludesOnce) {
  addChat(5);
  // Round 0 protects the chat and raises PEER_ADD_CONCLUDED with an empty pdu. Round 1 finds it
  // already finished, logs that at severity 4 and raises nothing.
  for (int round = 0; round < 2; ++round) {
    reset();
    dispatch(5, message(VSM_PDU_MSG_TYPE_PEER_ADD_COMPLETE));
    EXPECT_EQ(flags(5), "1,0");
    if (round == 0) {
      ASSERT_EQ(notes_.size(), 1u);
      EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_PEER_ADD_CONCLUDED);
      EXPECT_EQ(notes_[0].pdu, "");
    } else {
      EXPECT_TRUE(notes_.empty());
      EXPECT_EQ(logLine("Set-up of chat [5] was finished before").rfind("[4] ", 0), 0u);
    }
  }
}

TEST_F(Dispatch, BlockedPeerIsUnprotectedAndBlocked) {
  addChat(5);
  // The chat starts protected, so the expected "0,1" shows that blocking both clears protection
  // and sets blocked.
  si_.updateChatProtection(5, 1);
  dispatch(5, message(VSM_PDU_MSG_TYPE_PEER_ADD_BLOCKED));
  EXPECT_EQ(flags(5), "0,1");
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_PEER_BLOCKED);
}

TEST_F(Dispatch, GroupRequestFromKnownChatIsOnlyLogged) {
  // A protected group chat and a single chat receive the same group request: the first is logged
  // at severity 4, the second at severity 1, and neither raises anything or changes flags.
  addChat(5, VSM_CHAT_TYPE_GROUP);
  si_.updateChatProtection(5, VSM_PEER_PROTECTED);  // a group set up before
  addChat(6, VSM_CHAT_TYPE_SINGLE);
  dispatch(5, message(VSM_PDU_MSG_TYPE_GROUP_ADD_REQUEST));
  EXPECT_EQ(logLine("VSM_PDU_MSG_TYPE_GROUP_ADD_REQUEST for existing group").rfind("[4] ", 0), 0u);
  dispatch(6, message(VSM_PDU_MSG_TYPE_GROUP_ADD_REQUEST));
  EXPECT_EQ(logLine("for incorrect existing chat group").rfind("[1] ", 0), 0u);
  EXPECT_EQ(flags(5), "1,0");
  EXPECT_EQ(flags(6), "0,0");
  EXPECT_TRUE(notes_.empty());
}

TEST_F(Dispatch, ChatIdZeroOrLessIsDropped) {
  // Chat ids 0 and -3 each get a parsable and an unparsable message. Four "for invalid chat" lines
  // for four dispatches, and no "Received PDU msg", show the chat id is checked before routing.
  for (int chatId : {0, -3}) {
    dispatch(chatId, message(VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST));
    dispatch(chatId, "\xff");
  }
  EXPECT_EQ(log_.count("for invalid chat"), 4);
  EXPECT_FALSE(log_.contains("Received PDU msg"));
  EXPECT_TRUE(notes_.empty());
  EXPECT_EQ(chatCount(), "0");
}

TEST_F(Dispatch, MalformedDigestIsRefusedBeforeAnythingIsStored) {
  addChat(5);
  si_.updateChatProtection(5, VSM_PEER_PROTECTED);
  const struct {
    const char* name;
    std::string digest;
    // Default members let the plain cases give only a name and a digest; "no record" sets bare,
    // and the last case sets misplaced.
    bool bare = false;
    bool misplaced = false;
  } digests[] = {
      {"no record", "", true},
      {"empty", ""},
      {"63 characters", std::string(63, 'a')},
      {"65 characters", std::string(65, 'a')},
      {"uppercase", std::string(64, 'A')},
      {"not hexadecimal", std::string(63, 'a') + "g"},
      {"200,000 bytes", std::string(200000, 'a')},
      {"a zero byte", std::string(31, 'a') + std::string(1, '\0') + std::string(32, 'a')},
      {"in the other record", kGoodDigest, false, true},
  };
  // One snapshot taken before 14 types times 9 digests (126 dispatches). Each must be refused at
  // severity 1 with exactly one failure note and leave every table unchanged.
  const std::string before = everyRow(raw_);
  for (const auto& t : kDigestTypes) {
    for (const auto& d : digests) {
      reset();
      dispatch(5, digestMessage(t.type, t.record, d.digest, d.bare, d.misplaced));
      const std::string why = std::to_string(t.type) + ", " + d.name;
      EXPECT_EQ(logLine("refused: its digest").rfind("[1] ", 0), 0u) << why;
      ASSERT_EQ(notes_.size(), 1u) << why;
      EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_FAILED) << why;
      EXPECT_EQ(notes_[0].chatId, 5) << why;
      EXPECT_EQ(notes_[0].seqNo, 77) << why;
      EXPECT_EQ(notes_[0].pdu, "") << why;
      EXPECT_EQ(everyRow(raw_), before) << why;
    }
  }
}

TEST_F(Dispatch, WellFormedDigestReachesTheCallback) {
  addChat(5);
  si_.updateChatProtection(5, VSM_PEER_PROTECTED);
  // First points are stored only under a record the chat holds.
  ASSERT_EQ(si_.insertReceivedKdfsTB(5, "kdf_1", "chats/5/received/", "hkdf-sha256", "a.png",
                                     "b.png", "info"),
            VSM_SUCCESS);
  for (const auto& t : kDigestTypes) {
    reset();
    const std::string before = everyRow(raw_);
    dispatch(5, digestMessage(t.type, t.record, kGoodDigest));
    EXPECT_FALSE(log_.contains("refused: its digest")) << t.type;
    // Revocations are recorded whatever arrived before, and first points
    // for a file not held yet are stored.
    if (t.type == 7 || t.type == 8 || t.type == 22) {
      EXPECT_NE(everyRow(raw_), before) << t.type;
    }
  }
  // However many types touch ReceivedSplitKeys, exactly one row ends up holding the good digest.
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM ReceivedSplitKeys WHERE file_hash = '" + kGoodDigest +
                       "';"),
            "1");
}

}  // namespace
