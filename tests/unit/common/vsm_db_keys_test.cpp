// Table methods of Files and of the key material exchanged with a peer.
#include <functional>
#include <string>
#include <vector>

#include "vsm_db_table_fixture.h"

namespace {

using KeyTablesTest = DbTableTest;
using Texts = std::vector<std::string>;

// Two distinct 64-character digests; the tests use them to tell rows apart and to look rows up by
// chat and digest.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// Follows one Files row from insert, through both lookups, to delete. The direction given as 7 is
// read back as 1, both from the table and from getFilePathDirectionTB.
TEST_F(KeyTablesTest, FileRowThroughItsLife) {
  ASSERT_EQ(si_.insertFilesTB(3, "a_c3Xy12z.pdf", kHashA, "/in/a.pdf", "/in/a_c3Xy12z.pdf.vsm", 7),
            VSM_SUCCESS);
  EXPECT_TRUE(log_.contains("Records created Successfully!"));
  EXPECT_EQ(raw_.rows("SELECT recipient_id, file_name, file_hash, file_path, vsm_file_path, "
                      "direction FROM Files;"),
            (VsmRows{{"3", "a_c3Xy12z.pdf", kHashA, "/in/a.pdf", "/in/a_c3Xy12z.pdf.vsm", "1"}}));

  EXPECT_TRUE(si_.isFileDuplicateTB(3, kHashA));
  EXPECT_TRUE(log_.contains("TB: requested file exists"));
  std::string vsmPath;
  // getFileTB finds the row by chat and digest and hands back only the stored container path, the
  // fifth insert argument.
  EXPECT_EQ(si_.getFileTB(3, kHashA, vsmPath), VSM_SUCCESS);
  EXPECT_EQ(vsmPath, "/in/a_c3Xy12z.pdf.vsm");

  std::string appPath;
  int direction = -1;
  // Cleared so the next check proves getFilePathDirectionTB writes the container path itself,
  // rather than keeping the value getFileTB left.
  vsmPath.clear();
  EXPECT_EQ(si_.getFilePathDirectionTB(3, "a_c3Xy12z.pdf", appPath, vsmPath, direction),
            VSM_SUCCESS);
  EXPECT_EQ(appPath, "/in/a.pdf");
  EXPECT_EQ(vsmPath, "/in/a_c3Xy12z.pdf.vsm");
  EXPECT_EQ(direction, 1);
  // The expected text includes the trailing line feed, so a change to how this message ends breaks
  // the check.
  EXPECT_TRUE(log_.contains("TB: [getFilePathDirectionTB] get path for file [a_c3Xy12z.pdf] "
                            "peer [3]\n"));

  // Deleting by chat and digest removes the only row. The duplicate check then turns false and the
  // count reaches zero.
  EXPECT_EQ(si_.deleteFileFormFileTB(3, kHashA), VSM_SUCCESS);
  EXPECT_TRUE(log_.contains("TB: [deleteFileFormFileTB] Delete file [" + kHashA +
                            "] for peer [3]\n"));
  EXPECT_FALSE(si_.isFileDuplicateTB(3, kHashA));
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM Files;"), "0");
}

// The file name is unique over the whole table: a second insert of a name
// succeeds without writing, so lookups by the second caller's chat and
// digest find nothing and leave their outputs alone.
TEST_F(KeyTablesTest, FileNameOnRecordIsKeptAndTheSecondInsertIsIgnored) {
  ASSERT_EQ(si_.insertFilesTB(3, "doc.vsm", kHashA, "/a", "/a.vsm", 1), VSM_SUCCESS);
  // Cleared so that the success message checked below must come from the second insert.
  log_.clear();
  // Chat, digest, paths and direction all differ, but the file name is the same. The call still
  // reports success and logs creation, yet only chat 3's row stays.
  EXPECT_EQ(si_.insertFilesTB(4, "doc.vsm", kHashB, "/b", "/b.vsm", 0), VSM_SUCCESS);
  EXPECT_TRUE(log_.contains("Records created Successfully!"));
  EXPECT_EQ(raw_.rows("SELECT recipient_id, file_hash, direction FROM Files;"),
            (VsmRows{{"3", kHashA, "1"}}));

  // Sentinels that show the failing lookups below leave every output as it was.
  std::string vsmPath = "untouched";
  std::string appPath = "untouched";
  int direction = -1;
  // Chat 4 with digest B matches no row. By name, the only doc.vsm row belongs to chat 3, so chat
  // 4's lookup fails too.
  EXPECT_EQ(si_.getFileTB(4, kHashB, vsmPath), VSM_FAILURE);
  EXPECT_EQ(si_.getFilePathDirectionTB(4, "doc.vsm", appPath, vsmPath, direction), VSM_FAILURE);
  EXPECT_EQ(vsmPath, "untouched");
  EXPECT_EQ(appPath, "untouched");
  EXPECT_EQ(direction, -1);
  log_.clear();
  EXPECT_FALSE(si_.isFileDuplicateTB(4, kHashB));
  // The zero-row line must start with "[2] " and end with a line feed.
  EXPECT_EQ(logLine("TB: [isFileDuplicateTB] Zero row found\n").rfind("[2] ", 0), 0u);

  // A second chat-3 row under a new name. The per-chat delete must remove both rows for the count
  // to reach zero.
  ASSERT_EQ(si_.insertFilesTB(3, "other.vsm", kHashB, "/c", "/c.vsm", -1), VSM_SUCCESS);
  EXPECT_EQ(si_.deleteFilesForPeerTB(3), VSM_SUCCESS);
  EXPECT_TRUE(log_.contains("TB: [deleteFilesForPeerTB] Delete all files for peer [3]\n"));
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM Files;"), "0");
}

TEST_F(KeyTablesTest, ImagesPerPeerAreListedAppendedAndDeletedBySide) {
  // Chat 5 gets two sent images, chat 6 one, and chat 5 one received image. Each read and delete
  // below is then checked against rows it must leave alone.
  ASSERT_EQ(si_.insertSentKgmsTB(5, "k_1.png", "/s/k_1.png"), VSM_SUCCESS);
  ASSERT_EQ(si_.insertSentKgmsTB(5, "k_2.png", "/s/k_2.png"), VSM_SUCCESS);
  ASSERT_EQ(si_.insertSentKgmsTB(6, "only.png", "/s6/only.png"), VSM_SUCCESS);
  ASSERT_EQ(si_.insertReceivedKgmsTB(5, "r_1.png", "/r/r_1.png"), VSM_SUCCESS);
  EXPECT_EQ(raw_.rows("SELECT sender_id, kgm_name, kgm_path FROM ReceivedKgms;"),
            (VsmRows{{"5", "r_1.png", "/r/r_1.png"}}));

  // The list starts non-empty. getKgmsForPeerTB appends chat 5's paths after "kept", in insertion
  // order.
  Texts paths{"kept"};
  EXPECT_EQ(si_.getKgmsForPeerTB(5, paths), VSM_SUCCESS);
  EXPECT_EQ(paths, (Texts{"kept", "/s/k_1.png", "/s/k_2.png"}));
  // A chat with no sent images still succeeds and appends nothing, so the size stays 3.
  EXPECT_EQ(si_.getKgmsForPeerTB(7, paths), VSM_SUCCESS);
  EXPECT_EQ(paths.size(), 3u);

  std::string name = "untouched";
  std::string path = "untouched";
  EXPECT_EQ(si_.getRandomKgmsTB(7, name, path), VSM_FAILURE);
  EXPECT_EQ(name, "untouched");
  // Chat 6 has exactly one sent image, so the random pick has only this row to return.
  EXPECT_EQ(si_.getRandomKgmsTB(6, name, path), VSM_SUCCESS);
  EXPECT_EQ(name, "only.png");
  EXPECT_EQ(path, "/s6/only.png");
  EXPECT_TRUE(log_.contains("TB: Requested user exists 6\n"));

  // Deleting chat 5's sent images leaves chat 6's sent row and chat 5's received row.
  EXPECT_EQ(si_.deleteSentKgmsToPeerTB(5), VSM_SUCCESS);
  EXPECT_EQ(raw_.rows("SELECT recipient_id FROM SentKgms;"), (VsmRows{{"6"}}));
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM ReceivedKgms;"), "1");
  EXPECT_EQ(si_.deleteReceivedKgmsForPeerTB(5), VSM_SUCCESS);
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM ReceivedKgms;"), "0");
  log_.clear();
  // A second delete with nothing left still succeeds and logs the same line.
  EXPECT_EQ(si_.deleteSentKgmsToPeerTB(5), VSM_SUCCESS);
  EXPECT_TRUE(log_.contains("TB: Delete peer [5]\n"));

  // Received images by chat and the folder their rows carry.
  ASSERT_EQ(si_.insertReceivedKgmsTB(5, "r_2.png", "/r/"), VSM_SUCCESS);
  // A chat-5 row under another folder and a chat-6 row under "/r/" must both stay out of the
  // result.
  ASSERT_EQ(si_.insertReceivedKgmsTB(5, "r_3.png", "/other/"), VSM_SUCCESS);
  ASSERT_EQ(si_.insertReceivedKgmsTB(6, "r_4.png", "/r/"), VSM_SUCCESS);
  Texts names{"kept"};
  // Only r_2.png matches chat 5 and "/r/". It is appended after "kept".
  EXPECT_EQ(si_.getReceivedKgmNamesTB(5, "/r/", names), VSM_SUCCESS);
  EXPECT_EQ(names, (Texts{"kept", "r_2.png"}));

  // A row written where the data folder was before it was restored or
  // moved names today's folder.
  const std::string today = si_.getHomePath() + "chats/5/received/";
  // The stored folder ends in the same chats/5/received/ part but starts at another home. The
  // lookup by today's folder still returns it, ahead of r_6 in insertion order.
  ASSERT_EQ(si_.insertReceivedKgmsTB(5, "r_5.png", "/old/place/.vessomar/chats/5/received/"),
            VSM_SUCCESS);
  ASSERT_EQ(si_.insertReceivedKgmsTB(5, "r_6.png", today), VSM_SUCCESS);
  names.clear();
  EXPECT_EQ(si_.getReceivedKgmNamesTB(5, today, names), VSM_SUCCESS);
  EXPECT_EQ(names, (Texts{"r_5.png", "r_6.png"}));
}

TEST_F(KeyTablesTest, KeyDerivationRecordsAreFoundBySideChatAndName) {
  // Chat 5 gets kdf1, kdf2 and then a second kdf1 with other fields. The received side holds kdf1
  // twice, so both sides have a repeated name.
  ASSERT_EQ(si_.insertSentKdfsTB(5, "kdf1", "/s", "HKDF-SHA256", "i1.png", "s1.png", "info1"),
            VSM_SUCCESS);
  ASSERT_EQ(si_.insertSentKdfsTB(5, "kdf2", "/s", "HKDF-SHA256", "i2.png", "s2.png", "info2"),
            VSM_SUCCESS);
  // Same name a second time for the peer: lookups by name take the first.
  ASSERT_EQ(si_.insertSentKdfsTB(5, "kdf1", "/s", "other", "x.png", "y.png", "late"),
            VSM_SUCCESS);
  ASSERT_EQ(si_.insertReceivedKdfsTB(5, "kdf1", "/r", "HKDF-SHA256", "ri.png", "rs.png", "rinfo"),
            VSM_SUCCESS);
  ASSERT_EQ(si_.insertReceivedKdfsTB(5, "kdf1", "/r", "late", "x.png", "y.png", "z"),
            VSM_SUCCESS);
  // Chat 6's own record, and one a forward passed on to it, whose images
  // lie in another chat's folder.
  const std::string own = si_.getHomePath() + "chats/6/sent/";
  // Stored under chat 6's own sent folder. This is the only chat-6 record getRandomKdfsTB below
  // may draw.
  ASSERT_EQ(si_.insertSentKdfsTB(6, "solo", own, "HKDF-SHA256", "a.png", "b.png", "c"),
            VSM_SUCCESS);
  // Same chat 6, but under chat 2's folder. It is counted and listed, yet never drawn.
  ASSERT_EQ(si_.insertSentKdfsTB(6, "passed", si_.getHomePath() + "chats/2/received/", "HKDF",
                                 "o.png", "p.png", "q"),
            VSM_SUCCESS);

  // Only names starts filled. This shows getKdfsForPeerTB appends to each list instead of
  // replacing it, adding three entries apiece.
  Texts names{"kept"}, algos, ikms, salts, infos;
  log_.clear();
  EXPECT_EQ(si_.getKdfsForPeerTB(5, names, algos, ikms, salts, infos), VSM_SUCCESS);
  EXPECT_EQ(names, (Texts{"kept", "kdf1", "kdf2", "kdf1"}));
  EXPECT_EQ(ikms, (Texts{"i1.png", "i2.png", "x.png"}));
  EXPECT_EQ(salts, (Texts{"s1.png", "s2.png", "y.png"}));
  EXPECT_EQ(infos, (Texts{"info1", "info2", "late"}));
  EXPECT_EQ(algos.size(), 3u);
  // One exists line is logged per row read: three rows give three lines.
  EXPECT_EQ(log_.count("TB: Requested user exists 5\n"), 3);
  int count = -1;
  EXPECT_EQ(si_.countSentKdfsTB(5, count), VSM_SUCCESS);
  EXPECT_EQ(count, 3);
  // count is overwritten with 0 for a chat with no records, not left at the previous 3.
  EXPECT_EQ(si_.countSentKdfsTB(7, count), VSM_SUCCESS);
  EXPECT_EQ(count, 0);

  // Received records oldest first, so the first of a name is the one a
  // lookup by name finds.
  std::vector<VsmKdfRecord> received{VsmKdfRecord{"kept", "", "", "", "", ""}};
  // Received records are appended after the "kept" entry in insertion order, both kdf1 rows
  // included.
  EXPECT_EQ(si_.getReceivedKdfsForPeerTB(5, received), VSM_SUCCESS);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].name, "kept");
  const auto fields = [](const VsmKdfRecord& k) {
    return Texts{k.name, k.path, k.algo, k.ikm, k.salt, k.info};
  };
  EXPECT_EQ(fields(received[1]), (Texts{"kdf1", "/r", "HKDF-SHA256", "ri.png", "rs.png", "rinfo"}));
  EXPECT_EQ(fields(received[2]), (Texts{"kdf1", "/r", "late", "x.png", "y.png", "z"}));
  // A folder written where the data folder was before is read at its place
  // today.
  ASSERT_EQ(si_.insertReceivedKdfsTB(7, "moved", "/old/place/.vessomar/chats/7/received/", "a",
                                     "i.png", "s.png", "n"),
            VSM_SUCCESS);
  received.clear();
  // The folder written under an old home comes back rewritten to chats/7/received/ under
  // getHomePath().
  EXPECT_EQ(si_.getReceivedKdfsForPeerTB(7, received), VSM_SUCCESS);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, si_.getHomePath() + "chats/7/received/");
  // Removing chat 7's row keeps the received count at chat 5's two rows when it is checked near
  // the end.
  ASSERT_EQ(si_.deleteReceivedKdfsForPeerTB(7), VSM_SUCCESS);

  // Groups the five string outputs so that one comparison, through the defaulted equality, checks
  // them all.
  struct Record {
    std::string path, algo, ikm, salt, info;
    bool operator==(const Record&) const = default;
  };
  Record r{"untouched", "untouched", "untouched", "untouched", "untouched"};
  const Record untouched = r;
  std::string name;
  // Chat 7 has no sent record, so the call fails and all five outputs stay unchanged.
  EXPECT_EQ(si_.getRandomKdfsTB(7, name, r.path, r.algo, r.ikm, r.salt, r.info), VSM_FAILURE);
  EXPECT_EQ(r, untouched);
  // Chat 5's records lie in no folder of chat 5: none protects its files.
  EXPECT_EQ(si_.getRandomKdfsTB(5, name, r.path, r.algo, r.ikm, r.salt, r.info), VSM_FAILURE);
  // Chat 6 has two sent records, but only solo lies in chat 6's own folder. Twenty draws that all
  // give solo show the other is never chosen; a random choice between both would rarely do that.
  for (int draw = 0; draw < 20; ++draw) {
    EXPECT_EQ(si_.getRandomKdfsTB(6, name, r.path, r.algo, r.ikm, r.salt, r.info), VSM_SUCCESS);
    EXPECT_EQ(name, "solo");
  }
  // After the draws, the outputs hold solo's fields, with the path being the folder stored for it.
  EXPECT_EQ(r, (Record{own, "HKDF-SHA256", "a.png", "b.png", "c"}));

  // Returns the first kdf1 row for chat 5 (i1.png), not the later row with the same name.
  EXPECT_EQ(si_.getaKdfsTB(5, "SentKdfs", "kdf1", r.path, r.algo, r.ikm, r.salt, r.info),
            VSM_SUCCESS);
  EXPECT_EQ(r, (Record{"/s", "HKDF-SHA256", "i1.png", "s1.png", "info1"}));
  EXPECT_TRUE(log_.contains("TB: Requested KDF exists"));
  EXPECT_EQ(si_.getaKdfsTB(5, "ReceivedKdfs", "kdf1", r.path, r.algo, r.ikm, r.salt, r.info),
            VSM_SUCCESS);
  EXPECT_EQ(r, (Record{"/r", "HKDF-SHA256", "ri.png", "rs.png", "rinfo"}));

  r = untouched;
  log_.clear();
  // kdf2 exists only as a sent record, and chat 6 has no received record. Both lookups find zero
  // rows, return that status and leave the outputs untouched.
  EXPECT_EQ(si_.getaKdfsTB(5, "ReceivedKdfs", "kdf2", r.path, r.algo, r.ikm, r.salt, r.info),
            VSM_NATIVE_DB_ZERO_ROW_FOUND);
  EXPECT_EQ(si_.getaKdfsTB(6, "ReceivedKdfs", "kdf1", r.path, r.algo, r.ikm, r.salt, r.info),
            VSM_NATIVE_DB_ZERO_ROW_FOUND);
  EXPECT_EQ(r, untouched);
  // This warning starts with "[2] " and, unlike the file lookups' lines, has no trailing line
  // feed.
  std::string warning = logLine("TB: Func [getaKdfsTB] Select query retuns no result");
  EXPECT_EQ(warning.rfind("[2] ", 0), 0u);
  EXPECT_NE(warning.back(), '\n');

  // Deleting chat 5's sent records leaves chat 6's two rows. The received side still holds chat
  // 5's two.
  EXPECT_EQ(si_.deleteSentKdfsToPeerTB(5), VSM_SUCCESS);
  EXPECT_EQ(raw_.rows("SELECT recipient_id FROM SentKdfs;"), (VsmRows{{"6"}, {"6"}}));
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM ReceivedKdfs;"), "2");
  EXPECT_EQ(si_.deleteReceivedKdfsForPeerTB(5), VSM_SUCCESS);
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM ReceivedKdfs;"), "0");
}

