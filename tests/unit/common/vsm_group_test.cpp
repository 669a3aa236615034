// Group set-up on both sides: the creator's message and what it stores, and
// the receiver's storing of a type-10 message through the dispatcher, with
// every refusal leaving nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "chat_relay.h"
#include "file_size_limit.h"
#include "vsm_db_table_fixture.h"
#include "vsm_fsm.h"
#include "vsm_stdout.h"

namespace fs = std::filesystem;

namespace {

// Images of exactly this many bytes are accepted by a receiver; one byte more refuses the whole
// message.
constexpr size_t kImageLimit = 64 * 1024;

// The constructor sets user_id so the creating side finds a vault; the NoVault scene deletes it
// again. Notifications are gathered as in the state machine tests.
class Group : public DbTableTest {
 protected:
  Group() {
    si_.setConfig("user_id", "creator-id");  // the vault a creator needs
    vsm_set_line_sink([this](const std::string& line) {
      if (auto note = parseNotification(line)) notes_.push_back(*note);
    });
  }
  ~Group() override { vsm_set_line_sink(nullptr); }

  // Calls the received-PDU handler directly in WAITING_FOR_ACTION, bypassing step_state and the
  // stored state. The status it writes is not checked; results are read from notes_, the log and
  // the tables. Its notifications carry seqNo 44.
  void dispatch(int chatId, const std::string& bytes) {
    EventPayload e;
    e.eventType = VSM_EVENT_RECEIVED_PEER_PDU;
    e.chatId = chatId;
    e.mName = "Team";
    e.pdu = bytes;
    e.seqno = 44;
    vsm_status_t status = VSM_FAILURE;
    vsm_cb_parse_received_pdu(VSM_STATE_WAITING_FOR_ACTION, VSM_EVENT_RECEIVED_PEER_PDU, si_, &e,
                              &status);
  }

  // The default condition "1" counts every row of the table.
  std::string count(const std::string& table, const std::string& where = "1") {
    return raw_.value("SELECT COUNT(*) FROM " + table + " WHERE " + where + ";");
  }
  // "type,name,admin,protected" of the chat's rows, one per row.
  std::vector<std::string> chatRows(int chatId) {
    std::vector<std::string> out;
    for (const auto& r : raw_.rows("SELECT type, name, am_i_admin, is_vessmar_protected FROM "
                                   "chats WHERE chat_id = " + std::to_string(chatId) + ";")) {
      out.push_back(r[0] + "," + r[1] + "," + r[2] + "," + r[3]);
    }
    return out;
  }
  // Gives home/chats/<id>/<leaf>/ with a trailing slash. Received image rows store this folder as
  // kgm_path, while sent image rows store the folder plus the image name.
  std::string chatDir(int chatId, const char* leaf) const {
    return si_.getHomePath() + "chats/" + std::to_string(chatId) + "/" + leaf + "/";
  }
  // Nothing at all was stored for the chat.
  void expectNothingStored(int chatId, const std::string& what) {
    EXPECT_TRUE(chatRows(chatId).empty()) << what;
    const std::string id = std::to_string(chatId);
    EXPECT_EQ(count("SentKgms", "recipient_id = " + id), "0") << what;
    EXPECT_EQ(count("SentKdfs", "recipient_id = " + id), "0") << what;
    EXPECT_EQ(count("ReceivedKgms", "sender_id = " + id), "0") << what;
    EXPECT_EQ(count("ReceivedKdfs", "sender_id = " + id), "0") << what;
  }

