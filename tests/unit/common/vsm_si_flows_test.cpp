// The file-protection flows, played on both sides of one chat: the owner
// (which knows the peer as chat 7) protects files and sends their points,
// the peer (which knows the owner as chat 12) opens them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "vsm_crypto.h"
#include "vsm_protect_open_fixture.h"
#include "vsm_splitkeys.h"

namespace {

namespace fs = std::filesystem;

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// prefix, five characters of [0-9A-Za-z], suffix.
bool isContainerName(const std::string& name, const std::string& prefix,
                     const std::string& suffix) {
  if (name.size() != prefix.size() + 5 + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string random = name.substr(prefix.size(), 5);
  return std::all_of(random.begin(), random.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

// Files in a directory whose names end with one of the suffixes.
int countFiles(const std::string& dir, std::vector<std::string> suffixes) {
  int n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    for (const std::string& s : suffixes) {
      if (name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) ++n;
    }
  }
  return n;
}


TEST_F(FlowsTest, ProtectedFileOpensForItsOwnerAndForThePeerHoldingThePoints) {
  const std::string content("figures\0and more figures", 24);
  const std::string container = protect("report.pdf", content);
  const std::string name = nameOf(container);
  ASSERT_TRUE(isContainerName(name, "report_c7", ".pdf.vsm")) << name;
  EXPECT_EQ(container, owner_.files() + "/" + name);
  EXPECT_EQ(readFile(owner_.files() + "/report.pdf"), content);  // not asked to remove it

  // The container: payload first, then digest, image, record, points, name.
  const std::string stored = withoutVsm(name);
  const std::string digest = VsmCrypto().getFileHash(owner_.files() + "/report.pdf");
  EXPECT_EQ(readFile(container)[0], '\x0A');
  const Blob blob = readBlob(container);
  EXPECT_EQ(blob.filename(), stored);
  EXPECT_EQ(blob.hash().data(), digest);
  ASSERT_EQ(blob.kgms_size(), 1);
  EXPECT_EQ(blob.kgms(0), "1_1.png");
  ASSERT_EQ(blob.kdfs_size(), 1);
  EXPECT_EQ(blob.kdfs(0), "kdf_1");
  EXPECT_EQ(blob.payload().data().size(), content.size() + 32);

  // Its rows: the owner keeps points 1 to 4, the container carries 5 to 8.
  const VsmRows sent = owner_.raw().rows(
      "SELECT recipient_id, file_name, file_hash, kdf_name, my_share_points, all_share_points "
      "FROM SentSplitKeys;");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], "7");
  EXPECT_EQ(sent[0][1], name);
  EXPECT_EQ(sent[0][2], digest);
  EXPECT_EQ(sent[0][3], "kdf_1");
  const std::string mine = sent[0][4], all = sent[0][5];
  EXPECT_EQ(std::count(mine.begin(), mine.end(), ';'), 4);
  EXPECT_EQ(std::count(all.begin(), all.end(), ';'), 8);
  EXPECT_EQ(mine.rfind("1,", 0), 0u);
  ASSERT_EQ(all.rfind(mine, 0), 0u);
  EXPECT_EQ(peer_.si().getKdfRecord(kPeerChat, "ReceivedKdfs", "kdf_1").ikm, "1_1.png");
  VsmKeyNonce peerKey = peerMetadataKey();
  EXPECT_EQ(VsmCrypto().decryptData(blob.splitkeyspts().data(), peerKey.key, peerKey.nonce),
            all.substr(mine.size()));
  EXPECT_EQ(owner_.raw().rows("SELECT recipient_id, file_name, file_hash, file_path, "
                              "vsm_file_path, direction FROM Files;"),
            (VsmRows{{"7", stored, digest, owner_.files() + "/" + stored, container, "1"}}));

  // The owner opens its own container with the recorded secret.
  EXPECT_EQ(owner_.si().vsm_decrypt_a_file(kOwnerChat, owner_.files(), name, true),
            owner_.files() + "/" + stored);
  EXPECT_EQ(readFile(owner_.files() + "/" + stored), content);

  // The points go to the peer with the rights the chat client recorded.
  owner_.si().updateSentSplitKeysFileAttributesTB(kOwnerChat, name, true, false, 60);
  const VessPDU pdu = sendFirstPoints(container, 42);
  EXPECT_EQ(pdu.msgtype(), VSM_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS);
  const PeerSplitKeysPtsResponse& resp = pdu.splitkeysresp();
  EXPECT_EQ(resp.filename(), name);
  EXPECT_EQ(resp.hash().data(), digest);
  EXPECT_EQ(resp.kdfs(), "kdf_1");
  EXPECT_TRUE(resp.allowdownload());
  EXPECT_FALSE(resp.allowforward());
  EXPECT_EQ(resp.accesstime(), 60);
  EXPECT_EQ(VsmCrypto().decryptData(resp.splitkeyspts().data(), peerKey.key, peerKey.nonce), mine);
  EXPECT_FALSE(pdu.has_splitkeysreq());
  EXPECT_EQ(pdu.kgm_collection_size() + pdu.kdf_collection_size(), 0);

  // The peer rebuilds the secret from them and opens its copy.
  deliver(container, pdu);
  EXPECT_EQ(openAsPeer(name), peer_.files() + "/" + stored);
  EXPECT_EQ(readFile(peer_.files() + "/" + stored), content);
  EXPECT_TRUE(log_.contains("Hash match for file " + peer_.files() + "/" + stored));
  EXPECT_TRUE(notes_.take().empty());
}

// The container is written in pieces (the payload's head, the ciphertext in
// place, the other fields); its bytes must stay those of SerializeToString
// of the whole Blob, which peers and stored containers rely on. The sizes
// cross the points where the payload's lengths take a second varint byte.
TEST_F(FlowsTest, ContainerBytesAreTheWholeBlobSerialization) {
  for (const std::size_t size : {0, 93, 94, 96, 16384 + 200}) {
    const std::string content(size, static_cast<char>('a' + size % 26));
    const std::string container = protect("s" + std::to_string(size) + ".bin", content);
    ASSERT_FALSE(container.empty()) << size;
    const std::string bytes = readFile(container);
    std::string serialized;
    ASSERT_TRUE(readBlob(container).SerializeToString(&serialized));
    EXPECT_EQ(bytes, serialized) << size;
  }
}

TEST_F(FlowsTest, ContainerNamesComeFromTheFileNameAlone) {
  std::string wide;  // 249 bytes of three-byte characters
  for (int i = 0; i < 83; ++i) wide += "\xe6\x97\xa5";
  struct Case {
    std::string inFile;
    std::string prefix;
    std::string suffix;
  } cases[] = {
      {"notes", "notes_c7", ".vsm"},
      {"sub/data.tar.gz", "data.tar_c7", ".gz.vsm"},
      // A backslash separates too, so the stored name stays a plain name.
      {"sub\\odd.txt", "odd_c7", ".txt.vsm"},
      // A long stem is cut for the container's name to fit in 255 bytes,
      // never inside a character.
      {std::string(250, 'p') + ".txt", std::string(239, 'p') + "_c7", ".txt.vsm"},
      {wide + "x.txt", wide.substr(0, 237) + "_c7", ".txt.vsm"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string content = "content " + std::to_string(n++);
    const std::string container = protect(c.inFile, content);
    const std::string name = nameOf(container);
    EXPECT_TRUE(isContainerName(name, c.prefix, c.suffix)) << container;
    EXPECT_TRUE(SystemInstance::isValidUtf8(name)) << container;
    EXPECT_EQ(fs::path(container).parent_path(), fs::path(owner_.files())) << container;
    EXPECT_EQ(readBlob(container).filename(), withoutVsm(name));
    EXPECT_EQ(owner_.si().vsm_decrypt_a_file(kOwnerChat, owner_.files(), name, true),
              owner_.files() + "/" + withoutVsm(name));
    EXPECT_EQ(readFile(owner_.files() + "/" + withoutVsm(name)), content);
  }
}

TEST_F(FlowsTest, SameContentAgainReturnsTheRecordedContainerAndRestoresAccess) {
  const std::string first = protect("a.txt", "same bytes");
  const std::string digest = VsmCrypto().getFileHash(owner_.files() + "/a.txt");
  owner_.si().updateSentSplitKeysRevokedTB(kOwnerChat, digest, true);

  EXPECT_EQ(protect("b.txt", "same bytes", true), first);
  EXPECT_FALSE(fs::exists(owner_.files() + "/b.txt"));
  EXPECT_TRUE(log_.contains("Orignal file " + owner_.files() + "/b.txt deleted succsessfully"));
  EXPECT_EQ(countFiles(owner_.files(), {".vsm"}), 1);
  EXPECT_EQ(owner_.raw().value("SELECT COUNT(*) || '/' || SUM(revoked) FROM SentSplitKeys;"),
            "1/0");

  const std::vector<Note> sent = notes_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, VSM_APP_STATUS_PEER_SPLITKEYS_UNDO_REVOKED);
  EXPECT_EQ(sent[0].seqNo, 0);
  const VessPDU pdu = parsePdu(sent[0].pdu);
  EXPECT_EQ(pdu.msgtype(), VSM_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED);
  EXPECT_EQ(pdu.splitkeysreq().hash().data(), digest);

  // The same content for another chat is a file of its own.
  owner_.seedAsOwner(8);
  writeFile(owner_.files() + "/c.txt", "same bytes");
  const std::string other = owner_.si().vsm_encrypt_a_file(8, owner_.files(), "c.txt", false);
  EXPECT_NE(other, first);
  EXPECT_EQ(owner_.raw().value("SELECT COUNT(DISTINCT top_secret) FROM SentSplitKeys;"), "2");
}

TEST(ProtectRefusals, WriteNothingAndKeepTheInput) {
  constexpr int kOwnerChat = FlowsTest::kOwnerChat;
  // An extension that leaves no room for the rest of the container's name.
  const std::string longName = "n." + std::string(250, 'x');
  struct Case {
    const char* what;
    int chatId;
    std::string inFile;
    std::function<void(ChatSide&)> prepare;
  } cases[] = {
      {"chat id 0", 0, "in.txt", nullptr},
      {"negative chat id", -3, "in.txt", nullptr},
      {"unknown chat", 9, "in.txt", nullptr},
      {"chat not protected", kOwnerChat, "in.txt",
       [](ChatSide& s) { s.si().updateChatProtection(kOwnerChat, 0); }},
      {"chat blocked", kOwnerChat, "in.txt",
       [](ChatSide& s) { s.si().updateChatBlocking(kOwnerChat, 1); }},
      {"missing input", kOwnerChat, "absent.txt", nullptr},
      {"input is a directory", kOwnerChat, "adir",
       [](ChatSide& s) { fs::create_directories(s.files() + "/adir"); }},
      {"no key derivation record", kOwnerChat, "in.txt",
       [](ChatSide& s) { s.si().deleteSentKdfsToPeerTB(kOwnerChat); }},
      {"unreadable image", kOwnerChat, "in.txt",
       [](ChatSide& s) {
         fs::remove(s.si().getHomePath() + "chats/7/sent/1_2.png");
       }},
      {"no container name fits", kOwnerChat, longName, nullptr},
      // Opens refuse the names of temporaries.
      {"a name reserved for temporaries", kOwnerChat, ".vsmtmp-in.txt",
       [](ChatSide& s) { writeFile(s.files() + "/.vsmtmp-in.txt", "data"); }},
  };
  for (const Case& c : cases) {
    ChatSide side;
    side.seedAsOwner(kOwnerChat);
    // An empty file that protected earlier would make the directory input
    // look like a duplicate.
    writeFile(side.files() + "/in.txt", "data");
    writeFile(side.files() + "/" + longName, "data");
    if (c.prepare) c.prepare(side);
    NoteSink notes;
    LogCapture log;
    EXPECT_EQ(side.si().vsm_encrypt_a_file(c.chatId, side.files(), c.inFile, true), "") << c.what;
    EXPECT_TRUE(fs::exists(side.files() + "/" + c.inFile) ||
                std::string(c.inFile) == "absent.txt")
        << c.what;
    EXPECT_EQ(countFiles(side.files(), {".vsm", ".part"}), 0) << c.what;
    EXPECT_EQ(side.raw().value("SELECT (SELECT COUNT(*) FROM SentSplitKeys) + "
                               "(SELECT COUNT(*) FROM Files);"),
              "0")
        << c.what;
    EXPECT_TRUE(notes.take().empty()) << c.what;
    EXPECT_TRUE(log.contains("[1] ")) << c.what;
  }
}

TEST_F(FlowsTest, FirstPointsCarryTheRightsRecordedAtEachSending) {
  const std::string container = protect("f.txt", "content");
  const std::string name = nameOf(container);
  const VessPDU before = sendFirstPoints(container, 3);
  EXPECT_FALSE(before.splitkeysresp().allowdownload());
  EXPECT_EQ(before.splitkeysresp().accesstime(), 0);

  owner_.si().updateSentSplitKeysFileAttributesTB(kOwnerChat, name, true, true, 15);
  const VessPDU after = sendFirstPoints(owner_.files() + "/" + name, 4);
  EXPECT_TRUE(after.splitkeysresp().allowdownload());
  EXPECT_TRUE(after.splitkeysresp().allowforward());
  EXPECT_EQ(after.splitkeysresp().accesstime(), 15);
  EXPECT_EQ(after.splitkeysresp().splitkeyspts().data(),
            before.splitkeysresp().splitkeyspts().data());

  // No record of the name: a failure report, no points.
  for (const std::string& path : {owner_.files() + "/other.vsm", owner_.files() + "/"}) {
    log_.clear();
    owner_.si().vsm_send_first_otsp(kOwnerChat, path, 5);
    const std::vector<Note> sent = notes_.take();
    ASSERT_EQ(sent.size(), 1u) << path;
    EXPECT_EQ(sent[0].code, VSM_APP_STATUS_FAILED);
    EXPECT_EQ(sent[0].seqNo, 5);
    EXPECT_TRUE(sent[0].pdu.empty());
    EXPECT_TRUE(log_.contains("[1] ")) << path;
  }
  // A revoked file: a failure report, no points, until the undoing.
  const std::string digest = VsmCrypto().getFileHash(owner_.files() + "/f.txt");
  ASSERT_TRUE(owner_.si().revokeMessage(kOwnerChat, digest, true));
  notes_.take();
  owner_.si().vsm_send_first_otsp(kOwnerChat, container, 8);
  std::vector<Note> refused = notes_.take();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].code, VSM_APP_STATUS_FAILED);
  EXPECT_EQ(refused[0].seqNo, 8);
  EXPECT_TRUE(refused[0].pdu.empty());
  ASSERT_TRUE(owner_.si().revokeMessage(kOwnerChat, digest, false));
  notes_.take();
  EXPECT_EQ(sendFirstPoints(container, 9).splitkeysresp().splitkeyspts().data(),
            before.splitkeysresp().splitkeyspts().data());

  // Points under keys derived without the record's images: not sent.
  fs::remove(owner_.si().getHomePath() + "chats/7/sent/1_1.png");
  owner_.si().vsm_send_first_otsp(kOwnerChat, container, 7);
  std::vector<Note> sent = notes_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, VSM_APP_STATUS_FAILED);
  EXPECT_TRUE(sent[0].pdu.empty());
  // No chat to send to: nothing at all.
  owner_.si().vsm_send_first_otsp(9, container, 6);
  owner_.si().vsm_send_first_otsp(0, container, 6);
  EXPECT_TRUE(notes_.take().empty());
}

