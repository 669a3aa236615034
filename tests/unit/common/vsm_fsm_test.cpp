// The transition table, step_state and de-initialisation, driven through
// the process-wide instance as the event loop drives it. Each test runs in
// its own process, so the instance is made in the test's scratch directory.
#include "vsm_fsm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat_relay.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "vsm_db_table_fixture.h"
#include "vsm_stdout.h"

namespace {

// The fixture's members are built in declaration order, so dir_ exists before si_ calls
// getInstance() and the process-wide instance is rooted in that scratch directory. The constructor
// body runs after the members, routing each output line that parses as a notification into notes_
// and then filling the transition table.
class StepState : public ::testing::Test {
 protected:
  StepState() {
    vsm_set_line_sink([this](const std::string& line) {
      if (auto note = parseNotification(line)) notes_.push_back(*note);
    });
    initialize_transitions();
  }
  // Clearing the sink keeps the callback from reaching into a destroyed fixture.
  ~StepState() override { vsm_set_line_sink(nullptr); }

  void SetUp() override {
    // A home path other than dir_/.vessomar/ means the singleton was created earlier in this
    // process, so every state check below would read another test's database.
    ASSERT_EQ(si_.getHomePath(), (dir_.path() / ".vessomar/").string())
        << "the core instance belongs to another test: run each test in its own process";
  }

  // seqno is 40 plus the event type, so a notification's seqNo shows which event caused it:
  // CREATE_VAULT (type 1) gives 41.
  vsm_status_t step(int type, int chatId = 0, const std::string& mID = "user") {
    EventPayload e;
    e.eventType = type;
    e.chatId = chatId;
    e.mID = mID;
    e.mName = "Name";
    e.pCode = "secret";
    e.seqno = 40 + type;
    return step_state(&e);
  }

  void storeState(int state) {
    raw_.exec("INSERT OR REPLACE INTO vsmstate (fsm_state, system) VALUES (" +
              std::to_string(state) + ", 'vessomar');");
  }
  // An empty string here means vsmstate has no row at all, as on a fresh database.
  std::string storedState() { return raw_.value("SELECT fsm_state FROM vsmstate;"); }

  // The first message containing text, "" if none.
  std::string logLine(const std::string& text) const {
    for (const std::string& m : log_.messages()) {
      if (m.find(text) != std::string::npos) return m;
    }
    return std::string();
  }

  ScratchDir dir_;
  LogCapture log_;
  SystemInstance& si_ = SystemInstance::getInstance();
  RawDb raw_{".vessomar/dbase/vsmchat.db"};
  std::vector<Notification> notes_;
};

// Walks every state and event pair. Only six cells may be non-null: vault creation in INIT, and in
// WAITING_FOR_ACTION the three closing events, adding a peer and a received PDU.
TEST_F(StepState, TableHoldsExactlyTheSixHandlers) {
  for (int s = 0; s < VSM_STATE_LAST; ++s) {
    for (int e = 0; e < VSM_EVENT_LAST; ++e) {
      event_handler expected = nullptr;
      if (s == VSM_STATE_INIT && e == VSM_EVENT_CREATE_VAULT) expected = vsm_cb_create_vault;
      if (s == VSM_STATE_WAITING_FOR_ACTION) {
        if (e == VSM_EVENT_DEINIT || e == VSM_EVENT_ABORT || e == VSM_EVENT_SHUTDOWN) {
          expected = vsm_cb_deinit;
        }
        if (e == VSM_EVENT_ADD_NEW_PEER) expected = vsm_cb_add_new_peer;
        if (e == VSM_EVENT_RECEIVED_PEER_PDU) expected = vsm_cb_parse_received_pdu;
      }
      EXPECT_EQ(transitions[s][e], expected) << "state " << s << " event " << e;
    }
  }
}

TEST_F(StepState, FreshDatabaseRefusesAddNewPeer) {
  EXPECT_EQ(step(VSM_EVENT_ADD_NEW_PEER, 7), VSM_INCORRECT_REQUEST_IN_THIS_STATE);
  // rfind(prefix, 0) == 0 is a starts-with test, so the refusal must be logged at severity [1] by
  // step_state. Event 5 is ADD_NEW_PEER and state 0 is INIT.
  EXPECT_EQ(logLine("Incorrect event [5] in current state [0]").rfind("[1] step_state()", 0), 0u);
  EXPECT_EQ(storedState(), "");
  EXPECT_TRUE(notes_.empty());
}

TEST_F(StepState, VaultMovesToWaitingAndIsRefusedAfterwards) {
  EXPECT_EQ(step(VSM_EVENT_CREATE_VAULT), VSM_FAILURE);  // a handled event yields 1
  EXPECT_EQ(si_.current_state, VSM_STATE_WAITING_FOR_ACTION);
  EXPECT_EQ(storedState(), "1");
  EXPECT_TRUE(log_.contains("Current event [1] in current state [0]"));
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_VAULT_IS_READY);
  EXPECT_EQ(notes_[0].seqNo, 41);

  EXPECT_EQ(step(VSM_EVENT_CREATE_VAULT), VSM_INCORRECT_REQUEST_IN_THIS_STATE);
  EXPECT_TRUE(log_.contains("Incorrect event [1] in current state [1]"));
  EXPECT_EQ(notes_.size(), 1u);
}

