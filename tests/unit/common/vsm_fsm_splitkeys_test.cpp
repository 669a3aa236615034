// Split-key message handlers, called directly on a seeded state database;
// the notification lines they raise are captured and read back.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "VessomarProtocol.pb.h"
#include "vsm_crypto.h"
#include "vsm_db_table_fixture.h"
#include "vsm_file_keys.h"
#include "vsm_fsm.h"
#include "vsm_raw_table.h"
#include "vsm_stdout.h"

namespace {

// Used in the expected log lines ("Peer 7", "Forwarder 7", "No request of peer 7") and in the
// folder "chats/7/sent/" that kImages names, so changing it means changing those strings too.
constexpr int kOwner = 7;  // the chat the messages come from
// A second single chat; the tests use it to show that one chat's messages never reach another
// chat's records, and that its own records survive the deletion of kOwner.
constexpr int kOther = 9;  // another peer chat
// Every event carries this sequence number, and the tests check that each notification line gives
// it back as seqNo.
constexpr int kSeq = 41;
// Two distinct 64-character digests; only kHash is ever stored as a sent file, so kOtherHash
// stands for a file the owner never protected.
const std::string kHash(64, 'a');
const std::string kOtherHash(64, 'b');
// A plain file name with no path parts; the refusal test sets it against names with dots and
// separators that must be rejected.
const std::string kName = "report_c7Ab3xZ.pdf.vsm";
// The owner's points as stored in SentSplitKeys; the owner sends them encrypted, and decryptPoints
// must turn an answer back into exactly this text.
const std::string kOwnPoints = "1,11;2,22;3,33;4,44;";
// Encrypted points are bytes; zero bytes must survive.
const std::string kPoints("\x01\x00\xfe\x00\x00tag", 8);

// One notification line, read back.
struct Note {
  // -1 is kept when the line is not JSON. Every other number falls back to 0 when its field is
  // absent, so fwd == 0 means the line carried no fwdToChatId.
  int code = -1;
  int chat = 0;
  int fwd = 0;
  int seq = 0;
  // The raw PDU, rebuilt from the JSON integer array; it stays empty when the line has no "pdu"
  // array, which is what the FAILED notes are checked for.
  std::string bytes;
  VessPDU pdu;
};

// Turns one sink line into a Note. The numeric fields are read by name, the "pdu" byte array is
// copied byte by byte, and the bytes are then parsed into pdu, so a test can check the status code
// and the message sent together.
Note parseNote(const std::string& line) {
  Note note;
  cJSON* root = cJSON_Parse(line.c_str());
  // A failure is recorded, but the note is still returned with code -1, so the caller's size and
  // code checks still run and show which line was wrong.
  if (root == nullptr) {
    ADD_FAILURE() << "not JSON: " << line;
    return note;
  }
  // valueint is read only for numeric items; a missing or non-numeric field gives 0 rather than a
  // null dereference.
  auto number = [root](const char* name) {
    const cJSON* item = cJSON_GetObjectItem(root, name);
    return cJSON_IsNumber(item) ? item->valueint : 0;
  };
  note.code = number("message_type");
  note.chat = number("chatId");
  note.fwd = number("fwdToChatId");
  note.seq = number("seqNo");
  const cJSON* bytes = cJSON_GetObjectItem(root, "pdu");
  // cJSON_GetArraySize gives 0 for a missing array, so a line without a PDU leaves bytes empty
  // instead of failing.
  for (int i = 0; i < cJSON_GetArraySize(bytes); ++i) {
    // Each element holds one byte value; casting to char keeps its bit pattern, and std::string
    // keeps the zero bytes that kPoints contains.
    note.bytes.push_back(static_cast<char>(cJSON_GetArrayItem(bytes, i)->valueint));
  }
  // The tree is freed only after every field has been copied out of it.
  cJSON_Delete(root);
  // An empty byte string parses as an empty message, so only a line whose bytes are malformed
  // fails here.
  EXPECT_TRUE(note.pdu.ParseFromString(note.bytes)) << line;
  return note;
}

// Serialization failure is flagged in the test but not fatal, so the helper can sit inside
// expressions and brace initializers.
std::string serialize(const VessPDU& pdu) {
  std::string bytes;
  EXPECT_TRUE(pdu.SerializeToString(&bytes));
  return bytes;
}

// Fills only the file name and digest of the request part. Revocations pass an empty name, because
// the handlers match them by digest.
VessPDU requestPdu(int type, const std::string& name, const std::string& digest) {
  VessPDU pdu;
  pdu.set_msgtype(type);
  pdu.mutable_splitkeysreq()->set_filename(name);
  pdu.mutable_splitkeysreq()->mutable_hash()->set_data(digest);
  return pdu;
}

// A revocation (7), its undoing (23) or a forwarded revocation (22), naming
// the record the file was protected with; none from an earlier version.
VessPDU revocationPdu(int type, const std::string& digest, const std::string& kdf) {
  // Reuses requestPdu with an empty name and adds only the record name; an empty kdf gives the
  // form the tests treat as coming from an earlier version.
  VessPDU pdu = requestPdu(type, "", digest);
  pdu.mutable_splitkeysreq()->set_kdfs(kdf);
  return pdu;
}

// Builds every field of a response. minutes is the access time: 5 gives an expiry 300 s after
// storing and 10 gives one 600 s after, as the expiry checks work out.
VessPDU responsePdu(int type, const std::string& name, const std::string& digest,
                    const std::string& kdf, const std::string& points, bool download,
                    bool forward, int32_t minutes) {
  VessPDU pdu;
  pdu.set_msgtype(type);
  PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
  resp->set_filename(name);
  resp->mutable_hash()->set_data(digest);
  resp->set_kdfs(kdf);
  resp->mutable_splitkeyspts()->set_data(points);
  resp->set_allowdownload(download);
  resp->set_allowforward(forward);
  resp->set_accesstime(minutes);
  return pdu;
}

// Read on the same clock the tables use, so an expected expiry can be bracketed between a read
// before a call and one after it.
int64_t now() { return rawtable::nowSeconds(); }

// Base fixture for the handler tests. It routes every notification line through parseNote into
// notes_ as soon as it is raised, and it removes the sink again when the test ends.
class SplitKeyHandlers : public DbTableTest {
 protected:
  SplitKeyHandlers() {
    // The sink captures this, so it must not outlive the fixture; the destructor below clears it
    // before notes_ is destroyed.
    vsm_set_line_sink([this](const std::string& line) { notes_.push_back(parseNote(line)); });
  }
  ~SplitKeyHandlers() override { vsm_set_line_sink(nullptr); }

