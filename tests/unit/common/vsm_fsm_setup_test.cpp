// Vault creation and the set-up callbacks: what each side stores, draws and
// sends, and what a malformed or unsafe set-up message is refused with.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "chat_relay.h"
#include "vsm_db_table_fixture.h"
#include "vsm_flows_fixture.h"
#include "vsm_fsm.h"
#include "vsm_stdout.h"

namespace fs = std::filesystem;

namespace {

// Fixture that turns every line the code under test writes into a notification where
// parseNotification accepts it, so tests assert on what was sent to the app rather than on return
// values. Lines it does not accept are dropped. `event`, `createVault` and `addNewPeer` drive the
// callbacks directly, and `config` and `count` read the database back through raw_.
class Setup : public DbTableTest {
 protected:
  Setup() {
    // The sink lambda captures this, so the destructor must clear it. Otherwise a line written
    // after this fixture is gone would be pushed into a destroyed vector.
    vsm_set_line_sink([this](const std::string& line) {
      if (auto note = parseNotification(line)) notes_.push_back(*note);
    });
  }
  ~Setup() override { vsm_set_line_sink(nullptr); }

  // Defaults shared by every test: a received peer PDU from "Alice" with seqno 31. Several tests
  // check that the resulting notification carries the same seqNo 31.
  static EventPayload event(int chatId, const std::string& pdu = std::string()) {
    EventPayload e;
    e.eventType = VSM_EVENT_RECEIVED_PEER_PDU;
    e.chatId = chatId;
    e.mName = "Alice";
    e.pdu = pdu;
    e.seqno = 31;
    return e;
  }

  // Calls the vault callback straight from VSM_STATE_INIT and returns the state it chooses. The
  // status out-parameter is left unchecked, so tests judge the outcome by the returned state,
  // notes_ and the config table.
  vsm_states_t createVault(const std::string& mID, const std::string& mName,
                           const std::string& pCode) {
    EventPayload e = event(0);
    e.eventType = VSM_EVENT_CREATE_VAULT;
    e.mID = mID;
    e.mName = mName;
    e.pCode = pCode;
    vsm_status_t status = VSM_FAILURE;
    return vsm_cb_create_vault(VSM_STATE_INIT, VSM_EVENT_CREATE_VAULT, si_, &e, &status);
  }

  // The callback must stay in VSM_STATE_WAITING_FOR_ACTION in every case, including refused chats
  // and failed set-ups. The outcome shows only through notes_, the database and the chat
  // directory.
  void addNewPeer(int chatId) {
    EventPayload e = event(chatId);
    e.eventType = VSM_EVENT_ADD_NEW_PEER;
    vsm_status_t status = VSM_FAILURE;
    EXPECT_EQ(
        vsm_cb_add_new_peer(VSM_STATE_WAITING_FOR_ACTION, VSM_EVENT_ADD_NEW_PEER, si_, &e, &status),
        VSM_STATE_WAITING_FOR_ACTION);
  }

  // value() yields an empty string when no row matches.
  // VaultWhoseSettingsCannotAllBeStoredIsMadeByTheNextAttempt uses this to check that user_id was
  // never stored.
  std::string config(const std::string& key) {
    return raw_.value("SELECT value FROM config WHERE keyname = '" + key + "';");
  }
  // `where` is raw SQL, and "1" counts every row of the table.
  std::string count(const std::string& table, const std::string& where) {
    return raw_.value("SELECT COUNT(*) FROM " + table + " WHERE " + where + ";");
  }
  std::string home() const { return si_.getHomePath(); }

