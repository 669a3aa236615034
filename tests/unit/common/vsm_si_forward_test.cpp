// Forwarding a received container: what the forwarder copies, records and
// sends, what the recipient stores, and every refusal, which must leave no
// copy, no row and no message behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vsm_forward_fixture.h"

namespace {

namespace fs = std::filesystem;

int countCopies(const std::string& dir) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find("_c9") != std::string::npos || name.ends_with(".part")) ++n;
  }
  return n;
}

TEST_F(ForwardTest, FirstForwardCarriesTheRecordAndItsImages) {
  const std::string name = receiveProtectedFile();
  const VsmFileResult result = forward(name);
  ASSERT_TRUE(result.success);

  // doc_c7Ab3xZ.txt.vsm becomes doc_c7Ab3xZ_c9<5 characters>.txt.vsm beside
  // it, byte for byte.
  const std::string copy = fs::path(result.filepath).filename().string();
  const std::size_t dot = name.find('.');
  EXPECT_EQ(fs::path(result.filepath).parent_path(), fs::path(forwarder_.files()));
  EXPECT_EQ(copy.substr(0, dot + 3), name.substr(0, dot) + "_c9") << copy;
  EXPECT_EQ(copy.substr(dot + 8), name.substr(dot)) << copy;
  EXPECT_TRUE(std::all_of(copy.begin() + dot + 3, copy.begin() + dot + 8, ::isalnum)) << copy;
  EXPECT_EQ(readFile(result.filepath), readFile(forwarder_.files() + "/" + name));

  const VessPDU pdu = onlyMessage(VSM_APP_STATUS_FORWARD_PDU, kFromOwner, kToRecipient,
                                  VSM_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST);
  const PeerSplitKeysPtsResponse& resp = pdu.splitkeysresp();
  EXPECT_EQ(resp.filename(), name);
  EXPECT_EQ(resp.hash().data(), digest_);
  EXPECT_EQ(resp.kdfs(), "kdf_1");
  EXPECT_EQ(resp.ownerid(), kFromOwner);
  EXPECT_EQ(resp.peermsg(), 0);
  ASSERT_EQ(pdu.kdf_collection_size(), 1);
  EXPECT_EQ(pdu.kdf_collection(0).kdf_name(), "kdf_1");
  EXPECT_EQ(pdu.kdf_collection(0).ikm(), "1_1.png");
  EXPECT_EQ(pdu.kdf_collection(0).salt(), "1_2.png");
  ASSERT_EQ(pdu.kgm_collection_size(), 2);
  const std::string images = forwarder_.si().getHomePath() + "chats/12/received/";
  EXPECT_EQ(pdu.kgm_collection(0).kgm_name(), "1_1.png");
  EXPECT_EQ(pdu.kgm_collection(0).data(), readFile(images + "1_1.png"));
  EXPECT_EQ(pdu.kgm_collection(1).kgm_name(), "1_2.png");
  EXPECT_EQ(pdu.kgm_collection(1).mime_type(), "image/png");

  // The record is sent to the recipient chat as it came from the owner.
  EXPECT_EQ(forwarder_.raw().rows("SELECT kdf_name, kgm_path, ikm FROM SentKdfs "
                                  "WHERE recipient_id = 9 ORDER BY kdf_name;"),
            (VsmRows{{"kdf_1", images, "1_1.png"}, {"kdf_f", forwarder_.si().getHomePath() +
                                                                 "chats/9/sent/", "f_1.png"}}));
  EXPECT_EQ(forwarder_.raw().rows("SELECT kgm_name, kgm_path FROM SentKgms "
                                  "WHERE recipient_id = 9;"),
            (VsmRows{{"1_1.png", images + "1_1.png"}, {"1_2.png", images + "1_2.png"}}));
  EXPECT_EQ(forwarder_.raw().rows("SELECT owner_chat_id, recipient_chat_id, recipient_name, "
                                  "file_name, file_hash, state FROM ForwardRelaySplitKeys;"),
            (VsmRows{{"12", "9", "Rita", name, digest_, "0"}}));

  // The record carries one image when it names the same one twice; an
  // image already recorded as sent to the chat is not recorded again.
  owner_.raw().exec("UPDATE SentKdfs SET salt = '1_1.png';");
  forwarder_.raw().exec("UPDATE ReceivedKdfs SET salt = '1_1.png';");
  forwarder_.raw().exec("DELETE FROM SentKdfs WHERE kdf_name = 'kdf_1';");
  ASSERT_TRUE(forward(receiveProtectedFile("protected under one image")).success);
  EXPECT_EQ(parsePdu(only(VSM_APP_STATUS_FORWARD_PDU).pdu).kgm_collection_size(), 1);
  EXPECT_EQ(forwarder_.raw().value("SELECT COUNT(*) FROM SentKgms WHERE recipient_id = 9;"),
            "2");
}

