// Table methods of config, chats and vsmstate.
#include <functional>
#include <string>

#include "vsm_db_table_fixture.h"

namespace {

using ChatTablesTest = DbTableTest;

// The test shows that getConfig leaves its output alone on a miss and that setConfig replaces
// rather than appends: two successful writes leave one row holding "bob".
TEST_F(ChatTablesTest, ConfigKeepsOneRowPerKeyWithTheLastValue) {
  // This is preset so the miss below can show that getConfig writes nothing to its output when no
  // row matches.
  std::string value = "untouched";
  EXPECT_FALSE(si_.getConfig("user_id", value));
  EXPECT_EQ(value, "untouched");
  EXPECT_FALSE(si_.hasConfig("user_id"));
  // This is checked before any write, so the later "exists" line can only come from the successful
  // read.
  EXPECT_FALSE(log_.contains("Requested user exists"));

  EXPECT_EQ(si_.setConfig("user_id", "alice"), VSM_SUCCESS);
  EXPECT_EQ(si_.setConfig("user_id", "bob"), VSM_SUCCESS);
  // Both writes log creation even though the second replaces the first, so the count cannot tell
  // insert from replace; the raw row query is what proves one row per key.
  EXPECT_EQ(log_.count("TB: [setConfig] Records created Successfully!"), 2);
  EXPECT_EQ(raw_.rows("SELECT keyname, value FROM config;"), (VsmRows{{"user_id", "bob"}}));

  EXPECT_TRUE(si_.getConfig("user_id", value));
  EXPECT_EQ(value, "bob");
  // A non-empty result is taken as the message having been logged with its trailing newline.
  EXPECT_NE(logLine("TB: [getConfig] Requested user exists\n"), "");
  EXPECT_TRUE(si_.hasConfig("user_id"));

  // Key and value are stored up to an embedded NUL.
  EXPECT_EQ(si_.setConfig(std::string("notify\0x", 8), std::string("fa\0lse", 6)), VSM_SUCCESS);
  // The key holds 8 bytes yet is found as 'notify', and the 6-byte value reads back as "fa", so
  // both are cut at the first zero byte.
  EXPECT_EQ(raw_.value("SELECT value FROM config WHERE keyname = 'notify';"), "fa");
}

// Nothing keeps a chat id from getting two rows: reads see the first one,
// writes and the delete reach both.
TEST_F(ChatTablesTest, ChatRowsThroughTheirLifeWithADuplicatedChatId) {
  // Both calls succeed for chat 7, so two rows share the id, ordered by id as written.
  ASSERT_EQ(si_.setChat(7, VSM_CHAT_TYPE_SINGLE, "alice"), VSM_SUCCESS);
  ASSERT_EQ(si_.setChat(7, VSM_CHAT_TYPE_SINGLE, "alice again"), VSM_SUCCESS);
  ASSERT_EQ(si_.setGroupChat(8, VSM_CHAT_TYPE_GROUP, "team", true), VSM_SUCCESS);
  // setChat and setGroupChat both log the setGroupChat message, which is why three calls give a
  // count of 3.
  EXPECT_EQ(log_.count("TB: [setGroupChat] Records created Successfully!"), 3);
  // The single chats store am_i_admin 0 and the group's true is stored as 1; on_vessomar_app
  // starts at 1 and both flags start at 0.
  EXPECT_EQ(raw_.rows("SELECT chat_id, type, name, am_i_admin, on_vessomar_app, "
                      "is_vessmar_protected, is_blocked FROM chats ORDER BY id;"),
            (VsmRows{{"7", "1", "alice", "0", "1", "0", "0"},
                     {"7", "1", "alice again", "0", "1", "0", "0"},
                     {"8", "2", "team", "1", "1", "0", "0"}}));

  int type = -1;
  std::string name = "untouched";
  EXPECT_TRUE(si_.chatExist(8, type, name));
  EXPECT_EQ(type, VSM_CHAT_TYPE_GROUP);
  EXPECT_EQ(name, "team");
  EXPECT_TRUE(log_.contains("TB: [chatExist] Requested chat exists 8\n"));
  // With two rows for chat 7, the lookup returns the first inserted name, "alice", not "alice
  // again".
  EXPECT_TRUE(si_.chatExist(7, type, name));
  EXPECT_EQ(name, "alice");

  // Only a group set up by another side's message counts as joined.
  ASSERT_EQ(si_.setGroupChat(10, VSM_CHAT_TYPE_GROUP, "theirs", false), VSM_SUCCESS);
  // 7 is a single chat, 8 was stored with true, 9 has no row and 10 was stored with false, so only
  // 10 counts as joined.
  for (auto [chat, joined] : {std::pair{7, false}, std::pair{8, false}, std::pair{9, false},
                              std::pair{10, true}}) {
    EXPECT_EQ(si_.isJoinedGroup(chat), joined) << chat;
  }
  // This removes chat 10 again so the later table checks see only chats 7 and 8.
  ASSERT_EQ(si_.deleteChat(10), VSM_SUCCESS);

  type = -1;
  name = "untouched";
  int ready = -1;
  int blocked = -1;
  // Chat 9 was never stored, so both chatExist forms return false and getChatStatus fails; none of
  // the three writes its outputs, which keep their -1 and "untouched" presets.
  EXPECT_FALSE(si_.chatExist(9, type, name));
  EXPECT_FALSE(si_.chatExist(9));
  EXPECT_EQ(si_.getChatStatus(9, ready, blocked), VSM_FAILURE);
  EXPECT_EQ(type, -1);
  EXPECT_EQ(name, "untouched");
  EXPECT_EQ(ready, -1);
  EXPECT_EQ(blocked, -1);

  // Flags are stored as 0 or 1 whatever non-zero value is given.
  EXPECT_EQ(si_.updateChatProtection(7, 5), VSM_SUCCESS);
  EXPECT_EQ(si_.updateChatBlocking(7, -1), VSM_SUCCESS);
  // Chat 99 has no row, yet the update succeeds: an update that matches nothing is not an error.
  EXPECT_EQ(si_.updateChatBlocking(99, 1), VSM_SUCCESS);
  // Protection given as 5 and blocking as -1 both read back as 1 in both rows of chat 7, so each
  // update reaches every row with that id.
  EXPECT_EQ(raw_.rows("SELECT is_vessmar_protected, is_blocked FROM chats WHERE chat_id = 7;"),
            (VsmRows{{"1", "1"}, {"1", "1"}}));
  EXPECT_EQ(si_.getChatStatus(7, ready, blocked), VSM_SUCCESS);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(blocked, 1);
  EXPECT_EQ(si_.updateChatBlocking(7, 0), VSM_SUCCESS);
  // The SUM over both rows of chat 7 is 0, so clearing the block reaches the duplicate as well.
  EXPECT_EQ(raw_.value("SELECT SUM(is_blocked) FROM chats WHERE chat_id = 7;"), "0");

  // Both rows of chat 7 go, leaving only chat 8.
  EXPECT_EQ(si_.deleteChat(7), VSM_SUCCESS);
  EXPECT_TRUE(log_.contains("TB: Delete peer [7]\n"));
  EXPECT_FALSE(si_.chatExist(7));
  EXPECT_EQ(raw_.rows("SELECT chat_id FROM chats;"), (VsmRows{{"8"}}));
  // Deleting a chat that has no rows left still succeeds.
  EXPECT_EQ(si_.deleteChat(7), VSM_SUCCESS);
}

// vsmstate holds at most one row: a read of the empty table fails and leaves 42, the first update
// inserts, and the second replaces.
TEST_F(ChatTablesTest, MachineStateIsOneReplacedRow) {
  int state = 42;
  EXPECT_EQ(si_.getGetVsmStateTB(state), VSM_FAILURE);
  EXPECT_EQ(state, 42);

  EXPECT_EQ(si_.updateVsmStateTB(VSM_STATE_WAITING_FOR_ACTION), VSM_SUCCESS);
  EXPECT_TRUE(log_.contains("Insert/Update of System state is successful"));
  EXPECT_EQ(si_.getGetVsmStateTB(state), VSM_SUCCESS);
  EXPECT_EQ(state, VSM_STATE_WAITING_FOR_ACTION);
  EXPECT_TRUE(log_.contains("TB: Requested vsmstate exists\n"));

  // The second state is written over the first; the query below must still find a single row, with
  // system "vessomar" and fsm_state "0".
  EXPECT_EQ(si_.updateVsmStateTB(VSM_STATE_INIT), VSM_SUCCESS);
  EXPECT_EQ(raw_.rows("SELECT system, fsm_state FROM vsmstate;"), (VsmRows{{"vessomar", "0"}}));
}

// After de-initialisation closes the connection no statement runs: every
// method fails as a prepare failure and the stored rows stay as they were.
TEST_F(ChatTablesTest, ClosedConnectionFailsEveryMethodAndKeepsTheRows) {
  // These rows are written while the connection is open, so the final queries can show they
  // outlive the failing calls.
  ASSERT_EQ(si_.setChat(7, VSM_CHAT_TYPE_SINGLE, "alice"), VSM_SUCCESS);
  ASSERT_EQ(si_.setConfig("user_id", "alice"), VSM_SUCCESS);
  // raw_ still reads the rows afterwards, so its reads do not go through the connection closed
  // here.
  si_.closeDatabase();

  int out = -1;
  std::string text = "untouched";
  // Each call is cast to int so bool and status methods share one table: false compares as 0,
  // statuses by value.
  struct Case {
    std::function<int()> call;
    int expected;      // a status, or 0 for false
    const char* line;  // the prepare-failure line, after the prefix
  };
  const Case cases[] = {
      {[&] { return static_cast<int>(si_.setConfig("k", "v")); }, 23,
       "TB: Failed in [setConfig] to prepare statement: "},
      {[&] { return static_cast<int>(si_.getConfig("user_id", text)); }, 0,
       "TB: Failed in [getConfig] to prepare statement: "},
      {[&] { return static_cast<int>(si_.chatExist(7, out, text)); }, 0,
       "TB: Failed in chatExist to prepare statement: "},
      {[&] { return static_cast<int>(si_.getChatStatus(7, out, out)); }, 23,
       "TB: Failed in getChatStatus to prepare statement: "},
      {[&] { return static_cast<int>(si_.updateChatProtection(7, 1)); }, 23,
       "TB: Failed in updateChatProtection to prepare statement: "},
      {[&] { return static_cast<int>(si_.updateChatBlocking(7, 1)); }, 23,
       "TB: Failed in updateChatBlocking to prepare statement: "},
      {[&] { return static_cast<int>(si_.setGroupChat(9, VSM_CHAT_TYPE_GROUP, "g", true)); }, 23,
       "TB: Failed in setGroupChat to prepare statement: "},
      {[&] { return static_cast<int>(si_.deleteChat(7)); }, 23,
       "TB: Failed in deleteChat to prepare statement: "},
      {[&] { return static_cast<int>(si_.updateVsmStateTB(1)); }, 23,
       "TB: Failed in updateVsmStateTB to prepare statement: "},
      {[&] { return static_cast<int>(si_.getGetVsmStateTB(out)); }, 23,
       "TB: Failed in getGetVsmStateTB to prepare statement: "},
  };
  // The log is cleared for each case so logLine finds only the line that this call left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log_.clear();
    EXPECT_EQ(c.call(), c.expected);
    std::string line = logLine(c.line);
    // logLine gives what follows the prefix, which must begin with "[1] " and end with a newline.
    EXPECT_EQ(line.rfind("[1] ", 0), 0u) << line;
    EXPECT_EQ(line.back(), '\n');
  }
  // None of the calls that take out or text as outputs wrote to them.
  EXPECT_EQ(out, -1);
  EXPECT_EQ(text, "untouched");

