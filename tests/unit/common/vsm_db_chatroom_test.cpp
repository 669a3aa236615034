// Chat deletion removes every row and file kept for one chat and nothing of
// any other chat.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vsm_db_table_fixture.h"

namespace {

// Every (table, column) that names a chat whose rows the deletion removes.
const std::vector<std::pair<std::string, std::string>> kChatColumns = {
    {"SentKgms", "recipient_id"},       {"SentKdfs", "recipient_id"},
    {"SentSplitKeys", "recipient_id"},  {"ReceivedKgms", "sender_id"},
    {"ReceivedKdfs", "sender_id"},      {"ReceivedSplitKeys", "sender_id"},
    {"Messages", "chat_id"},            {"Files", "recipient_id"},
    {"chats", "chat_id"},               {"ForwardOwnerSplitKeys", "relay_chat_id"},
    {"ForwardRelaySplitKeys", "owner_chat_id"}, {"ForwardRecipientSplitKeys", "relay_chat_id"},
};

// Fixture whose seed gives a chat one row in each listed table plus one image file, and whose
// rowsOf counts those rows back.
class ChatRoomTest : public DbTableTest {
 protected:
  void seed(int chat) {
    const std::string id = std::to_string(chat);
    for (const auto& [table, column] : kChatColumns) {
      // The NOT NULL columns beside the chat's own; 99 is another chat.
      std::string columns = column;
      std::string values = id;
      // Each comma expression appends to both lists at once, so a Messages row for chat 5 is
      // inserted as "INSERT INTO Messages(chat_id, msg_id, from_id) VALUES (5, 1, 1)".
      if (table == "Messages") columns += ", msg_id, from_id", values += ", 1, 1";
      if (table == "ForwardRelaySplitKeys") columns += ", recipient_chat_id", values += ", 99";
      if (table == "ForwardRecipientSplitKeys") columns += ", owner_chat_id", values += ", 99";
      raw_.exec("INSERT INTO " + table + "(" + columns + ") VALUES (" + values + ")");
    }
    writeFile(si_.getHomePath() + "chats/" + id + "/sent/a_1.png", "png");
  }
  // Sums the chat's rows over all twelve (table, column) pairs, so one seed of a chat gives 12.
  int rowsOf(int chat) {
    int n = 0;
    for (const auto& [table, column] : kChatColumns) {
      n += std::stoi(raw_.value("SELECT count(*) FROM " + table + " WHERE " + column + " = " +
                                std::to_string(chat)));
    }
    return n;
  }
};

TEST_F(ChatRoomTest, RemovesOneChatEntirely) {
  seed(5);
  seed(6);
  // Cleared so that only the deletion's own log lines are read below.
  log_.clear();
  EXPECT_EQ(si_.deleteChatRoom(5), VSM_SUCCESS);
  EXPECT_EQ(rowsOf(5), 0);
  EXPECT_EQ(rowsOf(6), 12);
  EXPECT_FALSE(std::filesystem::exists(si_.getHomePath() + "chats/5"));
  EXPECT_TRUE(std::filesystem::exists(si_.getHomePath() + "chats/6/sent/a_1.png"));

  std::vector<std::string> done;
  for (const std::string& m : log_.messages()) {
    size_t at = m.find("TB: Done ");
    // The 9 skips the length of "TB: Done ", leaving the step name with its newline.
    if (at != std::string::npos) done.push_back(m.substr(at + 9));
  }
  // Checks the order of the twelve steps, one per table, ending with the forward recipient rows.
  EXPECT_EQ(done, (std::vector<std::string>{
                      "deleteSentKgmsToPeerTB\n", "deleteSentKdfsToPeerTB\n",
                      "deleteSentSplitKeysForPeerTB\n", "deleteReceivedKgmsForPeerTB\n",
                      "deleteReceivedKdfsForPeerTB\n", "deleteReceivedSplitKeysForPeerTB\n",
                      "deletePeerMessagesTB\n", "deleteFilesForPeerTB\n", "deleteChat\n",
                      "deleteForwardOwnerSplitKeysTB\n", "deleteForwardRelaySplitKeysTB\n",
                      "deleteForwardRecipientSplitKeysForPeerTB\n"}));
}

TEST_F(ChatRoomTest, OnlyTheLastStepDecidesTheResult) {
  // Nothing stored: still every step, and the missing directory is logged.
  EXPECT_EQ(si_.deleteChatRoom(42), VSM_SUCCESS);
  // Every step still runs and logs once for a chat with no rows at all.
  EXPECT_EQ(log_.count("TB: Done "), 12);
  EXPECT_TRUE(log_.contains("Directory does not exist: "));

  seed(5);
  // With Messages gone its step fails, yet the result stays a success and the later steps still
  // ran, as the chats row shows.
  raw_.exec("DROP TABLE Messages");
  EXPECT_EQ(si_.deleteChatRoom(5), VSM_SUCCESS);
  EXPECT_EQ(raw_.value("SELECT count(*) FROM chats WHERE chat_id = 5"), "0");

  // ForwardRecipientSplitKeys is deleted last, so losing its table changes the returned result.
  raw_.exec("DROP TABLE ForwardRecipientSplitKeys");
  EXPECT_EQ(si_.deleteChatRoom(5), VSM_NATIVE_DB_ERR_PREPARING_STATEMENT);
}

}  // namespace