// Every forward carries the record and its images, since the message of an
// earlier one may never reach the recipient; the forwarder records them as
// sent to the chat once, however often it forwards.
TEST_F(ForwardTest, EveryForwardCarriesTheRecordAndRecordsItOnce) {
  const std::string name = receiveProtectedFile();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(forward(name).success);
  const std::vector<Notification> sent = take();
  ASSERT_EQ(sent.size(), 3u);
  const VessPDU first = parsePdu(sent[0].pdu);
  for (const Notification& note : sent) {
    const VessPDU pdu = parsePdu(note.pdu);
    EXPECT_EQ(pdu.splitkeysresp().peermsg(), 0);
    EXPECT_EQ(pdu.SerializeAsString(), first.SerializeAsString());
  }
  EXPECT_EQ(first.kdf_collection_size(), 1);
  EXPECT_EQ(first.kgm_collection_size(), 2);
  EXPECT_EQ(countCopies(forwarder_.files()), 3);
  EXPECT_EQ(forwarder_.raw().value("SELECT COUNT(*) FROM ForwardRelaySplitKeys;"), "3");
  EXPECT_EQ(forwarder_.raw().value("SELECT COUNT(*) FROM SentKdfs WHERE kdf_name = 'kdf_1';"),
            "1");
  EXPECT_EQ(forwarder_.raw().rows("SELECT kgm_name FROM SentKgms WHERE recipient_id = 9;"),
            (VsmRows{{"1_1.png"}, {"1_2.png"}}));

  // The recipient that gets only the last of them stores what it carries.
  receive(recipient_, kFromForwarder, sent[2].pdu);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(readFile(recipient_.si().getHomePath() + "chats/21/received/1_1.png"),
            readFile(forwarder_.si().getHomePath() + "chats/12/received/1_1.png"));
  EXPECT_EQ(recipient_.raw().value("SELECT COUNT(*) FROM ReceivedKdfs;"), "2");
  EXPECT_EQ(recipient_.raw().value("SELECT COUNT(*) FROM ForwardRecipientSplitKeys;"), "1");
}

