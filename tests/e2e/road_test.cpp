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
#include "state_files.h"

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
    setUpChat();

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

  // Chat set-up: request, acceptance, completion.
  void setUpChat() {
    owner_.event(5, kOwnerChat, "", "Peer");
    Notification request = onlyNote(owner_.settle(), 8);
    Notification accepted = onlyNote(deliver(owner_, request, peer_), 8);
    Notification complete = onlyNote(deliver(peer_, accepted, owner_), 10);
    onlyNote(deliver(owner_, complete, peer_), 11);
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

  // The peer opens its copy of the container (of container `name`).
  std::string open() { return open(name_); }
  std::string open(const std::string& name) {
    return peer_.member("decryptFile",
                        R"({"chatId":200,"filePath":)" +
                            jsonQuoted((peer_.dir() / "inbox").string()) + R"(,"fileName":)" +
                            jsonQuoted(name) + R"(,"direction":0})",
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

// Steps of the owner, the peer and the chat client about one file, each
// message kept until a step carries it, for tables of the orders a chat
// client may carry them in.
class MessageOrder : public Road {
 protected:
  enum Step {
    kGrant,             // the owner records the rights and sends the first points
    kRevoke,            // the owner revokes the peer's access
    kFreshAfterRevoke,  // the owner's client asks for the first points again
    kAnswer,            // the peer's access runs out; the owner answers its request
    kUndo,              // the owner protects the same content again
    kOpenEarly,         // the peer opens the container before it holds the points
    kOpenAgain,         // ... and again, before anything more arrived
    kRights,            // the owner records other rights for the file
    kAnew,              // both sides delete the chat and set it up again
    kLoseContainer,     // the owner's container is gone: protecting again makes another
    kProtectAgain,      // the owner protects the same content again (in the new chat)
    kCarryPoints,       // the chat client carries a message kept so far
    kCarryRevoke,
    kCarryAnswer,
    kCarryUndo,
    kCarryRequest,      // the owner answers it: the points (21) or "no record" (32)
    kCarryDeleted,
    kCarryOldPoints,    // first points kept from before the chat was set up anew
    kCarryOldRevoke,    // ... the revocation so kept
    kCarryOldUndo,      // ... the undoing so kept
    kCarryBareRevoke,   // the revocation as an earlier version sends it: no record named
  };

  // A file of its own for each case, protected but not yet shared.
  void newFile(const std::string& stem) {
    file_ = stem + ".txt";
    original_ = "content of " + stem + std::string("\0\xfe", 2);
    writeFile(owner_.dir() / "docs" / file_, original_);
    container_ = protectFile();
    ASSERT_FALSE(container_.empty());
    name_ = fs::path(container_).filename().string();
    fs::copy_file(container_, peer_.dir() / "inbox" / name_);
    points_ = revoke_ = answer_ = undo_ = request_ = deleted_ = Notification();
    oldPoints_ = oldRevoke_ = oldUndo_ = Notification();
    undone_ = false;
    oldName_.clear();
  }

  std::string protectFile() {
    return owner_.member("encryptFile",
                         R"({"chatId":100,"filePath":)" +
                             jsonQuoted((owner_.dir() / "docs").string()) + R"(,"fileName":)" +
                             jsonQuoted(file_) + R"(,"deleteInputFile":false})",
                         "encryptedFile");
  }

  void run(Step step) {
    switch (step) {
      case kGrant:
        points_ = owner_.grantPoints(
            100, container_, R"("allowDownload":1,"allowForward":0,"accessTime":5)");
        digest_ = message(points_).splitkeysresp().hash().data();
        break;
      case kRevoke:
        EXPECT_EQ(owner_.call("revokeMsg",
                              R"({"chatId":100,"fileName":)" + jsonQuoted(name_) + "}"),
                  "true");
        revoke_ = onlyNote(owner_.take(), 22);
        digest_ = message(revoke_).splitkeysreq().hash().data();
        break;
      case kFreshAfterRevoke: {
        const int seq = owner_.send(
            "freshOtsp", R"({"chatId":100,"filePath":)" + jsonQuoted(container_) + "}");
        const Notification refused = onlyNote(owner_.settle(), 1);
        EXPECT_EQ(refused.seqNo, seq);
        EXPECT_EQ(refused.pdu, "");
        break;
      }
      case kAnswer:
        answer_ = onlyNote(deliver(peer_, expireAndOpen(), owner_), 21);
        break;
      case kUndo:
        EXPECT_EQ(protectFile(), container_);
        undo_ = onlyNote(owner_.take(), 33);
        undone_ = true;
        break;
      case kOpenEarly:
        EXPECT_EQ(open(), "SPLITKEYS_EXPIRED");
        request_ = onlyNote(peer_.take(), 20);
        EXPECT_EQ(message(request_).splitkeysreq().filename(), name_);
        break;
      case kOpenAgain:
        EXPECT_EQ(open(), "SPLITKEYS_REQUESTED");
        EXPECT_TRUE(peer_.take().empty());
        break;
      case kRights:
        EXPECT_EQ(owner_.call("setFileAttributes",
                              R"({"chatId":100,"vsmFilename":)" + jsonQuoted(container_) +
                                  R"(,"outgoing":1,"allowDownload":0,"allowForward":1,)"
                                  R"("accessTime":7})"),
                  "File attributes assigned");
        break;
      case kAnew:
        for (ChatPeer* side : {&owner_, &peer_}) {
          EXPECT_EQ(side->call("deleteChat", R"({"chatId":)" + std::to_string(side->chat()) + "}"),
                    "true");
        }
        setUpChat();
        oldPoints_ = points_;
        oldRevoke_ = revoke_;
        oldUndo_ = undo_;
        break;
      case kLoseContainer:
        ASSERT_TRUE(fs::remove(container_));
        break;
      case kProtectAgain:
        oldName_ = name_;
        container_ = protectFile();
        name_ = fs::path(container_).filename().string();
        ASSERT_NE(name_, oldName_);
        fs::copy_file(container_, peer_.dir() / "inbox" / name_);
        run(kGrant);
        break;
      case kCarryPoints:
        carry(points_);
        break;
      case kCarryRevoke:
        carry(revoke_);
        break;
      case kCarryAnswer:
        carry(answer_);
        break;
      case kCarryUndo:
        carry(undo_);
        break;
      case kCarryRequest: {
        ASSERT_NE(request_.code, 0) << "no request kept";
        const std::vector<Notification> answered = deliver(peer_, request_, owner_);
        ASSERT_EQ(answered.size(), 1u);
        (answered[0].code == 32 ? deleted_ : answer_) = answered[0];
        break;
      }
      case kCarryDeleted:
        carry(deleted_);
        break;
      case kCarryOldPoints: {
        // The record they were made under went with the old chat.
        ASSERT_NE(oldPoints_.code, 0) << "no old points kept";
        const Notification refused = onlyNote(deliver(owner_, oldPoints_, peer_), 1);
        EXPECT_EQ(refused.chatId, kPeerChat);
        break;
      }
      case kCarryOldRevoke:
      case kCarryOldUndo: {
        // They name a key record that went with the old chat.
        const Notification& old = step == kCarryOldRevoke ? oldRevoke_ : oldUndo_;
        ASSERT_NE(old.code, 0) << "no old message kept";
        const Notification refused = onlyNote(deliver(owner_, old, peer_), 1);
        EXPECT_EQ(refused.chatId, kPeerChat);
        break;
      }
      case kCarryBareRevoke: {
        ASSERT_NE(revoke_.code, 0) << "no revocation kept";
        VessPDU bare = message(revoke_);
        ASSERT_FALSE(bare.splitkeysreq().kdfs().empty());
        bare.mutable_splitkeysreq()->clear_kdfs();
        Notification earlier = revoke_;
        earlier.pdu = serialize(bare);
        carry(earlier);
        break;
      }
    }
  }

  void carry(const Notification& note) {
    ASSERT_NE(note.code, 0) << "nothing kept to carry";
    EXPECT_TRUE(deliver(owner_, note, peer_).empty());
  }

  // The rights stored at the peer for the container: download, forward and
  // minutes, digits in a row.
  std::string peerRights() {
    return dbValue(peer_.dir() / ".vessomar/dbase/vsmchat.db",
                   "SELECT can_download || can_forward || access_time FROM ReceivedSplitKeys "
                   "WHERE file_name = '" + name_ + "'");
  }

  std::string file_;
  std::string oldName_;  // the container of the content in the chat before
  Notification points_, revoke_, answer_, undo_, request_, deleted_;
  Notification oldPoints_, oldRevoke_, oldUndo_;  // kept from before the chat was set up anew
  bool undone_ = false;
};

// A revoked file stays closed to the peer whatever order the chat client
// carries the owner's messages in, and whatever it carries twice; only the
// owner's undoing opens it again.
class RevocationOrder : public MessageOrder {
 protected:
  // The owner restores the peer (unless that happened already); the peer
  // then opens the file, at once or after one renewal round.
  void regainAccess() {
    if (!undone_) {
      run(kUndo);
      run(kCarryUndo);
    }
    pointlessRowsRunOut();
    const fs::path out = peer_.dir() / "inbox" / fs::path(name_).stem();
    fs::remove(out);
    const std::string first = open();
    if (first == "SPLITKEYS_EXPIRED") {
      const Notification answer =
          onlyNote(deliver(peer_, onlyNote(peer_.take(), 20), owner_), 21);
      EXPECT_TRUE(deliver(owner_, answer, peer_).empty());
    } else {
      EXPECT_EQ(first, out.string());
    }
    expectOpened();
    EXPECT_EQ(peerAccessState(), "active");
  }

  // A record without points (revoked, or restored before an answer came)
  // ran out when it lost them; time passes as it would between opens.
  void pointlessRowsRunOut() {
    peer_.exec("UPDATE ReceivedSplitKeys SET expiry_time = 1 WHERE "
               "IFNULL(length(senders_share_points), 0) = 0");
  }
};

TEST_F(RevocationOrder, PeerStaysOutUntilTheOwnersUndo) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    const char* open;   // the peer's "decryptFile" answer; "" when it opens
    const char* state;  // the peer's "getFileAccessState" answer after it
  } cases[] = {
      {"revocation before the first points",
       {kGrant, kRevoke, kCarryRevoke, kCarryPoints},
       "SPLITKEYS_REVOKED",
       "revoked"},
      // The rights come first, as in every other case: without them the
      // owner's answers give access for the second they arrive in only.
      {"freshOtsp after revokeMsg",
       {kGrant, kRevoke, kFreshAfterRevoke, kCarryRevoke},
       "SPLITKEYS_REVOKED",
       "revoked"},
      {"renewal answer made before the revocation and carried after it",
       {kGrant, kCarryPoints, kAnswer, kRevoke, kCarryRevoke, kCarryAnswer},
       "SPLITKEYS_REVOKED",
       "revoked"},
      {"each message carried twice, points last",
       {kGrant, kRevoke, kCarryRevoke, kCarryRevoke, kCarryPoints, kCarryPoints},
       "SPLITKEYS_REVOKED",
       "revoked"},
      {"each message carried twice, answer last",
       {kGrant, kCarryPoints, kAnswer, kRevoke, kCarryRevoke, kCarryPoints, kCarryAnswer,
        kCarryRevoke, kCarryPoints, kCarryAnswer},
       "SPLITKEYS_REVOKED",
       "revoked"},
      {"undo carried before a late answer",
       {kGrant, kCarryPoints, kAnswer, kRevoke, kCarryRevoke, kUndo, kCarryUndo, kCarryAnswer},
       "",
       "active"},
      {"undo carried after a late answer",
       {kGrant, kCarryPoints, kAnswer, kRevoke, kCarryRevoke, kCarryAnswer, kUndo, kCarryUndo},
       "SPLITKEYS_EXPIRED",
       "requested"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    newFile("case" + std::to_string(++n));
    for (Step step : c.steps) run(step);
    pointlessRowsRunOut();
    if (*c.open == '\0') {
      expectOpened();
    } else {
      EXPECT_EQ(open(), c.open);
    }
    EXPECT_EQ(peerAccessState(), c.state);
    if (std::string(c.open) != "SPLITKEYS_EXPIRED") {
      EXPECT_TRUE(peer_.take().empty());
    } else {
      // The renewal the open sent: the owner answers it now.
      const Notification answer =
          onlyNote(deliver(peer_, onlyNote(peer_.take(), 20), owner_), 21);
      EXPECT_TRUE(deliver(owner_, answer, peer_).empty());
    }
    regainAccess();
  }
}

// The chat client carries the container before the owner's first points,
// and the user opens it: the open asks the owner, and the points carried
// later open the file, whether or not the owner's answer to that request
// arrives, before or after them. The rights stored are those carried last.
class FirstPointsOrder : public MessageOrder {};

TEST_F(FirstPointsOrder, AnOpenBeforeThePointsOpensOnceTheyArrive) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    const char* rights;  // download, forward, minutes stored at the peer
  } cases[] = {
      {"the points carried after two opens", {kGrant, kOpenEarly, kOpenAgain, kCarryPoints},
       "105"},
      {"the points carried twice", {kGrant, kOpenEarly, kCarryPoints, kCarryPoints}, "105"},
      {"the request carried after the points",
       {kGrant, kOpenEarly, kCarryPoints, kRights, kCarryRequest, kCarryAnswer}, "017"},
      {"the answer carried after the points",
       {kGrant, kOpenEarly, kRights, kCarryRequest, kCarryPoints, kCarryAnswer}, "017"},
      {"the answer carried before the points",
       {kGrant, kOpenEarly, kRights, kCarryRequest, kCarryAnswer, kCarryPoints}, "017"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    newFile("early" + std::to_string(++n));
    for (Step step : c.steps) run(step);
    expectOpened();
    EXPECT_EQ(peerAccessState(), "active");
    EXPECT_EQ(peerRights(), c.rights);
    EXPECT_TRUE(peer_.take().empty());
  }
}

// Both sides delete the chat and set it up again under the same ids; the
// owner protects the same content again, and its first points are carried.
// The new container opens at the peer whatever the old chat left: a "no
// record" answer to the peer's request for the old container, carried
// before or after the new points, and the old chat's first points carried
// late, which the peer refuses.
class ChatSetUpAnew : public MessageOrder {};

TEST_F(ChatSetUpAnew, TheNewContainerOpensWhateverTheOldChatLeft) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    const char* oldOpen;  // the peer's open of the old container, if tried
  } cases[] = {
      {"no record for the old container, carried before the new points",
       {kGrant, kCarryPoints, kAnew, kOpenEarly, kCarryRequest, kCarryDeleted, kProtectAgain,
        kCarryPoints},
       "SPLITKEYS_DELETED"},
      {"no record for the old container, carried after the new points",
       {kGrant, kCarryPoints, kAnew, kOpenEarly, kCarryRequest, kProtectAgain, kCarryPoints,
        kCarryDeleted},
       "SPLITKEYS_DELETED"},
      {"the old chat's points carried before the new ones",
       {kGrant, kAnew, kCarryOldPoints, kProtectAgain, kCarryPoints}, nullptr},
      {"the old chat's points carried after the new ones",
       {kGrant, kAnew, kProtectAgain, kCarryPoints, kCarryOldPoints}, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    newFile("anew" + std::to_string(++n));
    for (Step step : c.steps) run(step);
    expectOpened();
    EXPECT_EQ(peerAccessState(), "active");
    EXPECT_EQ(peerRights(), "105");
    if (c.oldOpen != nullptr) {
      EXPECT_EQ(open(oldName_), c.oldOpen);
    }
    EXPECT_TRUE(peer_.take().empty());
  }
}