  std::vector<Notification> notes_;
};

// A parse failure records a test failure but still returns the (partly filled) message, so the
// calling test continues.
VessPDU parse(const std::string& bytes) {
  VessPDU pdu;
  EXPECT_TRUE(pdu.ParseFromString(bytes));
  return pdu;
}

std::string serialize(const VessPDU& pdu) {
  std::string bytes;
  pdu.SerializeToString(&bytes);
  return bytes;
}

// A set-up message as a peer would send it: two images and two records.
VessPDU peerMessage(int type) {
  // Both records name the second image as ikm and salt, so received-record queries filtering on
  // ikm '500_2.png' match two rows. Each image's data ends with its own name, so the two payloads
  // differ.
  VessPDU pdu;
  pdu.set_msgtype(type);
  for (const char* name : {"500_1.png", "500_2.png"}) {
    KgmCollection* image = pdu.add_kgm_collection();
    image->set_kgm_name(name);
    image->set_mime_type("image/png");
    image->set_data(std::string("\x89PNG\0", 5) + name);
  }
  for (const char* name : {"kdf_500_1", "kdf_500_2"}) {
    KdfCollection* record = pdu.add_kdf_collection();
    record->set_kdf_name(name);
    record->set_alo("Vess_HKDF_Bob_500");
    record->set_ikm("500_2.png");
    record->set_salt("500_2.png");
    record->set_info("Vess_FooBar_Bob_500");
  }
  return pdu;
}

// A set-up message of `images` images named 500_<n>.png, the last one
// `lastImageBytes` long, and `records` records naming the second.
VessPDU bunchMessage(int type, int images, size_t lastImageBytes, int records = 2) {
  // Example: images=5, lastImageBytes=65536, records=4 gives 500_1..500_4 at 300 bytes, 500_5 at
  // 65536 bytes, and kdf_500_1..kdf_500_4. Records 3 and up are copies of record 0 with a new
  // name. With records of 2 or fewer the loop adds nothing and the two records of peerMessage
  // remain.
  VessPDU pdu = peerMessage(type);
  pdu.clear_kgm_collection();
  for (int n = 1; n <= images; ++n) {
    KgmCollection* image = pdu.add_kgm_collection();
    image->set_kgm_name("500_" + std::to_string(n) + ".png");
    image->set_mime_type("image/png");
    image->set_data(std::string(n == images ? lastImageBytes : 300, 'p'));
  }
  for (int n = 3; n <= records; ++n) {
    KdfCollection* record = pdu.add_kdf_collection();
    *record = pdu.kdf_collection(0);
    record->set_kdf_name("kdf_500_" + std::to_string(n));
  }
  return pdu;
}

// ---- Vault ----------------------------------------------------------------

TEST_F(Setup, VaultStoresIdNameAndOnlyAHashOfThePassCode) {
  EXPECT_EQ(createVault("u-1", "Alice", "pass code"), VSM_STATE_WAITING_FOR_ACTION);
  EXPECT_EQ(config("user_id"), "u-1");
  EXPECT_EQ(config("username"), "Alice");
  // The stored value must not contain the pass code, yet it must verify against it. 9 is the
  // length of "pass code", and a one-letter change must fail to verify.
  const std::string stored = config("password");
  EXPECT_EQ(stored.find("pass code"), std::string::npos);
  EXPECT_EQ(crypto_pwhash_str_verify(stored.c_str(), "pass code", 9), 0);
  EXPECT_NE(crypto_pwhash_str_verify(stored.c_str(), "pass codf", 9), 0);
  EXPECT_TRUE(log_.contains("Alice [u-1] profile created"));
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_VAULT_IS_READY);
  EXPECT_EQ(notes_[0].chatId, 0);
  // The notification echoes the event's seqno (31) and uses chat 0, since a vault belongs to no
  // chat.
  EXPECT_EQ(notes_[0].seqNo, 31);
}

TEST_F(Setup, VaultThatExistsIsLeftAlone) {
  // A user_id row alone is enough to count as an existing vault. The single config row afterwards
  // shows that neither the new name nor a pass code was added beside it.
  si_.setConfig("user_id", "old");
  EXPECT_EQ(createVault("new", "Alice", "p"), VSM_STATE_WAITING_FOR_ACTION);
  EXPECT_EQ(config("user_id"), "old");
  EXPECT_EQ(count("config", "1"), "1");
  EXPECT_TRUE(log_.contains("Alice [new] profile exists"));
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_USER_ALREADY_EXISTS);
  EXPECT_EQ(notes_[0].chatId, 0);
}

TEST_F(Setup, VaultWithBlankUserIdIsRefused) {
  // Empty and whitespace-only ids are both refused: the state stays INIT and no config row is
  // written.
  for (const char* mID : {"", " ", " \t\r\n"}) {
    notes_.clear();
    EXPECT_EQ(createVault(mID, "Alice", "p"), VSM_STATE_INIT);
    EXPECT_EQ(count("config", "1"), "0");
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_VAULT_FAILED);
    EXPECT_EQ(notes_[0].chatId, 0);
  }
}

TEST_F(Setup, VaultWhoseSettingsCannotAllBeStoredIsMadeByTheNextAttempt) {
  // The pass code's row is refused; what was written before it stays.
  raw_.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON config WHEN NEW.keyname = 'password' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // With the pass code's insert aborted, user_id must read empty. Otherwise the next attempt would
  // take the "profile exists" path of VaultThatExistsIsLeftAlone and never store the pass code.
  EXPECT_EQ(createVault("u-1", "Alice", "p"), VSM_STATE_INIT);
  EXPECT_EQ(config("user_id"), "");
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_VAULT_FAILED);
  EXPECT_EQ(notes_[0].chatId, 0);

  // Once the trigger is gone the same call makes the vault. Here the length 1 passed to verify is
  // that of "p".
  raw_.exec("DROP TRIGGER refuse;");
  notes_.clear();
  EXPECT_EQ(createVault("u-1", "Alice", "p"), VSM_STATE_WAITING_FOR_ACTION);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_VAULT_IS_READY);
  EXPECT_EQ(config("user_id"), "u-1");
  EXPECT_EQ(crypto_pwhash_str_verify(config("password").c_str(), "p", 1), 0);
}