// A forwarder of an earlier version says "already shared" (and sends no
// material) once it forwarded the record to the chat before. Where that
// earlier forward was carried, the recipient stores the forward as it
// always did, and the file opens once granted.
TEST_F(ForwardTest, AnEarlierVersionsAlreadySharedForwardOfAHeldRecordIsStored) {
  forwardToRecipient(receiveProtectedFile("the first file"));
  const std::string second = receiveProtectedFile("the second file");
  const VsmFileResult result = forward(second);
  ASSERT_TRUE(result.success);
  VessPDU earlier = parsePdu(only(VSM_APP_STATUS_FORWARD_PDU).pdu);
  earlier.mutable_splitkeysresp()->set_peermsg(VSM_PEER_MSG_TYPE_KDF_ALREADY_SHARED);
  earlier.clear_kdf_collection();
  earlier.clear_kgm_collection();
  const VsmRows material =
      recipient_.raw().rows("SELECT (SELECT COUNT(*) FROM ReceivedKgms), "
                            "(SELECT COUNT(*) FROM ReceivedKdfs);");
  recipient_.si().updateChatProtection(kFromForwarder, 0);
  receive(recipient_, kFromForwarder, earlier);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(recipient_.raw().value("SELECT is_vessmar_protected FROM chats;"), "1");
  EXPECT_EQ(recipient_.raw().rows("SELECT (SELECT COUNT(*) FROM ReceivedKgms), "
                                  "(SELECT COUNT(*) FROM ReceivedKdfs);"),
            material);
  EXPECT_EQ(recipient_.raw().value("SELECT state FROM ForwardRecipientSplitKeys WHERE "
                                   "file_name = '" + second + "';"),
            "0");

  const std::string copy = fs::path(result.filepath).filename().string();
  fs::copy_file(result.filepath, recipient_.files() + "/" + copy);
  EXPECT_EQ(openAsRecipient(copy), "SPLITKEYS_REQUESTING");
  relayAnswerToRecipient(
      relayRequestToOwner(parsePdu(only(VSM_APP_STATUS_FORWARD_SPLITKEYS_REQUEST).pdu)));
  const std::string opened = openAsRecipient(copy);
  EXPECT_EQ(opened, recipient_.files() + "/" + second.substr(0, second.size() - 4));
  EXPECT_EQ(readFile(opened), "the second file");
}

// A container whose very content this side protected for the recipient chat
// is answered with that protected file while it is there; a row whose
// container is gone (deleted, or never named by a protect that was killed)
// answers nothing that does not exist: the container is forwarded.
TEST_F(ForwardTest, ContainerProtectedForTheRecipientIsAnsweredOnlyWhileItExists) {
  const std::string name = receiveProtectedFile();
  const std::string own =
      forwarder_.si().vsm_encrypt_a_file(kToRecipient, forwarder_.files(), name, false);
  ASSERT_FALSE(own.empty());
  take();
  const VsmFileResult answered = forward(name);
  ASSERT_TRUE(answered.success);
  EXPECT_EQ(answered.filepath, own);
  EXPECT_EQ(countCopies(forwarder_.files()), 1);  // the protected file alone
  take();

  fs::remove(own);
  const VsmFileResult forwarded = forward(name);
  ASSERT_TRUE(forwarded.success);
  EXPECT_NE(forwarded.filepath, own);
  EXPECT_EQ(readFile(forwarded.filepath), readFile(forwarder_.files() + "/" + name));
  onlyMessage(VSM_APP_STATUS_FORWARD_PDU, kFromOwner, kToRecipient,
              VSM_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST);
}

// The copy of a container with a long name takes a name of at most 255
// bytes: the part before the first "." is cut, never inside a character.
TEST_F(ForwardTest, ALongNameIsCutForTheCopy) {
  const std::string name = receiveProtectedFile();
  std::string euros;  // 240 bytes of three-byte characters
  for (int i = 0; i < 80; ++i) euros += "\xe2\x82\xac";
  struct Case {
    std::string container;
    std::string kept;  // of the part before the first "."
  } cases[] = {
      {std::string(240, 'n') + ".txt.vsm", std::string(239, 'n')},
      {euros + ".txt.vsm", euros.substr(0, 237)},
  };
  for (const Case& c : cases) {
    fs::copy_file(forwarder_.files() + "/" + name, forwarder_.files() + "/" + c.container);
    // (The rights were received under the container's own name.)
    const VsmFileResult result = forward(c.container, false);
    ASSERT_TRUE(result.success) << c.container;
    take();
    const std::string copy = fs::path(result.filepath).filename().string();
    EXPECT_EQ(copy.size(), c.kept.size() + 8 + 8) << copy;
    EXPECT_EQ(copy.substr(0, c.kept.size() + 3), c.kept + "_c9") << copy;
    EXPECT_TRUE(copy.ends_with(".txt.vsm")) << copy;
    EXPECT_TRUE(SystemInstance::isValidUtf8(copy)) << copy;
    EXPECT_EQ(readFile(result.filepath), readFile(forwarder_.files() + "/" + name));
  }
}