TEST_F(FlowsTest, RevocationAndItsUndoingReachThePeerAndTheForwardRecords) {
  const std::string container = protect("r.txt", "revocable");
  const std::string digest = VsmCrypto().getFileHash(owner_.files() + "/r.txt");
  owner_.si().insertForwardOwnerTB(kOwnerChat, "r@x", "R", nameOf(container), digest, "kdf_1", 4,
                                   "points", VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, false,
                                   false, 5);
  struct Case {
    bool revoke;
    int type, code;
    const char* revoked;
    const char* forwardState;
  } cases[] = {
      {true, VSM_PDU_MSG_TYPE_SPLITKEYS_REVOKED, VSM_APP_STATUS_PEER_SPLITKEYS_REVOKED, "1", "3"},
      {false, VSM_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED, VSM_APP_STATUS_PEER_SPLITKEYS_UNDO_REVOKED,
       "0", "1"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(owner_.si().revokeMessage(kOwnerChat, digest, c.revoke));
    const std::vector<Note> sent = notes_.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, c.code);
    EXPECT_EQ(sent[0].chatId, kOwnerChat);
    EXPECT_EQ(sent[0].seqNo, 0);
    // The digest and the record the file was protected with, nothing else.
    VessPDU expected;
    expected.set_msgtype(c.type);
    expected.mutable_splitkeysreq()->mutable_hash()->set_data(digest);
    expected.mutable_splitkeysreq()->set_kdfs(
        owner_.raw().value("SELECT kdf_name FROM SentSplitKeys"));
    ASSERT_FALSE(expected.splitkeysreq().kdfs().empty());
    EXPECT_EQ(sent[0].pdu, expected.SerializeAsString());
    EXPECT_EQ(owner_.raw().value("SELECT revoked FROM SentSplitKeys;"), c.revoked);
    EXPECT_EQ(owner_.raw().value("SELECT state FROM ForwardOwnerSplitKeys;"), c.forwardState);
  }

  // A digest on no record still tells the peer, naming no record.
  EXPECT_TRUE(owner_.si().revokeMessage(kOwnerChat, std::string(64, 'e'), true));
  const std::vector<Note> unknown = notes_.take();
  ASSERT_EQ(unknown.size(), 1u);
  VessPDU told;
  ASSERT_TRUE(told.ParseFromString(unknown[0].pdu));
  EXPECT_EQ(told.splitkeysreq().hash().data(), std::string(64, 'e'));
  EXPECT_EQ(told.splitkeysreq().kdfs(), "");
  // A revocation that cannot be recorded sends nothing.
  EXPECT_FALSE(owner_.si().revokeMessage(0, digest, true));
  owner_.si().closeDatabase();
  EXPECT_FALSE(owner_.si().revokeMessage(kOwnerChat, digest, true));
  EXPECT_TRUE(log_.contains("Revoked SK failed"));
  EXPECT_TRUE(notes_.take().empty());
}