  // Both tables keep exactly the rows written before the close.
  EXPECT_EQ(raw_.rows("SELECT chat_id, name FROM chats;"), (VsmRows{{"7", "alice"}}));
  EXPECT_EQ(raw_.rows("SELECT keyname, value FROM config;"), (VsmRows{{"user_id", "alice"}}));
}

// While the database is locked, calls fail when run rather than when prepared, as the logged
// "Error executing query" lines show, and no output is written.
TEST_F(ChatTablesTest, StepFailuresLeaveTablesAndOutputsAlone) {
  ASSERT_EQ(si_.setChat(7, VSM_CHAT_TYPE_SINGLE, "alice"), VSM_SUCCESS);
  lockDatabase();
  int type = -1;
  int blocked = -1;
  std::string name = "untouched";
  EXPECT_EQ(si_.setConfig("user_id", "alice"), VSM_NATIVE_DB_ERR_EXECUTING_STATEMENT);
  EXPECT_FALSE(si_.chatExist(7, type, name));
  EXPECT_EQ(si_.getChatStatus(7, type, blocked), VSM_NATIVE_DB_ERR_EXECUTING_STATEMENT);
  EXPECT_EQ(si_.updateChatProtection(7, 1), VSM_NATIVE_DB_ERR_EXECUTING_STATEMENT);
  unlockDatabase();

  EXPECT_EQ(type, -1);
  EXPECT_EQ(blocked, -1);
  EXPECT_EQ(name, "untouched");
  // setConfig's line starts with "[1] setConfig():", while chatExist's below starts with "[4]
  // chatExist():".
  EXPECT_EQ(logLine("TB: [setConfig] Error executing query: ").rfind("[1] setConfig():", 0), 0u);
  // The chat lookup reports its step failure as information.
  EXPECT_EQ(logLine("TB: [chatExist] Error executing query: ").rfind("[4] chatExist():", 0), 0u);
  // The failed setConfig stored nothing, and the failed protection update left the flag at "0".
  EXPECT_FALSE(si_.hasConfig("user_id"));
  EXPECT_EQ(raw_.value("SELECT is_vessmar_protected FROM chats;"), "0");
}

}  // namespace