// Only the two record tables may be named; no other text reaches the SQL.
TEST_F(KeyTablesTest, KdfLookupRefusesAnyOtherTableName) {
  // A real record and a Files row give a refused name something to read or destroy if it ever
  // reached the SQL.
  ASSERT_EQ(si_.insertSentKdfsTB(5, "kdf1", "/s", "HKDF-SHA256", "i.png", "s.png", "info"),
            VSM_SUCCESS);
  ASSERT_EQ(si_.insertFilesTB(5, "f.vsm", kHashA, "/f", "/f.vsm", 1), VSM_SUCCESS);
  // The names cover another existing table, a lower-case variant, empty text, a trailing space, a
  // text that appends a second statement, and a subquery shaped to return the columns the lookup
  // reads.
  const char* names[] = {"Files", "sentkdfs", "", "SentKdfs ", "SentKdfs; DROP TABLE Files;--",
                         "(SELECT 5 AS recipient_id, 'kdf1' AS kdf_name, * FROM config)"};
  for (const char* table : names) {
    SCOPED_TRACE(table);
    std::string path = "untouched", algo, ikm, salt, info;
    log_.clear();
    // Every name fails at prepare with the same status. path stays as it was, and the
    // prepare-failure line is logged with prefix "[1] ".
    EXPECT_EQ(si_.getaKdfsTB(5, table, "kdf1", path, algo, ikm, salt, info),
              VSM_NATIVE_DB_ERR_PREPARING_STATEMENT);
    EXPECT_EQ(path, "untouched");
    EXPECT_EQ(logLine("TB: Failed in getaKdfsTB to prepare statement").rfind("[1] ", 0), 0u);
  }
  // The Files row is still there, so no part of the appended DROP ran.
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM Files;"), "1");
}