  std::vector<Notification> notes_;
};

// SerializeToString's result is ignored. A failure would only show up as a refused or unparsable
// message in the tests.
std::string serialize(const VessPDU& pdu) {
  std::string bytes;
  pdu.SerializeToString(&bytes);
  return bytes;
}

// A group message as a creator sends it: `images` images of `size` bytes
// and `records` records naming the second one.
VessPDU groupMessage(int images = 3, size_t size = 40, int records = 2) {
  // Each image is size bytes: a fixed five-byte header followed by one letter that differs per
  // image ('b' for image 1). Every record names 700_2.png as ikm and salt, so the default of three
  // images keeps that name present.
  VessPDU pdu;
  pdu.set_msgtype(VSM_PDU_MSG_TYPE_GROUP_ADD_REQUEST);
  for (int i = 1; i <= images; ++i) {
    KgmCollection* image = pdu.add_kgm_collection();
    image->set_kgm_name("700_" + std::to_string(i) + ".png");
    image->set_mime_type("image/png");
    std::string data(size, static_cast<char>('a' + i));
    data.replace(0, 5, std::string("\x89PNG\0", 5));
    image->set_data(data);
  }
  for (int n = 1; n <= records; ++n) {
    KdfCollection* record = pdu.add_kdf_collection();
    record->set_kdf_name("kdf_700_" + std::to_string(n));
    record->set_alo("Vess_HKDF_Team_700");
    record->set_ikm("700_2.png");
    record->set_salt("700_2.png");
    record->set_info("Vess_FooBar_Team_700");
  }
  return pdu;
}

// ---- The creating side ----------------------------------------------------

TEST_F(Group, CreatorGetsAProtectedAdministeredGroupAndItsMessage) {
  // On success the answer is the serialized PDU. The row "2,Team,1,1" is a group chat that this
  // side administers and that is already protected, and the success line is logged at severity
  // [4].
  const std::string bytes = si_.vsm_add_new_group(40, "Team");
  VessPDU pdu;
  ASSERT_TRUE(pdu.ParseFromString(bytes)) << bytes;
  EXPECT_EQ(pdu.msgtype(), VSM_PDU_MSG_TYPE_GROUP_ADD_REQUEST);
  EXPECT_EQ(chatRows(40), std::vector<std::string>{"2,Team,1,1"});
  EXPECT_TRUE(notes_.empty());  // delivering is the caller's task
  EXPECT_EQ(logLine("New group added successfully: 40").rfind("[4] ", 0), 0u);

  // The creator draws between two and five images itself, so only the range is fixed. Each image
  // must match its file in the sent folder and its SentKgms row.
  const int images = pdu.kgm_collection_size();
  ASSERT_GE(images, 2);
  ASSERT_LE(images, 5);
  std::set<std::string> names;
  for (const KgmCollection& image : pdu.kgm_collection()) {
    EXPECT_EQ(image.mime_type(), "image/png");
    EXPECT_FALSE(image.data().empty());
    EXPECT_EQ(image.data(), readFile(chatDir(40, "sent") + image.kgm_name()));
    EXPECT_EQ(count("SentKgms", "recipient_id = 40 AND kgm_name = '" + image.kgm_name() +
                                    "' AND kgm_path = '" + chatDir(40, "sent") +
                                    image.kgm_name() + "'"),
              "1");
    names.insert(image.kgm_name());
  }
  EXPECT_EQ(count("SentKgms"), std::to_string(images));
  ASSERT_EQ(pdu.kdf_collection_size(), 2);
  // Each of the exactly two records derives from the drawn images by name, and never uses the
  // first image as ikm. Each is stored in SentKdfs with the sent folder as kgm_path.
  for (const KdfCollection& record : pdu.kdf_collection()) {
    EXPECT_EQ(record.alo().rfind("Vess_HKDF_Team_", 0), 0u) << record.alo();
    EXPECT_EQ(record.info().rfind("Vess_FooBar_Team_", 0), 0u) << record.info();
    EXPECT_TRUE(names.count(record.ikm())) << record.ikm();
    EXPECT_TRUE(names.count(record.salt())) << record.salt();
    EXPECT_NE(record.ikm(), pdu.kgm_collection(0).kgm_name());
    EXPECT_EQ(count("SentKdfs", "recipient_id = 40 AND kdf_name = '" + record.kdf_name() +
                                    "' AND kgm_path = '" + chatDir(40, "sent") +
                                    "' AND algo = '" + record.alo() + "' AND ikm = '" +
                                    record.ikm() + "' AND salt = '" + record.salt() +
                                    "' AND info = '" + record.info() + "'"),
              "1");
  }
}

// Each scene is a state prepared before a creator's request that must be refused without storing
// anything.
enum class Scene {
  kNothing,
  kNoVault,
  kKnownGroup,
  kChatWithOnePeer,
  kFileForFolder,
  kWriteLockedDatabase,  // read, but not written
  kLockedDatabase,       // neither read nor written
};

struct CreatorRefusal {
  const char* what;
  Scene scene;
  int chatId;
  // What vsm_add_new_group answers: "25" for a group that exists; "" for an invalid id, a chat of
  // another type or a chat row that cannot be written; "1" when the folder or the vault fails.
  std::string result;
  const char* logged;  // a severity-1 line, "" when none is asked for
};

// Makes gtest print a case by its name rather than dumping the struct's bytes.
void PrintTo(const CreatorRefusal& c, std::ostream* os) { *os << c.what; }

class CreatorRefuses : public Group, public ::testing::WithParamInterface<CreatorRefusal> {
 protected:
  void set(Scene scene) {
    switch (scene) {
      case Scene::kNothing:
        break;
      case Scene::kNoVault:
        raw_.exec("DELETE FROM config WHERE keyname = 'user_id';");
        break;
      case Scene::kKnownGroup:
        si_.setGroupChat(40, VSM_CHAT_TYPE_GROUP, "Team", false);
        si_.updateChatProtection(40, VSM_PEER_PROTECTED);
        break;
      case Scene::kChatWithOnePeer:
        si_.setChat(40, VSM_CHAT_TYPE_SINGLE, "Bob");
        break;
      case Scene::kFileForFolder:
        // The chats folder is replaced by a plain file, so making any chat folder beneath it
        // fails.
        fs::remove(si_.getHomePath() + "chats");  // made at start, empty
        writeFile(si_.getHomePath() + "chats", "a file, not a folder");
        break;
      case Scene::kWriteLockedDatabase:
        // With no lock wait, the reserved lock taken by BEGIN IMMEDIATE on raw_ makes the
        // instance's writes fail at once, while reads still succeed.
        si_.setDatabaseLockWait(0);
        raw_.exec("BEGIN IMMEDIATE;");
        break;
      case Scene::kLockedDatabase:
        lockDatabase();
        break;
    }
  }
};

TEST_P(CreatorRefuses, WritingNothing) {
  const CreatorRefusal& c = GetParam();
  set(c.scene);
  const std::vector<std::string> before = chatRows(c.chatId);
  EXPECT_EQ(si_.vsm_add_new_group(c.chatId, "Team"), c.result);
  // Both locked scenes are released before the checks below read the database and the log.
  if (c.scene == Scene::kWriteLockedDatabase || c.scene == Scene::kLockedDatabase) {
    unlockDatabase();
  }
  if (*c.logged) {
    EXPECT_EQ(logLine(c.logged).rfind("[1] ", 0), 0u) << c.logged;
  }
  EXPECT_EQ(chatRows(c.chatId), before);
  EXPECT_EQ(count("SentKgms"), "0");
  EXPECT_EQ(count("SentKdfs"), "0");
  // Only the known-group scene has a protected chat of its own, and the refused request must not
  // add another.
  EXPECT_EQ(count("chats", "is_vessmar_protected = 1"), c.scene == Scene::kKnownGroup ? "1" : "0");
  EXPECT_TRUE(notes_.empty());
  // No folder of the chat is made, but the sent folder that comes before a
  // chat row that cannot be written.
  if (c.scene != Scene::kWriteLockedDatabase) {
    EXPECT_FALSE(fs::exists(si_.getHomePath() + "chats/" + std::to_string(c.chatId)));
  }
}

// Each case is named by its what field, which names the scene it covers.
INSTANTIATE_TEST_SUITE_P(
    Group, CreatorRefuses,
    ::testing::Values(
        CreatorRefusal{"KnownGroup", Scene::kKnownGroup, 40, "25",
                       "Group Team [40] already exists"},
        CreatorRefusal{"ChatWithOnePeer", Scene::kChatWithOnePeer, 40, "", "exists with type 1"},
        CreatorRefusal{"ChatIdZero", Scene::kNothing, 0, "", "invalid chat [0]"},
        CreatorRefusal{"NegativeChatId", Scene::kNothing, -4, "", "invalid chat [-4]"},
        CreatorRefusal{"NoSentFolder", Scene::kFileForFolder, 40, "1", "Unable to create"},
        CreatorRefusal{"NoVault", Scene::kNoVault, 40, "1",
                       "Group Team [40] refused: there is no vault"},
        CreatorRefusal{"NoChatRow", Scene::kWriteLockedDatabase, 40, "", ""},
        CreatorRefusal{"UnreadableVault", Scene::kLockedDatabase, 40, "1",
                       "refused: there is no vault"}),
    [](const ::testing::TestParamInfo<CreatorRefusal>& info) { return info.param.what; });

// ---- The receiving side ---------------------------------------------------

TEST_F(Group, ReceiverStoresTheGroupReportsAndAnswersNothing) {
  // The receiver stores the group as not administered by itself (admin 0) and protected. Each
  // image is saved under the received folder with that folder as kgm_path.
  const VessPDU message = groupMessage();
  dispatch(41, serialize(message));

  EXPECT_TRUE(log_.contains("VSM_PDU_MSG_TYPE_GROUP_ADD_REQUEST for a fresh group"));
  EXPECT_EQ(chatRows(41), std::vector<std::string>{"2,Team,0,1"});
  for (const KgmCollection& image : message.kgm_collection()) {
    EXPECT_EQ(readFile(chatDir(41, "received") + image.kgm_name()), image.data());
    EXPECT_EQ(count("ReceivedKgms", "sender_id = 41 AND kgm_name = '" + image.kgm_name() +
                                        "' AND kgm_path = '" + chatDir(41, "received") + "'"),
              "1");
  }
  // Both records carry the same fields, so the one condition matches two rows.
  EXPECT_EQ(count("ReceivedKdfs", "sender_id = 41 AND kgm_path = '" + chatDir(41, "received") +
                                      "' AND algo = 'Vess_HKDF_Team_700' AND ikm = '700_2.png'"
                                      " AND salt = '700_2.png' AND info = "
                                      "'Vess_FooBar_Team_700'"),
            "2");
  EXPECT_EQ(count("SentKgms"), "0");  // a member draws nothing of its own
  EXPECT_TRUE(log_.contains("New chat group added 41 [Team]"));
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_GROUP_ADD_ACCEPTED);
  EXPECT_EQ(notes_[0].chatId, 41);
  EXPECT_EQ(notes_[0].seqNo, 44);
  // The acceptance carries no PDU, since a member sends nothing back.
  EXPECT_EQ(notes_[0].pdu, "");