  // Builds the event a handler receives from the serialized PDU; seqno is always kSeq, and chat
  // defaults to the owner's chat.
  EventPayload event(const VessPDU& pdu, int chat = kOwner) {
    EventPayload ev;
    ev.eventType = VSM_EVENT_RECEIVED_PEER_PDU;
    ev.chatId = chat;
    ev.seqno = kSeq;
    ev.pdu = serialize(pdu);
    return ev;
  }

  // Every row of the tables these handlers write, to show what stayed.
  VsmRows dumpAll() {
    VsmRows all;
    for (const char* table : {"chats", "SentKdfs", "SentSplitKeys", "ReceivedSplitKeys",
                              "ForwardRelaySplitKeys", "ForwardRecipientSplitKeys"}) {
      // hex(rowid) is selected along with the columns, so a row deleted and inserted again with
      // the same values still compares unequal.
      VsmRows rows = raw_.rows(std::string("SELECT *, hex(rowid) FROM ") + table);
      // A marker row with the table's name goes before that table's rows, so a row that moved to
      // another table also changes the dump.
      all.push_back({table});
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
  }

  // Reads one column, or any SQL expression spliced in as column, from the row of that chat and
  // digest. Tests pass concatenations such as "state || min_share" to check several fields with
  // one string, and an absent row reads as "" (see the steps' state "").
  std::string received(const std::string& column, int chat = kOwner,
                       const std::string& digest = kHash) {
    return raw_.value("SELECT " + column + " FROM ReceivedSplitKeys WHERE sender_id = " +
                      std::to_string(chat) + " AND file_hash = '" + digest + "'");
  }

  // Notes in the order they were raised; tests clear it before each case they check.
  std::vector<Note> notes_;
};

// ---- The owner's side ------------------------------------------------------

class OwnerAnswers : public SplitKeyHandlers {
 protected:
  // The owner's side: chat 7 holds two key-derivation records over three images, and the file is
  // protected under the second of them, kdf-b.
  OwnerAnswers() {
    si_.setChat(kOwner, VSM_CHAT_TYPE_SINGLE, "peer");
    writeFile(kImages + "a.png", "image a");
    writeFile(kImages + "b.png", "image b");
    writeFile(kImages + "c.png", "image c");
    // kdf-a uses a.png and b.png, while kdf-b uses c.png and a.png, so renaming c.png breaks only
    // kdf-b, which the "image gone" case relies on.
    si_.insertSentKdfsTB(kOwner, "kdf-a", kImages, "HKDF", "a.png", "b.png", "info");
    si_.insertSentKdfsTB(kOwner, "kdf-b", kImages, "HKDF", "c.png", "a.png", "info");
    // Protected under the second record, so an answer under any other shows.
    si_.insertSentSplitKeysTB(kOwner, kName, kHash, "kdf-b", 1000000000000000001ULL,
                              kOwnPoints, "all eight");
  }

  // The owner's points as the peer reads them with the record it holds.
  std::string decryptPoints(const PeerSplitKeysPtsResponse& resp) {
    // Mirrors the kdf-b record inserted in the constructor field by field; if the handler
    // encrypted under any other record, the decryption below would not give kOwnPoints.
    VsmKdfRecord record{"kdf-b", kImages, "HKDF", "c.png", "a.png", "info"};
    VsmKeyNonce keys = deriveMetadataKey(record);
    return VsmCrypto().decryptData(resp.splitkeyspts().data(), keys.key, keys.nonce);
  }

  // The handler takes both the event and a parsed PDU, so the bytes in the event are parsed here
  // to pass along. An ASSERT failure here returns only from this helper, and the caller's
  // note-count check then fails.
  void request(const std::string& digest, int chat = kOwner) {
    EventPayload ev = event(requestPdu(VSM_PDU_MSG_TYPE_SPLITKEYS_REQUEST, kName, digest), chat);
    VessPDU parsed;
    ASSERT_TRUE(parsed.ParseFromString(ev.pdu));
    vsm_cb_peer_received_splitkeys_request(si_, &ev, &parsed);
  }