TEST_F(KeyTablesTest, ClosedConnectionFailsEveryMethod) {
  // A row written before closing. It is checked at the end to show that no failed delete touched
  // it.
  ASSERT_EQ(si_.insertSentKgmsTB(5, "k.png", "/k.png"), VSM_SUCCESS);
  si_.closeDatabase();
  // t, n and list are passed to many calls, several times within one call. Any write by a failed
  // call would show in the checks after the loop.
  std::string t = "untouched";
  int n = -1;
  Texts list{"kept"};
  std::vector<VsmKdfRecord> records;
  struct Case {
    std::function<int()> call;
    int expected;  // a status, or 0 for false
    const char* method;
  };
  const Case cases[] = {
      {[&] { return static_cast<int>(si_.insertFilesTB(5, "f", "h", "p", "v", 1)); }, 23,
       "insertFilesTB"},
      {[&] { return static_cast<int>(si_.deleteFilesForPeerTB(5)); }, 23, "deleteFilesForPeerTB"},
      {[&] { return static_cast<int>(si_.deleteFileFormFileTB(5, "h")); }, 23,
       "deleteFileFormFileTB"},
      {[&] { return static_cast<int>(si_.isFileDuplicateTB(5, "h")); }, 0, "isFileDuplicateTB"},
      {[&] { return static_cast<int>(si_.getFileTB(5, "h", t)); }, 23, "getFileTB"},
      {[&] { return static_cast<int>(si_.getFilePathDirectionTB(5, "f", t, t, n)); }, 23,
       "getFilePathDirectionTB"},
      {[&] { return static_cast<int>(si_.insertSentKgmsTB(5, "k", "p")); }, 23,
       "insertSentKgmsTB"},
      {[&] { return static_cast<int>(si_.insertReceivedKgmsTB(5, "k", "p")); }, 23,
       "insertReceivedKgmsTB"},
      {[&] { return static_cast<int>(si_.deleteSentKgmsToPeerTB(5)); }, 23,
       "deleteSentKgmsToPeerTB"},
      {[&] { return static_cast<int>(si_.deleteReceivedKgmsForPeerTB(5)); }, 23,
       "deleteReceivedKgmsForPeerTB"},
      {[&] { return static_cast<int>(si_.getKgmsForPeerTB(5, list)); }, 23, "getKgmsForPeerTB"},
      {[&] { return static_cast<int>(si_.getRandomKgmsTB(5, t, t)); }, 23, "getRandomKgmsTB"},
      {[&] { return static_cast<int>(si_.getReceivedKgmNamesTB(5, "p", list)); }, 23,
       "getReceivedKgmNamesTB"},
      {[&] { return static_cast<int>(si_.countSentKdfsTB(5, n)); }, 23, "countSentKdfsTB"},
      {[&] { return static_cast<int>(si_.getReceivedKdfsForPeerTB(5, records)); }, 23,
       "getReceivedKdfsForPeerTB"},
      {[&] { return static_cast<int>(si_.insertSentKdfsTB(5, "k", "p", "a", "i", "s", "f")); },
       23, "insertSentKdfsTB"},
      {[&] {
         return static_cast<int>(si_.insertReceivedKdfsTB(5, "k", "p", "a", "i", "s", "f"));
       },
       23, "insertReceivedKdfsTB"},
      {[&] { return static_cast<int>(si_.deleteSentKdfsToPeerTB(5)); }, 23,
       "deleteSentKdfsToPeerTB"},
      {[&] { return static_cast<int>(si_.deleteReceivedKdfsForPeerTB(5)); }, 23,
       "deleteReceivedKdfsForPeerTB"},
      {[&] { return static_cast<int>(si_.getKdfsForPeerTB(5, list, list, list, list, list)); },
       23, "getKdfsForPeerTB"},
      {[&] { return static_cast<int>(si_.getRandomKdfsTB(5, t, t, t, t, t, t)); }, 23,
       "getRandomKdfsTB"},
      {[&] { return static_cast<int>(si_.getaKdfsTB(5, "SentKdfs", "k", t, t, t, t, t)); }, 23,
       "getaKdfsTB"},
  };
  // Each case clears the log so that logLine finds this method's own failure line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    log_.clear();
    EXPECT_EQ(c.call(), c.expected);
    std::string line = logLine(std::string("TB: Failed in ") + c.method + " to prepare statement");
    EXPECT_EQ(line.rfind("[1] ", 0), 0u) << line;
    // The two key-derivation getters end their failure lines without a line
    // feed.
    const bool kdfGetter = std::string(c.method) == "getRandomKdfsTB" ||
                           std::string(c.method) == "getaKdfsTB";
    EXPECT_EQ(line.back() == '\n', !kdfGetter) << line;
  }
  EXPECT_EQ(t, "untouched");
  EXPECT_EQ(n, -1);
  EXPECT_EQ(list, Texts{"kept"});
  EXPECT_TRUE(records.empty());
  // The row written before the close survives every failed delete.
  EXPECT_EQ(raw_.rows("SELECT recipient_id, kgm_name FROM SentKgms;"), (VsmRows{{"5", "k.png"}}));
}