  // Once known, the same message changes nothing.
  notes_.clear();
  // A second message for a protected group is only logged. The three stored images stay and no
  // notification is sent, even though this message has two images.
  dispatch(41, serialize(groupMessage(2)));
  EXPECT_TRUE(log_.contains("GROUP_ADD_REQUEST for existing group"));
  EXPECT_EQ(count("ReceivedKgms"), "3");
  EXPECT_TRUE(notes_.empty());
}

// Limits: at most five images of at most kImageLimit bytes, and at most four records. Each case
// uses a fresh chat id from 51 upward, so leftovers from one case cannot satisfy another.
TEST_F(Group, ReceiverLimitsOfAMessage) {
  const struct {
    const char* what;
    VessPDU message;
    bool accepted;
  } cases[] = {
      {"five images at the size limit, four records", groupMessage(5, kImageLimit, 4), true},
      {"six images", groupMessage(6), false},
      {"an image over the size limit", groupMessage(2, kImageLimit + 1), false},
      {"five records", groupMessage(3, 40, 5), false},
  };
  int chatId = 50;
  for (const auto& c : cases) {
    notes_.clear();
    dispatch(++chatId, serialize(c.message));
    ASSERT_EQ(notes_.size(), 1u) << c.what;
    EXPECT_EQ(notes_[0].code,
              c.accepted ? VSM_APP_STATUS_GROUP_ADD_ACCEPTED : VSM_APP_STATUS_FAILED)
        << c.what;
    if (c.accepted) {
      EXPECT_EQ(chatRows(chatId), std::vector<std::string>{"2,Team,0,1"}) << c.what;
      EXPECT_EQ(count("ReceivedKgms", "sender_id = " + std::to_string(chatId)), "5") << c.what;
    } else {
      // A refused message must not even create the received folder.
      expectNothingStored(chatId, c.what);
      EXPECT_FALSE(fs::exists(chatDir(chatId, "received"))) << c.what;
    }
  }
}