TEST(ForwardRefusals, CopyRecordAndSendNothing) {
  // Its first part, all the copy's name may lose, is too short to make room.
  const std::string longName = "n." + std::string(245, 'x') + ".vsm";
  struct Case {
    const char* why;  // in the severity-1 line
    int from;
    int to;
    bool outgoing;
    std::string fileName;  // "" for the received container
    std::function<void(ForwardSides&, const std::string& name)> prepare;
  } cases[] = {
      {"SrcChatId 3 forwardToChatId 9 doesn't exists.", 3, kToRecipient, true, "", nullptr},
      {"SrcChatId 12 forwardToChatId 3 doesn't exists.", kFromOwner, 3, true, "", nullptr},
      {"SrcChatId 12 forwardToChatId 0 doesn't exists.", kFromOwner, 0, false, "", nullptr},
      {"is not forwardable.", kFromOwner, kToRecipient, true, "",
       [](ForwardSides& t, const std::string&) {
         t.forwarder_.raw().exec("UPDATE ReceivedSplitKeys SET can_forward = 0;");
       }},
      {"Not a Vessomar file format", kFromOwner, kToRecipient, false, "doc.txt",
       [](ForwardSides& t, const std::string&) { writeFile(t.forwarder_.files() + "/doc.txt", "x"); }},
      {"Failed to open file for reading", kFromOwner, kToRecipient, false, "absent.vsm", nullptr},
      {"Failed to deserialize blob data", kFromOwner, kToRecipient, false, "",
       [](ForwardSides& t, const std::string& name) {
         writeFile(t.forwarder_.files() + "/" + name, "\xff\xff\xff");
       }},
      {"lacks its record name, digest or points", kFromOwner, kToRecipient, false, "",
       [](ForwardSides& t, const std::string& name) {
         Blob blob = readBlob(t.forwarder_.files() + "/" + name);
         blob.clear_splitkeyspts();
         writeBlob(t.forwarder_.files() + "/" + name, blob);
       }},
      {"names no plain file", kFromOwner, kToRecipient, false, "",
       [](ForwardSides& t, const std::string& name) {
         Blob blob = readBlob(t.forwarder_.files() + "/" + name);
         blob.set_filename("../escape.txt");
         writeBlob(t.forwarder_.files() + "/" + name, blob);
       }},
      {"No record [kdf_1] received from peer 12", kFromOwner, kToRecipient, false, "",
       [](ForwardSides& t, const std::string&) { t.forwarder_.raw().exec("DELETE FROM ReceivedKdfs;"); }},
      {"Key generation images of kdf_1 cannot be read", kFromOwner, kToRecipient, false, "",
       [](ForwardSides& t, const std::string&) {
         fs::remove(t.forwarder_.si().getHomePath() + "chats/12/received/1_2.png");
       }},
      {"Record [kdf_1] of peer 9 differs from the owner's", kFromOwner, kToRecipient, false, "",
       [](ForwardSides& t, const std::string&) {
         t.forwarder_.raw().exec("UPDATE SentKdfs SET kdf_name = 'kdf_1' WHERE recipient_id = 9;");
       }},
      {"Error copying file", kFromOwner, kToRecipient, false, longName,
       [&longName](ForwardSides& t, const std::string& name) {
         fs::copy_file(t.forwarder_.files() + "/" + name, t.forwarder_.files() + "/" + longName);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ForwardSides t;
    const std::string name = t.receiveProtectedFile();
    if (c.prepare) c.prepare(t, name);
    t.log_.clear();
    const VsmFileResult result = t.forwarder_.si().vsm_file_forward_peer_add_request(
        c.from, c.to, "Rita", t.forwarder_.files(), c.fileName.empty() ? name : c.fileName,
        c.outgoing, kSeq);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.filepath, "");
    EXPECT_TRUE(t.take().empty());
    EXPECT_EQ(countCopies(t.forwarder_.files()), 0);
    EXPECT_EQ(t.forwarder_.raw().value("SELECT (SELECT COUNT(*) FROM ForwardRelaySplitKeys) || "
                                       "'/' || (SELECT COUNT(*) FROM SentKgms);"),
              "0/0");
    EXPECT_EQ(t.forwarder_.raw().value("SELECT COUNT(*) FROM SentKdfs WHERE recipient_id = 9;"),
              "1");
    const std::vector<std::string> lines = t.log_.messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&c](const std::string& line) {
      return line.starts_with("[1] ") && line.find(c.why) != line.npos;
    }));
  }
}

