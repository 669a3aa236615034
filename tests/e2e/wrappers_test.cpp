// The methods that read and write the state database directly, as a chat
// client calls them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "core_process.h"
#include "scratch_dir.h"
#include "state_files.h"

namespace {

// Builds a request line around `params`, which goes in unquoted and so must already be JSON; the
// request spells the key "seqno", while answers spell it "seqNo".
std::string request(const std::string& method, const std::string& params, int seqno) {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params +
         R"(,"seqno":)" + std::to_string(seqno) + "}";
}

// The answer expected on success: `text` is always quoted, so even "true" and "false" come back as
// JSON strings.
std::string result(const std::string& text, int seqno) {
  return R"({"jsonrpc":"2.0","result":")" + text + R"(","seqNo":)" + std::to_string(seqno) + "}";
}

// Writes straight into the core's database file while the core runs, to plant rows it will then
// read; errors from opening or from the SQL are not checked.
void exec(const std::filesystem::path& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open((dir / ".vessomar/dbase/vsmchat.db").c_str(), &db);
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// The first column of the first row, as an integer.
int64_t integer(const std::filesystem::path& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open((dir / ".vessomar/dbase/vsmchat.db").c_str(), &db);
  sqlite3_stmt* st = nullptr;
  // Stays -1 when the statement fails to prepare or yields no row.
  int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    value = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return value;
}

// Seconds since the epoch, the scale on which the test compares `expiry_time`.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The owner's access period, around the 32-bit wrap and below 0: never
// shorter than asked, none for a negative one (recorded as 0, which is what
// the points then carry to the peer).
TEST(Wrappers, SetFileAttributesAccessTimes) {
  ScratchDir dir(false);
  CoreProcess core(dir.path());
  // Minutes asked and minutes expected in `access_time`. 71582788 minutes is 4294967280 seconds,
  // just under 2^32 (4294967296), and 71582789 is 4294967340, just over, so the pair brackets a
  // 32-bit wrap of the period in seconds.
  const struct {
    int32_t minutes;
    int64_t recorded;  // minutes
  } cases[] = {{71582788, 71582788}, {71582789, 71582789}, {INT32_MAX, INT32_MAX},
               {0, 0},               {-1, 0},              {INT32_MIN, 0}};
  // Answered once the program has made its database.
  ASSERT_TRUE(core.call(request("version", "{}", 100), 100));
  // Counts the cases, numbering both the file names and the request seqnos.
  int seqno = 0;
  for (const auto& c : cases) {
    const std::string name = "f" + std::to_string(++seqno) + ".txt.vsm";
    // Each case needs its own row: the hash is 63 'a's plus the case number, which keeps it 64
    // characters only while the count stays below 10.
    exec(dir.path(),
         "INSERT INTO SentSplitKeys (recipient_id, file_name, file_hash, kdf_name, top_secret, "
         "my_share_points, all_share_points) VALUES (7, '" + name + "', '" +
             std::string(63, 'a') + std::to_string(seqno) + "', 'kdf_1', 1, '', '');");
    // The request names the file under a folder, but the row is found by its bare name.
    const std::string params = R"({"chatId":7,"vsmFilename":"/some/folder/)" + name +
                               R"(","outgoing":1,"allowDownload":1,"allowForward":0,)"
                               R"("accessTime":)" + std::to_string(c.minutes) + "}";
    // `before` and `after` bracket the call, so the expiry must fall between them once the period
    // is added.
    const int64_t before = now();
    EXPECT_EQ(core.call(request("setFileAttributes", params, seqno), seqno),
              result("File attributes assigned", seqno));
    const int64_t after = now();
    const std::string row = " FROM SentSplitKeys WHERE file_name = '" + name + "';";
    const int64_t expiry = integer(dir.path(), "SELECT expiry_time" + row);
    // `recorded` is 64-bit, so INT32_MAX * 60 (about 1.29e11) does not overflow here.
    EXPECT_GE(expiry, before + c.recorded * 60) << c.minutes;
    EXPECT_LE(expiry, after + c.recorded * 60) << c.minutes;
    EXPECT_EQ(integer(dir.path(), "SELECT access_time" + row), c.recorded) << c.minutes;
  }
  // Closing input lets the program finish; it must exit with 0.
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
}