TEST_F(Group, ReceiverRefusalsStoreNothingAndProtectNothing) {
  // Empty names, "..", names with a path separator and absolute paths must be refused wherever
  // they appear: as an image name, an ikm or a salt. That gives 18 cases, plus bytes that do not
  // parse.
  const std::string bad[] = {"", "..", "../x.png", "a/b.png", "/abs.png", "a\\b.png"};
  std::vector<std::pair<std::string, std::string>> cases;  // what, bytes
  for (const std::string& name : bad) {
    VessPDU image = groupMessage(), ikm = groupMessage(), salt = groupMessage();
    image.mutable_kgm_collection(1)->set_kgm_name(name);
    ikm.mutable_kdf_collection(1)->set_ikm(name);
    salt.mutable_kdf_collection(0)->set_salt(name);
    cases.push_back({"image " + name, serialize(image)});
    cases.push_back({"ikm " + name, serialize(ikm)});
    cases.push_back({"salt " + name, serialize(salt)});
  }
  cases.push_back({"unparsable", "\x12\xff"});
  int chatId = 60;
  for (const auto& [what, bytes] : cases) {
    notes_.clear();
    dispatch(++chatId, bytes);
    ASSERT_EQ(notes_.size(), 1u) << what;
    EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_FAILED) << what;
    EXPECT_EQ(notes_[0].chatId, chatId) << what;
    expectNothingStored(chatId, what);
  }
  // After all 19 refusals the chats folder is still empty, and no file was written above it
  // through a "../" name.
  EXPECT_TRUE(fs::is_empty(si_.getHomePath() + "chats"));
  EXPECT_FALSE(fs::exists(si_.getHomePath() + "x.png"));

  // A folder that cannot be made: reported, and no group left without its
  // material.
  notes_.clear();
  // A file takes the place of the chats folder, so the received folder cannot be made.
  fs::remove(si_.getHomePath() + "chats");  // made at start, empty
  writeFile(si_.getHomePath() + "chats", "a file, not a folder");
  dispatch(90, serialize(groupMessage()));
  EXPECT_EQ(logLine("Unable to create").rfind("[1] ", 0), 0u);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_FAILED);
  expectNothingStored(90, "no folder");
}