TEST_F(FlowsTest, PeerOpenAnswersTheStateOfItsPointsInOrder) {
  const std::string name = road();
  const std::string digest = readBlob(peer_.files() + "/" + name).hash().data();
  const std::string output = peer_.files() + "/" + withoutVsm(name);
  struct Case {
    int state;
    bool expired;
    const char* answer;
    bool requests;
  } cases[] = {
      {2, false, "SPLITKEYS_REQUESTED", false},
      {2, true, "SPLITKEYS_REQUESTED", false},
      {3, true, "SPLITKEYS_REVOKED", false},
      {5, true, "SPLITKEYS_DELETED", false},
      {1, true, "SPLITKEYS_EXPIRED", true},
      {0, true, "SPLITKEYS_EXPIRED", true},
  };
  for (const Case& c : cases) {
    peer_.raw().exec("UPDATE ReceivedSplitKeys SET state = " + std::to_string(c.state) +
                     ", expiry_time = " + std::to_string(c.expired ? 1000 : now() + 3600) + ";");
    std::string stateWhenSent;
    notes_.onLine = [&](const std::string&) {
      stateWhenSent = peer_.raw().value("SELECT state FROM ReceivedSplitKeys;");
    };
    EXPECT_EQ(openAsPeer(name), c.answer) << c.state;
    notes_.onLine = nullptr;
    EXPECT_FALSE(fs::exists(output));
    const std::vector<Note> sent = notes_.take();
    ASSERT_EQ(sent.size(), c.requests ? 1u : 0u) << c.state;
    if (!c.requests) continue;
    EXPECT_EQ(stateWhenSent, "2");  // written before the request left
    EXPECT_EQ(sent[0].code, VSM_APP_STATUS_PEER_SPLITKEYS_REQUEST);
    EXPECT_EQ(sent[0].chatId, kPeerChat);
    EXPECT_EQ(sent[0].seqNo, 0);
    const VessPDU request = parsePdu(sent[0].pdu);
    EXPECT_EQ(request.msgtype(), VSM_PDU_MSG_TYPE_SPLITKEYS_REQUEST);
    EXPECT_EQ(request.splitkeysreq().filename(), name);
    EXPECT_EQ(request.splitkeysreq().hash().data(), digest);
    // Once asked, later opens wait for the answer.
    EXPECT_EQ(openAsPeer(name), "SPLITKEYS_REQUESTED");
    EXPECT_TRUE(notes_.take().empty());
  }

  // Without a received record the open asks once and records that it asked,
  // so that the owner's answer finds a record to fill.
  peer_.si().deleteReceivedSplitKeysForFileTB(kPeerChat, digest);
  EXPECT_EQ(openAsPeer(name), "SPLITKEYS_EXPIRED");
  EXPECT_EQ(openAsPeer(name), "SPLITKEYS_REQUESTED");
  EXPECT_EQ(notes_.take().size(), 1u);
  EXPECT_EQ(peer_.raw().value("SELECT file_name || ',' || state || ',' || "
                              "length(senders_share_points) FROM ReceivedSplitKeys;"),
            name + ",2,0");
}

