// Events whose handling fails must say so: each raises its failure code on
// its chat (1; 4 for the vault) after a severity-1 line, never silence.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VessomarProtocol.pb.h"
#include "chat_relay.h"
#include "vsm_db_table_fixture.h"
#include "vsm_fsm.h"
#include "vsm_stdout.h"

namespace fs = std::filesystem;

namespace {

// Chat 31 is also written as a literal in the SQL of the setup helpers below, so the two must stay
// equal. Every raised note must carry kSeq.
constexpr int kKnown = 31;
constexpr int kSeq = 77;
const std::string kHash(64, 'c');

// One working directory with its own core; `beforeStart` may spoil the data
// folder first.
class Env {
 public:
  // Members are built before the body runs, so the scratch directory exists before beforeStart
  // spoils it and before the core starts. They are destroyed in reverse order: the raw connection
  // closes first, then the core, then the directory.
  explicit Env(void (*beforeStart)()) {
    if (beforeStart != nullptr) beforeStart();
    si = std::make_unique<SystemInstance>();
  }
  RawDb& raw() {
    // Opened lazily, only after the core has started, so the database file at this relative path
    // already exists when it is first used.
    if (!raw_) raw_ = std::make_unique<RawDb>(".vessomar/dbase/vsmchat.db");
    return *raw_;
  }

  ScratchDir dir;
  std::unique_ptr<SystemInstance> si;