// The material is stored but the chat cannot be marked protected: the
// acceptance is followed by a failure, and the group is removed again, so
// that the same message sets it up once the flag can be stored.
TEST_F(Group, ReceiverReportsAProtectionFlagThatCannotBeStored) {
  // The trigger aborts every update of chats, so images and records are stored first and only the
  // protection flag fails.
  raw_.exec("CREATE TRIGGER no_flags BEFORE UPDATE ON chats "
            "BEGIN SELECT RAISE(ABORT, 'flags refused'); END;");
  dispatch(42, serialize(groupMessage()));

  expectNothingStored(42, "flag refused");
  EXPECT_FALSE(fs::exists(si_.getHomePath() + "chats/42"));
  EXPECT_EQ(logLine("Flags of chat [42] could not be stored").rfind("[1] ", 0), 0u);
  // Acceptance is already reported before the flag fails, so the failure follows as a second
  // notification with the same chatId and seqNo.
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_GROUP_ADD_ACCEPTED);
  EXPECT_EQ(notes_[1].code, VSM_APP_STATUS_FAILED);
  EXPECT_EQ(notes_[1].chatId, 42);
  EXPECT_EQ(notes_[1].seqNo, 44);

  raw_.exec("DROP TRIGGER no_flags;");
  notes_.clear();
  // The failed attempt removed the group, so the same message now sets it up in full.
  dispatch(42, serialize(groupMessage()));
  EXPECT_EQ(chatRows(42), std::vector<std::string>{"2,Team,0,1"});
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_GROUP_ADD_ACCEPTED);
}