// The recipient's side of a forward with material.
TEST_F(ForwardTest, RecipientStoresTheMaterialAndAwaitsTheOwner) {
  const std::string name = receiveProtectedFile();
  ASSERT_TRUE(forward(name).success);
  const Notification sent = only(VSM_APP_STATUS_FORWARD_PDU);
  recipient_.si().updateChatProtection(kFromForwarder, 0);
  receive(recipient_, kFromForwarder, sent.pdu);
  EXPECT_TRUE(take().empty());

  const std::string dir = recipient_.si().getHomePath() + "chats/21/received/";
  EXPECT_EQ(readFile(dir + "1_1.png"), readFile(owner_.si().getHomePath() + "chats/7/sent/1_1.png"));
  EXPECT_EQ(recipient_.raw().rows("SELECT kgm_name, kgm_path FROM ReceivedKgms;"),
            (VsmRows{{"1_1.png", dir}, {"1_2.png", dir}}));
  EXPECT_EQ(recipient_.raw().rows("SELECT kdf_name, kgm_path, ikm, salt FROM ReceivedKdfs "
                                  "WHERE kdf_name = 'kdf_1';"),
            (VsmRows{{"kdf_1", dir, "1_1.png", "1_2.png"}}));
  const VsmRows record{{"12", "21", name, digest_, "kdf_1", "0", "4", "", "0", "0", "0"}};
  const std::string columns =
      "SELECT owner_chat_id, relay_chat_id, file_name, file_hash, kdf_name, state, min_share, "
      "owners_share_points, can_download, can_forward, access_time "
      "FROM ForwardRecipientSplitKeys;";
  EXPECT_EQ(recipient_.raw().rows(columns), record);
  EXPECT_EQ(recipient_.raw().value("SELECT is_vessmar_protected FROM chats;"), "1");

  // The same message again: one record, the material as it was.
  receive(recipient_, kFromForwarder, sent.pdu);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(recipient_.raw().rows(columns), record);
  EXPECT_EQ(recipient_.raw().value("SELECT COUNT(*) FROM ReceivedKgms;"), "2");
}

