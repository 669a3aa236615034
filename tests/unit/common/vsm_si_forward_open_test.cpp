// Opening a forwarded container: the recipient asks the owner through the
// forwarder and opens once granted; the forwarder opens its copy while its
// own access lasts. Every failure answers "" and leaves the folder as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vsm_forward_fixture.h"
#include "vsm_raw_table.h"

namespace {

namespace fs = std::filesystem;

std::string withoutVsm(const std::string& name) { return name.substr(0, name.size() - 4); }

TEST_F(ForwardTest, RecipientAsksTheOwnerThenOpens) {
  const std::string name = receiveProtectedFile("forwarded\0bytes" + std::string(300, 'z'));
  const std::string copy = forwardToRecipient(name);

  // No answer yet: one request, then "requested" until the answer comes.
  EXPECT_EQ(openAsRecipient(copy), "SPLITKEYS_REQUESTING");
  const VessPDU asked = onlyMessage(VSM_APP_STATUS_FORWARD_SPLITKEYS_REQUEST, kFromForwarder, 0,
                                    VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST);
  EXPECT_EQ(asked.splitkeysreq().filename(), withoutVsm(name));
  EXPECT_EQ(asked.splitkeysreq().hash().data(), digest_);
  EXPECT_EQ(asked.splitkeysreq().forid(), "rita@example.org");
  EXPECT_EQ(asked.splitkeysreq().forname(), "Rita");
  EXPECT_EQ(recipient_.raw().value("SELECT state FROM ForwardRecipientSplitKeys;"), "2");
  EXPECT_EQ(openAsRecipient(copy), "SPLITKEYS_REQUESTED");
  EXPECT_TRUE(take().empty());

  // The owner grants; the secret comes from the container's points alone.
  const Notification grant = relayRequestToOwner(asked);
  EXPECT_EQ(grant.code, VSM_APP_STATUS_REVERT_FORWARD_SPLITKEYS_REQUEST);
  relayAnswerToRecipient(grant);
  const std::string opened = recipient_.files() + "/" + withoutVsm(name);
  EXPECT_EQ(openAsRecipient(copy), opened);
  EXPECT_EQ(readFile(opened), content_);
  EXPECT_TRUE(log_.contains("Hash match for file " + opened));

  // The forwarder opens its own copy with the owner's points.
  const std::string atForwarder = forwarder_.files() + "/" + withoutVsm(name);
  EXPECT_EQ(openAsForwarder(copy), atForwarder);
  EXPECT_EQ(readFile(atForwarder), content_);

  // Access runs out: one more request.
  recipient_.raw().exec("UPDATE ForwardRecipientSplitKeys SET expiry_time = 1;");
  EXPECT_EQ(openAsRecipient(copy), "SPLITKEYS_EXPIRED");
  EXPECT_EQ(parsePdu(only(VSM_APP_STATUS_FORWARD_SPLITKEYS_REQUEST).pdu).msgtype(),
            VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST);
  EXPECT_EQ(openAsRecipient(copy), "SPLITKEYS_REQUESTED");
  EXPECT_TRUE(take().empty());
}

// The recipient's record decides, in this order, before anything is opened.
TEST_F(ForwardTest, RecipientOpenAnswersTheStateOfItsRecord) {
  const std::string name = receiveProtectedFile();
  const std::string copy = forwardToRecipient(name);
  const std::string plain = recipient_.files() + "/" + withoutVsm(name);
  struct Case {
    int state;
    int64_t expiry;     // 0: an hour from now
    const char* points; // stored as received
    std::string answer; // "<opened>" for the plain file
    bool asks;
  } cases[] = {
      {2, 0, "x", "SPLITKEYS_REQUESTED", false},
      {3, 0, "x", "SPLITKEYS_REVOKED", false},
      {5, 0, "x", "SPLITKEYS_DELETED", false},
      {4, 0, "x", "SPLITKEYS_DENIED", false},
      {0, 0, "x", "SPLITKEYS_REQUESTING", true},
      {1, 1, "x", "SPLITKEYS_EXPIRED", true},
      {7, 1, "x", "SPLITKEYS_EXPIRED", true},
      {1, 0, "", "", false},
      {1, 0, "x", "<opened>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " " + c.answer);
    fs::remove(plain);
    recipient_.raw().exec("UPDATE ForwardRecipientSplitKeys SET state = " + std::to_string(c.state) +
                          ", expiry_time = " +
                          std::to_string(c.expiry != 0 ? c.expiry : rawtable::nowSeconds() + 3600) +
                          ", owners_share_points = '" + c.points + "';");
    EXPECT_EQ(openAsRecipient(copy), c.answer == "<opened>" ? plain : c.answer);
    EXPECT_EQ(fs::exists(plain), c.answer == "<opened>");
    EXPECT_EQ(take().size(), c.asks ? 1u : 0u);
    EXPECT_EQ(recipient_.raw().value("SELECT state FROM ForwardRecipientSplitKeys;"),
              std::to_string(c.asks ? 2 : c.state));
  }

  // Without the user's id nothing is answered, whatever the record says.
  recipient_.raw().exec("DELETE FROM config WHERE keyname = 'user_id';");
  recipient_.raw().exec("UPDATE ForwardRecipientSplitKeys SET state = 3;");
  EXPECT_EQ(openAsRecipient(copy), "");
  EXPECT_TRUE(log_.contains("User email is not set"));
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A granted recipient opening containers that are not what a forward
// carries: "" every time, nothing written, nothing asked.
TEST_F(ForwardTest, OpenRefusalsLeaveTheFolderAsItWas) {
  const std::string copy = forwardToRecipient(receiveProtectedFile());
  // Granted access to a file of another digest too, so that an altered
  // digest finds a record.
  recipient_.si().insertForwardRecipientTB(kFromOwner, kFromForwarder, "other.vsm",
                                           std::string(64, 'd'), "kdf_1", 0, 4, "", 0, false,
                                           false);
  recipient_.raw().exec("UPDATE ForwardRecipientSplitKeys SET state = 1, expiry_time = " +
                        std::to_string(rawtable::nowSeconds() + 3600) +
                        ", owners_share_points = 'granted';");
  const Blob good = readBlob(recipient_.files() + "/" + copy);
  struct Case {
    const char* why;  // in the severity-1 line
    int chatId;
    std::string fileName;
    std::function<void(Blob&)> change;  // of a copy of the container
  } cases[] = {
      {"User doesn't exist: 5", 5, "c.vsm", nullptr},
      {"Not a Vessomar file format", kFromForwarder, "c.txt", nullptr},
      {"Failed to open file for reading", kFromForwarder, "absent.vsm", nullptr},
      {"lacks its record name, digest or points", kFromForwarder, "c.vsm",
       [](Blob& b) { b.clear_splitkeyspts(); }},
      {"lacks its record name, digest or points", kFromForwarder, "c.vsm",
       [](Blob& b) { b.clear_hash(); }},
      {"lacks its record name, digest or points", kFromForwarder, "c.vsm",
       [](Blob& b) { b.clear_kdfs(); }},
      {"names no plain file", kFromForwarder, "c.vsm",
       [](Blob& b) { b.set_filename("../escape.txt"); }},
      {"Split points are malformed", kFromForwarder, "c.vsm",
       [](Blob& b) { b.mutable_splitkeyspts()->set_data(std::string(40, 'p')); }},
      {"Incorrect hash match", kFromForwarder, "c.vsm",
       [](Blob& b) { (*b.mutable_payload()->mutable_data())[3] ^= 1; }},
      {"Incorrect hash match", kFromForwarder, "c.vsm",
       [](Blob& b) { b.mutable_hash()->set_data(std::string(64, 'd')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove(recipient_.files() + "/c.vsm");
    Blob blob = good;
    if (c.change) c.change(blob);
    writeBlob(recipient_.files() + "/c.vsm", blob);
    writeFile(recipient_.files() + "/c.txt", "not a container");
    const std::vector<std::string> before = listing(recipient_.files());
    log_.clear();
    EXPECT_EQ(recipient_.si().vsm_decrypt_a_forwarded_file(c.chatId, recipient_.files(),
                                                           c.fileName, false, kSeq),
              "");
    EXPECT_EQ(listing(recipient_.files()), before);
    EXPECT_TRUE(take().empty());
    const std::vector<std::string> lines = log_.messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&c](const std::string& line) {
      return line.starts_with("[1] ") && line.find(c.why) != line.npos;
    }));
  }

  // The chat must be protected and not blocked.
  recipient_.si().updateChatBlocking(kFromForwarder, 1);
  EXPECT_EQ(openAsRecipient(copy), "");
  EXPECT_TRUE(log_.contains("Peer [21] has blocked me."));
  recipient_.si().updateChatProtection(kFromForwarder, 0);
  EXPECT_EQ(openAsRecipient(copy), "");
  EXPECT_TRUE(log_.contains("Peer [21] has not accepted invite yet."));
}

// The forwarder's relay record and its own access from the owner decide.
TEST(ForwarderOpen, AnswersTheStateOfItsAccess) {
  struct Case {
    const char* change;  // SQL on the forwarder's database
    std::string answer;  // "<opened>" for the plain file
  } cases[] = {
      {"UPDATE ForwardRelaySplitKeys SET state = 3", "SPLITKEYS_REVOKED"},
      {"UPDATE ForwardRelaySplitKeys SET state = 5", "SPLITKEYS_DELETED"},
      {"UPDATE ForwardRelaySplitKeys SET state = 4", "SPLITKEYS_DENIED"},
      {"UPDATE ReceivedSplitKeys SET expiry_time = 1", "FORWARD_DISAPPEARING_MESSAGES"},
      {"UPDATE ReceivedSplitKeys SET senders_share_points = ''", ""},
      {"UPDATE ReceivedSplitKeys SET senders_share_points = 'not the points'", ""},
      {"DELETE FROM ForwardRelaySplitKeys", "FORWARD_DISAPPEARING_MESSAGES"},
      {"SELECT 1", "<opened>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    ForwardSides t;
    const std::string name = t.receiveProtectedFile();
    const VsmFileResult result = t.forward(name);
    ASSERT_TRUE(result.success);
    t.take();
    const std::string plain = t.forwarder_.files() + "/" + withoutVsm(name);
    t.forwarder_.raw().exec(c.change);
    EXPECT_EQ(t.openAsForwarder(fs::path(result.filepath).filename().string()),
              c.answer == "<opened>" ? plain : c.answer);
    EXPECT_EQ(readFile(plain), c.answer == "<opened>" ? t.content_ : "");
    EXPECT_TRUE(t.take().empty());
  }
}

}  // namespace