// A container on the peer's side, changed in one respect.
using BlobEdit = std::function<void(Blob&)>;

TEST_F(FlowsTest, OpenRefusalsWriteNothing) {
  const std::string name = road("secret content");
  const std::string digest = readBlob(peer_.files() + "/" + name).hash().data();
  const std::string stored = withoutVsm(name);
  VsmKeyNonce key = peerMetadataKey();
  auto encryptedPoints = [&](const std::string& text) {
    Shared::EncryptedSplitKeysPts points;
    VsmCrypto().encryptData(text, ENCRYPT_SPLITKEYS_PTS, &points, key.key, key.nonce);
    return points.data();
  };
  std::string otherSplit;
  {
    VsmSplitKeys splitKeys;
    SplitShares xs, ys;
    splitKeys.getPeerSplitKeysShares(1234567890123456789ULL, xs, ys);
    otherSplit = splitKeys.makeSplitPointsText(xs, ys, 0, 4);
  }
  const std::string mine = owner_.raw().value("SELECT my_share_points FROM SentSplitKeys;");
  const std::string twoOwnerPoints = mine.substr(0, mine.find(';', mine.find(';') + 1) + 1);
  int minShare = 0;
  std::string genuine;
  peer_.si().getPeerSplitKeysPointsTB(kPeerChat, digest, minShare, genuine);
  // As the owner's answer to a request for the container stores them.
  auto storePoints = [&](const std::string& points) {
    ASSERT_EQ(peer_.si().answerReceivedSplitKeysTB(kPeerChat, name, digest,
                                                   VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE,
                                                   "kdf_1", points, 1, 1, 60),
              VSM_SUCCESS);
  };
  struct Case {
    const char* what;
    BlobEdit edit;            // applied to a copy of the container
    std::string ownerPoints;  // replaces the stored points when set
    const char* openName;     // instead of the container, when set
    int chatId;
  } cases[] = {
      {"payload altered", [](Blob& b) { (*b.mutable_payload()->mutable_data())[3] ^= 1; }, "",
       nullptr, kPeerChat},
      {"stored name leaves the directory", [](Blob& b) { b.set_filename("../escaped.txt"); }, "",
       nullptr, kPeerChat},
      {"stored name with a directory", [](Blob& b) { b.set_filename("sub/x.txt"); }, "", nullptr,
       kPeerChat},
      {"stored name with a backslash", [](Blob& b) { b.set_filename("a\\b.txt"); }, "",
       nullptr, kPeerChat},
      {"stored name ..", [](Blob& b) { b.set_filename(".."); }, "", nullptr, kPeerChat},
      {"stored name of a temporary", [](Blob& b) { b.set_filename(".vsmtmp-A1b2C3d4E5f6"); },
       "", nullptr, kPeerChat},
      {"no stored name", [](Blob& b) { b.clear_filename(); }, "", nullptr, kPeerChat},
      {"no record name", [](Blob& b) { b.clear_kdfs(); }, "", nullptr, kPeerChat},
      {"no digest", [](Blob& b) { b.clear_hash(); }, "", nullptr, kPeerChat},
      {"no points", [](Blob& b) { b.clear_splitkeyspts(); }, "", nullptr, kPeerChat},
      // Otherwise the container's own points would rebuild the secret alone.
      {"owner's points undecryptable", nullptr, std::string("\x01\x02garbage", 9), nullptr,
       kPeerChat},
      // Two genuine points and the container's four would rebuild it too.
      {"owner's points too few", nullptr, encryptedPoints(twoOwnerPoints), nullptr, kPeerChat},
      {"owner's points not numbers", nullptr, encryptedPoints("1,x;2,y;3,z;4,w;"), nullptr,
       kPeerChat},
      {"owner's points of another split", nullptr, encryptedPoints(otherSplit), nullptr,
       kPeerChat},
      {"secret beyond 64 bits", nullptr, encryptedPoints("1,1;2,2;3,3;4,5;"), nullptr, kPeerChat},
      {"not a container name", nullptr, "", "road.txt", kPeerChat},
      {"unknown chat", nullptr, "", nullptr, 9},
      {"chat id 0", nullptr, "", nullptr, 0},
  };
  int run = 0;
  for (const Case& c : cases) {
    std::string openName = c.openName ? c.openName : name;
    if (c.edit) {
      Blob blob = readBlob(peer_.files() + "/" + name);
      c.edit(blob);
      openName = "edited" + std::to_string(run++) + ".vsm";
      writeBlob(peer_.files() + "/" + openName, blob);
    }
    storePoints(c.ownerPoints.empty() ? genuine : c.ownerPoints);
    writeFile(peer_.files() + "/" + stored, "an earlier open");
    EXPECT_EQ(peer_.si().vsm_decrypt_a_file(c.chatId, peer_.files(), openName, false), "")
        << c.what;
    EXPECT_EQ(readFile(peer_.files() + "/" + stored), "an earlier open") << c.what;
    EXPECT_FALSE(fs::exists(peer_.dir() / "escaped.txt")) << c.what;
    EXPECT_FALSE(fs::exists(peer_.files() + "/.vsmtmp-A1b2C3d4E5f6")) << c.what;
    EXPECT_TRUE(notes_.take().empty()) << c.what;
  }
  storePoints(genuine);
  EXPECT_TRUE(log_.contains("Rebuilt secret is not a valid secret"));
  // The genuine container still opens, beside the file that holds its name.
  const std::string beside = peer_.files() + "/" + fs::path(stored).stem().string() + " (2).txt";
  EXPECT_EQ(openAsPeer(name), beside);
  EXPECT_EQ(readFile(beside), "secret content");
  EXPECT_EQ(readFile(peer_.files() + "/" + stored), "an earlier open");
}