  // Member initializers run after the base class is built and before the constructor body, so si_
  // is ready here and the constructor can already use kImages.
  const std::string kImages = si_.getHomePath() + "chats/7/sent/";
};

// Two cases run in order on one fixture: first the rights a record has when none were set, then
// the rights written by the update. The update persists, so a case placed after the second would
// see its rights too.
TEST_F(OwnerAnswers, ActiveFileGetsItsPointsUnderItsRecordWithTheRecordedRights) {
  struct Case {
    bool setAttributes;
    bool download, forward;
    int32_t minutes;
  } cases[] = {{false, false, false, 0}, {true, true, false, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setAttributes);
    notes_.clear();
    if (c.setAttributes) si_.updateSentSplitKeysFileAttributesTB(kOwner, kName, true, false, 5);
    request(kHash);
    ASSERT_EQ(notes_.size(), 1u);
    const Note& n = notes_[0];
    EXPECT_EQ(n.code, VSM_APP_STATUS_PEER_SPLITKEYS_RESPONSE);
    EXPECT_EQ(n.chat, kOwner);
    // 0 means the line had no fwdToChatId, since a direct answer is not forwarded.
    EXPECT_EQ(n.fwd, 0);
    EXPECT_EQ(n.seq, kSeq);
    EXPECT_EQ(n.pdu.msgtype(), VSM_PDU_MSG_TYPE_SPLITKEYS_RESPONSE);
    const PeerSplitKeysPtsResponse& resp = n.pdu.splitkeysresp();
    EXPECT_EQ(resp.filename(), kName);
    EXPECT_EQ(resp.hash().data(), kHash);
    // The answer names kdf-b, the record the file was protected with, not kdf-a, the first record
    // the chat holds.
    EXPECT_EQ(resp.kdfs(), "kdf-b");
    // Decrypting with kdf-b's derived key and nonce must give back the stored points text exactly.
    EXPECT_EQ(decryptPoints(resp), kOwnPoints);
    EXPECT_EQ(resp.allowdownload(), c.download);
    EXPECT_EQ(resp.allowforward(), c.forward);
    EXPECT_EQ(resp.accesstime(), c.minutes);
  }
}

// Both cases get a DELETED answer carrying the asked name and digest and no points: an unknown
// digest from the owner's chat, and the owner's file asked for by a chat it was never sent to.
TEST_F(OwnerAnswers, FileNeverSentToTheAskingChatIsAnsweredDeleted) {
  si_.setChat(kOther, VSM_CHAT_TYPE_SINGLE, "other");
  // An unknown digest, and a file protected for another chat.
  for (auto [digest, chat] : {std::pair{kOtherHash, kOwner}, std::pair{kHash, kOther}}) {
    notes_.clear();
    request(digest, chat);
    ASSERT_EQ(notes_.size(), 1u);
    const Note& n = notes_[0];
    EXPECT_EQ(n.code, VSM_APP_STATUS_PEER_SPLITKEYS_DELETED);
    EXPECT_EQ(n.chat, chat);
    EXPECT_EQ(n.seq, kSeq);
    EXPECT_EQ(n.pdu.msgtype(), VSM_PDU_MSG_TYPE_SPLITKEYS_DELETED);
    EXPECT_EQ(n.pdu.splitkeysresp().filename(), kName);
    EXPECT_EQ(n.pdu.splitkeysresp().hash().data(), digest);
    EXPECT_TRUE(n.pdu.splitkeysresp().splitkeyspts().data().empty());
  }
}

// In a group every member sees every request; only the group's creator
// protects files for it, so only it answers for a file it holds no record of.
TEST_F(OwnerAnswers, FileWithoutARecordIsAnsweredDeletedOnlyByItsPossibleOwner) {
  // The two groups differ only in the last argument of setGroupChat; in the cases below, only the
  // one set with true answers.
  constexpr int kCreated = 30, kJoined = 31;
  si_.setGroupChat(kCreated, VSM_CHAT_TYPE_GROUP, "ours", true);
  si_.setGroupChat(kJoined, VSM_CHAT_TYPE_GROUP, "theirs", false);
  struct Case {
    int chat;
    bool answers;
  } cases[] = {{kOwner, true}, {kCreated, true}, {kJoined, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chat);
    notes_.clear();
    request(kOtherHash, c.chat);
    // Not answering means nothing at all is raised, not even a FAILED note.
    if (!c.answers) {
      EXPECT_TRUE(notes_.empty());
      continue;
    }
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_PEER_SPLITKEYS_DELETED);
    EXPECT_EQ(notes_[0].chat, c.chat);
  }
}

// A revoked record gets no reply of any kind; the handler only logs the request, exactly once.
TEST_F(OwnerAnswers, RevokedFileGetsNoAnswer) {
  si_.updateSentSplitKeysRevokedTB(kOwner, kHash, true);
  request(kHash);
  EXPECT_TRUE(notes_.empty());
  // The log line names the asking chat and the digest, and is counted to show the handler logged
  // this request once.
  EXPECT_EQ(log_.count("Peer 7 is requesting for revoked file " + kHash), 1);
}

// A record that cannot be read, or a key-derivation record or image that is
// gone, must not turn into points sent under a key derived from nothing.
TEST_F(OwnerAnswers, NoAnswerBuiltFromAMissingRecord) {
  // Each case breaks one thing, sends the request and then restores it before the checks run, so
  // the next case starts from an intact state. "record gone" is last because it cannot be undone.
  struct Case {
    const char* what;
    std::function<void()> breakIt, mendIt;
  } cases[] = {
      {"database locked", [this] { lockDatabase(); }, [this] { unlockDatabase(); }},
      {"image gone", [this] { std::filesystem::rename(kImages + "c.png", kImages + "x"); },
       [this] { std::filesystem::rename(kImages + "x", kImages + "c.png"); }},
      {"record gone", [this] { raw_.exec("DELETE FROM SentKdfs WHERE kdf_name = 'kdf-b'"); },
       [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    notes_.clear();
    c.breakIt();
    request(kHash);
    c.mendIt();
    // Each failure raises exactly one FAILED note that echoes the sequence number and carries no
    // PDU bytes.
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_FAILED);
    EXPECT_EQ(notes_[0].seq, kSeq);
    EXPECT_TRUE(notes_[0].bytes.empty());
  }
}

// ---- The peer's side -------------------------------------------------------

class PeerApplies : public SplitKeyHandlers {
 protected:
  // The peer's side: two single chats, each holding a received record kdf-1 that points into its
  // own received folder; no image files are written.
  PeerApplies() {
    si_.setChat(kOwner, VSM_CHAT_TYPE_SINGLE, "owner");
    si_.setChat(kOther, VSM_CHAT_TYPE_SINGLE, "other");
    // The owners' key-derivation record the first points name.
    for (int chat : {kOwner, kOther}) {
      si_.insertReceivedKdfsTB(chat, "kdf-1", si_.getHomePath() + "chats/" +
                                                  std::to_string(chat) + "/received/",
                               "HKDF", "a.png", "b.png", "info");
    }
  }

  // This handler takes only the event and parses ev.pdu itself, unlike the callbacks used through
  // deliver.
  void firstPoints(const VessPDU& pdu, int chat = kOwner) {
    EventPayload ev = event(pdu, chat);
    vsm_cb_peer_otsp_splitkeys(si_, &ev);
  }
  // The standard first points: kPoints under kdf-1, download allowed, forward not allowed, 5
  // minutes of access.
  void storeFirstPoints() {
    firstPoints(responsePdu(VSM_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, kName, kHash, "kdf-1",
                            kPoints, true, false, 5));
  }

  using Callback = void (*)(SystemInstance&, EventPayload*, const VessPDU*);
  // The same PDU goes in twice, serialized in the event and as the parsed object, so both views
  // the handler gets agree.
  void deliver(Callback callback, const VessPDU& pdu, int chat = kOwner) {
    EventPayload ev = event(pdu, chat);
    callback(si_, &ev, &pdu);
  }
};

// Storing first points raises no note. A second set of first points for the same digest leaves the
// stored row, and its record name, as they were.
TEST_F(PeerApplies, FirstPointsAreStoredOnceWithRightsAndExpiry) {
  int64_t before = now();
  storeFirstPoints();
  int64_t after = now();
  EXPECT_TRUE(notes_.empty());
  // Exactly one row: the first points create it.
  ASSERT_EQ(raw_.value("SELECT count(*) FROM ReceivedSplitKeys"), "1");
  EXPECT_EQ(received("file_name"), kName);
  EXPECT_EQ(received("kdf_name"), "kdf-1");
  EXPECT_EQ(received("state"), "1");
  EXPECT_EQ(received("min_share"), "4");
  // The hex shows all 8 bytes of kPoints, so points cut short at the first zero byte would fail
  // this check.
  EXPECT_EQ(received("hex(senders_share_points)"), "0100FE0000746167");
  // The three fields concatenate to "105": download true as 1, forward false as 0, and 5 minutes
  // of access.
  EXPECT_EQ(received("can_download || can_forward || access_time"), "105");
  // The expiry is 5 × 60 = 300 s after the call, so it must lie between before+300 and after+300.
  int64_t expiry = std::stoll(received("expiry_time"));
  EXPECT_GE(expiry, before + 300);
  EXPECT_LE(expiry, after + 300);

  // The same file again keeps what was stored first.
  firstPoints(responsePdu(VSM_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, kName, kHash, "kdf-2", "xx",
                          false, true, 60));
  // Still one row, and still kdf-1, after first points naming kdf-2, different points and
  // different rights.
  EXPECT_EQ(raw_.value("SELECT count(*) FROM ReceivedSplitKeys"), "1");
  EXPECT_EQ(received("kdf_name"), "kdf-1");
}

// Every input is refused with one FAILED note, and nothing is stored: two byte strings that do not
// parse, names that are empty, dot-only, or carry a path separator or a root, and a record name
// the chat does not hold.
TEST_F(PeerApplies, FirstPointsThatCannotBeUsedAreRefused) {
  std::vector<std::string> inputs = {std::string("\x08", 1), std::string("\x2a\x05\x0a", 3)};
  for (const char* name : {"", ".", "..", "../x.vsm", "dir/x.vsm", "dir\\x.vsm", "/x.vsm"}) {
    inputs.push_back(serialize(responsePdu(VSM_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, name, kHash,
                                           "kdf-1", kPoints, true, true, 5)));
  }
  // A record the chat does not hold (one of an earlier chat of the same id,
  // say) could never open the file.
  inputs.push_back(serialize(responsePdu(VSM_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, kName, kHash,
                                         "kdf-gone", kPoints, true, true, 5)));
  // The event is built by hand, so the raw bytes reach the handler even where they are not a valid
  // message.
  for (const std::string& bytes : inputs) {
    notes_.clear();
    EventPayload ev;
    ev.chatId = kOwner;
    ev.seqno = kSeq;
    ev.pdu = bytes;
    vsm_cb_peer_otsp_splitkeys(si_, &ev);
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_FAILED);
    EXPECT_EQ(notes_[0].chat, kOwner);
    EXPECT_EQ(notes_[0].seq, kSeq);
  }
  // None of the refused inputs left a row behind.
  EXPECT_EQ(raw_.value("SELECT count(*) FROM ReceivedSplitKeys"), "0");
  // Only the two raw byte strings fail to parse; the other inputs parse and are refused on their
  // content.
  EXPECT_EQ(log_.count("Failed to parse vessPdu from byte stream"), 2);
  EXPECT_EQ(log_.count("no key-derivation record [kdf-gone]"), 1);
}

// The container was opened before its first points: the open recorded it
// as asked for. The points fill that row with their rights and access time,
// and a "no record" answer to that request, carried after them, changes
// nothing any more.
TEST_F(PeerApplies, FirstPointsFillTheRowAnOpenAskedFor) {
  // The open creates the row first, as asked for and without points.
  ASSERT_EQ(si_.requestReceivedSplitKeysTB(kOwner, kName, kHash), VSM_SUCCESS);
  storeFirstPoints();
  const VsmRows stored = raw_.rows(
      "SELECT file_name, state, hex(senders_share_points), can_download || can_forward || "
      "access_time FROM ReceivedSplitKeys");
  // The first points filled the existing row rather than adding a second one: state 1, all 8
  // bytes, and "105" for the rights and access time.
  EXPECT_EQ(stored, (VsmRows{{kName, "1", "0100FE0000746167", "105"}}));
  // A "no record" answer arriving after the points finds the row at state 1, with no request
  // waiting, so nothing in the row changes.
  deliver(vsm_cb_peer_received_splitkeys_deleted,
          responsePdu(VSM_PDU_MSG_TYPE_SPLITKEYS_DELETED, kName, kHash, "", "", false, false, 0));
  EXPECT_EQ(raw_.rows("SELECT file_name, state, hex(senders_share_points), can_download || "
                      "can_forward || access_time FROM ReceivedSplitKeys"),
            stored);
  EXPECT_TRUE(notes_.empty());
}

// An answer to a waiting request replaces the record name, the points, the rights and the expiry;
// a later answer with empty points moves the row to state 4 and empties its points.
TEST_F(PeerApplies, AnswerRenewsTheRecordOrBlocksItWithoutPoints) {
  storeFirstPoints();
  // Mark a request as waiting, and force the expiry into the past so that a renewal shows.
  si_.updateReceivedSplitKeysStateTB(kOwner, kHash, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST);
  raw_.exec("UPDATE ReceivedSplitKeys SET expiry_time = 1");

  int64_t before = now();
  deliver(vsm_cb_peer_received_splitkeys_response,
          responsePdu(VSM_PDU_MSG_TYPE_SPLITKEYS_RESPONSE, kName, kHash, "kdf-2",
                      std::string("\x00\x09", 2), false, true, 10));
  EXPECT_EQ(received("state"), "1");
  EXPECT_EQ(received("kdf_name"), "kdf-2");
  EXPECT_EQ(received("hex(senders_share_points)"), "0009");
  // "0110" reads as download 0, forward 1 and access time 10, taken from the answer.
  EXPECT_EQ(received("can_download || can_forward || access_time"), "0110");
  // 10 minutes gives at least 600 s after the call.
  EXPECT_GE(std::stoll(received("expiry_time")), before + 600);

  deliver(vsm_cb_peer_received_splitkeys_response,
          responsePdu(VSM_PDU_MSG_TYPE_SPLITKEYS_RESPONSE, kName, kHash, "kdf-2", "", false,
                      false, 0));
  // Empty points in the answer leave state 4 with zero-length points.
  EXPECT_EQ(received("state"), "4");
  EXPECT_EQ(received("length(senders_share_points)"), "0");
  EXPECT_TRUE(notes_.empty());
}

// Takes one row through each notice of the owner in turn: "no record" with nothing waiting, "no
// record" with a request waiting, a revocation, and its undoing.
TEST_F(PeerApplies, OwnerNoticesChangeTheRecordStepByStep) {
  storeFirstPoints();
  // "No record" answers a request: the points held stay until one waits.
  const VessPDU noRecord =
      responsePdu(VSM_PDU_MSG_TYPE_SPLITKEYS_DELETED, kName, kHash, "", "", false, false, 0);
  deliver(vsm_cb_peer_received_splitkeys_deleted, noRecord);
  // No request waits, so the row stays at state 1 and keeps its points; the handler only logs.
  EXPECT_EQ(received("state"), "1");
  EXPECT_TRUE(log_.contains("No request of peer 7 waits for file " + kHash));
  si_.updateReceivedSplitKeysStateTB(kOwner, kHash, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST);
  deliver(vsm_cb_peer_received_splitkeys_deleted, noRecord);
  // With a request waiting, the same notice moves the row to state 5.
  EXPECT_EQ(received("state"), "5");

  deliver(vsm_cb_peer_received_splitkeys_revoked,
          requestPdu(VSM_PDU_MSG_TYPE_SPLITKEYS_REVOKED, "", kHash));
  // "30000" reads as state 3 followed by zeros for min_share, download, forward and access time.
  EXPECT_EQ(received("state || min_share || can_download || can_forward || access_time"),
            "30000");
  EXPECT_EQ(received("length(senders_share_points)"), "0");
  // The expiry is set no later than now, so the record cannot be used until it is renewed.
  EXPECT_LE(std::stoll(received("expiry_time")), now());

  // Access back, but no points until the owner answers again.
  deliver(vsm_cb_peer_received_splitkeys_revoked,
          requestPdu(VSM_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED, "", kHash));
  // The undoing sets state 1 but restores no points; they come only with the owner's next answer.
  EXPECT_EQ(received("state"), "1");
  EXPECT_EQ(received("length(senders_share_points)"), "0");
  EXPECT_TRUE(log_.contains("Restore access for fileHash : " + kHash));
  EXPECT_TRUE(notes_.empty());
}

// A revocation that arrives before anything else of the file is kept, and
// no points that arrive after it, however often, open the file; only the
// undoing ends it.
TEST_F(PeerApplies, RevocationHoldsAgainstEverythingThatArrivesAfterIt) {
  // The revocation arrives first and creates a row with no file name, state 3 and empty points,
  // which reads as ",3,0".
  const VessPDU revocation = requestPdu(VSM_PDU_MSG_TYPE_SPLITKEYS_REVOKED, "", kHash);
  deliver(vsm_cb_peer_received_splitkeys_revoked, revocation);
  EXPECT_EQ(received("IFNULL(file_name, '') || ',' || state || ',' || "
                     "length(senders_share_points)"),
            ",3,0");

  // Each late message runs twice over two rounds; after every arrival the row must still be
  // revoked, with no points, no download and no access time.
  struct Late {
    const char* what;
    std::function<void()> arrive;
  } late[] = {
      {"first points",
       [&] {
         firstPoints(responsePdu(VSM_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, kName, kHash, "kdf-1",
                                 kPoints, true, true, 5));
       }},
      {"first points under another name",
       [&] {
         firstPoints(responsePdu(VSM_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, "renamed.vsm", kHash,
                                 "kdf-1", kPoints, true, true, 5));
       }},
      {"an answer",
       [&] {
         deliver(vsm_cb_peer_received_splitkeys_response,
                 responsePdu(VSM_PDU_MSG_TYPE_SPLITKEYS_RESPONSE, kName, kHash, "kdf-1", kPoints,
                             true, true, 5));
       }},
      {"the revocation", [&] { deliver(vsm_cb_peer_received_splitkeys_revoked, revocation); }},
  };
  // Two rounds show that repeats of the same messages are held off as well.
  for (int round = 0; round < 2; ++round) {
    for (const Late& l : late) {
      SCOPED_TRACE(l.what);
      l.arrive();
      // The first name to arrive is kept, for the state asked by name.
      EXPECT_EQ(raw_.rows("SELECT file_name, state, length(senders_share_points), can_download, "
                          "access_time FROM ReceivedSplitKeys"),
                (VsmRows{{kName, "3", "0", "0", "0"}}));
    }
  }
  EXPECT_TRUE(notes_.empty());

  deliver(vsm_cb_peer_received_splitkeys_revoked,
          requestPdu(VSM_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED, "", kHash));
  // After the undoing, the row is back at state 1.
  EXPECT_EQ(received("state"), "1");
  // late[2] is the answer; once the revocation is undone, its points are stored.
  late[2].arrive();
  EXPECT_EQ(received("state || ',' || hex(senders_share_points)"), "1,0100FE0000746167");
}

// Every order of three of the owner's messages about one file, each possibly
// twice: from a revocation on, until an undoing arrives, the file
// holds no points and stays revoked.
TEST_F(PeerApplies, EveryOrderKeepsARevocationUntilItsUndoing) {
  // The enum order matches the letters of "FARU", so order reads as the sequence tried, one letter
  // per message.
  enum Message { kFirst, kAnswer, kRevoke, kUndo };
  auto arrive = [&](Message m) {
    switch (m) {
      case kFirst:
        storeFirstPoints();
        break;
      case kAnswer:
        deliver(vsm_cb_peer_received_splitkeys_response,
                responsePdu(VSM_PDU_MSG_TYPE_SPLITKEYS_RESPONSE, kName, kHash, "kdf-1", kPoints,
                            true, true, 5));
        break;
      case kRevoke:
        deliver(vsm_cb_peer_received_splitkeys_revoked,
                requestPdu(VSM_PDU_MSG_TYPE_SPLITKEYS_REVOKED, "", kHash));
        break;
      case kUndo:
        deliver(vsm_cb_peer_received_splitkeys_revoked,
                requestPdu(VSM_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED, "", kHash));
        break;
    }
  };
  // Each code from 0 to 63 is three base-4 digits, one message each, lowest digit first. For
  // example, code 6 gives digits 2, 1, 0: revoke, answer, first points, order "RAF".
  for (int code = 0; code < 4 * 4 * 4; ++code) {
    // Orders without a revocation are the ones checked elsewhere.
    if (code % 4 != kRevoke && code / 4 % 4 != kRevoke && code / 16 != kRevoke) continue;
    // Every order starts from an empty table, so no state carries over from the previous order.
    raw_.exec("DELETE FROM ReceivedSplitKeys");
    bool revoked = false;
    std::string order;
    for (int i = 0, c = code; i < 3; ++i, c /= 4) {
      const Message m = static_cast<Message>(c % 4);
      order += "FARU"[m];
      arrive(m);
      if (m == kRevoke) revoked = true;
      if (m == kUndo) revoked = false;
      // The row is checked only between a revocation and an undoing; after an undoing, the order's
      // later messages may store points again.
      if (!revoked) continue;
      // Exactly one row at state 3 and no points; IFNULL lets a row created without points read as
      // 0.
      EXPECT_EQ(raw_.rows("SELECT state, IFNULL(length(senders_share_points), 0) FROM "
                          "ReceivedSplitKeys"),
                (VsmRows{{"3", "0"}}))
          << order;
    }
  }
  EXPECT_TRUE(notes_.empty());
}

// A chat can only change the records of files it sent itself.
TEST_F(PeerApplies, MessagesReachOnlyTheSendersRecords) {
  // Messages are sent about the owner's file from the wrong chat, and about an unknown digest from
  // the right chat; none of them may change any dumped record.
  storeFirstPoints();
  // A relay record of the owner's chat, which a forwarded revocation from kOther must not touch.
  si_.insertForwardRelayTB(kOwner, 21, "r", kName, kHash, 0);
  const VsmRows before = dumpAll();
  const VessPDU answer = responsePdu(VSM_PDU_MSG_TYPE_SPLITKEYS_RESPONSE, kName, kHash, "k",
                                     "pts", true, true, 99);
  deliver(vsm_cb_peer_received_splitkeys_response, answer, kOther);
  deliver(vsm_cb_peer_received_splitkeys_response,
          responsePdu(VSM_PDU_MSG_TYPE_SPLITKEYS_RESPONSE, kName, kOtherHash, "k", "pts", true,
                      true, 99));
  deliver(vsm_cb_peer_received_splitkeys_deleted, answer, kOther);
  deliver(vsm_cb_peer_forwarded_splitkeys_revoked,
          requestPdu(VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED, "", kHash), kOther);
  // A forwarded revocation is recorded for the chat it came from alone.
  EXPECT_EQ(raw_.rows("SELECT relay_chat_id, file_hash, state FROM ForwardRecipientSplitKeys"),
            (VsmRows{{std::to_string(kOther), kHash, "3"}}));
  raw_.exec("DELETE FROM ForwardRecipientSplitKeys");
  EXPECT_EQ(dumpAll(), before);
  EXPECT_TRUE(notes_.empty());
  // Two of these deliveries log the invalid-request line.
  EXPECT_EQ(log_.count("Invalid shared secret request by peer"), 2);

  // Another chat's revocation is kept for that chat alone.
  deliver(vsm_cb_peer_received_splitkeys_revoked,
          requestPdu(VSM_PDU_MSG_TYPE_SPLITKEYS_REVOKED, "", kHash), kOther);
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM ReceivedSplitKeys WHERE sender_id = " +
                       std::to_string(kOwner) +
                       " AND state = 1 AND length(senders_share_points) > 0"),
            "1");
  EXPECT_EQ(received("state", kOther), "3");
  EXPECT_TRUE(notes_.empty());
}