// ---- The initiator --------------------------------------------------------

// "<digits>-<10 letters and digits>": the second a draw was made in and its
// random part.
bool isStamp(const std::string& stamp) {
  // Example: "123-abcdEFGH12" has dash 3, digits "123" and exactly 10 letters or digits after it,
  // so it passes. "123-abc" fails on length, and "-abcdEFGH12" fails because the digit part must
  // not be empty.
  const std::size_t dash = stamp.find('-');
  const auto all = [](const std::string& text, int (*test)(int)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
      // The cast to unsigned char keeps isdigit and isalnum defined for bytes above 127.
      return test(static_cast<unsigned char>(c)) != 0;
    });
  };
  return dash != std::string::npos && all(stamp.substr(0, dash), isdigit) &&
         stamp.size() - dash - 1 == 10 && all(stamp.substr(dash + 1), isalnum);
}

// The three chats are set up within a second or so: a random part beside
// the second keeps every image and record name apart.
TEST_F(Setup, NewPeerGetsImagesAndTwoRecordsThatSkipTheFirstImage) {
  // Collects every image and record name over all three chats. A failed insert means a name was
  // reused, which the per-chat random part is meant to prevent.
  std::set<std::string> everyName;
  for (int chatId : {21, 22, 23}) {
    notes_.clear();
    addNewPeer(chatId);
    const std::string sent = home() + "chats/" + std::to_string(chatId) + "/sent/";
    EXPECT_EQ(raw_.value("SELECT type || ',' || name FROM chats WHERE chat_id = " +
                         std::to_string(chatId) + ";"),
              "1,Alice");
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_SEND_PEER_PDU);
    EXPECT_EQ(notes_[0].chatId, chatId);
    EXPECT_EQ(notes_[0].seqNo, 31);

    const VessPDU pdu = parse(notes_[0].pdu);
    EXPECT_EQ(pdu.msgtype(), VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST);
    const int images = pdu.kgm_collection_size();
    ASSERT_GE(images, 2);
    ASSERT_LE(images, 5);
    // The sent directory must hold exactly the images in the message, with no extra files.
    EXPECT_EQ(std::distance(fs::directory_iterator(sent), fs::directory_iterator()), images);
    std::set<std::string> names;
    // "<second>-<random>_1.png"; the other names share its stamp.
    const std::string first = pdu.kgm_collection(0).kgm_name();
    // If the first name does not end in "_1.png", rfind gives npos, substr keeps the whole name,
    // and isStamp rejects it.
    const std::string stamp = first.substr(0, first.rfind("_1.png"));
    ASSERT_TRUE(isStamp(stamp)) << first;
    for (int i = 0; i < images; ++i) {
      const KgmCollection& image = pdu.kgm_collection(i);
      // Images are numbered from 1 in message order, and each one is also stored as a file and as
      // a SentKgms row pointing at it.
      EXPECT_EQ(image.kgm_name(), stamp + "_" + std::to_string(i + 1) + ".png");
      EXPECT_TRUE(everyName.insert(image.kgm_name()).second) << image.kgm_name();
      EXPECT_EQ(image.mime_type(), "image/png");
      EXPECT_FALSE(image.data().empty());
      EXPECT_EQ(image.data(), readFile(sent + image.kgm_name()));
      EXPECT_EQ(count("SentKgms", "recipient_id = " + std::to_string(chatId) + " AND kgm_name = '" +
                                      image.kgm_name() + "' AND kgm_path = '" + sent +
                                      image.kgm_name() + "'"),
                "1");
      names.insert(image.kgm_name());
    }

    ASSERT_EQ(pdu.kdf_collection_size(), 2);
    for (int n = 0; n < 2; ++n) {
      const KdfCollection& record = pdu.kdf_collection(n);
      // Record names reuse the stamp, with "_1" and "_2" suffixes.
      EXPECT_EQ(record.kdf_name(), "kdf_" + stamp + "_" + std::to_string(n + 1));
      EXPECT_TRUE(everyName.insert(record.kdf_name()).second) << record.kdf_name();
      EXPECT_EQ(record.alo().rfind("Vess_HKDF_Alice_", 0), 0u);
      EXPECT_EQ(record.info().rfind("Vess_FooBar_Alice_", 0), 0u);
      // ikm and salt must each name an image sent in this same message, but never the first image.
      EXPECT_TRUE(names.count(record.ikm())) << record.ikm();
      EXPECT_TRUE(names.count(record.salt())) << record.salt();
      EXPECT_NE(record.ikm(), first);
      EXPECT_NE(record.salt(), first);
      EXPECT_EQ(
          count("SentKdfs", "recipient_id = " + std::to_string(chatId) + " AND kdf_name = '" +
                                record.kdf_name() + "' AND kgm_path = '" + sent + "' AND algo = '" +
                                record.alo() + "' AND ikm = '" + record.ikm() + "' AND salt = '" +
                                record.salt() + "' AND info = '" + record.info() + "'"),
          "1");
    }
  }
}