// A stored name of up to 255 bytes whose name is taken opens beside it: the
// free name's stem is cut for " (2)" to fit, never inside a character.
TEST_F(FlowsTest, ALongStoredNameThatIsTakenOpensUnderAShorterOne) {
  const std::string name = road("long-named content");
  std::string accented;  // 250 bytes of two-byte characters
  for (int i = 0; i < 125; ++i) accented += "\xc3\xa9";
  struct Case {
    std::string stored;
    std::string opened;
  } cases[] = {
      {std::string(248, 's') + ".txt", std::string(247, 's') + " (2).txt"},
      {std::string(251, 's') + ".txt", std::string(247, 's') + " (2).txt"},
      {accented + "x.txt", accented.substr(0, 246) + " (2).txt"},
  };
  int n = 0;
  for (const Case& c : cases) {
    Blob blob = readBlob(peer_.files() + "/" + name);
    blob.set_filename(c.stored);
    const std::string container = "long" + std::to_string(n++) + ".vsm";
    writeBlob(peer_.files() + "/" + container, blob);
    holdPointsAlsoFor(name, c.stored + ".vsm");
    writeFile(peer_.files() + "/" + c.stored, "the user's own");
    EXPECT_EQ(openAsPeer(container), peer_.files() + "/" + c.opened) << c.stored.size();
    EXPECT_EQ(readFile(peer_.files() + "/" + c.opened), "long-named content");
    EXPECT_EQ(readFile(peer_.files() + "/" + c.stored), "the user's own");
    fs::remove(peer_.files() + "/" + c.opened);
  }
}