// A revocation or undoing naming a record the chat does not hold belongs to
// an earlier chat of the same id: refused, whatever it finds, and nothing
// changes. One naming a record of the chat, or none (an earlier version),
// is applied.
TEST_F(PeerApplies, RevocationsOfAnEarlierChatChangeNothing) {
  // A relay record lets an applied revocation also raise a notice to recipient 21, which is why
  // applied steps may raise code 34 notes.
  si_.insertForwardRelayTB(kOwner, 21, "r1", kName, kHash, 7);
  const auto revoke = [](const std::string& kdf) {
    return revocationPdu(VSM_PDU_MSG_TYPE_SPLITKEYS_REVOKED, kHash, kdf);
  };
  const auto undo = [](const std::string& kdf) {
    return revocationPdu(VSM_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED, kHash, kdf);
  };
  struct Step {
    const char* what;
    VessPDU pdu;
    bool refused;
    std::string state;  // of the file's row afterwards, "" for none
  } steps[] = {
      {"revocation before the first points", revoke("kdf-gone"), true, ""},
      {"undoing before the first points", undo("kdf-gone"), true, ""},
      {"first points", {}, false, "1"},
      {"revocation", revoke("kdf-gone"), true, "1"},
      {"revocation of this chat", revoke("kdf-1"), false, "3"},
      {"undoing", undo("kdf-gone"), true, "3"},
      {"undoing of this chat", undo("kdf-1"), false, "1"},
      {"revocation of an earlier version", revoke(""), false, "3"},
      {"undoing of an earlier version", undo(""), false, "1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    notes_.clear();
    log_.clear();
    const VsmRows before = dumpAll();
    // Only the first-points step leaves its PDU default-built, and so reads as message type 0.
    if (step.pdu.msgtype() == 0) {
      storeFirstPoints();
    } else {
      deliver(vsm_cb_peer_received_splitkeys_revoked, step.pdu);
    }
    EXPECT_EQ(received("state"), step.state);
    // The loop also passes with no notes, as after an undoing, which reaches no relay.
    if (!step.refused) {
      // Applied: a revocation also reaches the relay, and its notice to the
      // recipient (code 34) is the only line raised.
      for (const Note& note : notes_) {
        EXPECT_EQ(note.code, VSM_APP_STATUS_FORWARD_SPLITKEYS_REVOKED);
      }
      continue;
    }
    // A refused step changes no dumped row, and raises exactly one FAILED note for the owner's
    // chat.
    EXPECT_EQ(dumpAll(), before);
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_FAILED);
    EXPECT_EQ(notes_[0].chat, kOwner);
    EXPECT_EQ(notes_[0].seq, kSeq);
    // logLine finds the refusal line, which must begin with "[1] ".
    EXPECT_EQ(logLine("refused: no key-derivation record [kdf-gone]").rfind("[1] ", 0), 0u);
  }
}