// ... and so does a group, finished or not: its set-up is not a peer's.
TEST_F(Setup, NewPeerForAProtectedOrBlockedChatOrAGroupOnlyReports) {
  // Chat 21 is protected, chat 22 is blocked and chat 23 is a group. Each one must be answered
  // with PEER_ALREADY_ADDED and no PDU.
  si_.setChat(21, VSM_CHAT_TYPE_SINGLE, "Alice");
  si_.updateChatProtection(21, 1);
  si_.setChat(22, VSM_CHAT_TYPE_SINGLE, "Alice");
  si_.updateChatBlocking(22, 1);
  si_.setGroupChat(23, VSM_CHAT_TYPE_GROUP, "Alice", true);
  for (int chatId : {21, 22, 23}) {
    notes_.clear();
    addNewPeer(chatId);
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_PEER_ALREADY_ADDED);
    EXPECT_EQ(notes_[0].pdu, "");
    const std::string line = "Peer Alice [" + std::to_string(chatId) + "] already added";
    // The matching log line must begin with "[1] ".
    EXPECT_EQ(logLine(line).rfind("[1] ", 0), 0u);
    EXPECT_FALSE(fs::exists(home() + "chats/" + std::to_string(chatId)));
  }
  // No chat row is added or replaced, and no image is drawn.
  EXPECT_EQ(count("chats", "1"), "3");
  EXPECT_EQ(count("SentKgms", "1"), "0");
}

// A set-up cut short (a side killed, a message lost) is asked for again:
// with the material stored before, or new material when none was stored.
TEST_F(Setup, NewPeerForAnUnfinishedChatAsksAgain) {
  // Asking again for a chat whose records are stored must resend the identical bytes, with no
  // second chat row and no extra records.
  addNewPeer(21);
  const std::string first = notes_.at(0).pdu;
  notes_.clear();
  addNewPeer(21);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_SEND_PEER_PDU);
  EXPECT_EQ(notes_[0].pdu, first);
  EXPECT_EQ(count("chats", "chat_id = 21"), "1");
  EXPECT_EQ(count("SentKdfs", "recipient_id = 21"), "2");

  // Cut short before its records: the images it drew were never sent, and
  // go rather than travel beside the new ones.
  si_.setChat(22, VSM_CHAT_TYPE_SINGLE, "Alice");
  // An image row and file with no records beside them. The next attempt must delete both and send
  // freshly drawn material, so the SentKgms count equals the new request's image count.
  const std::string leftover = home() + "chats/22/sent/1_1.png";
  writeFile(leftover, "\x89PNG drawn before the cut");
  si_.insertSentKgmsTB(22, "1_1.png", leftover);
  notes_.clear();
  addNewPeer(22);
  ASSERT_EQ(notes_.size(), 1u);
  const VessPDU request = parse(notes_[0].pdu);
  EXPECT_EQ(request.msgtype(), VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST);
  EXPECT_EQ(request.kdf_collection_size(), 2);
  EXPECT_EQ(count("SentKdfs", "recipient_id = 22"), "2");
  EXPECT_EQ(count("SentKgms", "recipient_id = 22"), std::to_string(request.kgm_collection_size()));
  EXPECT_EQ(count("SentKgms", "kgm_path = '" + leftover + "'"), "0");
  EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(Setup, NewPeerStopsWhenItsDirectoryCannotBeMade) {
  // fs::remove only deletes the directory because it is empty. The regular file put in its place
  // makes creating chats/21/sent/ fail.
  fs::remove(home() + "chats");  // made at start, empty
  writeFile(home() + "chats", "a file where the directory belongs");
  addNewPeer(21);
  EXPECT_EQ(logLine("Unable to create " + home() + "chats/21/sent/").rfind("[1] ", 0), 0u);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_FAILED);
  // No chat row is kept, so a later attempt is treated as a new chat.
  EXPECT_EQ(count("chats", "chat_id = 21"), "0");  // the next attempt starts anew
  EXPECT_EQ(count("SentKgms", "1"), "0");
}