// Only the chat's own revocations and undoings count. Within the chat a
// revocation reaches every container of the content, carried before or
// after their first points, also as an earlier version sends it (naming no
// key record). The old chat's revocation or undoing, carried into the chat
// set up anew before or after the new first points, names a record that
// went with the old chat: refused (code 1), it changes nothing.
class RevocationAcrossChats : public MessageOrder {};

TEST_F(RevocationAcrossChats, OnlyTheChatsOwnRevocationsAndUndoingsCount) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    const char* state;    // the peer's "getFileAccessState" of the last container
    const char* oldOpen;  // the peer's open of the earlier container, if tried
  } cases[] = {
      // Points dropped for a revoked file store nothing under their name.
      {"the chat's revocation carried before the second container's points",
       {kGrant, kCarryPoints, kLoseContainer, kProtectAgain, kRevoke, kCarryRevoke, kCarryPoints},
       "invalid state", "SPLITKEYS_REVOKED"},
      {"the chat's revocation carried after the second container's points",
       {kGrant, kCarryPoints, kLoseContainer, kProtectAgain, kCarryPoints, kRevoke, kCarryRevoke},
       "revoked", "SPLITKEYS_REVOKED"},
      {"the chat's revocation as an earlier version sends it",
       {kGrant, kCarryPoints, kLoseContainer, kProtectAgain, kCarryPoints, kRevoke,
        kCarryBareRevoke},
       "revoked", "SPLITKEYS_REVOKED"},
      {"the old chat's revocation carried before the new points",
       {kGrant, kCarryPoints, kRevoke, kAnew, kCarryOldRevoke, kProtectAgain, kCarryPoints},
       "active", nullptr},
      {"the old chat's revocation carried after the new points",
       {kGrant, kCarryPoints, kRevoke, kAnew, kProtectAgain, kCarryPoints, kCarryOldRevoke},
       "active", nullptr},
      {"the old chat's undoing carried before the new points and revocation",
       {kGrant, kRevoke, kUndo, kAnew, kCarryOldUndo, kProtectAgain, kCarryPoints, kRevoke,
        kCarryRevoke},
       "revoked", nullptr},
      {"the old chat's undoing carried after the new revocation",
       {kGrant, kRevoke, kUndo, kAnew, kProtectAgain, kCarryPoints, kRevoke, kCarryRevoke,
        kCarryOldUndo},
       "revoked", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    newFile("chats" + std::to_string(++n));
    for (Step step : c.steps) run(step);
    EXPECT_EQ(peerAccessState(), c.state);
    if (std::string(c.state) == "active") {
      expectOpened();
      EXPECT_EQ(peerRights(), "105");
    } else {
      EXPECT_EQ(open(), "SPLITKEYS_REVOKED");
    }
    if (c.oldOpen != nullptr) {
      EXPECT_EQ(open(oldName_), c.oldOpen);
    }
    EXPECT_TRUE(peer_.take().empty());
  }
}

}  // namespace