TEST_F(FlowsTest, OwnerOpenRefusals) {
  const std::string container = protect("o.txt", "owner content");
  const std::string name = nameOf(container);
  const std::string output = owner_.files() + "/" + withoutVsm(name);

  // A digest that is not the one its container name was protected with:
  // nothing is written.
  Blob blob = readBlob(container);
  blob.mutable_hash()->set_data(std::string(64, 'f'));
  writeBlob(container, blob);
  EXPECT_EQ(owner_.si().vsm_decrypt_a_file(kOwnerChat, owner_.files(), name, true), "");
  EXPECT_FALSE(fs::exists(output));
  EXPECT_TRUE(log_.contains("Container " + container + " is damaged"));

  // Without its sent record the owner has no secret to open it with.
  owner_.raw().exec("DELETE FROM SentSplitKeys;");
  writeFile(output, "an earlier open");
  EXPECT_EQ(owner_.si().vsm_decrypt_a_file(kOwnerChat, owner_.files(), name, true), "");
  EXPECT_EQ(readFile(output), "an earlier open");

  // Not containers at all.
  writeFile(owner_.files() + "/junk.vsm", "\xff\xff\xff not a blob");
  writeFile(owner_.files() + "/empty.vsm", "");
  for (const char* junk : {"junk.vsm", "empty.vsm", "missing.vsm"}) {
    EXPECT_EQ(owner_.si().vsm_decrypt_a_file(kOwnerChat, owner_.files(), junk, true), "") << junk;
  }
}