// A set-up that recorded a new chat and then failed leaves nothing of it:
// the next attempt is a new chat's set-up again, and succeeds.
TEST_F(Setup, NewChatWhoseSetUpFailsIsForgotten) {
  // Appended after "CREATE TRIGGER refuse BEFORE INSERT ON <table>" so that every insert into that
  // table aborts.
  const std::string refuse = " BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  const struct {
    const char* what;
    const char* table;  // whose inserts fail
    bool initiator;     // else the peer answering a request
  } cases[] = {
      {"initiator, a record cannot be stored", "SentKdfs", true},
      {"peer, a received record cannot be stored", "ReceivedKdfs", false},
      {"peer, its own image row cannot be stored", "SentKgms", false},
  };
  // Each case gets its own chat: 41, 42 and 43.
  int chatId = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = std::to_string(++chatId);
    // The initiator case returns addNewPeer's void result. The peer case sends a set-up request
    // through the dispatcher from a chat not yet known.
    const auto attempt = [&] {
      notes_.clear();
      if (c.initiator) return addNewPeer(chatId);
      EventPayload e = event(chatId, serialize(peerMessage(VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST)));
      vsm_status_t status = VSM_FAILURE;
      vsm_cb_parse_received_pdu(VSM_STATE_WAITING_FOR_ACTION, VSM_EVENT_RECEIVED_PEER_PDU, si_,
                                &e, &status);
    };
    raw_.exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + c.table + refuse);
    attempt();
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_FAILED);
    EXPECT_TRUE(log_.contains("Set-up of chat [" + id + "] failed"));
    // After the failure nothing of the chat may remain: no sent or received rows, no chat row and
    // no directory.
    for (const char* table : {"SentKgms", "SentKdfs"}) {
      EXPECT_EQ(count(table, "recipient_id = " + id), "0") << table;
    }
    for (const char* table : {"ReceivedKgms", "ReceivedKdfs"}) {
      EXPECT_EQ(count(table, "sender_id = " + id), "0") << table;
    }
    EXPECT_EQ(count("chats", "chat_id = " + id), "0");
    EXPECT_FALSE(fs::exists(home() + "chats/" + id));

    // With inserts allowed again, the retry must succeed as a new chat's set-up: the initiator
    // sends a request and the peer sends an acceptance.
    raw_.exec("DROP TRIGGER refuse;");
    attempt();
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_SEND_PEER_PDU);
    EXPECT_EQ(parse(notes_[0].pdu).msgtype(), c.initiator ? VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST
                                                          : VSM_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
    EXPECT_EQ(count("chats", "chat_id = " + id), "1");
  }
}

TEST_F(Setup, CallbacksDropChatIdsOfZeroOrLess) {
  // Both ids go through all four callbacks, giving 2 × 4 = 8 "for invalid chat" log lines, with no
  // notification, chat row or directory.
  for (int chatId : {0, -2}) {
    addNewPeer(chatId);
    EventPayload e = event(chatId, serialize(peerMessage(1)));
    vsm_cb_peer_received_add_request(si_, &e);
    vsm_cb_peer_received_add_request_existing_peer(si_, &e);
    vsm_cb_received_peer_add_accepted(si_, &e);
  }
  EXPECT_EQ(log_.count("for invalid chat"), 8);
  EXPECT_TRUE(notes_.empty());
  EXPECT_EQ(count("chats", "1"), "0");
  EXPECT_TRUE(fs::is_empty(home() + "chats"));
}

// ---- The peer -------------------------------------------------------------

TEST_F(Setup, PeerStoresTheRequestAndAnswersWithItsOwnMaterial) {
  const VessPDU request = peerMessage(VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST);
  EventPayload e = event(12, serialize(request));
  vsm_cb_peer_received_add_request(si_, &e);

  // The received images are written under the chat's received/ directory with the names the sender
  // gave.
  const std::string received = home() + "chats/12/received/";
  EXPECT_EQ(count("chats", "chat_id = 12 AND type = 1 AND name = 'Alice'"), "1");
  for (const KgmCollection& image : request.kgm_collection()) {
    EXPECT_EQ(readFile(received + image.kgm_name()), image.data());
    EXPECT_EQ(count("ReceivedKgms", "sender_id = 12 AND kgm_name = '" + image.kgm_name() +
                                        "' AND kgm_path = '" + received + "'"),
              "1");
  }
  // Both records of peerMessage name the same algorithm and ikm, so exactly two rows match.
  EXPECT_EQ(count("ReceivedKdfs", "sender_id = 12 AND kgm_path = '" + received +
                                      "' AND algo = 'Vess_HKDF_Bob_500' AND ikm = '500_2.png'"),
            "2");

  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_SEND_PEER_PDU);
  const VessPDU answer = parse(notes_[0].pdu);
  EXPECT_EQ(answer.msgtype(), VSM_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  // The peer draws its own images and exactly two records, and stores each one as a sent row for
  // chat 12.
  EXPECT_GE(answer.kgm_collection_size(), 2);
  EXPECT_EQ(answer.kdf_collection_size(), 2);
  EXPECT_EQ(count("SentKgms", "recipient_id = 12"), std::to_string(answer.kgm_collection_size()));
  EXPECT_EQ(count("SentKdfs", "recipient_id = 12"), "2");
  EXPECT_TRUE(log_.contains("New peer added response sent: 12"));
}

