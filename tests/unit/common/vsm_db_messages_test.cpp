// Table methods of Messages.
#include <string>

#include "vsm_db_table_fixture.h"

namespace {

using MessagesTableTest = DbTableTest;

// Bindings follow the statement's column order, not the parameter order:
// each argument must land in its own column.
TEST_F(MessagesTableTest, EveryArgumentLandsInItsColumn) {
  // The argument order differs from the column order of the SELECT below. Distinct values such as
  // 600 (file_session_timeout) and 9 (num_peer_splitkeys_requests) show each bind reached its own
  // column, and is_deleted reads 0 without being passed.
  ASSERT_EQ(si_.insertMessagesTB(11, 3, 42, "hello", "file", "/m/a.pdf.vsm", "a.pdf", 600,
                                 /*canDownload=*/1, /*canForward=*/0,
                                 /*numPeerSplitKeysRequest=*/9, "", /*protected=*/0),
            VSM_SUCCESS);
  EXPECT_TRUE(log_.contains("Records created Successfully!"));
  EXPECT_EQ(raw_.rows("SELECT msg_id, chat_id, from_id, message_text, message_type, media_path, "
                      "filename, file_session_timeout, num_peer_splitkeys_requests, "
                      "forwarded_to, sent_vessomar_protected, can_download, can_forward, "
                      "is_deleted FROM Messages;"),
            (VsmRows{{"11", "3", "42", "hello", "file", "/m/a.pdf.vsm", "a.pdf", "600", "9", "",
                      "0", "1", "0", "0"}}));
}

// Any nonzero flag, including 5 and -1, is stored as 1 in all three flag columns.
// sentMessageProtectedTB answers true exactly when the given value was nonzero.
TEST_F(MessagesTableTest, FlagsAreStoredAsZeroOrOne) {
  struct Case {
    int given;
    const char* stored;
  };
  const Case cases[] = {{0, "0"}, {1, "1"}, {5, "1"}, {-1, "1"}};
  int msgId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // A fresh msg_id for each case, so the WHERE clause reads only that case's row.
    ++msgId;
    ASSERT_EQ(si_.insertMessagesTB(msgId, 3, 42, "", "text", "", "", 0, c.given, c.given, 0, "",
                                   c.given),
              VSM_SUCCESS);
    EXPECT_EQ(raw_.rows("SELECT sent_vessomar_protected, can_download, can_forward FROM Messages "
                        "WHERE msg_id = " + std::to_string(msgId) + ";"),
              (VsmRows{{c.stored, c.stored, c.stored}}));
    EXPECT_EQ(si_.sentMessageProtectedTB(3, msgId), c.given != 0);
  }
}

// Reports are never merged: the same message twice gives two rows, and the
// lookup answers from the first one.
TEST_F(MessagesTableTest, MessageRowsThroughTheirLife) {
  // Same chat and message twice, first unprotected and then protected. The lookup answers false,
  // taken from the first row.
  ASSERT_EQ(si_.insertMessagesTB(7, 3, 42, "first", "file", "", "", 0, 0, 0, 0, "", 0),
            VSM_SUCCESS);
  ASSERT_EQ(si_.insertMessagesTB(7, 3, 42, "again", "file", "", "", 0, 0, 0, 0, "", 1),
            VSM_SUCCESS);
  // Text with an embedded zero byte, built with an explicit length of 7. Only the part before that
  // byte is stored.
  ASSERT_EQ(si_.insertMessagesTB(8, 3, 42, std::string("se\0cret", 7), "file", "", "", 0, 0, 0,
                                 0, "", 1),
            VSM_SUCCESS);
  // Message 7 in chat 4, which must survive chat 3's delete.
  ASSERT_EQ(si_.insertMessagesTB(7, 4, 42, "other chat", "file", "", "", 0, 0, 0, 0, "", 1),
            VSM_SUCCESS);
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM Messages WHERE chat_id = 3 AND msg_id = 7;"), "2");
  EXPECT_EQ(raw_.value("SELECT message_text FROM Messages WHERE msg_id = 8;"), "se");

  EXPECT_FALSE(si_.sentMessageProtectedTB(3, 7));
  EXPECT_TRUE(si_.sentMessageProtectedTB(3, 8));
  EXPECT_TRUE(log_.contains("TB: Requested expiry time"));

  log_.clear();
  EXPECT_FALSE(si_.sentMessageProtectedTB(9, 4));
  EXPECT_EQ(logLine("TB: [sentMessageProtectedTB] Zero row found for chatId: 9 msgId 4\n")
                .rfind("[2] ", 0),
            0u);

  EXPECT_EQ(si_.deletePeerMessagesTB(3), VSM_SUCCESS);
  EXPECT_TRUE(log_.contains("TB: Delete peer [3]\n"));
  EXPECT_FALSE(si_.sentMessageProtectedTB(3, 8));
  EXPECT_TRUE(si_.sentMessageProtectedTB(4, 7));
  // A repeat delete with no rows left still succeeds.
  EXPECT_EQ(si_.deletePeerMessagesTB(3), VSM_SUCCESS);
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM Messages;"), "1");
}

TEST_F(MessagesTableTest, FailuresAnswerFalseOrTheirStatus) {
  ASSERT_EQ(si_.insertMessagesTB(7, 3, 42, "m", "file", "", "", 0, 0, 0, 0, "", 1), VSM_SUCCESS);

  lockDatabase();
  // On a locked database the lookup answers false, and the delete returns the executing status.
  EXPECT_FALSE(si_.sentMessageProtectedTB(3, 7));
  EXPECT_EQ(si_.deletePeerMessagesTB(3), VSM_NATIVE_DB_ERR_EXECUTING_STATEMENT);
  unlockDatabase();
  EXPECT_EQ(logLine("TB: [sentMessageProtectedTB] Error executing query: ").rfind("[1] ", 0),
            0u);

  // With the connection closed, prepare fails: the insert and the delete return the preparing
  // status.
  si_.closeDatabase();
  log_.clear();
  EXPECT_FALSE(si_.sentMessageProtectedTB(3, 7));
  // This lookup reports its prepare failure as information.
  EXPECT_EQ(logLine("TB: Failed in sentMessageProtectedTB to prepare statement: ").rfind("[4] ", 0),
            0u);
  EXPECT_EQ(si_.insertMessagesTB(8, 3, 42, "m", "file", "", "", 0, 0, 0, 0, "", 1),
            VSM_NATIVE_DB_ERR_PREPARING_STATEMENT);
  EXPECT_EQ(si_.deletePeerMessagesTB(3), VSM_NATIVE_DB_ERR_PREPARING_STATEMENT);
  EXPECT_EQ(logLine("TB: Failed in deletePeerMessagesTB to prepare statement: ").rfind("[1] ", 0),
            0u);
  // Only the row written before the lock remains.
  EXPECT_EQ(raw_.rows("SELECT chat_id, msg_id FROM Messages;"), (VsmRows{{"3", "7"}}));
}

}  // namespace