// ---- Forwards ----------------------------------------------------------------

TEST_F(PeerApplies, ForwarderPassesTheRevocationOnThenRevokesItsRecords) {
  // Only the relays of the owner's chat for this digest, 21 and 22, receive the revocation; 23
  // holds another file and 24 another owner.
  storeFirstPoints();
  si_.insertForwardRelayTB(kOwner, 21, "r1", kName, kHash, 7);
  si_.insertForwardRelayTB(kOwner, 22, "r2", kName, kHash, 7);
  si_.insertForwardRelayTB(kOwner, 23, "r3", "x.vsm", kOtherHash, 7);  // another file
  si_.insertForwardRelayTB(kOther, 24, "r4", kName, kHash, 7);         // another owner

  deliver(vsm_cb_peer_received_splitkeys_revoked,
          revocationPdu(VSM_PDU_MSG_TYPE_SPLITKEYS_REVOKED, kHash, "kdf-1"));

  // One notice per matching relay, in relay order, which is what the fwd check of 21 + i relies
  // on.
  ASSERT_EQ(notes_.size(), 2u);
  for (size_t i = 0; i < notes_.size(); ++i) {
    const Note& n = notes_[i];
    EXPECT_EQ(n.code, VSM_APP_STATUS_FORWARD_SPLITKEYS_REVOKED);
    EXPECT_EQ(n.chat, kOwner);
    EXPECT_EQ(n.fwd, 21 + static_cast<int>(i));
    EXPECT_EQ(n.seq, kSeq);
    EXPECT_EQ(n.pdu.msgtype(), VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED);
    EXPECT_EQ(n.pdu.splitkeysreq().hash().data(), kHash);
    // The passed-on revocation carries no file name, but it does carry the record name kdf-1.
    EXPECT_EQ(n.pdu.splitkeysreq().filename(), "");
    EXPECT_EQ(n.pdu.splitkeysreq().kdfs(), "kdf-1");
    EXPECT_FALSE(n.pdu.has_splitkeysresp());
  }
  EXPECT_EQ(received("state"), "3");
  // Relays 21 and 22 move to state 3, while 23 and 24 keep the 7 they were inserted with.
  EXPECT_EQ(raw_.rows("SELECT recipient_chat_id, state FROM ForwardRelaySplitKeys "
                      "ORDER BY recipient_chat_id"),
            (VsmRows{{"21", "3"}, {"22", "3"}, {"23", "7"}, {"24", "7"}}));
}