TEST_F(Setup, KnownPeerIsAnsweredWithEverythingSentBefore) {
  addNewPeer(21);
  const VessPDU sentBefore = parse(notes_.at(0).pdu);
  notes_.clear();

  EventPayload e = event(21, serialize(peerMessage(VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST)));
  vsm_cb_peer_received_add_request_existing_peer(si_, &e);
  // The request is still stored (two images, two records) without a second chat row.
  EXPECT_EQ(count("chats", "chat_id = 21"), "1");
  EXPECT_EQ(count("ReceivedKgms", "sender_id = 21"), "2");
  EXPECT_EQ(count("ReceivedKdfs", "sender_id = 21"), "2");

  ASSERT_EQ(notes_.size(), 1u);
  VessPDU answer = parse(notes_[0].pdu);
  EXPECT_EQ(answer.msgtype(), VSM_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  // With the type switched back, the answer must serialize byte for byte like the earlier request,
  // so images and records match in content and order.
  answer.set_msgtype(VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST);
  EXPECT_EQ(serialize(answer), serialize(sentBefore));  // same images and records, same order
}

TEST_F(Setup, KnownPeerThatSentNothingAnswersWithNewMaterial) {
  // A chat row with no sent material: the known-peer path has nothing to resend, so it must draw
  // new material.
  si_.setChat(21, VSM_CHAT_TYPE_SINGLE, "Alice");  // its own set-up cut short
  EventPayload e = event(21, serialize(peerMessage(VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST)));
  vsm_cb_peer_received_add_request_existing_peer(si_, &e);
  ASSERT_EQ(notes_.size(), 1u);
  const VessPDU answer = parse(notes_[0].pdu);
  EXPECT_EQ(answer.msgtype(), VSM_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  EXPECT_EQ(answer.kdf_collection_size(), 2);
  EXPECT_EQ(count("SentKdfs", "recipient_id = 21"), "2");
}

// An acceptance is stored but produces no notification, and on its own it does not mark the chat
// protected.
TEST_F(Setup, AcceptanceIsStoredAndNotAnswered) {
  si_.setChat(21, VSM_CHAT_TYPE_SINGLE, "Alice");
  EventPayload e = event(21, serialize(peerMessage(VSM_PDU_MSG_TYPE_PEER_ADD_ACCEPTED)));
  vsm_cb_received_peer_add_accepted(si_, &e);
  EXPECT_EQ(count("ReceivedKgms", "sender_id = 21"), "2");
  EXPECT_EQ(count("ReceivedKdfs", "sender_id = 21"), "2");
  EXPECT_EQ(count("chats", "is_vessmar_protected = 1"), "0");
  EXPECT_TRUE(notes_.empty());
}

TEST_F(Setup, UnparsableSetUpMessageStoresNothing) {
  // A byte string that does not parse must be reported as FAILED, and no chat is created.
  EventPayload e = event(12, "\xff");
  vsm_cb_peer_received_add_request(si_, &e);
  EXPECT_TRUE(log_.contains("Failed to parse vessRxPdu from byte stream"));
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_FAILED);
  EXPECT_EQ(count("chats", "1"), "0");
}

TEST_F(Setup, UnsafeImageNamesRefuseTheWholeMessage) {
  // Seven names that are not plain file names, each placed in turn in an image name, a record's
  // ikm and a record's salt.
  const std::string bad[] = {"", ".", "..", "../x.png", "a/b.png", "/abs.png", "a\\b.png"};
  enum Where { kImage, kIkm, kSalt };
  si_.setChat(31, VSM_CHAT_TYPE_SINGLE, "Alice");
  for (const std::string& name : bad) {
    for (Where where : {kImage, kIkm, kSalt}) {
      VessPDU pdu = peerMessage(VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST);
      if (where == kImage) pdu.mutable_kgm_collection(1)->set_kgm_name(name);
      if (where == kIkm) pdu.mutable_kdf_collection(1)->set_ikm(name);
      if (where == kSalt) pdu.mutable_kdf_collection(0)->set_salt(name);

      // Through the dispatcher, from a chat not yet known, and straight into
      // the acceptance callback of a known chat.
      notes_.clear();
      // Chat 30 is unknown, so the dispatcher takes the new-chat path. Chat 31 was seeded above
      // and goes straight to the acceptance callback. Both must fail.
      EventPayload e = event(30, serialize(pdu));
      vsm_status_t status = VSM_FAILURE;
      vsm_cb_parse_received_pdu(VSM_STATE_WAITING_FOR_ACTION, VSM_EVENT_RECEIVED_PEER_PDU, si_, &e,
                                &status);
      EventPayload known = event(31, serialize(pdu));
      vsm_cb_received_peer_add_accepted(si_, &known);

      ASSERT_EQ(notes_.size(), 2u) << name.c_str() << " at " << where;
      EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_FAILED);
      EXPECT_EQ(notes_[0].chatId, 30);
      EXPECT_EQ(notes_[1].code, VSM_APP_STATUS_FAILED);
      EXPECT_EQ(notes_[1].chatId, 31);
    }
  }
  // 2 routes × 7 names × 3 places = 42 refusals, each logged once. Only the seeded chat 31 exists
  // afterwards, nothing was stored, and "../x.png" did not land beside the chats directory.
  EXPECT_EQ(log_.count("is not a plain file name"), 2 * 7 * 3);
  EXPECT_EQ(count("chats", "1"), "1");
  EXPECT_EQ(count("ReceivedKgms", "1"), "0");
  EXPECT_EQ(count("ReceivedKdfs", "1"), "0");
  EXPECT_TRUE(fs::is_empty(home() + "chats"));
  EXPECT_FALSE(fs::exists(home() + "x.png"));
}