// A group set-up that fails after its chat row was written, on either side,
// leaves nothing of the attempt behind, and the next attempt sets the group
// up. Writes fail in a folder that is read-only to a child without the
// override of file permissions, or through a trigger that refuses a row.
TEST_F(Group, SetUpThatFailsLeavesNothingAndTheNextOneSucceeds) {
  // Each case makes one step of the set-up fail after the chat row was written: a refusing
  // trigger, or a chat folder left only readable and searchable. Chat ids run from 81, one per
  // case.
  const std::string refuse = " BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  const struct {
    const char* what;
    bool creator;
    std::string trigger;   // "" for none
    const char* readOnly;  // the chat's folder that refuses writes, or null
  } cases[] = {
      {"creator, drawing fails", true, "", "sent"},
      {"creator, an image row cannot be stored", true,
       "CREATE TRIGGER refuse BEFORE INSERT ON SentKgms" + refuse, nullptr},
      {"creator, a record cannot be stored", true,
       "CREATE TRIGGER refuse BEFORE INSERT ON SentKdfs" + refuse, nullptr},
      {"creator, its protection cannot be stored", true,
       "CREATE TRIGGER refuse BEFORE UPDATE ON chats" + refuse, nullptr},
      {"member, an image cannot be saved", false, "", "received"},
      {"member, a record cannot be stored", false,
       "CREATE TRIGGER refuse BEFORE INSERT ON ReceivedKdfs" + refuse, nullptr},
  };
  int chatId = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = std::to_string(++chatId);
    // The creator answers "1", the member's last report is code 1, and the
    // chat row written on the way is removed again.
    const auto attemptFails = [&] {
      notes_.clear();
      bool failed = false;
      if (c.creator) {
        failed = si_.vsm_add_new_group(chatId, "Team") == "1" && notes_.empty();
      } else {
        dispatch(chatId, serialize(groupMessage()));
        failed = !notes_.empty() && notes_.back().code == VSM_APP_STATUS_FAILED;
      }
      // The log line proves the clean-up path ran, not merely that the request was refused early.
      return failed && log_.contains("Set-up of chat [" + id + "] failed");
    };
    if (!c.trigger.empty()) raw_.exec(c.trigger);
    if (c.readOnly != nullptr) {
      const std::string folder = chatDir(chatId, c.readOnly);
      fs::create_directories(folder);
      // Dropping the owner's write bit only stops writes for a process that cannot override file
      // permissions. The attempt therefore runs through runWithoutPermissionOverride, which must
      // return 0.
      fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
      EXPECT_EQ(runWithoutPermissionOverride([&] { return attemptFails() ? 0 : 1; }), 0);
    } else {
      EXPECT_TRUE(attemptFails());
    }
    expectNothingStored(chatId, c.what);
    // The clean-up removes the whole chat folder, including the read-only one made at 595.
    EXPECT_FALSE(fs::exists(si_.getHomePath() + "chats/" + id));

    // With the trigger gone, a second attempt on the same id must fully succeed on either side.
    raw_.exec("DROP TRIGGER IF EXISTS refuse;");
    notes_.clear();
    if (c.creator) {
      VessPDU sent;
      EXPECT_TRUE(sent.ParseFromString(si_.vsm_add_new_group(chatId, "Team")));
      EXPECT_EQ(chatRows(chatId), std::vector<std::string>{"2,Team,1,1"});
      EXPECT_EQ(count("SentKgms", "recipient_id = " + id),
                std::to_string(sent.kgm_collection_size()));
    } else {
      dispatch(chatId, serialize(groupMessage()));
      ASSERT_EQ(notes_.size(), 1u);
      EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_GROUP_ADD_ACCEPTED);
      EXPECT_EQ(chatRows(chatId), std::vector<std::string>{"2,Team,0,1"});
      EXPECT_EQ(count("ReceivedKgms", "sender_id = " + id), "3");
    }
  }
}