 private:
  std::unique_ptr<RawDb> raw_;
};

std::string serialize(const VessPDU& pdu) {
  std::string bytes;
  pdu.SerializeToString(&bytes);
  return bytes;
}

// Every case event carries the same user id, name, pass code and kSeq, so a note's seqNo can be
// checked against kSeq alone.
EventPayload event(int type, int chatId, const std::string& pdu = std::string()) {
  EventPayload e;
  e.eventType = type;
  e.chatId = chatId;
  e.mID = "u-1";
  e.mName = "Bob";
  e.pCode = "pass";
  e.pdu = pdu;
  e.seqno = kSeq;
  return e;
}

// The vault event uses chat 0, which is the chat id its failure note is expected to carry.
EventPayload vault() { return event(VSM_EVENT_CREATE_VAULT, 0); }

EventPayload received(int chatId, const VessPDU& pdu) {
  return event(VSM_EVENT_RECEIVED_PEER_PDU, chatId, serialize(pdu));
}

// Two images plus one key-derivation record whose ikm and salt both name the second image: the
// material a set-up request or acceptance stores.
EventPayload setupMessage(int chatId, int type) {
  VessPDU pdu;
  pdu.set_msgtype(type);
  for (const char* name : {"500_1.png", "500_2.png"}) {
    KgmCollection* image = pdu.add_kgm_collection();
    image->set_kgm_name(name);
    image->set_data("png");
  }
  KdfCollection* record = pdu.add_kdf_collection();
  record->set_kdf_name("kdf_500_1");
  record->set_ikm("500_2.png");
  record->set_salt("500_2.png");
  return received(chatId, pdu);
}

// Both records carry kHash, and the response names f.vsm, matching the rows the arrange helpers
// insert for chat kKnown.
EventPayload splitKeysMessage(int type) {
  VessPDU pdu;
  pdu.set_msgtype(type);
  pdu.mutable_splitkeysreq()->mutable_hash()->set_data(kHash);
  pdu.mutable_splitkeysresp()->set_filename("f.vsm");
  pdu.mutable_splitkeysresp()->mutable_hash()->set_data(kHash);
  pdu.mutable_splitkeysresp()->mutable_splitkeyspts()->set_data("points");
  return received(kKnown, pdu);
}

// ---- Ways to fail ---------------------------------------------------------

// Another connection holds the write lock: reads work, writes fail (at
// once, without the wait for the lock).
void writesBlocked(Env& env) {
  // A lock wait of 0 makes the core's writes fail at once instead of waiting. The transaction is
  // never committed, so the lock lasts as long as the Env.
  env.si->setDatabaseLockWait(0);
  env.raw().exec("BEGIN IMMEDIATE;");
}

// ... the exclusive lock: nothing can be read either.
void everythingBlocked(Env& env) {
  env.si->setDatabaseLockWait(0);
  // An exclusive transaction also blocks the core's reads, so the chat lookup itself fails.
  env.raw().exec("BEGIN EXCLUSIVE;");
}

// A known chat with a received file, then writes blocked.
void knownChatWritesBlocked(Env& env) {
  // The received row uses kHash and f.vsm, so the split-keys messages find a file and get as far
  // as a write.
  env.raw().exec(
      "INSERT INTO chats (chat_id, type, name) VALUES (31, 1, 'Bob');"
      "INSERT INTO ReceivedSplitKeys (sender_id, file_name, file_hash, state, "
      "expiry_time) VALUES (31, 'f.vsm', '" +
      kHash + "', 1, 0);");
  writesBlocked(env);
}

// A known chat with a forwarded file whose request waits for the owner's
// answer, then writes blocked.
void knownChatRequestWaitsWritesBlocked(Env& env) {
  // A recipient record relayed through chat 31 for owner 5, in state 2; the relayed grant needs
  // this record before it tries a write.
  env.raw().exec(
      "INSERT INTO chats (chat_id, type, name) VALUES (31, 1, 'Bob');"
      "INSERT INTO ForwardRecipientSplitKeys (owner_chat_id, relay_chat_id, file_name, "
      "file_hash, state, expiry_time) VALUES (5, 31, 'f.vsm', '" + kHash + "', 2, 0);");
  writesBlocked(env);
}

void knownChatUnreadable(Env& env) {
  env.raw().exec("INSERT INTO chats (chat_id, type, name) VALUES (31, 1, 'Bob');");
  everythingBlocked(env);
}

// A known chat whose relay records cannot be read.
void knownChatRelaysUnreadable(Env& env) {
  // Renaming the table makes every query on ForwardRelaySplitKeys fail, with no lock held; the
  // other tables work as usual.
  env.raw().exec(
      "INSERT INTO chats (chat_id, type, name) VALUES (31, 1, 'Bob');"
      "ALTER TABLE ForwardRelaySplitKeys RENAME TO Unreadable;");
}

// A known chat with a file it may forward, whose recipients' records cannot
// be read.
void knownChatRecipientsUnreadable(Env& env) {
  // The sent row allows forwarding, so the relayed request gets past the owner's checks before it
  // reads the renamed recipients table.
  env.raw().exec(
      "INSERT INTO chats (chat_id, type, name) VALUES (31, 1, 'Bob');"
      "INSERT INTO SentSplitKeys (recipient_id, file_name, file_hash, revoked, can_forward) "
      "VALUES (31, 'f.vsm', '" + kHash + "', 0, 1);"
      "ALTER TABLE ForwardOwnerSplitKeys RENAME TO Unreadable;");
}

// A forward carrying the set-up message's material.
EventPayload forwardMessage() {
  VessPDU pdu;
  // Reuses the set-up material, then names kdf_500_1 from it in the response, so the forward
  // stores that same material.
  pdu.ParseFromString(setupMessage(kKnown, VSM_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST).pdu);
  pdu.mutable_splitkeysresp()->set_filename("f.vsm");
  pdu.mutable_splitkeysresp()->mutable_hash()->set_data(kHash);
  pdu.mutable_splitkeysresp()->set_kdfs("kdf_500_1");
  return received(kKnown, pdu);
}

// A folder holds the name of the first image the peer sends.
void imageNameTaken(Env&) { fs::create_directories(".vessomar/chats/30/received/500_1.png"); }

void dataFolderIsAFile() { writeFile(".vessomar", "a file where the folder belongs"); }
void databaseIsNotADatabase() { writeFile(".vessomar/dbase/vsmchat.db", std::string(4096, 'x')); }
void databaseIsAFolder() { fs::create_directories(".vessomar/dbase/vsmchat.db"); }

// One failure scenario. beforeStart spoils the data folder before the core starts; startLine, if
// set, must appear at severity 1 in the start-up log; arrange prepares the database after start;
// code and chatId are what every raised note must carry.
struct FailingEvent {
  const char* what;
  void (*beforeStart)();  // may be null
  const char* startLine;  // the severity-1 line of the start, or null
  void (*arrange)(Env&);  // may be null
  EventPayload event;
  vsm_app_status_t code;
  int chatId;
};

TEST(FailingEvents, EachRaisesItsFailureCode) {
  const FailingEvent cases[] = {
      {"vault, database not writable", nullptr, nullptr, writesBlocked, vault(),
       VSM_APP_STATUS_VAULT_FAILED, 0},
      {"vault, data folder cannot be created", dataFolderIsAFile, "Unable to create", nullptr,
       vault(), VSM_APP_STATUS_VAULT_FAILED, 0},
      {"vault, database file is no database", databaseIsNotADatabase, "Error creating tables",
       nullptr, vault(), VSM_APP_STATUS_VAULT_FAILED, 0},
      {"vault, database file cannot be opened", databaseIsAFolder, "Error open DB", nullptr,
       vault(), VSM_APP_STATUS_VAULT_FAILED, 0},
      {"peer set-up start", nullptr, nullptr, writesBlocked, event(VSM_EVENT_ADD_NEW_PEER, 21),
       VSM_APP_STATUS_FAILED, 21},
      {"set-up request of a new chat", nullptr, nullptr, writesBlocked,
       setupMessage(30, VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST), VSM_APP_STATUS_FAILED, 30},
      {"set-up request whose image cannot be saved", nullptr, nullptr, imageNameTaken,
       setupMessage(30, VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST), VSM_APP_STATUS_FAILED, 30},
      {"group request of a new chat", nullptr, nullptr, writesBlocked,
       setupMessage(30, VSM_PDU_MSG_TYPE_GROUP_ADD_REQUEST), VSM_APP_STATUS_FAILED, 30},
      {"set-up request of a known chat", nullptr, nullptr, knownChatWritesBlocked,
       setupMessage(kKnown, VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST), VSM_APP_STATUS_FAILED, kKnown},
      {"set-up acceptance", nullptr, nullptr, knownChatWritesBlocked,
       setupMessage(kKnown, VSM_PDU_MSG_TYPE_PEER_ADD_ACCEPTED), VSM_APP_STATUS_FAILED, kKnown},
      {"set-up completion", nullptr, nullptr, knownChatWritesBlocked,
       splitKeysMessage(VSM_PDU_MSG_TYPE_PEER_ADD_COMPLETE), VSM_APP_STATUS_FAILED, kKnown},
      {"blocking", nullptr, nullptr, knownChatWritesBlocked,
       splitKeysMessage(VSM_PDU_MSG_TYPE_PEER_ADD_BLOCKED), VSM_APP_STATUS_FAILED, kKnown},
      {"first points", nullptr, nullptr, knownChatWritesBlocked,
       splitKeysMessage(VSM_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS), VSM_APP_STATUS_FAILED, kKnown},
      {"answer with points", nullptr, nullptr, knownChatWritesBlocked,
       splitKeysMessage(VSM_PDU_MSG_TYPE_SPLITKEYS_RESPONSE), VSM_APP_STATUS_FAILED, kKnown},
      {"file deleted by its owner", nullptr, nullptr, knownChatWritesBlocked,
       splitKeysMessage(VSM_PDU_MSG_TYPE_SPLITKEYS_DELETED), VSM_APP_STATUS_FAILED, kKnown},
      {"revocation", nullptr, nullptr, knownChatWritesBlocked,
       splitKeysMessage(VSM_PDU_MSG_TYPE_SPLITKEYS_REVOKED), VSM_APP_STATUS_FAILED, kKnown},
      {"revocation undone", nullptr, nullptr, knownChatWritesBlocked,
       splitKeysMessage(VSM_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED), VSM_APP_STATUS_FAILED, kKnown},
      {"forwarded revocation", nullptr, nullptr, knownChatWritesBlocked,
       splitKeysMessage(VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED), VSM_APP_STATUS_FAILED, kKnown},
      {"chat deleted by the peer", nullptr, nullptr, knownChatWritesBlocked,
       splitKeysMessage(VSM_PDU_MSG_TYPE_DELETE_CHAT), VSM_APP_STATUS_FAILED, kKnown},
      {"request for points, chats unreadable", nullptr, nullptr, knownChatUnreadable,
       splitKeysMessage(VSM_PDU_MSG_TYPE_SPLITKEYS_REQUEST), VSM_APP_STATUS_FAILED, kKnown},
      {"forward", nullptr, nullptr, knownChatWritesBlocked, forwardMessage(),
       VSM_APP_STATUS_FAILED, kKnown},
      {"forwarded request to relay", nullptr, nullptr, knownChatRelaysUnreadable,
       splitKeysMessage(VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST), VSM_APP_STATUS_FAILED, kKnown},
      {"owner's grant to relay", nullptr, nullptr, knownChatRelaysUnreadable,
       splitKeysMessage(VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST), VSM_APP_STATUS_FAILED,
       kKnown},
      {"owner's refusal to relay", nullptr, nullptr, knownChatRelaysUnreadable,
       splitKeysMessage(VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED), VSM_APP_STATUS_FAILED,
       kKnown},
      {"relayed grant", nullptr, nullptr, knownChatRequestWaitsWritesBlocked,
       splitKeysMessage(VSM_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE), VSM_APP_STATUS_FAILED,
       kKnown},
      {"relayed refusal", nullptr, nullptr, knownChatWritesBlocked,
       splitKeysMessage(VSM_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED), VSM_APP_STATUS_FAILED,
       kKnown},
      {"relayed request at the owner, recipients unreadable", nullptr, nullptr,
       knownChatRecipientsUnreadable,
       splitKeysMessage(VSM_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST), VSM_APP_STATUS_FAILED,
       kKnown},
  };

  std::vector<Notification> notes;
  vsm_set_line_sink([&notes](const std::string& line) {
    if (auto note = parseNotification(line)) notes.push_back(*note);
  });
  // Fills the transitions table that the loop indexes by state and event.
  initialize_transitions();
  for (const FailingEvent& c : cases) {
    LogCapture log;
    Env env(c.beforeStart);
    // Start-up lines are checked before the log is cleared; clearing notes and log afterwards
    // leaves only the event's own output for the checks below.
    if (c.startLine != nullptr) {
      bool logged = false;
      for (const std::string& m : log.messages()) {
        logged = logged || (m.rfind("[1] ", 0) == 0 && m.find(c.startLine) != std::string::npos);
      }
      EXPECT_TRUE(logged) << c.what;
    }
    if (c.arrange != nullptr) c.arrange(env);
    notes.clear();
    log.clear();

    // Copied because the handler takes a non-const pointer to the event.
    EventPayload e = c.event;
    const bool vaultEvent = e.eventType == VSM_EVENT_CREATE_VAULT;
    // The vault is created from the initial state, and every other event from the waiting state.
    // The state must not change either way.
    const vsm_states_t state = vaultEvent ? VSM_STATE_INIT : VSM_STATE_WAITING_FOR_ACTION;
    vsm_status_t status = VSM_FAILURE;
    const vsm_states_t next = transitions[state][e.eventType](
        state, static_cast<vsm_events_t>(e.eventType), *env.si, &e, &status);

    EXPECT_EQ(next, vaultEvent ? VSM_STATE_INIT : VSM_STATE_WAITING_FOR_ACTION) << c.what;
    EXPECT_FALSE(notes.empty()) << c.what << ": nothing raised";
    // Every note raised must carry the case's code, chat and sequence number, not just one of
    // them.
    for (const Notification& note : notes) {
      EXPECT_EQ(note.code, c.code) << c.what;
      EXPECT_EQ(note.chatId, c.chatId) << c.what;
      EXPECT_EQ(note.seqNo, kSeq) << c.what;
    }
    bool severe = false;
    // At least one severity-1 line must appear after the arrange step.
    for (const std::string& m : log.messages()) severe = severe || m.rfind("[1] ", 0) == 0;
    EXPECT_TRUE(severe) << c.what;
  }
  vsm_set_line_sink(nullptr);
}

// What hands an event to its handler, as the event loop would.
std::function<void(SystemInstance&)> handling(const EventPayload& event) {
  // Captures the event by value and copies it on each run, so running a case leaves the stored
  // event untouched.
  return [event](SystemInstance& si) {
    EventPayload e = event;
    vsm_status_t status = VSM_FAILURE;
    transitions[VSM_STATE_WAITING_FOR_ACTION][e.eventType](
        VSM_STATE_WAITING_FOR_ACTION, static_cast<vsm_events_t>(e.eventType), si, &e, &status);
  };
}

// The peer set-up, the group set-up and a forward store key material
// through one path; a write that fails there names the flow it stops, on
// the side that draws the material and on the side that receives it.
TEST(FailingEvents, MaterialThatCannotBeStoredNamesTheFlowItStops) {
  // Each case names the table whose inserts are made to fail, and the log line that must name the
  // stopped flow.
  const struct {
    const char* table;  // whose inserts fail
    bool knownChat;     // chat 31 exists beforehand
    std::function<void(SystemInstance&)> run;
    const char* line;
  } cases[] = {
      {"SentKdfs", false, handling(event(VSM_EVENT_ADD_NEW_PEER, 21)),
       "Set-up of chat [21] stopped: a key-derivation record could not be stored"},
      {"ReceivedKdfs", false, handling(setupMessage(30, VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST)),
       "Set-up of chat [30] stopped: a received key-derivation record could not be stored"},
      {"SentKdfs", false,
       [](SystemInstance& si) {
         si.setConfig("user_id", "creator-id");
         si.vsm_add_new_group(40, "Team");
       },
       "Group set-up of chat [40] stopped: a key-derivation record could not be stored"},
      {"ReceivedKdfs", false, handling(setupMessage(30, VSM_PDU_MSG_TYPE_GROUP_ADD_REQUEST)),
       "Group set-up of chat [30] stopped: a received key-derivation record could not be stored"},
      {"ReceivedKdfs", true, handling(forwardMessage()),
       "Forward on chat [31] stopped: a received key-derivation record could not be stored"},
  };

  // A sink that discards every line, so notifications from these flows are neither collected nor
  // checked.
  vsm_set_line_sink([](const std::string&) {});
  initialize_transitions();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    Env env(nullptr);
    if (c.knownChat) {
      env.raw().exec("INSERT INTO chats (chat_id, type, name) VALUES (31, 1, 'Bob');");
    }
    // The trigger aborts every insert into this one table while the others keep working, so the
    // failure lands exactly on the key-material store.
    env.raw().exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + c.table +
                   " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    log.clear();
    c.run(*env.si);
    // Exactly one "stopped" line: the flow stops once, and the message names it rather than being
    // repeated by callers.
    EXPECT_EQ(log.count(" stopped: "), 1);
    bool logged = false;
    for (const std::string& m : log.messages()) {
      logged = logged || (m.rfind("[1] ", 0) == 0 && m.find(c.line) != std::string::npos);
    }
    EXPECT_TRUE(logged);
  }
  vsm_set_line_sink(nullptr);
}