// The cases bracket the limits: six images are refused and five are accepted, 64 KiB + 1 bytes is
// refused and exactly 64 KiB is accepted, five records are refused and four are accepted.
TEST_F(Setup, MessagesOverTheKeyMaterialLimitsAreRefusedWhole) {
  struct Case {
    const char* what;
    int images;
    size_t lastImageBytes;
    int records;
    bool refused;
  } cases[] = {
      {"six images", 6, 300, 2, true},
      {"an image of 64 KiB and one byte", 2, 64 * 1024 + 1, 2, true},
      {"five key-derivation records", 2, 300, 5, true},
      {"five images, the last of 64 KiB, and four records", 5, 64 * 1024, 4, false},
  };
  // Set-up request from a chat not yet known, and from a known one (both
  // type 1), and the acceptance (type 2), all through the dispatcher.
  struct Route {
    int type;
    bool known;
  } routes[] = {{VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST, false},
                {VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST, true},
                {VSM_PDU_MSG_TYPE_PEER_ADD_ACCEPTED, true}};
  // 4 cases × 3 routes use chats 101 to 112, one fresh chat per run.
  int chatId = 100;
  for (const Case& c : cases) {
    for (const Route& route : routes) {
      ++chatId;
      const std::string where = std::string(c.what) + ", type " + std::to_string(route.type) +
                                (route.known ? " from a known chat" : " from a new chat");
      // Only known routes get a chat row up front. A refused message must leave that row in place
      // and create none for a new chat.
      if (route.known) si_.setChat(chatId, VSM_CHAT_TYPE_SINGLE, "Alice");
      notes_.clear();
      log_.clear();
      EventPayload e = event(
          chatId, serialize(bunchMessage(route.type, c.images, c.lastImageBytes, c.records)));
      vsm_status_t status = VSM_FAILURE;
      vsm_cb_parse_received_pdu(VSM_STATE_WAITING_FOR_ACTION, VSM_EVENT_RECEIVED_PEER_PDU, si_, &e,
                                &status);

      const std::string id = std::to_string(chatId);
      if (c.refused) {
        ASSERT_EQ(notes_.size(), 1u) << where;
        EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_FAILED) << where;
        EXPECT_EQ(notes_[0].chatId, chatId) << where;
        EXPECT_EQ(logLine("Key-material message from Peer [" + id + "] refused").rfind("[1] ", 0),
                  0u)
            << where;
        EXPECT_EQ(count("chats", "chat_id = " + id), route.known ? "1" : "0") << where;
        EXPECT_EQ(count("ReceivedKgms", "sender_id = " + id), "0") << where;
        EXPECT_EQ(count("ReceivedKdfs", "sender_id = " + id), "0") << where;
        EXPECT_FALSE(fs::exists(home() + "chats/" + id)) << where;
      } else {
        ASSERT_FALSE(notes_.empty()) << where;
        for (const Notification& note : notes_)
          EXPECT_NE(note.code, VSM_APP_STATUS_FAILED) << where;
        // On acceptance every image and record is stored, and the largest image is written at its
        // full size.
        EXPECT_EQ(count("ReceivedKgms", "sender_id = " + id), std::to_string(c.images)) << where;
        EXPECT_EQ(count("ReceivedKdfs", "sender_id = " + id), std::to_string(c.records)) << where;
        EXPECT_EQ(fs::file_size(home() + "chats/" + id + "/received/500_" +
                                std::to_string(c.images) + ".png"),
                  c.lastImageBytes)
            << where;
      }
    }
  }
}