TEST_F(StepState, RefusesEveryPairWithoutHandler) {
  // 0, 7 to 11 and the out-of-range 100 and -1 have no handler in any state. Events 2 to 6 are
  // refused only in INIT, and event 1 only in WAITING_FOR_ACTION.
  const std::vector<int> neverHandled = {0, 7, 8, 9, 10, 11, 100, -1};
  std::vector<int> refusedInInit = {2, 3, 4, 5, 6};
  refusedInInit.insert(refusedInInit.end(), neverHandled.begin(), neverHandled.end());
  for (int type : refusedInInit) {
    EXPECT_EQ(step(type, 3), VSM_INCORRECT_REQUEST_IN_THIS_STATE) << type;
    EXPECT_EQ(logLine("Incorrect event [" + std::to_string(type) + "] in current state [0]")
                  .rfind("[1] ", 0),
              0u)
        << type;
  }
  // The row is written straight into the database. The next step picks it up, as the resume test
  // shows.
  storeState(VSM_STATE_WAITING_FOR_ACTION);
  std::vector<int> refusedInWaiting = {1};
  refusedInWaiting.insert(refusedInWaiting.end(), neverHandled.begin(), neverHandled.end());
  for (int type : refusedInWaiting) {
    EXPECT_EQ(step(type, 3), VSM_INCORRECT_REQUEST_IN_THIS_STATE) << type;
    EXPECT_EQ(logLine("Incorrect event [" + std::to_string(type) + "] in current state [1]")
                  .rfind("[1] ", 0),
              0u)
        << type;
  }
  // Refusals never rewrite the stored state, so the value written directly at 116 is still there.
  EXPECT_EQ(storedState(), "1");
  EXPECT_TRUE(notes_.empty());
}

TEST_F(StepState, FirstEventResumesTheStoredState) {
  storeState(VSM_STATE_WAITING_FOR_ACTION);
  raw_.exec("INSERT INTO chats (chat_id, type, name, is_vessmar_protected) VALUES (7, 1, 'Bob', 1);");
  // Chat 7 is already marked protected, so adding it is answered with PEER_ALREADY_ADDED for that
  // chat rather than a new set-up.
  EXPECT_EQ(step(VSM_EVENT_ADD_NEW_PEER, 7), VSM_FAILURE);
  EXPECT_TRUE(log_.contains("Current event [5] in current state [1]"));
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_PEER_ALREADY_ADDED);
  EXPECT_EQ(notes_[0].chatId, 7);
}

TEST_F(StepState, StateRowIsWrittenOnlyWhenItChanges) {
  ASSERT_EQ(step(VSM_EVENT_CREATE_VAULT), VSM_FAILURE);
  EXPECT_EQ(storedState(), "1");
  raw_.exec("INSERT INTO chats (chat_id, type, name, is_vessmar_protected) VALUES (7, 1, 'Bob', 1);");
  // Changes only when another connection commits.
  const std::string before = raw_.value("PRAGMA data_version;");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(step(VSM_EVENT_ADD_NEW_PEER, 7), VSM_FAILURE);
  // Each repeated ADD_NEW_PEER stays in WAITING_FOR_ACTION, so an unchanged data_version proves
  // the state row is not rewritten.
  EXPECT_EQ(notes_.size(), 4u);  // the vault, then code 7 three times
  EXPECT_EQ(raw_.value("PRAGMA data_version;"), before);
  EXPECT_EQ(storedState(), "1");
}

TEST_F(StepState, StoredStateOutsideTheStatesIsRefused) {
  // 7 is outside the known states. The event is refused and current_state stays INIT, so no vault
  // is made and user_id stays unset.
  storeState(7);
  EXPECT_EQ(step(VSM_EVENT_CREATE_VAULT), VSM_INCORRECT_REQUEST_IN_THIS_STATE);
  EXPECT_TRUE(log_.contains("Incorrect event [1] in current state [7]"));
  EXPECT_EQ(si_.current_state, VSM_STATE_INIT);
  EXPECT_FALSE(si_.hasConfig("user_id"));
}

TEST_F(StepState, DeinitAbortAndShutdownCloseTheDatabaseUntilTheNextEvent) {
  ASSERT_EQ(step(VSM_EVENT_CREATE_VAULT), VSM_FAILURE);
  // Each closing event returns to INIT, stores "0" and closes the connection. The state is written
  // before the close, since a later write would log "TB: Failed".
  for (int type : {VSM_EVENT_DEINIT, VSM_EVENT_ABORT, VSM_EVENT_SHUTDOWN}) {
    log_.clear();
    EXPECT_EQ(step(type), VSM_FAILURE);
    EXPECT_TRUE(log_.contains("Current state [1] Incoming event [" + std::to_string(type) + "]"));
    EXPECT_EQ(si_.current_state, VSM_STATE_INIT);
    EXPECT_EQ(storedState(), "0");
    EXPECT_FALSE(log_.contains("TB: Failed")) << "a statement ran on the closed connection";

    // Closed: the vault's key cannot be read until an event reopens.
    EXPECT_FALSE(si_.hasConfig("user_id"));
    log_.clear();
    notes_.clear();
    // The first event after a close reopens the database. The vault written before the close still
    // holds user_id, so the answer is USER_ALREADY_EXISTS and the state goes back to
    // WAITING_FOR_ACTION.
    EXPECT_EQ(step(VSM_EVENT_CREATE_VAULT), VSM_FAILURE);
    EXPECT_TRUE(log_.contains("Opened Database Successfully!"));
    EXPECT_FALSE(log_.contains("TB: Failed"));
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0].code, VSM_APP_STATUS_USER_ALREADY_EXISTS);
    EXPECT_EQ(si_.current_state, VSM_STATE_WAITING_FOR_ACTION);
    EXPECT_EQ(storedState(), "1");
  }
}

TEST_F(StepState, SystemDeinitOnlyReports) {
  EXPECT_EQ(vsm_system_deinit(), VSM_SUCCESS);
  EXPECT_TRUE(log_.contains("System de-initialization is done."));
}

}  // namespace