// A forwarded revocation from chat 7 revokes only chat 7's forward record, emptying its points;
// chat 9's forward keeps state 1 and its 8 bytes.
TEST_F(PeerApplies, RecipientAppliesAForwardedRevocationWithOrWithoutARecord) {
  si_.insertForwardRecipientTB(5, kOwner, kName, kHash, "kdf-1", 1, 4, kPoints, 5, true, true);
  si_.insertForwardRecipientTB(5, kOther, kName, kHash, "kdf-1", 1, 4, kPoints, 5, true, true);
  deliver(vsm_cb_peer_forwarded_splitkeys_revoked,
          requestPdu(VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED, kName, kHash));
  EXPECT_EQ(raw_.rows("SELECT relay_chat_id, state, length(owners_share_points) FROM "
                      "ForwardRecipientSplitKeys ORDER BY relay_chat_id"),
            (VsmRows{{"7", "3", "0"}, {"9", "1", "8"}}));

  // No record for that digest yet: a revoked record of the digest alone,
  // which the forward arriving later finds.
  log_.clear();
  // A digest with no forward yet gets a revoked record holding only the digest: empty name, state
  // 3, no points.
  deliver(vsm_cb_peer_forwarded_splitkeys_revoked,
          requestPdu(VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED, "", kOtherHash));
  EXPECT_EQ(raw_.rows("SELECT relay_chat_id, file_name, state, length(owners_share_points) FROM "
                      "ForwardRecipientSplitKeys WHERE file_hash = '" + kOtherHash + "'"),
            (VsmRows{{"7", "", "3", "0"}}));
  EXPECT_TRUE(log_.contains("Forwarder 7 revoked file access " + kOtherHash));
  EXPECT_TRUE(log_.contains("Access revoked for fileHash : " + kOtherHash));

  // The owner's "revoked" answer to a relayed request reaches a forwarder
  // through the same callback: only the two log lines there.
  const std::string forwarded(64, 'c');
  // The forwarder's own relay record for a third digest: the revocation callback only logs here,
  // and the dumped tables stay unchanged.
  si_.insertForwardRelayTB(kOwner, 21, "r", kName, forwarded, 6);
  const VsmRows before = dumpAll();
  log_.clear();
  deliver(vsm_cb_peer_forwarded_splitkeys_revoked,
          requestPdu(VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED, kName, forwarded));
  EXPECT_EQ(dumpAll(), before);
  EXPECT_TRUE(log_.contains("Forwarder 7 revoked file access " + forwarded));
  EXPECT_TRUE(log_.contains("Access revoked for fileHash : " + forwarded));
  EXPECT_TRUE(notes_.empty());
}