// ---- Both sides -------------------------------------------------------------

// Every set-up message delivered twice, as after a retry (two add-peer
// events in a row, then each message again): each side keeps one row per
// image and record, and each reports the end of the set-up once.
TEST(SetupOfBothSides, RepeatedMessagesStoreOnceAndReportOnce) {
  // Two independent instances, each with its own database, that exchange only the PDUs collected
  // by the shared sink.
  ChatSide alice, bob;  // Alice's chat 5 is Bob's chat 6
  NoteSink sink;
  // Dispatches through the transition table from WAITING_FOR_ACTION, the same way the running
  // state machine does. That is why initialize_transitions() must run before the first call.
  const auto handle = [](ChatSide& side, int type, int chatId, const std::string& pdu) {
    EventPayload e;
    e.eventType = type;
    e.chatId = chatId;
    e.mName = "peer";
    e.pdu = pdu;
    vsm_status_t status = VSM_FAILURE;
    transitions[VSM_STATE_WAITING_FOR_ACTION][type](VSM_STATE_WAITING_FOR_ACTION,
                                                    static_cast<vsm_events_t>(type), side.si(),
                                                    &e, &status);
  };
  // Each note must carry `code`; their messages, every one delivered to
  // `to` twice.
  const auto deliverTwice = [&](int code, ChatSide& to, int chatId) {
    // Every note taken must carry `code`. Each message is then delivered twice, so Bob gets 2 × 2
    // = 4 requests and Alice gets 4 × 2 = 8 answers.
    std::vector<std::string> messages;
    for (const Note& note : sink.take()) {
      EXPECT_EQ(note.code, code);
      messages.push_back(note.pdu);
    }
    for (const std::string& pdu : messages) {
      for (int copy = 0; copy < 2; ++copy) {
        handle(to, VSM_EVENT_RECEIVED_PEER_PDU, chatId, pdu);
      }
    }
    return messages;
  };
  initialize_transitions();

  // Two add-peer events must produce two identical requests, as the stored material is resent.
  handle(alice, VSM_EVENT_ADD_NEW_PEER, 5, "");
  handle(alice, VSM_EVENT_ADD_NEW_PEER, 5, "");
  const std::vector<std::string> requests = deliverTwice(VSM_APP_STATUS_SEND_PEER_PDU, bob, 6);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], requests[1]);  // the same material asked for again
  const std::vector<std::string> answers = deliverTwice(VSM_APP_STATUS_SEND_PEER_PDU, alice, 5);
  // Each of the four deliveries to Bob is answered, and every answer is the same message.
  ASSERT_EQ(answers.size(), 4u);
  for (const std::string& again : answers) EXPECT_EQ(again, answers[0]);
  // Alice's eight deliveries yield a single PEER_ADD_COMPLETE, and Bob, receiving it twice,
  // reports PEER_ADD_CONCLUDED once.
  EXPECT_EQ(deliverTwice(VSM_APP_STATUS_PEER_ADD_COMPLETE, bob, 6).size(), 1u);
  const std::vector<Note> concluded = sink.take();
  ASSERT_EQ(concluded.size(), 1u);
  EXPECT_EQ(concluded[0].code, VSM_APP_STATUS_PEER_ADD_CONCLUDED);

  const VessPDU request = parsePdu(requests[0]);
  const VessPDU answer = parsePdu(answers[0]);
  struct Expected {
    ChatSide& side;
    int chatId;
    const VessPDU& sent;
    const VessPDU& received;
  } sides[] = {{alice, 5, request, answer}, {bob, 6, answer, request}};
  // On each side the chat is protected, the sent rows match its own message's images and two
  // records, and the received rows match the other side's message.
  for (const Expected& e : sides) {
    const std::string id = std::to_string(e.chatId);
    EXPECT_EQ(e.side.raw().value("SELECT is_vessmar_protected FROM chats;"), "1");
    EXPECT_EQ(e.side.raw().value("SELECT COUNT(*) FROM SentKgms WHERE recipient_id = " + id),
              std::to_string(e.sent.kgm_collection_size()));
    EXPECT_EQ(e.side.raw().value("SELECT COUNT(*) FROM SentKdfs WHERE recipient_id = " + id),
              "2");
    EXPECT_EQ(e.side.raw().value("SELECT COUNT(*) FROM ReceivedKgms WHERE sender_id = " + id),
              std::to_string(e.received.kgm_collection_size()));
    EXPECT_EQ(e.side.raw().value("SELECT COUNT(*) FROM ReceivedKdfs WHERE sender_id = " + id),
              "2");
  }
}

}  // namespace