// A forward that would store a path, too much, or over another chat's
// material, or after which the recipient would not hold the record it
// names, is refused whole: nothing stored, code 1, chat not protected.
TEST(ForwardRecipientRefusals, RefuseUnsafeForwardsWhole) {
  VessPDU good;
  {
    ForwardSides sides;
    ASSERT_TRUE(sides.forward(sides.receiveProtectedFile()).success);
    good = parsePdu(sides.only(VSM_APP_STATUS_FORWARD_PDU).pdu);
  }
  struct Case {
    const char* why;  // in the severity-1 line
    std::function<void(VessPDU&)> change;
    std::function<void(ForwardSides&)> prepare;
  } cases[] = {
      {"[] is not a plain file name", [](VessPDU& p) { p.mutable_splitkeysresp()->set_filename(""); }, nullptr},
      {"[../x.txt.vsm] is not a plain file name",
       [](VessPDU& p) { p.mutable_splitkeysresp()->set_filename("../x.txt.vsm"); }, nullptr},
      {"[../1_1.png] is not a plain file name",
       [](VessPDU& p) { p.mutable_kgm_collection(0)->set_kgm_name("../1_1.png"); }, nullptr},
      {"[x_1_img] is no image name",
       [](VessPDU& p) { p.mutable_kgm_collection(0)->set_kgm_name("x_1_img"); }, nullptr},
      {"[..png] is no image name",
       [](VessPDU& p) { p.mutable_kdf_collection(0)->set_ikm("..png"); }, nullptr},
      {"[/etc/x] is not a plain file name", [](VessPDU& p) { p.mutable_kdf_collection(0)->set_salt("/etc/x"); },
       nullptr},
      {"6 images, at most 5 accepted",
       [](VessPDU& p) {
         for (int i = 0; i < 4; ++i) *p.add_kgm_collection() = p.kgm_collection(0);
       },
       nullptr},
      {"an image of 65537 bytes",
       [](VessPDU& p) { p.mutable_kgm_collection(1)->set_data(std::string(64 * 1024 + 1, 'i')); },
       nullptr},
      {"5 key-derivation records, at most 4 accepted",
       [](VessPDU& p) {
         for (int i = 0; i < 4; ++i) *p.add_kdf_collection() = p.kdf_collection(0);
       },
       nullptr},
      {"image [1_2.png] is stored with other content", nullptr,
       [](ForwardSides& t) {
         writeFile(t.recipient_.si().getHomePath() + "chats/21/received/1_2.png", "other image");
       }},
      {"record [kdf_1] is stored with other values", nullptr,
       [](ForwardSides& t) {
         t.recipient_.raw().exec("UPDATE ReceivedKdfs SET kdf_name = 'kdf_1';");
       }},
      // An earlier version's "already shared" forward whose first forward
      // this side never got: its file could not open.
      {"record [kdf_1] is neither in it nor held",
       [](VessPDU& p) {
         p.mutable_splitkeysresp()->set_peermsg(VSM_PEER_MSG_TYPE_KDF_ALREADY_SHARED);
         p.clear_kdf_collection();
         p.clear_kgm_collection();
       },
       nullptr},
      // "Already shared" with the material all the same: it is not read.
      {"record [kdf_1] is neither in it nor held",
       [](VessPDU& p) {
         p.mutable_splitkeysresp()->set_peermsg(VSM_PEER_MSG_TYPE_KDF_ALREADY_SHARED);
       },
       nullptr},
      {"record [kdf_9] is neither in it nor held",
       [](VessPDU& p) { p.mutable_splitkeysresp()->set_kdfs("kdf_9"); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ForwardSides t;
    t.recipient_.si().updateChatProtection(kFromForwarder, 0);
    if (c.prepare) c.prepare(t);
    const std::string dir = t.recipient_.si().getHomePath() + "chats/21/received/";
    const std::string heldImage = readFile(dir + "1_2.png");
    const VsmRows heldRecords = t.recipient_.raw().rows("SELECT * FROM ReceivedKdfs;");
    VessPDU pdu = good;
    if (c.change) c.change(pdu);
    t.receive(t.recipient_, kFromForwarder, pdu);

    const Notification failed = t.only(VSM_APP_STATUS_FAILED);
    EXPECT_EQ(failed.chatId, kFromForwarder);
    EXPECT_EQ(failed.seqNo, kSeq);
    EXPECT_EQ(t.recipient_.raw().value("SELECT is_vessmar_protected FROM chats;"), "0");
    EXPECT_EQ(t.recipient_.raw().value("SELECT (SELECT COUNT(*) FROM ReceivedKgms) || '/' || "
                                       "(SELECT COUNT(*) FROM ForwardRecipientSplitKeys);"),
              "0/0");
    EXPECT_EQ(t.recipient_.raw().rows("SELECT * FROM ReceivedKdfs;"), heldRecords);
    EXPECT_EQ(readFile(dir + "1_2.png"), heldImage);
    EXPECT_FALSE(fs::exists(t.recipient_.si().getHomePath() + "chats/21/1_1.png"));
    EXPECT_TRUE(t.log_.contains(c.why));
  }
}

}  // namespace