// A text is taken whole or not at all: a zero in a value or a key would
// otherwise store a shorter value, or set another key.
TEST(Wrappers, AConfigurationTextHoldingAZeroIsRefused) {
  ScratchDir dir(false);
  CoreProcess core(dir.path());
  // Both refused calls reuse seqno 2, so one expected answer serves both.
  const std::string invalid =
      R"({"jsonrpc":"2.0","seqNo":2,"error":{"code":2,"message":"One or more parameters are invalid"}})";
  EXPECT_EQ(core.call(request("setConfiguration", R"({"key":"k","value":"v"})", 1), 1),
            result("true", 1));
  EXPECT_EQ(core.call(request("setConfiguration", R"({"key":"k","value":"a\u0000b"})", 2), 2),
            invalid);
  EXPECT_EQ(core.call(request("setConfiguration",
                              R"({"key":"notify_forward_access\u0000x","value":"true"})", 2),
                      2),
            invalid);
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
  // Read after the program exits: only the first call's row is there, so neither refused call
  // wrote anything.
  EXPECT_EQ(dbRows(dir.path() / ".vessomar/dbase/vsmchat.db",
                   "SELECT keyname, value FROM config ORDER BY keyname;"),
            std::vector<std::string>{"k|v"});
}

TEST(Wrappers, ConfigurationChatsAndMessages) {
  ScratchDir dir(false);
  CoreProcess core(dir.path());
  EXPECT_EQ(core.call(request("setConfiguration", R"({"key":"k","value":"v1"})", 1), 1),
            result("true", 1));
  EXPECT_EQ(core.call(request("setConfiguration", R"({"key":"k","value":"v2"})", 2), 2),
            result("true", 2));

  EXPECT_EQ(core.call(request("isPeerAdded", R"({"chatId":7})", 3), 3), result("false", 3));
  EXPECT_EQ(core.call(request("isChatVessomarProtected", R"({"chatId":7})", 4), 4),
            result("false", 4));
  // Chat 7 is protected and blocked, chat 8 protected only.
  exec(dir.path(),
       "INSERT INTO chats(chat_id, is_vessmar_protected, is_blocked) VALUES (7, 1, 1);"
       "INSERT INTO chats(chat_id, is_vessmar_protected, is_blocked) VALUES (8, 1, 0);");
  // Any row makes the peer added, blocked or not.
  EXPECT_EQ(core.call(request("isPeerAdded", R"({"chatId":7})", 5), 5), result("true", 5));
  // Protected but blocked is not protected.
  EXPECT_EQ(core.call(request("isChatVessomarProtected", R"({"chatId":7})", 6), 6),
            result("false", 6));
  // A chatId of 8.9 is expected to find chat 8.
  EXPECT_EQ(core.call(request("isChatVessomarProtected", R"({"chatId":8.9})", 7), 7),
            result("true", 7));

  // Unchecked integers read as 0 from another type.
  const std::string message =
      R"({"chatId":8,"fileName":"f.vsm","msgId":5,"fromId":"x","fileSessionTimeout":0,)"
      R"("canDownload":1,"canForward":0,"numPeerSplitKeysRequest":0,"sentVessomarProtected":1,)"
      R"("msgText":"hi","msgType":"file","mediaPath":"/m","forwardedTo":""})";
  EXPECT_EQ(core.call(request("addMessage", message, 8), 8), result("Message added to the TB", 8));
  EXPECT_EQ(core.call(request("isMsgVessomarProtected", R"({"chatId":8,"msgId":5})", 9), 9),
            result("true", 9));
  // The quoted msgId reads as 0, for which no message exists.
  EXPECT_EQ(core.call(request("isMsgVessomarProtected", R"({"chatId":8,"msgId":"5"})", 10), 10),
            result("false", 10));

  // Only a protected chat is deleted, blocked or not.
  EXPECT_EQ(core.call(request("deleteChat", R"({"chatId":9})", 11), 11), result("false", 11));
  // Chat 7 is deleted though blocked; chat 9 had no row, so deleting it answers false.
  EXPECT_EQ(core.call(request("deleteChat", R"({"chatId":7})", 12), 12), result("true", 12));
  EXPECT_EQ(core.call(request("isPeerAdded", R"({"chatId":7})", 13), 13), result("false", 13));
  // Deleting chat 7 left chat 8 in place.
  EXPECT_EQ(core.call(request("isPeerAdded", R"({"chatId":8})", 14), 14), result("true", 14));
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
}

}  // namespace
