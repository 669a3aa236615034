// The state database: schema, reopening, closed connections, and the
// container-name helper.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "vsm_db.h"
#include "vsm_db_table_fixture.h"

namespace {

// Column name and declared type, in order, per table.
const std::map<std::string, std::vector<std::string>> kTables = {
    {"vsmstate", {"system TEXT", "fsm_state INTEGER"}},
    {"contacts", {"id INTEGER", "name TEXT", "addr TEXT", "blocked INTEGER", "last_seen INTEGER"}},
    {"chats",
     {"id INTEGER", "type INTEGER", "name TEXT", "chat_id INTEGER", "from_id INTEGER",
      "to_id INTEGER", "am_i_admin INTEGER", "is_vessmar_protected INTEGER",
      "is_blocked INTEGER", "on_vessomar_app INTEGER", "timestamp INTEGER"}},
    {"Files",
     {"file_id INTEGER", "recipient_id INTEGER", "file_name TEXT", "file_hash TEXT",
      "file_path TEXT", "vsm_file_path TEXT", "direction INTEGER"}},
    {"SentKgms", {"kgm_id INTEGER", "recipient_id INTEGER", "kgm_name TEXT", "kgm_path TEXT"}},
    {"ReceivedKgms", {"kgm_id INTEGER", "sender_id INTEGER", "kgm_name TEXT", "kgm_path TEXT"}},
    {"SentKdfs",
     {"kdf_id INTEGER", "recipient_id INTEGER", "kdf_name TEXT", "kgm_path TEXT", "algo TEXT",
      "ikm TEXT", "salt TEXT", "info TEXT"}},
    {"ReceivedKdfs",
     {"kdf_id INTEGER", "sender_id INTEGER", "kdf_name TEXT", "kgm_path TEXT", "algo TEXT",
      "ikm TEXT", "salt TEXT", "info TEXT"}},
    {"SentSplitKeys",
     {"splitkeys_id INTEGER", "recipient_id INTEGER", "file_name TEXT", "file_hash TEXT",
      "kdf_name TEXT", "top_secret INTEGER", "my_share_points TEXT", "all_share_points TEXT",
      "expiry_time INTEGER", "revoked INTEGER", "can_download INTEGER", "can_forward INTEGER",
      "access_time INTEGER", "last_splitkeys_updated TIMESTAMP"}},
    {"ReceivedSplitKeys",
     {"splitkeys_id INTEGER", "sender_id INTEGER", "file_name TEXT", "file_hash TEXT",
      "kdf_name TEXT", "state INTEGER", "min_share INTEGER", "senders_share_points TEXT",
      "expiry_time INTEGER", "can_download INTEGER", "can_forward INTEGER",
      "access_time INTEGER", "last_splitkeys_updated TIMESTAMP"}},
    {"ForwardOwnerSplitKeys",
     {"splitkeys_id INTEGER", "relay_chat_id INTEGER", "recipient_email TEXT",
      "recipient_name TEXT", "file_name TEXT", "file_hash TEXT", "kdf_name TEXT",
      "min_share INTEGER", "owners_share_points TEXT", "state INTEGER", "expiry_time INTEGER",
      "can_download INTEGER", "can_forward INTEGER", "access_time INTEGER",
      "last_splitkeys_updated TIMESTAMP"}},
    {"ForwardRelaySplitKeys",
     {"splitkeys_id INTEGER", "owner_chat_id INTEGER", "recipient_chat_id INTEGER",
      "recipient_name TEXT", "file_name TEXT", "file_hash TEXT", "state INTEGER",
      "last_splitkeys_updated TIMESTAMP", "recipient_email TEXT"}},
    {"ForwardRecipientSplitKeys",
     {"splitkeys_id INTEGER", "owner_chat_id INTEGER", "relay_chat_id INTEGER", "file_name TEXT",
      "file_hash TEXT", "kdf_name TEXT", "state INTEGER", "min_share INTEGER",
      "owners_share_points TEXT", "expiry_time INTEGER", "can_download INTEGER",
      "can_forward INTEGER", "access_time INTEGER", "last_splitkeys_updated TIMESTAMP"}},
    {"Messages",
     {"message_id INTEGER", "msg_id INTEGER", "chat_id INTEGER", "from_id INTEGER",
      "message_text TEXT", "message_type TEXT", "media_path TEXT", "filename TEXT",
      "file_session_timeout INTEGER", "last_msg_activity TIMESTAMP",
      "num_peer_splitkeys_requests INTEGER", "forwarded_to TEXT",
      "sent_vessomar_protected INTEGER", "can_download INTEGER", "can_forward INTEGER",
      "is_deleted INTEGER"}},
    {"config", {"id INTEGER", "keyname TEXT", "value TEXT"}},
};

// Every index, as table(columns), "unique" for the three declared unique
// columns; the others serve the lookups and must not refuse a row.
const std::set<std::string> kIndexes = {
    "vsmstate(system) unique",
    "chats(chat_id)",
    "Files(file_name) unique",
    "Files(recipient_id,file_hash)",
    "SentKgms(recipient_id)",
    "SentKdfs(recipient_id)",
    "SentSplitKeys(recipient_id,file_name)",
    "SentSplitKeys(recipient_id,file_hash)",
    "ReceivedKgms(sender_id)",
    "ReceivedKdfs(sender_id)",
    "ReceivedSplitKeys(sender_id,file_hash)",
    "ReceivedSplitKeys(sender_id,file_name)",
    "ForwardOwnerSplitKeys(relay_chat_id,file_hash)",
    "ForwardRelaySplitKeys(owner_chat_id,file_hash)",
    "ForwardRelaySplitKeys(recipient_chat_id,file_hash)",
    "ForwardRecipientSplitKeys(relay_chat_id,file_hash)",
    "Messages(chat_id,msg_id)",
    "config(keyname) unique",
};

std::set<std::string> indexesOf(RawDb& raw) {
  std::set<std::string> found;
  for (const auto& table : kTables) {
    for (const auto& index : raw.rows("PRAGMA index_list(" + table.first + ")")) {
      std::string columns;
      for (const auto& column : raw.rows("PRAGMA index_info(" + index[1] + ")")) {
        // Joins the columns with commas and no spaces: recipient_id, then file_hash, gives
        // "recipient_id,file_hash".
        columns += (columns.empty() ? "" : ",") + column[2];
      }
      // A unique flag of "1" adds the suffix, as in "Files(file_name) unique". Any other value
      // leaves the plain form, as in "chats(chat_id)".
      found.insert(table.first + "(" + columns + ")" + (index[2] == "1" ? " unique" : ""));
    }
  }
  return found;
}

// As a database made before the lookups had their indexes.
void dropLookupIndexes(RawDb& raw) {
  // Skips the sqlite_autoindex entries, because SQLite refuses to drop an index that backs a
  // UNIQUE or PRIMARY KEY constraint. Only the named lookup indexes go, and the instance must make
  // them again.
  for (const auto& index : raw.rows("SELECT name FROM sqlite_master WHERE type='index' AND "
                                    "name NOT LIKE 'sqlite_autoindex%'")) {
    raw.exec("DROP INDEX " + index[0]);
  }
}

TEST(StateDatabase, SchemaHasTheFifteenTables) {
  ScratchDir dir;
  LogCapture log;
  SystemInstance si;
  EXPECT_TRUE(log.contains("Tables created successfully."));
  RawDb raw(si.getDatabasePath());
  for (const auto& [table, columns] : kTables) {
    std::vector<std::string> got;
    for (const auto& row : raw.rows("PRAGMA table_info(" + table + ")")) {
      got.push_back(row[1] + " " + row[2]);
    }
    EXPECT_EQ(got, columns) << table;
  }
  // sqlite_sequence exists only because of AUTOINCREMENT columns, so it is left out. The count of
  // 15 matches the entries of kTables, which means no table beyond those is present.
  auto names = raw.rows(
      "SELECT name FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence'");
  EXPECT_EQ(names.size(), 15u);

  auto relay = raw.rows("SELECT sql FROM sqlite_master WHERE name='ForwardRelaySplitKeys'");
  ASSERT_EQ(relay.size(), 1u);
  // This matches the CREATE text exactly as SQLite stored it, including its spacing and the letter
  // case of "chats".
  EXPECT_NE(relay[0][0].find("REFERENCES chats(chat_id) FOREIGN KEY (recipient_chat_id)"),
            std::string::npos);
  auto messages = raw.rows("SELECT sql FROM sqlite_master WHERE name='Messages'");
  // The search matches the stored text literally, so it expects "Chats" with a capital C, exactly
  // as written in this table's CREATE statement.
  EXPECT_NE(messages[0][0].find("REFERENCES Chats(chat_id)"), std::string::npos);
  EXPECT_EQ(indexesOf(raw), kIndexes);
}

// Each inner scope ends the connection it opened before the next one starts. The first instance
// has already closed before the raw edits, and those edits are finished before the second instance
// opens the file.
TEST(StateDatabase, RestartKeepsRowsAndAddsMissingTables) {
  ScratchDir dir;
  std::string path;
  {
    SystemInstance si;
    path = si.getDatabasePath();
  }
  {
    RawDb raw(path);
    raw.exec("INSERT INTO config(keyname, value) VALUES('k', 'v')");
    raw.exec("DROP TABLE Messages");
    // The relay table as it was before its last column.
    raw.exec("DROP TABLE ForwardRelaySplitKeys");
    // The relay table is rebuilt without recipient_email, with one row in it, so the restart has
    // to add the column to a table that already holds rows.
    raw.exec("CREATE TABLE ForwardRelaySplitKeys (splitkeys_id INTEGER PRIMARY KEY "
             "AUTOINCREMENT, owner_chat_id INTEGER NOT NULL, recipient_chat_id INTEGER NOT NULL, "
             "recipient_name TEXT, file_name TEXT, file_hash TEXT, state INTEGER DEFAULT 0, "
             "last_splitkeys_updated TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
    raw.exec("INSERT INTO ForwardRelaySplitKeys (owner_chat_id, recipient_chat_id, file_hash) "
             "VALUES (5, 6, 'h')");
    // With the lookup indexes gone, the final set comparison shows that the restart makes them
    // again.
    dropLookupIndexes(raw);
  }
  SystemInstance again;
  RawDb raw(path);
  EXPECT_EQ(raw.rows("SELECT value FROM config WHERE keyname='k'"),
            (VsmRows{{"v"}}));
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE name='Messages'").size(), 1u);
  // rows() reads NULL as "<NULL>", so the "" expected here means the added column holds empty text
  // in the existing row, not NULL.
  EXPECT_EQ(raw.rows("SELECT owner_chat_id, recipient_chat_id, file_hash, recipient_email "
                     "FROM ForwardRelaySplitKeys"),
            (VsmRows{{"5", "6", "h", ""}}));
  EXPECT_EQ(indexesOf(raw), kIndexes);
}

// An older database with a table made elsewhere, without a column that an
// index wants: that index alone is not made (logged); the column added since
// and every other index are.
TEST(StateDatabase, AnIndexThatCannotBeMadeKeepsNothingElseFromBeingMade) {
  // In each case, one table is replaced by a version that lacks a column one index needs. That
  // index fails with the logged error, and the other work must still happen.
  const struct {
    const char* table;
    const char* made;   // the table as made elsewhere
    const char* index;  // the one that cannot be made
    const char* logged;
  } cases[] = {
      {"chats", "CREATE TABLE chats (id INTEGER PRIMARY KEY, name TEXT)", "chats(chat_id)",
       "Error creating index chats_by_chat on chats (chat_id): no such column: chat_id"},
      {"Messages", "CREATE TABLE Messages (message_id INTEGER PRIMARY KEY, chat_id INTEGER)",
       "Messages(chat_id,msg_id)",
       "Error creating index Messages_by_chat_msg on Messages (chat_id, msg_id): no such column: "
       "msg_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    ScratchDir dir;
    std::string path;
    {
      SystemInstance si;
      path = si.getDatabasePath();
    }
    {
      RawDb raw(path);
      raw.exec(std::string("DROP TABLE ") + c.table);
      raw.exec(c.made);
      // The missing relay column is added in the same start-up pass. This shows that the failed
      // index does not stop the column from being added either.
      dropRelayRecipientColumn(raw);
      raw.exec("INSERT INTO ForwardRelaySplitKeys (owner_chat_id, recipient_chat_id, file_hash) "
               "VALUES (5, 6, 'h')");
      dropLookupIndexes(raw);
    }
    // The capture starts only now, so it holds just the reopening instance's lines.
    LogCapture log;
    SystemInstance again;
    EXPECT_TRUE(log.contains("Tables created successfully."));
    EXPECT_TRUE(log.contains(c.logged));
    EXPECT_TRUE(log.contains("Column recipient_email added to ForwardRelaySplitKeys"));
    RawDb raw(path);
    // quote() shows '' for empty text and NULL for a null value. This separates the two, which
    // rows() alone would not.
    EXPECT_EQ(raw.rows("SELECT owner_chat_id, quote(recipient_email) FROM ForwardRelaySplitKeys"),
              (VsmRows{{"5", "''"}}));
    // The expected set is every index except the one whose column is missing.
    std::set<std::string> others = kIndexes;
    others.erase(c.index);
    EXPECT_EQ(indexesOf(raw), others);
  }
}

// The capture starts after the instance has opened, so it holds only the close message and the
// lines that follow.
TEST(StateDatabase, NoStatementOnAClosedConnection) {
  ScratchDir dir;
  SystemInstance si;
  LogCapture log;
  si.closeDatabase();
  EXPECT_TRUE(log.contains("Closed Database Successfully!"));
  VsmDb db;  // never opened
  // The probe runs on a separate VsmDb that was never opened, so its prepare fails. The default
  // message form is the plain name followed by a line feed.
  VsmStatement st(db, "SELECT 1", "probe");
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(log.contains("TB: Failed in probe to prepare statement: database is not open\n"));

  // Reopening brings the tables back into use.
  EXPECT_EQ(si.connectToDatabase(), VSM_SUCCESS);
}

TEST(StateDatabase, StatementHelper) {
  ScratchDir dir;
  VsmDb db;
  ASSERT_EQ(db.open("t.db"), VSM_SUCCESS);
  std::string error;
  ASSERT_EQ(db.exec("CREATE TABLE t (a TEXT, b BLOB, c INTEGER)", &error), SQLITE_OK);
  LogCapture log;
  {
    VsmStatement insert(db, "INSERT INTO t VALUES (?, ?, ?)", "insertT");
    ASSERT_TRUE(insert.ok());
    // Five bytes are bound with a NUL in the middle. columnText reads only up to the NUL and gives
    // "ab", whereas the blob below keeps all of its bytes, including the NUL and 0xFF.
    insert.bindText(1, std::string("ab\0cd", 5));
    insert.bindBlob(2, std::string("\0\x01\xFF", 3));
    // 9e18 is below the largest 64-bit value, about 9.22e18, but far above 32 bits, so the value
    // must pass through intact.
    insert.bindInt64(3, 9000000000000000000LL);
    EXPECT_EQ(insert.execute(), VSM_SUCCESS);
  }
  {
    VsmStatement read(db, "SELECT a, b, c FROM t", "getT");
    // The argument is the code stepRow returns when there is no row; when a row is found, it
    // returns VSM_SUCCESS.
    ASSERT_EQ(read.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND), VSM_SUCCESS);
    EXPECT_EQ(read.columnText(0), "ab");
    EXPECT_EQ(read.columnBlob(1), std::string("\0\x01\xFF", 3));
    EXPECT_EQ(read.columnInt64(2), 9000000000000000000LL);
  }
  {
    VsmStatement none(db, "SELECT a FROM t WHERE c = 0", "getNone");
    EXPECT_EQ(none.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND), VSM_NATIVE_DB_ZERO_ROW_FOUND);
  }
  {
    // The kBracketed style puts the name in square brackets in the prepare message.
    VsmStatement bad(db, "SELECT nosuch FROM t", "getBad", VsmDbMsgStyle::kBracketed);
    EXPECT_FALSE(bad.ok());
    EXPECT_TRUE(log.contains("TB: Failed in [getBad] to prepare statement: no such column: nosuch\n"));
  }
  {
    // The smallest 64-bit integer is written as an expression because the literal
    // 9223372036854775808 would be read as a real number. Its abs overflows only when the
    // statement is stepped, so prepare succeeds and execute fails. The kNoLineFeed style's message
    // has no trailing line feed.
    VsmStatement fails(db, "INSERT INTO t VALUES (abs(-9223372036854775807 - 1), 1, 1)",
                       "insertOverflow", VsmDbMsgStyle::kNoLineFeed);
    ASSERT_TRUE(fails.ok());
    EXPECT_EQ(fails.execute(), VSM_NATIVE_DB_ERR_EXECUTING_STATEMENT);
    EXPECT_TRUE(log.contains("TB: [insertOverflow] Error executing query: integer overflow"));
  }
}

TEST(StateDatabase, RemoveVsmExtension) {
  ScratchDir dir;
  SystemInstance si;
  // Only a trailing ".vsm" is removed, and any directory part is kept. A name without that suffix
  // comes back unchanged.
  EXPECT_EQ(si.removeVsmExtensionIfPresent("dir/report.pdf.vsm"), "dir/report.pdf");
  EXPECT_EQ(si.removeVsmExtensionIfPresent("report.pdf.vsm"), "report.pdf");
  EXPECT_EQ(si.removeVsmExtensionIfPresent("dir/report.pdf"), "dir/report.pdf");
}

}  // namespace