// A step that fails ends a list read quietly with success and what was read,
// but for the lists that tell a cut list from a whole one (24, logged);
// single-row reads answer 24 and writes leave the table as it was.
TEST_F(KeyTablesTest, StepFailuresOnALockedDatabase) {
  // A record to read, so each read below would find a row if its step ran.
  ASSERT_EQ(si_.insertSentKdfsTB(5, "kdf1", "/s", "HKDF-SHA256", "i.png", "s.png", "info"),
            VSM_SUCCESS);
  lockDatabase();
  Texts list{"kept"};
  std::string t = "untouched";
  // Returns success with the list still holding only "kept": the failed step ends the read as if
  // nothing were found.
  EXPECT_EQ(si_.getKdfsForPeerTB(5, list, list, list, list, list), VSM_SUCCESS);
  // From here on, each read, the other list reads included, and the insert return the
  // executing-statement status, or false, instead of success.
  EXPECT_EQ(si_.getRandomKdfsTB(5, t, t, t, t, t, t), VSM_NATIVE_DB_ERR_EXECUTING_STATEMENT);
  std::vector<VsmKdfRecord> records;
  EXPECT_EQ(si_.getReceivedKdfsForPeerTB(5, records), VSM_NATIVE_DB_ERR_EXECUTING_STATEMENT);
  EXPECT_EQ(si_.getReceivedKgmNamesTB(5, "/r/", list), VSM_NATIVE_DB_ERR_EXECUTING_STATEMENT);
  int count = -1;
  EXPECT_EQ(si_.countSentKdfsTB(5, count), VSM_NATIVE_DB_ERR_EXECUTING_STATEMENT);
  EXPECT_EQ(si_.insertFilesTB(5, "f", kHashA, "/f", "/f.vsm", 1),
            VSM_NATIVE_DB_ERR_EXECUTING_STATEMENT);
  // A failed step gives false here. Unlike a real miss, it logs no zero-row line, as checked
  // below.
  EXPECT_FALSE(si_.isFileDuplicateTB(5, kHashA));
  unlockDatabase();

  EXPECT_EQ(list, Texts{"kept"});
  EXPECT_EQ(t, "untouched");
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(count, -1);
  // The error lines start with "[1] ". getRandomKdfsTB's line has no trailing line feed, while
  // insertFilesTB's has one.
  EXPECT_EQ(logLine("TB: [getReceivedKdfsForPeerTB] Error executing query: ").rfind("[1] ", 0),
            0u);
  std::string line = logLine("TB: [getRandomKdfsTB] Error executing query: ");
  EXPECT_EQ(line.rfind("[1] ", 0), 0u);
  EXPECT_NE(line.back(), '\n');
  EXPECT_EQ(logLine("TB: [insertFilesTB] Error executing query: ").back(), '\n');
  EXPECT_FALSE(log_.contains("Zero row found"));
  // The insert whose step failed left Files empty.
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM Files;"), "0");
}

}  // namespace