// Fields may come in any order and a later payload replaces an earlier one,
// however the reader finds the ciphertext.
TEST_F(FlowsTest, ContainersOpenWhateverTheirFieldOrder) {
  const std::string container = protect("layout.txt", "laid out");
  const std::string name = nameOf(container);
  const Blob genuine = readBlob(container);
  Blob payloadOnly, rest = genuine, bogus;
  *payloadOnly.mutable_payload() = genuine.payload();
  rest.clear_payload();
  bogus.mutable_payload()->set_data(std::string(genuine.payload().data().size(), 'x'));
  const std::string layouts[] = {
      rest.SerializeAsString() + payloadOnly.SerializeAsString(),
      bogus.SerializeAsString() + rest.SerializeAsString() + payloadOnly.SerializeAsString(),
  };
  for (const std::string& bytes : layouts) {
    writeFile(container, bytes);
    fs::remove(owner_.files() + "/" + withoutVsm(name));
    EXPECT_EQ(owner_.si().vsm_decrypt_a_file(kOwnerChat, owner_.files(), name, true),
              owner_.files() + "/" + withoutVsm(name));
    EXPECT_EQ(readFile(owner_.files() + "/" + withoutVsm(name)), "laid out");
  }
}

// A container the protocol buffer library refuses opens for no one, however
// its first bytes look: here the ciphertext's length takes one byte more
// than it needs, so it runs past the payload the outer length gives.
TEST_F(FlowsTest, ContainersTheWholeParseRefusesDoNotOpen) {
  const std::string container = protect("long.txt", "short");
  const std::string name = nameOf(container);
  std::string bytes = readFile(container);
  // payload tag, its length, data tag, the data's length: one byte each.
  ASSERT_EQ(bytes[0], '\x0A');
  ASSERT_EQ(bytes[2], '\x0A');
  ASSERT_LT(static_cast<unsigned char>(bytes[3]), 0x80);
  bytes[3] = static_cast<char>(bytes[3] | 0x80);
  bytes.insert(4, 1, '\0');
  ASSERT_FALSE(Blob().ParseFromString(bytes));
  writeFile(container, bytes);
  fs::remove(owner_.files() + "/long.txt");
  const auto names = [this] {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(owner_.files())) {
      out.insert(entry.path().filename().string());
    }
    return out;
  };
  const std::set<std::string> before = names();
  EXPECT_EQ(owner_.si().vsm_decrypt_a_file(kOwnerChat, owner_.files(), name, true), "");
  EXPECT_TRUE(log_.contains("Failed to deserialize blob data"));
  EXPECT_EQ(names(), before);
  std::string untouched = "unset";
  owner_.si().getMetadataFromVsmfile(container, untouched, untouched);
  EXPECT_EQ(untouched, "unset");
}

TEST_F(FlowsTest, MetadataOfAContainer) {
  const std::string container = protect("m.txt", "meta");
  std::string digest = "unset", fileName = "unset";
  owner_.si().getMetadataFromVsmfile(container, digest, fileName);
  EXPECT_EQ(digest, VsmCrypto().getFileHash(owner_.files() + "/m.txt"));
  EXPECT_EQ(fileName, withoutVsm(nameOf(container)));

  std::string untouched = "unset";
  owner_.si().getMetadataFromVsmfile(owner_.files() + "/m.txt", untouched, untouched);
  owner_.si().getMetadataFromVsmfile(owner_.files() + "/missing.vsm", untouched);
  EXPECT_EQ(untouched, "unset");
  EXPECT_TRUE(log_.contains("[4] "));
  EXPECT_TRUE(log_.contains("Not a Vessomar file format: " + owner_.files() + "/m.txt"));
}

}  // namespace