// A kill between a group's chat row and its protection leaves a group that
// is neither protected nor blocked. On either side the next set-up of the
// group takes it for what it is and starts anew, leftovers removed; a
// finished or a blocked group stays as it is.
TEST_F(Group, SetUpLeftUnfinishedByAKillStartsAnew) {
  const struct {
    const char* what;
    bool creator;
    int protection;
    int blocking;
    bool anew;
  } cases[] = {
      {"creator, unfinished", true, 0, 0, true},
      {"creator, protected", true, 1, 0, false},
      {"creator, blocked", true, 0, 1, false},
      {"member, unfinished", false, 0, 0, true},
      {"member, protected", false, 1, 0, false},
      {"member, blocked", false, 0, 1, false},
  };
  int chatId = 110;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = std::to_string(++chatId);
    const char* leaf = c.creator ? "sent" : "received";
    // Rebuilds what a kill leaves: a group chat row with the given protection and blocking flags,
    // plus one leftover image file and its row. As elsewhere, a sent row stores the full file path
    // and a received row the folder.
    si_.setGroupChat(chatId, VSM_CHAT_TYPE_GROUP, "Team", c.creator);
    si_.updateChatProtection(chatId, c.protection);
    si_.updateChatBlocking(chatId, c.blocking);
    fs::create_directories(chatDir(chatId, leaf));
    writeFile(chatDir(chatId, leaf) + "left_1.png", "half");
    if (c.creator) {
      si_.insertSentKgmsTB(chatId, "left_1.png", chatDir(chatId, leaf) + "left_1.png");
    } else {
      si_.insertReceivedKgmsTB(chatId, "left_1.png", chatDir(chatId, leaf));
    }
    const std::vector<std::string> before = chatRows(chatId);
    notes_.clear();

    std::string answer;
    if (c.creator) {
      answer = si_.vsm_add_new_group(chatId, "Team");
    } else {
      dispatch(chatId, serialize(groupMessage()));
    }
    const std::string table = c.creator ? "SentKgms" : "ReceivedKgms";
    const std::string byChat = (c.creator ? "recipient_id = " : "sender_id = ") + id;
    // A protected or blocked group is left alone. Its row and its single leftover image stay, no
    // notification is sent, and the creator answers "25".
    if (!c.anew) {
      EXPECT_EQ(chatRows(chatId), before);
      EXPECT_EQ(count(table, byChat), "1");
      EXPECT_TRUE(notes_.empty());
      if (c.creator) {
        EXPECT_EQ(answer, "25");
      }
      continue;
    }
    // An unfinished group (neither protected nor blocked) is set up anew. The leftover file and
    // its row are removed first, then the normal set-up for that side runs.
    EXPECT_FALSE(fs::exists(chatDir(chatId, leaf) + "left_1.png"));
    EXPECT_EQ(count(table, byChat + " AND kgm_name = 'left_1.png'"), "0");
    if (c.creator) {
      VessPDU sent;
      ASSERT_TRUE(sent.ParseFromString(answer));
      EXPECT_EQ(chatRows(chatId), std::vector<std::string>{"2,Team,1,1"});
      EXPECT_EQ(count(table, byChat), std::to_string(sent.kgm_collection_size()));
    } else {
      ASSERT_EQ(notes_.size(), 1u);
      EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_GROUP_ADD_ACCEPTED);
      EXPECT_EQ(chatRows(chatId), std::vector<std::string>{"2,Team,0,1"});
      EXPECT_EQ(count(table, byChat), "3");
    }
  }
}

TEST_F(Group, CallbackOnItsOwn) {
  const struct {
    int chatId;
    std::string bytes;
    bool stored;
    int notes;
  } cases[] = {
      {70, serialize(groupMessage()), true, 1},
      {71, "\xff", false, 1},
      {0, serialize(groupMessage()), false, 0},
      {-1, serialize(groupMessage()), false, 0},
  };
  // Calls the handler alone, outside the dispatcher. It returns whether the group was stored. Ids
  // 0 and -1 are refused without a notification, while unparsable bytes still get one.
  for (const auto& c : cases) {
    notes_.clear();
    EventPayload e;
    e.chatId = c.chatId;
    e.mName = "Team";
    e.pdu = c.bytes;
    EXPECT_EQ(vsm_cb_received_add_new_group_request(si_, &e), c.stored) << c.chatId;
    EXPECT_EQ(static_cast<int>(notes_.size()), c.notes) << c.chatId;
    // Protecting the chat is the dispatcher's part.
    EXPECT_EQ(chatRows(c.chatId),
              c.stored ? std::vector<std::string>{"2,Team,0,0"} : std::vector<std::string>{})
        << c.chatId;
  }
  EXPECT_TRUE(log_.contains("Failed to parse vessRxPdu from byte stream"));
  // Each of the two invalid ids, 0 and -1, logs one "for invalid chat" line.
  EXPECT_EQ(log_.count("for invalid chat"), 2);
}

}  // namespace