// A recipient holds the record a forward names once the forward is stored,
// so a revocation naming another record is refused where the chat holds a
// forward of the file; where it holds none yet the revocation may have
// overtaken its forward, and is kept.
TEST_F(PeerApplies, RecipientRefusesARevocationNamingAnotherRecordThanItsForward) {
  si_.insertForwardRecipientTB(5, kOwner, kName, kHash, "kdf-1", 1, 4, kPoints, 5, true, true);
  // Joins the states of every forward record of one digest, so "1" or "3" also shows that no
  // second row appeared.
  const auto forwarded = [this](const std::string& digest) {
    return raw_.value("SELECT group_concat(state) FROM ForwardRecipientSplitKeys WHERE "
                      "file_hash = '" + digest + "'");
  };
  struct Step {
    const char* what;
    std::string digest, kdf;
    bool refused;
    std::string states;  // of the digest's forward records afterwards
  } steps[] = {
      {"another record than the forward's", kHash, "kdf-gone", true, "1"},
      {"no forward yet", kOtherHash, "kdf-gone", false, "3"},
      {"no forward yet, carried again", kOtherHash, "kdf-gone", false, "3"},
      {"the forward's record", kHash, "kdf-1", false, "3"},
  };
  // A refused step raises one FAILED note, and an applied one raises none. A repeat for a digest
  // with no forward keeps the single revoked record at state 3.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    notes_.clear();
    deliver(vsm_cb_peer_forwarded_splitkeys_revoked,
            revocationPdu(VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED, step.digest, step.kdf));
    EXPECT_EQ(forwarded(step.digest), step.states);
    ASSERT_EQ(notes_.size(), step.refused ? 1u : 0u);
    if (step.refused) {
      EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_FAILED);
    }
  }
  // Only the first step was refused, so the refusal is logged exactly once.
  EXPECT_EQ(log_.count("Revocation of forwarder 7 refused: no key-derivation record [kdf-gone]"),
            1);
  // From an earlier version: applied as it stands.
  raw_.exec("UPDATE ForwardRecipientSplitKeys SET state = 1");
  deliver(vsm_cb_peer_forwarded_splitkeys_revoked,
          revocationPdu(VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED, kHash, ""));
  EXPECT_EQ(forwarded(kHash), "3");
}

// ---- Through the dispatcher ----------------------------------------------------

