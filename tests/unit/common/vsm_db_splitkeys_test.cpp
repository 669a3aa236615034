// SentSplitKeys and ReceivedSplitKeys table methods, each test on a fresh
// state database in its own scratch directory.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "scratch_dir.h"
#include "vsm_raw_table.h"
#include "vsm_si.h"

namespace {

// Two digests so that rows of another file can sit beside the one under test.
const std::string kHash(64, 'a');
const std::string kOtherHash(64, 'b');
const std::string kName = "report_c7Ab3xZ.pdf.vsm";
// Encrypted points are bytes; zero bytes must survive.
const std::string kPoints("\x01\x00\xfe\x00\x00tag", 8);
// Starts with zero bytes, so a value cut at the first zero would read back empty.
const std::string kNewPoints("\x00\x00\x07", 3);
// Just below the largest signed 64-bit value, so a column or binding that narrows or changes its
// sign would not round-trip it.
constexpr uint64_t kSecret = 9000000000000000000ULL;

// Members are built in declaration order, so the scratch directory and the log capture exist
// before the SystemInstance and are destroyed after it.
class SplitKeysTable : public ::testing::Test {
 protected:
  ScratchDir dir;
  LogCapture log;
  SystemInstance si;
};

TEST_F(SplitKeysTable, SentRowLivesThroughInsertReadUpdateAndDelete) {
  // Stores for chat 7 a kdf name, the secret, this side's shares "1,11;2,22;" and the full set
  // "all8"; rights and access time stay unset.
  ASSERT_EQ(si.insertSentSplitKeysTB(7, kName, kHash, "kdf-1", kSecret, "1,11;2,22;", "all8"),
            VSM_SUCCESS);
  EXPECT_TRUE(log.contains("Records created Successfully!"));

  // By name: found by the name alone, and the digest output is overwritten.
  std::string hash = "stale", kdf, mine, all;
  uint64_t secret = 0;
  // Each output starts opposite to the value expected, so a getter that skipped it would fail the
  // checks below.
  bool revoked = true, download = true, forward = true;
  int32_t access = -1;
  ASSERT_EQ(si.getSentSplitKeysTB(7, kName, hash, kdf, secret, mine, all, revoked, download,
                                  forward, access),
            VSM_SUCCESS);
  EXPECT_EQ(hash, kHash);
  EXPECT_EQ(kdf, "kdf-1");
  EXPECT_EQ(secret, kSecret);
  EXPECT_EQ(mine, "1,11;2,22;");
  EXPECT_EQ(all, "all8");
  EXPECT_FALSE(revoked);
  EXPECT_FALSE(download);
  EXPECT_FALSE(forward);
  EXPECT_EQ(access, 0);  // no attributes yet
  EXPECT_TRUE(log.contains(
      "getSentSplitKeysTB SQL: SELECT * FROM SentSplitKeys WHERE recipient_id = ? AND "
      "file_name = ?;"));

  // The bounds taken around the update hold the expiry it writes: 30 minutes of access give an
  // expiry between before + 1800 and after + 1800.
  int64_t before = rawtable::nowSeconds();
  ASSERT_EQ(si.updateSentSplitKeysFileAttributesTB(7, kName, true, false, 30), VSM_SUCCESS);
  int64_t after = rawtable::nowSeconds();
  int64_t expiry = 0;
  secret = 0;
  // std::nullopt skips an output the test does not read; the digest here is the input the row is
  // found by.
  ASSERT_EQ(si.getSentSplitKeysForFilehashTB(7, kHash, std::nullopt, secret, std::nullopt,
                                             std::nullopt, expiry, revoked, download, forward,
                                             access),
            VSM_SUCCESS);
  EXPECT_EQ(secret, kSecret);
  EXPECT_GE(expiry, before + 30 * 60);
  EXPECT_LE(expiry, after + 30 * 60);
  EXPECT_TRUE(download);
  EXPECT_FALSE(forward);
  EXPECT_EQ(access, 30);

  // By digest when the name is empty; the digest is then an input.
  for (bool flag : {true, false}) {
    ASSERT_EQ(si.updateSentSplitKeysRevokedTB(7, kHash, flag), VSM_SUCCESS);
    std::string byHash = kHash;
    revoked = !flag;
    // With an empty name, the digest passed in is what the row is looked up by.
    ASSERT_EQ(si.getSentSplitKeysTB(7, "", byHash, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, revoked),
              VSM_SUCCESS);
    EXPECT_EQ(revoked, flag);
  }

  // Removes every row of this digest in chat 7, so the lookup by name that follows finds nothing
  // and logs a zero-row message.
  ASSERT_EQ(si.deleteSentSplitKeysForFileTB(7, kHash), VSM_SUCCESS);
  EXPECT_TRUE(log.contains("TB: [deleteSentSplitKeysForFileTB] Delete file [" + kHash +
                           "] peer [7]"));
  EXPECT_EQ(si.getSentSplitKeysTB(7, kName, hash), VSM_NATIVE_DB_ZERO_ROW_FOUND);
  EXPECT_TRUE(log.contains("TB: [getSentSplitKeysTB] Zero row found"));
}

// An insert never merges with an existing row. Two rows of one name and digest in chat 7 both
// stay, and the getter reads the earlier one, "first".
TEST_F(SplitKeysTable, SentInsertAlwaysAddsAndGettersTakeTheFirstRow) {
  ASSERT_EQ(si.insertSentSplitKeysTB(7, kName, kHash, "first", 1, "", ""), VSM_SUCCESS);
  ASSERT_EQ(si.insertSentSplitKeysTB(7, kName, kHash, "second", 2, "", ""), VSM_SUCCESS);
  ASSERT_EQ(si.insertSentSplitKeysTB(8, kName, kHash, "other chat", 3, "", ""), VSM_SUCCESS);
  EXPECT_EQ(rawtable::intValue("SELECT count(*) FROM SentSplitKeys WHERE recipient_id = 7"), 2);

  std::string kdf;
  ASSERT_EQ(si.getSentSplitKeysForFilehashTB(7, kHash, kdf), VSM_SUCCESS);
  EXPECT_EQ(kdf, "first");

  // Deleting by peer clears both rows of chat 7 and leaves the row of chat 8.
  ASSERT_EQ(si.deleteSentSplitKeysForPeerTB(7), VSM_SUCCESS);
  EXPECT_TRUE(log.contains("TB: Delete peer [7]"));
  EXPECT_EQ(rawtable::intValue("SELECT count(*) FROM SentSplitKeys"), 1);
}

// A file protected anew keeps one row of its digest, or takes its own back.
TEST_F(SplitKeysTable, SentRowsOfAFileGoByContainerName) {
  // Secrets of one bit each: their sum names the rows left.
  ASSERT_EQ(si.insertSentSplitKeysTB(7, "a.vsm", kHash, "kdf", 1, "", ""), VSM_SUCCESS);
  // The secrets are powers of two, so the sum over the remaining rows names exactly which rows are
  // left.
  ASSERT_EQ(si.insertSentSplitKeysTB(7, "b.vsm", kHash, "kdf", 2, "", ""), VSM_SUCCESS);
  ASSERT_EQ(si.insertSentSplitKeysTB(7, "c.vsm", kHash, "kdf", 4, "", ""), VSM_SUCCESS);
  // The same name under another digest or chat is another file's.
  ASSERT_EQ(si.insertSentSplitKeysTB(7, "b.vsm", kOtherHash, "kdf", 8, "", ""), VSM_SUCCESS);
  ASSERT_EQ(si.insertSentSplitKeysTB(8, "b.vsm", kHash, "kdf", 16, "", ""), VSM_SUCCESS);
  // Reads the sum of the secrets still stored, e.g. 1 + 2 + 4 + 8 + 16 = 31 with all five rows
  // present.
  const auto left = [] { return rawtable::intValue("SELECT sum(top_secret) FROM SentSplitKeys"); };

  // Removes only the row with this chat, digest and name, i.e. secret 2; "b.vsm" under the other
  // digest and in chat 8 stays, leaving 31 − 2 = 29.
  ASSERT_EQ(si.deleteNamedSentSplitKeysForFileTB(7, kHash, "b.vsm"), VSM_SUCCESS);
  EXPECT_TRUE(log.contains("TB: [deleteNamedSentSplitKeysForFileTB] Delete file [" + kHash +
                           "] peer [7] named [b.vsm]"));
  EXPECT_EQ(left(), 1 + 4 + 8 + 16);
  // Keeps "c.vsm" and removes every other row of the digest in chat 7, so "a.vsm" (1) goes and 4 +
  // 8 + 16 = 28 is left.
  ASSERT_EQ(si.deleteOtherSentSplitKeysForFileTB(7, kHash, "c.vsm"), VSM_SUCCESS);
  EXPECT_EQ(left(), 4 + 8 + 16);
}

// The peer names a file by its digest, and its requests are answered from
// the digest's first row: the rights set on one container of a file reach
// every row of its digest in that chat, and no other file's or chat's.
TEST_F(SplitKeysTable, SentRightsGoToEveryRowOfTheContainersFileInTheChat) {
  // Secrets of one bit each: their sum names the rows.
  ASSERT_EQ(si.insertSentSplitKeysTB(7, "a.vsm", kHash, "kdf", 1, "", ""), VSM_SUCCESS);
  // Chat 7 holds a, b and c under kHash and d under kOtherHash; chat 8 holds b under kOtherHash
  // and e under kHash. The same name thus names different files in the two chats.
  ASSERT_EQ(si.insertSentSplitKeysTB(7, "b.vsm", kHash, "kdf", 2, "", ""), VSM_SUCCESS);
  ASSERT_EQ(si.insertSentSplitKeysTB(7, "c.vsm", kHash, "kdf", 4, "", ""), VSM_SUCCESS);
  ASSERT_EQ(si.insertSentSplitKeysTB(7, "d.vsm", kOtherHash, "kdf", 8, "", ""), VSM_SUCCESS);
  ASSERT_EQ(si.insertSentSplitKeysTB(8, "b.vsm", kOtherHash, "kdf", 16, "", ""), VSM_SUCCESS);
  ASSERT_EQ(si.insertSentSplitKeysTB(8, "e.vsm", kHash, "kdf", 32, "", ""), VSM_SUCCESS);
  // One update by container and what it must reach: "b.vsm" in chat 7 reaches all three kHash rows
  // there (1 + 2 + 4 = 7). The same name in chat 8 reaches only that chat's kOtherHash row (16),
  // and a name absent from the chat, or an empty one, reaches nothing (0).
  struct Case {
    int chat;
    const char* name;
    bool download, forward;
    int32_t access;
    int64_t rows;  // the sum of the secrets of the rows set
  } cases[] = {
      {7, "b.vsm", false, false, 5, 1 + 2 + 4},
      {7, "d.vsm", true, false, 30, 8},
      {8, "b.vsm", false, true, 60, 16},
      {8, "e.vsm", true, true, 1, 32},
      {7, "e.vsm", true, true, 1, 0},
      {7, "", true, true, 1, 0},
  };
  for (const Case& c : cases) {
    const std::string at = std::to_string(c.chat) + " " + c.name;
    {
      // The block limits the raw connection to clearing the attributes, so that before each case
      // only the rows that case sets can hold any.
      rawtable::Connection db = rawtable::open();
      ASSERT_EQ(sqlite3_exec(db.get(),
                             "UPDATE SentSplitKeys SET can_download = NULL, can_forward = NULL, "
                             "access_time = NULL, expiry_time = NULL;",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    const int64_t before = rawtable::nowSeconds();
    ASSERT_EQ(si.updateSentSplitKeysFileAttributesTB(c.chat, c.name, c.download, c.forward,
                                                     c.access),
              VSM_SUCCESS)
        << at;
    const int64_t after = rawtable::nowSeconds();
    // Matches rows holding exactly this case's rights and access time, with an expiry of access ×
    // 60 seconds after an instant between before and after.
    const std::string set =
        "FROM SentSplitKeys WHERE can_download = " + std::to_string(c.download) +
        " AND can_forward = " + std::to_string(c.forward) +
        " AND access_time = " + std::to_string(c.access) + " AND expiry_time BETWEEN " +
        std::to_string(before + c.access * 60) + " AND " + std::to_string(after + c.access * 60);
    // IFNULL turns the NULL sum of no matching rows into 0 for the cases that must reach nothing.
    EXPECT_EQ(rawtable::intValue("SELECT IFNULL(sum(top_secret), 0) " + set), c.rows) << at;
    // No row outside the case may carry attributes. Since each secret is one bit, the number of
    // rows touched is the popcount of their sum, e.g. 7 → 3 rows.
    EXPECT_EQ(rawtable::intValue("SELECT count(*) FROM SentSplitKeys WHERE access_time IS NOT "
                                 "NULL OR expiry_time IS NOT NULL OR can_download IS NOT NULL"),
              std::popcount(static_cast<uint64_t>(c.rows)))
        << at;
    // One instant for them all.
    EXPECT_LE(rawtable::intValue("SELECT count(DISTINCT expiry_time) " + set), 1) << at;
  }

  // The digest's first row, the one a renewal is answered from, holds what
  // was set on a later container of the file.
  ASSERT_EQ(si.updateSentSplitKeysFileAttributesTB(7, "c.vsm", false, true, 45), VSM_SUCCESS);
  bool download = true, forward = false;
  int32_t access = 0;
  std::string first;
  // The last output is the container name of the row the getter read.
  ASSERT_EQ(si.getSentSplitKeysForFilehashTB(7, kHash, std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt, std::nullopt, download,
                                             forward, access, first),
            VSM_SUCCESS);
  EXPECT_EQ(first, "a.vsm");
  EXPECT_FALSE(download);
  EXPECT_TRUE(forward);
  EXPECT_EQ(access, 45);
}

TEST_F(SplitKeysTable, ReceivedRowLivesThroughItsStates) {
  int64_t before = rawtable::nowSeconds();
  // Active state, min share 4, download 1, forward 0 and an access of 10 minutes, so the expiry
  // must fall 600 s after the insert.
  ASSERT_EQ(si.insertReceivedSplitKeysTB(7, kName, kHash, "kdf-A",
                                         VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, 4, kPoints, 1,
                                         0, 10),
            VSM_SUCCESS);
  int64_t after = rawtable::nowSeconds();
  // The same file of the same sender again changes nothing, and says so.
  ASSERT_EQ(si.insertReceivedSplitKeysTB(7, kName, kHash, "kdf-B", 2, 3, kNewPoints, 0, 1, 99),
            VSM_NATIVE_DB_ZERO_ROW_FOUND);
  EXPECT_EQ(log.count("Records created Successfully!"), 1);
  EXPECT_TRUE(log.contains("TB: [insertReceivedSplitKeysTB] No row changed"));
  EXPECT_EQ(rawtable::intValue("SELECT count(*) FROM ReceivedSplitKeys"), 1);

  int minShare = 0;
  std::string points;
  // Read by the digest alone; the points must come back with their zero bytes.
  ASSERT_EQ(si.getPeerSplitKeysPointsTB(7, kHash, minShare, points), VSM_SUCCESS);
  EXPECT_EQ(minShare, 4);
  EXPECT_EQ(points, kPoints);

  std::string kdf;
  int state = 0;
  int64_t expiry = 0;
  ASSERT_EQ(si.getReceivedSplitKeysTB(7, kName, std::nullopt, kdf, state, expiry), VSM_SUCCESS);
  EXPECT_EQ(kdf, "kdf-A");
  EXPECT_EQ(state, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE);
  EXPECT_GE(expiry, before + 600);
  EXPECT_LE(expiry, after + 600);
  kdf.clear();
  // An empty name makes the digest the key, and it finds the same row.
  ASSERT_EQ(si.getReceivedSplitKeysTB(7, "", kHash, kdf), VSM_SUCCESS);
  EXPECT_EQ(kdf, "kdf-A");

  bool download = false, forward = true;
  int32_t access = 0;
  ASSERT_EQ(si.getReceivedSplitKeysFileAttributesTB(7, kName, download, forward, access, expiry),
            VSM_SUCCESS);
  EXPECT_TRUE(download);
  EXPECT_FALSE(forward);
  EXPECT_EQ(access, 10);

  // Renewal: new rights with an access time of 0 (expiry now), new points.
  before = rawtable::nowSeconds();
  // An access time of 0 puts the expiry within the bounds taken around the call, and the points
  // are replaced by kNewPoints.
  ASSERT_EQ(si.answerReceivedSplitKeysTB(7, kName, kHash, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE,
                                         "kdf-C", kNewPoints, 0, 1, 0),
            VSM_SUCCESS);
  after = rawtable::nowSeconds();
  ASSERT_EQ(si.getReceivedSplitKeysFileAttributesTB(7, kName, download, forward, access, expiry),
            VSM_SUCCESS);
  EXPECT_FALSE(download);
  EXPECT_TRUE(forward);
  EXPECT_EQ(access, 0);
  EXPECT_GE(expiry, before);
  EXPECT_LE(expiry, after);
  ASSERT_EQ(si.getPeerSplitKeysPointsTB(7, kHash, minShare, points), VSM_SUCCESS);
  EXPECT_EQ(points, kNewPoints);

  // A state other than revoked changes the state alone.
  ASSERT_EQ(si.updateReceivedSplitKeysStateTB(7, kHash, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED),
            VSM_SUCCESS);
  EXPECT_TRUE(log.contains("[updateReceivedSplitKeysStateTB] State updated successfully"));
  ASSERT_EQ(si.getPeerSplitKeysPointsTB(7, kHash, minShare, points), VSM_SUCCESS);
  EXPECT_EQ(minShare, 4);
  EXPECT_EQ(points, kNewPoints);

  // Revoked wipes points, rights and access time and ends the access now.
  si.answerReceivedSplitKeysTB(7, kName, kHash, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED,
                               "kdf-C", kNewPoints, 1, 1, 5);
  before = rawtable::nowSeconds();
  ASSERT_EQ(si.updateReceivedSplitKeysStateTB(7, kHash, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED),
            VSM_SUCCESS);
  after = rawtable::nowSeconds();
  // The output is preset because the revoked row's points are empty: the getter still succeeds but
  // leaves the caller's string unchanged, while min share reads 0.
  points = "caller's";
  ASSERT_EQ(si.getPeerSplitKeysPointsTB(7, kHash, minShare, points), VSM_SUCCESS);
  EXPECT_EQ(minShare, 0);
  EXPECT_EQ(points, "caller's");
  EXPECT_EQ(rawtable::intValue("SELECT length(senders_share_points) FROM ReceivedSplitKeys"), 0);
  ASSERT_EQ(si.getReceivedSplitKeysFileAttributesTB(7, kName, download, forward, access, expiry),
            VSM_SUCCESS);
  EXPECT_FALSE(download);
  EXPECT_FALSE(forward);
  EXPECT_EQ(access, 0);
  EXPECT_GE(expiry, before);
  EXPECT_LE(expiry, after);

  // Undoing the revocation restores the state only.
  ASSERT_EQ(si.updateReceivedSplitKeysStateTB(7, kHash, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE),
            VSM_SUCCESS);
  ASSERT_EQ(si.getReceivedSplitKeysTB(7, kName, std::nullopt, std::nullopt, state), VSM_SUCCESS);
  EXPECT_EQ(state, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE);
  ASSERT_EQ(si.getPeerSplitKeysPointsTB(7, kHash, minShare, points), VSM_SUCCESS);
  EXPECT_EQ(minShare, 0);

  ASSERT_EQ(si.deleteReceivedSplitKeysForFileTB(7, kHash), VSM_SUCCESS);
  EXPECT_EQ(rawtable::intValue("SELECT count(*) FROM ReceivedSplitKeys"), 0);
}

// A row made before any name was known takes the first name it is given.
TEST_F(SplitKeysTable, ReceivedRowWithoutANameIsNamedOnce) {
  // A revocation with no row for the digest creates a nameless revoked row; the second insert,
  // under another digest, already has its name.
  ASSERT_EQ(si.revokeReceivedSplitKeysTB(7, kHash), VSM_SUCCESS);
  ASSERT_EQ(si.insertReceivedSplitKeysTB(7, "other.vsm", kOtherHash, "kdf", 1, 4, kPoints, 1, 1,
                                         1),
            VSM_SUCCESS);
  // Only the first naming of the nameless row takes effect; the later names for either digest
  // still succeed but leave the names in place.
  ASSERT_EQ(si.nameReceivedSplitKeysTB(7, kHash, kName), VSM_SUCCESS);
  ASSERT_EQ(si.nameReceivedSplitKeysTB(7, kHash, "later.vsm"), VSM_SUCCESS);
  ASSERT_EQ(si.nameReceivedSplitKeysTB(7, kOtherHash, "later.vsm"), VSM_SUCCESS);
  EXPECT_EQ(rawtable::intValue("SELECT count(*) FROM ReceivedSplitKeys WHERE file_name = '" +
                               kName + "' AND file_hash = '" + kHash + "' AND state = 3"),
            1);
  EXPECT_EQ(rawtable::intValue("SELECT count(*) FROM ReceivedSplitKeys WHERE file_name = "
                               "'other.vsm' AND state = 1"),
            1);
  EXPECT_EQ(rawtable::intValue("SELECT count(*) FROM ReceivedSplitKeys"), 2);
}

TEST_F(SplitKeysTable, GettersThatFindNoRowLeaveEveryOutputAsPassed) {
  ASSERT_EQ(si.insertSentSplitKeysTB(7, kName, kHash, "kdf", 5, "p", "q"), VSM_SUCCESS);
  ASSERT_EQ(si.insertReceivedSplitKeysTB(7, kName, kHash, "kdf", 1, 4, kPoints, 1, 1, 1),
            VSM_SUCCESS);

  // Every output starts at a known value; the digest is preset to kOtherHash, a value no stored
  // row holds.
  std::string text = "preset";
  std::string hash = kOtherHash;
  uint64_t secret = 42;
  int64_t big = 42;
  int number = 42;
  bool flag = true;
  struct Case {
    const char* method;
    std::function<vsm_status_t()> call;
  };
  const std::vector<Case> cases = {
      {"getSentSplitKeysTB",
       [&] {
         // Chat 8 has no rows, so this lookup by name finds nothing.
         return si.getSentSplitKeysTB(8, kName, hash, text, secret, text, text, flag, flag, flag,
                                      number);
       }},
      {"getSentSplitKeysTB",
       [&] { return si.getSentSplitKeysTB(7, "", hash, text, secret); }},
      {"getSentSplitKeysForFilehashTB",
       [&] {
         return si.getSentSplitKeysForFilehashTB(7, kOtherHash, text, secret, text, text, big,
                                                 flag, flag, flag, number);
       }},
      {"getReceivedSplitKeysTB",
       [&] { return si.getReceivedSplitKeysTB(7, "other.vsm", kHash, text, number, big); }},
      {"getReceivedSplitKeysTB",
       [&] { return si.getReceivedSplitKeysTB(8, "", kHash, text, number, big); }},
      {"getReceivedSplitKeysFileAttributesTB",
       [&] { return si.getReceivedSplitKeysFileAttributesTB(8, kName, flag, flag, number, big); }},
      {"getReceivedSplitKeysForContainerTB",
       [&] {
         return si.getReceivedSplitKeysForContainerTB(7, kName, kOtherHash, text, number, big,
                                                      text);
       }},
      {"getPeerSplitKeysPointsTB",
       [&] { return si.getPeerSplitKeysPointsTB(7, kOtherHash, number, text); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Cleared so that each case's zero-row message is searched for in its own log only.
    log.clear();
    EXPECT_EQ(c.call(), VSM_NATIVE_DB_ZERO_ROW_FOUND);
    EXPECT_TRUE(log.contains(std::string("TB: [") + c.method + "] Zero row found"));
    EXPECT_EQ(text, "preset");
    EXPECT_EQ(hash, kOtherHash);
    EXPECT_EQ(secret, 42u);
    EXPECT_EQ(big, 42);
    EXPECT_EQ(number, 42);
    EXPECT_TRUE(flag);
  }
}

TEST_F(SplitKeysTable, LookupWithNeitherNameNorDigestIsRefused) {
  // Rows with an empty name and digest do exist, so a lookup that ran its query would find them;
  // the failure comes from the check of the arguments.
  ASSERT_EQ(si.insertSentSplitKeysTB(7, "", "", "kdf", 5, "p", "q"), VSM_SUCCESS);
  ASSERT_EQ(si.insertReceivedSplitKeysTB(7, "", "", "kdf", 1, 4, kPoints, 1, 1, 1), VSM_SUCCESS);
  log.clear();

  bool revoked = false;
  int state = 0;
  EXPECT_EQ(si.getSentSplitKeysTB(7, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, revoked),
            VSM_FAILURE);
  EXPECT_EQ(si.getReceivedSplitKeysTB(7, "", std::nullopt, std::nullopt, state), VSM_FAILURE);
  EXPECT_FALSE(revoked);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(log.count("Neither a file name nor a file hash"), 2);
  // No SQL is logged, which shows that the refusal comes before any statement is prepared.
  EXPECT_FALSE(log.contains("SQL:"));
}

TEST_F(SplitKeysTable, WritesThatMatchNoRowSucceedAndChangeNothing) {
  ASSERT_EQ(si.insertSentSplitKeysTB(7, kName, kHash, "kdf", 5, "p", "q"), VSM_SUCCESS);
  ASSERT_EQ(si.insertReceivedSplitKeysTB(7, kName, kHash, "kdf", 1, 4, kPoints, 1, 1, 1),
            VSM_SUCCESS);
  // Full dumps of both tables, compared after all the calls to show that nothing changed.
  const std::string sent = rawtable::dump("SentSplitKeys");
  const std::string received = rawtable::dump("ReceivedSplitKeys");

  // Each write names a chat, digest or name that matches no row, or asks for a name the row
  // already has, and still reports success.
  const std::vector<std::function<vsm_status_t()>> writes = {
      [&] { return si.updateSentSplitKeysRevokedTB(7, kOtherHash, true); },
      [&] { return si.updateSentSplitKeysFileAttributesTB(8, kName, true, true, 9); },
      [&] { return si.deleteSentSplitKeysForPeerTB(8); },
      [&] { return si.deleteSentSplitKeysForFileTB(7, kOtherHash); },
      [&] { return si.deleteNamedSentSplitKeysForFileTB(7, kOtherHash, kName); },
      [&] { return si.updateReceivedSplitKeysStateTB(8, kHash, 3); },
      [&] { return si.updateReceivedSplitKeysStateTB(7, kOtherHash, 2); },
      [&] { return si.nameReceivedSplitKeysTB(7, kHash, "other.vsm"); },
      [&] { return si.deleteReceivedSplitKeysForPeerTB(8); },
      [&] { return si.deleteReceivedSplitKeysForFileTB(7, kOtherHash); },
  };
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(writes[i](), VSM_SUCCESS);
  }
  // The steps a caller chooses by say that they changed nothing.
  const std::vector<std::function<vsm_status_t()>> steps = {
      [&] { return si.answerReceivedSplitKeysTB(7, kName, kOtherHash, 1, "x", "y", 0, 0, 0); },
      [&] { return si.answerReceivedSplitKeysTB(8, kName, kHash, 1, "x", "y", 0, 0, 0); },
      [&] { return si.answerReceivedSplitKeysTB(7, "other.vsm", kHash, 1, "x", "y", 0, 0, 0); },
      [&] { return si.markReceivedSplitKeysDeletedTB(7, kName, kHash); },
      [&] { return si.markReceivedSplitKeysDeletedTB(7, "", kHash); },
      [&] { return si.requestReceivedSplitKeysTB(7, kName, kHash); },
      [&] { return si.insertReceivedSplitKeysTB(7, kName, kHash, "x", 1, 4, "y", 0, 0, 0); },
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i](), VSM_NATIVE_DB_ZERO_ROW_FOUND);
  }
  EXPECT_EQ(rawtable::dump("SentSplitKeys"), sent);
  EXPECT_EQ(rawtable::dump("ReceivedSplitKeys"), received);
}

TEST_F(SplitKeysTable, StatementFailuresAreReportedAndTouchNothing) {
  ASSERT_EQ(si.insertSentSplitKeysTB(7, kName, kHash, "kdf", 5, "p", "q"), VSM_SUCCESS);

  // Another connection holding the write lock makes every step fail (at
  // once, without the wait for the lock).
  si.setDatabaseLockWait(0);
  rawtable::Connection other = rawtable::open();
  // An exclusive transaction on a second connection blocks reads as well as writes, so both the
  // getter and the update fail while it is held.
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  std::string kdf = "preset";
  EXPECT_EQ(si.getSentSplitKeysTB(7, kName, std::nullopt, kdf),
            VSM_NATIVE_DB_ERR_EXECUTING_STATEMENT);
  EXPECT_EQ(kdf, "preset");
  EXPECT_EQ(si.updateSentSplitKeysRevokedTB(7, kHash, true),
            VSM_NATIVE_DB_ERR_EXECUTING_STATEMENT);
  EXPECT_TRUE(log.contains("TB: [getSentSplitKeysTB] Error executing query:"));
  EXPECT_TRUE(log.contains("TB: [updateSentSplitKeysRevokedTB] Error executing query:"));
  // The update's success message is absent: its failed statement changed nothing.
  EXPECT_FALSE(log.contains("TB: Revoked updated in the TB"));
  // Rolled back so that the other connection no longer holds the lock and the later raw reads can
  // run.
  ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);

  // A closed connection runs nothing.
  si.closeDatabase();
  // Once the database is closed, statements fail at preparation, a status distinct from the
  // execution failure seen under the lock.
  EXPECT_EQ(si.insertSentSplitKeysTB(7, kName, kHash, "kdf", 5, "p", "q"),
            VSM_NATIVE_DB_ERR_PREPARING_STATEMENT);
  EXPECT_EQ(si.getSentSplitKeysTB(7, kName, std::nullopt, kdf),
            VSM_NATIVE_DB_ERR_PREPARING_STATEMENT);
  EXPECT_EQ(kdf, "preset");
  EXPECT_TRUE(log.contains("TB: Failed in insertSentSplitKeysTB to prepare statement:"));
  // Still the one row from the start, and revoked is still 0, so neither the update under the lock
  // nor the insert after closing reached the table.
  EXPECT_EQ(rawtable::intValue("SELECT count(*) FROM SentSplitKeys"), 1);
  EXPECT_EQ(rawtable::intValue("SELECT revoked FROM SentSplitKeys"), 0);
}

}  // namespace