// The pass code is hashed with 64 MiB of memory; a process that cannot have
// them must still answer. Run in a child under a small address-space limit.
TEST(FailingEvents, VaultWhosePassCodeCannotBeHashed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit leaves";
#else
  // Created before the fork, so the child inherits a started core and the parent can open the same
  // database afterwards.
  ScratchDir dir;
  SystemInstance si;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<Notification> notes;
    // Space is reserved before the limit is set, so recording up to four notes needs no allocation
    // under it.
    notes.reserve(4);
    vsm_set_line_sink([&notes](const std::string& line) {
      if (auto note = parseNotification(line)) notes.push_back(*note);
    });
    std::ifstream status("/proc/self/status");
    std::string key;
    unsigned long long kib = 0;
    while (status >> key && key != "VmSize:") status.ignore(1 << 16, '\n');
    status >> kib;
    // Current size plus 16 MiB; for example, VmSize 200000 kB gives (200000 + 16384) × 1024 =
    // 221,577,216 bytes, leaving less headroom than the hash's 64 MiB.
    const rlim_t limit = (kib + 16 * 1024) * 1024;  // far below the 64 MiB the hash needs
    const rlimit small{limit, limit};
    // Exit code 3 marks a limit that could not be set, distinct from the 1 of a failed check.
    if (setrlimit(RLIMIT_AS, &small) != 0) _exit(3);
    EventPayload e = vault();
    vsm_status_t st = VSM_FAILURE;
    const vsm_states_t next =
        vsm_cb_create_vault(VSM_STATE_INIT, VSM_EVENT_CREATE_VAULT, si, &e, &st);
    const bool reported =
        notes.size() == 1 && notes[0].code == VSM_APP_STATUS_VAULT_FAILED && notes[0].chatId == 0;
    // _exit skips static destructors and test-framework teardown in the child. Code 0 means the
    // state stayed initial and exactly one vault-failure note was raised on chat 0.
    _exit(next == VSM_STATE_INIT && reported ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  RawDb raw(".vessomar/dbase/vsmchat.db");
  // An empty config table shows the failed child stored no configuration in the shared database.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM config;"), "0");
#endif
}

}  // namespace