TEST_F(PeerApplies, DispatcherHandsEachTypeToItsHandler) {
  // A forward record gives the forwarded-revocation step something to revoke.
  si_.insertForwardRecipientTB(5, kOwner, kName, kHash, "kdf-1", 1, 4, kPoints, 5, true, true);
  const struct {
    VessPDU pdu;
    const char* logged;  // after "Received PDU msg: "
    std::function<std::string()> effect;
    std::string expected;
  } steps[] = {
      {responsePdu(8, kName, kHash, "kdf-1", kPoints, true, false, 5),
       "VSM_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS", [this] { return received("state"); }, "1"},
      {responsePdu(6, kName, kHash, "kdf-2", kPoints, true, false, 5),
       "VSM_PDU_MSG_TYPE_SPLITKEYS_RESPONSE", [this] { return received("kdf_name"); }, "kdf-2"},
      {requestPdu(5, kName, kOtherHash), "VSM_PDU_MSG_TYPE_SPLITKEYS_REQUEST",
       [this] { return notes_.empty() ? "" : std::to_string(notes_.back().code); }, "32"},
      // No request waits: the handler says so and keeps the points.
      {responsePdu(11, kName, kHash, "", "", false, false, 0),
       "VSM_PDU_MSG_TYPE_SPLITKEYS_DELETED",
       [this] {
         // Concatenates the state with the count of the log line; "11" means state 1 and one such
         // line.
         return received("state") + std::to_string(log_.count("No request of peer 7 waits"));
       },
       "11"},
      {requestPdu(7, "", kHash), "VSM_PDU_MSG_TYPE_SPLITKEYS_REVOKED",
       [this] { return received("state"); }, "3"},
      {requestPdu(23, "", kHash), "VSM_PDU_MSG_TYPE_SPLITKEYS_REVOKED",
       [this] { return received("state"); }, "1"},
      {requestPdu(22, "", kHash), "VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED",
       [this] { return raw_.value("SELECT state FROM ForwardRecipientSplitKeys"); }, "3"},
      {requestPdu(9, "", ""), "VSM_PDU_MSG_TYPE_DELETE_CHAT",
       [this] { return std::to_string(si_.chatExist(kOwner)); }, "0"},
  };
  // The steps share one fixture and run in order, each relying on the state left by the one
  // before. The chat deletion comes last because the steps before it need chat 7.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.pdu.msgtype());
    log_.clear();
    EventPayload ev = event(step.pdu);
    vsm_status_t status = VSM_FAILURE;
    vsm_cb_parse_received_pdu(VSM_STATE_WAITING_FOR_ACTION, VSM_EVENT_RECEIVED_PEER_PDU, si_, &ev,
                              &status);
    // The dispatcher's log line naming the message type must begin with "[4] ".
    EXPECT_EQ(logLine(std::string("Received PDU msg: ") + step.logged).rfind("[4] ", 0), 0u);
    EXPECT_EQ(step.effect(), step.expected);
  }
}

// ---- Chat deletion and non-peer chats ----------------------------------------

TEST_F(PeerApplies, PeerDeletingTheChatRemovesItsRecordsAndImages) {
  // Both chats hold points and an image, so the deletion can be shown to reach only chat 7.
  storeFirstPoints();
  firstPoints(responsePdu(VSM_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, kName, kHash, "kdf-1", kPoints,
                          true, false, 5),
              kOther);
  writeFile(si_.getHomePath() + "chats/7/received/a_1.png", "png");
  writeFile(si_.getHomePath() + "chats/9/received/a_1.png", "png");
  VessPDU pdu;
  pdu.set_msgtype(VSM_PDU_MSG_TYPE_DELETE_CHAT);
  EventPayload ev = event(pdu);
  vsm_cb_delete_chat(si_, &ev);

  EXPECT_FALSE(si_.chatExist(kOwner));
  EXPECT_TRUE(si_.chatExist(kOther));
  // Only kOther's received row is left.
  EXPECT_EQ(raw_.rows("SELECT sender_id FROM ReceivedSplitKeys"), (VsmRows{{"9"}}));
  // The whole folder of chat 7 is removed, not just its images.
  EXPECT_FALSE(std::filesystem::exists(si_.getHomePath() + "chats/7"));
  EXPECT_TRUE(std::filesystem::exists(si_.getHomePath() + "chats/9/received/a_1.png"));
  EXPECT_TRUE(notes_.empty());
}

// Chat ids 0 and -3 are seeded with sent and received records. Each of the seven handler calls
// must log that it dropped the event and change nothing.
TEST_F(PeerApplies, EventsOfNoPeerChatAreDropped) {
  for (int chat : {0, -3}) {
    si_.setChat(chat, VSM_CHAT_TYPE_SINGLE, "none");
    si_.insertSentSplitKeysTB(chat, kName, kHash, "kdf-1", 1, kOwnPoints, "all");
    si_.insertReceivedSplitKeysTB(chat, kName, kHash, "kdf-1", 1, 4, kPoints, 1, 1, 5);
  }
  const VsmRows before = dumpAll();
  const VessPDU otsp = responsePdu(VSM_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, "new.vsm", kOtherHash,
                                   "kdf-1", kPoints, true, true, 5);
  const VessPDU answer = responsePdu(VSM_PDU_MSG_TYPE_SPLITKEYS_RESPONSE, kName, kHash, "k", "",
                                     false, false, 0);
  for (int chat : {0, -3}) {
    SCOPED_TRACE(chat);
    log_.clear();
    EventPayload ev = event(otsp, chat);
    vsm_cb_peer_otsp_splitkeys(si_, &ev);
    vsm_cb_delete_chat(si_, &ev);
    deliver(vsm_cb_peer_received_splitkeys_request,
            requestPdu(VSM_PDU_MSG_TYPE_SPLITKEYS_REQUEST, kName, kHash), chat);
    deliver(vsm_cb_peer_received_splitkeys_response, answer, chat);
    deliver(vsm_cb_peer_received_splitkeys_deleted, answer, chat);
    deliver(vsm_cb_peer_received_splitkeys_revoked,
            requestPdu(VSM_PDU_MSG_TYPE_SPLITKEYS_REVOKED, "", kHash), chat);
    deliver(vsm_cb_peer_forwarded_splitkeys_revoked,
            requestPdu(VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED, "", kHash), chat);
    // Seven lines, one for each call above: first points, delete, request, answer, "no record",
    // revocation and forwarded revocation.
    EXPECT_EQ(log_.count("names no peer chat, event dropped"), 7);
  }
  // After both chats' rounds, every dumped row is exactly as seeded.
  EXPECT_EQ(dumpAll(), before);
  EXPECT_TRUE(notes_.empty());
}

}  // namespace
