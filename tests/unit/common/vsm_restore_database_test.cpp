// The database a restore puts in place is the program's own, and nothing
// but itself applies to it: its schema is one the program or an earlier
// version made, it runs in rollback-journal mode, and a file beside it
// that SQLite would ignore is no obstacle.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "log_capture.h"
#include "scratch_dir.h"
#include "state_files.h"
#include "vsm_backup.h"
#include "vsm_db_schema.h"
#include "vsm_file_input.h"
#include "vsm_restore_database.h"
#include "vsm_si.h"

namespace fs = std::filesystem;

namespace {

const std::string kDb = ".vessomar/dbase/vsmchat.db";
const std::string kImage = ".vessomar/chats/1/sent/a.png";

// The program's tables script with `from`, which it holds once, replaced
// by `to`.
std::string scriptWith(const std::string& from, const std::string& to) {
  std::string script = kVsmTablesScript;
  const size_t at = script.find(from);
  EXPECT_TRUE(at != std::string::npos && script.find(from, at + 1) == std::string::npos) << from;
  if (at != std::string::npos) script.replace(at, from.size(), to);
  return script;
}

// A backup, into `archive`, of a data folder whose database `sql` made on
// an empty file.
void backUpDatabaseOf(const std::string& sql, const std::string& archive) {
  fs::remove_all("source");
  fs::create_directories("source/.vessomar/dbase");
  fs::create_directories("source/.vessomar/chats");
  dbExec("source/" + kDb, sql);
  VessomarBackup backup(archive);
  ASSERT_TRUE(backup.createBackup("source/" + kDb, "source/.vessomar/chats"));
  ASSERT_TRUE(backup.close());
}

// The bytes of the database an archive holds.
std::string archivedDatabase(const std::string& path) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  archive_entry* entry = nullptr;
  if (archive_read_open_filename(a.get(), path.c_str(), 10240) != ARCHIVE_OK) return "";
  while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
    if (archive_entry_pathname(entry) != kDb) continue;
    std::string bytes(static_cast<size_t>(archive_entry_size(entry)), '\0');
    archive_read_data(a.get(), bytes.data(), bytes.size());
    return bytes;
  }
  return "";
}

// Bytes 18 and 19 of a database file's header: 2 for WAL mode, 1 for
// rollback-journal mode.
std::string journalModeBytes(const std::string& database) {
  return database.size() < 20 ? "" : std::to_string(database[18]) + std::to_string(database[19]);
}

class RestoredDatabase : public ::testing::Test {
 protected:
  // The target: a program's current state and a file of the user's.
  void makeTarget() {
    fs::remove_all("target");
    writeFile("target/" + kDb, current_);
    writeFile("target/" + kImage, "the current image");
    writeFile("target/notes.txt", "the user's");
  }

  ScratchDir dir_;
  LogCapture log_;
  const std::string current_ = programDatabase("the current");
};

// A database whose schema is not the program's would make the program's
// statements fail or act otherwise: the restore refuses it, names the
// object that is wrong in one line, and leaves the target as it was.
TEST_F(RestoredDatabase, AnyOtherSchemaIsRefused) {
  std::string oneColumnEach;
  for (const char* table :
       {"vsmstate", "contacts", "chats", "Files", "SentKgms", "SentKdfs", "SentSplitKeys",
        "ReceivedKgms", "ReceivedKdfs", "ReceivedSplitKeys", "ForwardOwnerSplitKeys",
        "ForwardRelaySplitKeys", "ForwardRecipientSplitKeys", "Messages", "config"}) {
    oneColumnEach += "CREATE TABLE " + std::string(table) + " (x);";
  }
  const std::string program = kVsmTablesScript;
  const struct {
    const char* what;
    std::string sql;
    const char* why;  // in the refusal
  } cases[] = {
      {"the program's table names, one column each", oneColumnEach,
       "the table Files lacks the column file_id"},
      {"a table missing", program + "DROP TABLE Messages;", "it lacks the table Messages"},
      {"a column missing", program + "ALTER TABLE Files DROP COLUMN direction;",
       "the table Files lacks the column direction"},
      {"a trigger that empties config on every insert",
       program + "CREATE TRIGGER wipe AFTER INSERT ON config BEGIN DELETE FROM config; END;",
       "it holds the trigger wipe, which the program does not make"},
      {"a view", program + "CREATE VIEW everything AS SELECT * FROM chats;",
       "it holds the view everything"},
      {"a table of another program's", program + "CREATE TABLE notes (note TEXT);",
       "it holds the table notes"},
      {"SQLite's statistics, which steer its plans", program + "ANALYZE;",
       "it holds the table sqlite_stat1"},
      {"a unique index of its own", program + "CREATE UNIQUE INDEX one_row ON chats (chat_id);",
       "it holds the index one_row"},
      {"the program's index, made unique",
       program + "CREATE UNIQUE INDEX chats_by_chat ON chats (chat_id);",
       "the index chats_by_chat is not the program's"},
      {"a newer version's column", program + "ALTER TABLE chats ADD COLUMN muted INTEGER;",
       "the table chats has the column muted, which the program does not make"},
      {"a column that every insert lacks",
       scriptWith("value TEXT);", "value TEXT, owner TEXT NOT NULL);"),
       "the table config has the column owner"},
      {"another type", scriptWith("chat_id INTEGER DEFAULT 0,", "chat_id TEXT DEFAULT 0,"),
       "the table chats declares the column chat_id otherwise"},
      {"NOT NULL", scriptWith("value TEXT);", "value TEXT NOT NULL);"),
       "the table config declares the column value otherwise"},
      {"a CHECK constraint", scriptWith("value TEXT);", "value TEXT CHECK (value IS NULL));"),
       "the table config is declared otherwise"},
      {"a conflict clause that replaces rows",
       scriptWith("file_name TEXT UNIQUE,", "file_name TEXT UNIQUE ON CONFLICT REPLACE,"),
       "the table Files is declared otherwise"},
      {"another collation", scriptWith("file_hash TEXT,file_path TEXT,",
                                          "file_hash TEXT COLLATE NOCASE,file_path TEXT,"),
       "the table Files is declared otherwise"},
      {"a table without row ids",
       scriptWith("fsm_state INTEGER DEFAULT 0);",
                  "fsm_state INTEGER DEFAULT 0, PRIMARY KEY (system)) WITHOUT ROWID;"),
       "vsmstate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backUpDatabaseOf(c.sql, "other.tar");
    makeTarget();
    const std::map<std::string, std::string> before = snapshot("target");
    log_.clear();

    EXPECT_FALSE(VessomarBackup::extractBackup("other.tar", "target"));
    EXPECT_EQ(snapshot("target"), before);
    int refusals = 0;
    for (const std::string& line : log_.messages()) refusals += line.starts_with("[1]");
    EXPECT_EQ(refusals, 1) << ::testing::PrintToString(log_.messages());
    EXPECT_TRUE(log_.contains("Refused archive [other.tar]: its database is not the program's: ") &&
                log_.contains(c.why))
        << ::testing::PrintToString(log_.messages());
  }
}

// A database an earlier version made, before the relay table's recipient
// column and the indexes, restores; the program's next start completes
// it, and a backup of the completed one restores as well.
TEST_F(RestoredDatabase, AnEarlierVersionsDatabaseRestoresAndTheStartCompletesIt) {
  constexpr const char* kEarlierRelayTable =
      "CREATE TABLE IF NOT EXISTS ForwardRelaySplitKeys ("
      "splitkeys_id INTEGER PRIMARY KEY AUTOINCREMENT,"
      "owner_chat_id INTEGER NOT NULL,"
      "recipient_chat_id INTEGER NOT NULL,"
      "recipient_name TEXT,"
      "file_name TEXT,"
      "file_hash TEXT,"
      "state INTEGER DEFAULT 0,"
      "last_splitkeys_updated TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
      "FOREIGN KEY (owner_chat_id) REFERENCES chats(chat_id) "
      "FOREIGN KEY (recipient_chat_id) REFERENCES chats(chat_id));";
  backUpDatabaseOf(std::string(kVsmTablesScript) + "DROP TABLE ForwardRelaySplitKeys;" +
                       kEarlierRelayTable +
                       "INSERT INTO ForwardRelaySplitKeys (owner_chat_id, recipient_chat_id) "
                       "VALUES (1, 2);"
                       "INSERT INTO config (keyname, value) VALUES ('marker', 'earlier');",
                   "earlier.tar");
  ASSERT_TRUE(VessomarBackup::extractBackup("earlier.tar", "."))
      << ::testing::PrintToString(log_.messages());
  { SystemInstance start; }
  EXPECT_EQ(dbValue(kDb, "SELECT COUNT(*) FROM ForwardRelaySplitKeys WHERE recipient_email = '';"),
            "1");
  EXPECT_EQ(
      dbValue(kDb, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql NOT NULL;"),
      std::to_string(std::size(kVsmIndexes)));

  VessomarBackup backup("completed.tar");
  ASSERT_TRUE(backup.createBackup(kDb, ".vessomar/chats"));
  ASSERT_TRUE(backup.close());
  ASSERT_TRUE(VessomarBackup::extractBackup("completed.tar", "again"))
      << ::testing::PrintToString(log_.messages());
  EXPECT_EQ(dbValue("again/" + kDb, "SELECT value FROM config WHERE keyname = 'marker';"),
            "earlier");
}

// A database in WAL mode, backed up while its log held its last commit,
// is restored whole and in rollback-journal mode: the restored folder
// keeps no log beside its database between runs.
TEST_F(RestoredDatabase, AWalDatabaseIsPlacedInRollbackJournalMode) {
  fs::create_directories("source/.vessomar/chats");
  writeFile("source/" + kDb, programDatabase("in the file"));
  dbExec("source/" + kDb, "PRAGMA journal_mode=WAL;");
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(("source/" + kDb).c_str(), &writer), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> open(writer, sqlite3_close);
  ASSERT_EQ(sqlite3_exec(writer, "UPDATE config SET value = 'in the log' WHERE keyname = 'marker';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_GT(fs::file_size("source/" + kDb + "-wal"), 0u);
  {
    VessomarBackup backup("wal.tar");
    ASSERT_TRUE(backup.createBackup("source/" + kDb, "source/.vessomar/chats"));
    ASSERT_TRUE(backup.close());
  }
  ASSERT_EQ(journalModeBytes(archivedDatabase("wal.tar")), "22");

  ASSERT_TRUE(VessomarBackup::extractBackup("wal.tar", "restored"))
      << ::testing::PrintToString(log_.messages());
  EXPECT_EQ(journalModeBytes(readFile("restored/" + kDb)), "11");
  EXPECT_EQ(dbValue("restored/" + kDb, "SELECT value FROM config WHERE keyname = 'marker';"),
            "in the log");
  EXPECT_EQ(dbValue("restored/" + kDb, "PRAGMA journal_mode;"), "delete");
  EXPECT_EQ(filesIn("restored/.vessomar/dbase").size(), 1u);
}

// Files beside the target's database that SQLite applies to nothing stay
// as they are, and the restore goes on: an empty log (SQLite takes it for
// none) and the index of a write-ahead log (read only in WAL mode, which
// a restored database is not in).
TEST_F(RestoredDatabase, FilesBesideTheDatabaseThatApplyToNothingStay) {
  backUpDatabaseOf(std::string(kVsmTablesScript) +
                       "INSERT INTO config (keyname, value) VALUES ('marker', 'the archive''s');",
                   "sound.tar");
  const struct {
    const char* suffix;
    std::string bytes;
  } cases[] = {{"-wal", ""}, {"-journal", ""}, {"-shm", std::string(32768, 's')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    makeTarget();
    writeFile("target/" + kDb + c.suffix, c.bytes);
    ASSERT_TRUE(VessomarBackup::extractBackup("sound.tar", "target"))
        << ::testing::PrintToString(log_.messages());
    EXPECT_EQ(dbValue("target/" + kDb, "SELECT value FROM config WHERE keyname = 'marker';"),
              "the archive's");
    EXPECT_EQ(readFile("target/" + kDb + c.suffix), c.bytes);
  }
}

// A table draws each new row key above its largest key and its sequence.
// A database whose keys leave no room would stop the program at its next
// insert: it is refused in one line, the target as it was. A sequence
// above the largest key (rows deleted) or below it is the program's to go
// on from: the database restores, and the program adds rows to it.
TEST_F(RestoredDatabase, ADatabaseWithNoRowKeysLeftIsRefused) {
  const std::string files = std::string(kVsmTablesScript) +
                            "INSERT INTO Files (recipient_id, file_name) VALUES "
                            "(1, 'a'), (1, 'b'), (1, 'c');";
  const auto sequence = [&files](const std::string& table, const std::string& value) {
    return files + "UPDATE sqlite_sequence SET seq = " + value + " WHERE name = '" + table + "';";
  };
  const struct {
    const char* what;
    std::string sql;
    const char* why;
  } refused[] = {
      {"a sequence at the largest value", sequence("Files", "9223372036854775807"),
       "its database has no row keys left: the sequence of Files stands at 9223372036854775807"},
      {"a sequence just above 2^62", sequence("Files", "4611686018427387905"),
       "the sequence of Files stands at 4611686018427387905"},
      {"a sequence as a text, as SQLite reads it", sequence("Files", "'9223372036854775807'"),
       "the sequence of Files stands at 9223372036854775807"},
      {"a sequence as a real beyond any key", sequence("Files", "1e300"),
       "the sequence of Files stands at 9223372036854775807"},
      {"a row at the largest key",
       files + "INSERT INTO Messages (message_id, msg_id, chat_id, from_id) "
               "VALUES (9223372036854775807, 1, 1, 1);" +
           "UPDATE sqlite_sequence SET seq = 1 WHERE name = 'Messages';",
       "its database has no row keys left: a row of Messages has the key 9223372036854775807"},
      {"a sequence of a table that draws no keys",
       files + "INSERT INTO sqlite_sequence (name, seq) VALUES ('vsmstate', 1);",
       "its database is not the program's: sqlite_sequence holds a sequence of vsmstate"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    backUpDatabaseOf(c.sql, "full.tar");
    makeTarget();
    const std::map<std::string, std::string> before = snapshot("target");
    log_.clear();
    EXPECT_FALSE(VessomarBackup::extractBackup("full.tar", "target"));
    EXPECT_EQ(snapshot("target"), before);
    EXPECT_EQ(log_.count("[1]"), 1) << ::testing::PrintToString(log_.messages());
    EXPECT_TRUE(log_.contains(c.why)) << ::testing::PrintToString(log_.messages());
  }
  // What the first would have done: no file could be added any more.
  dbExec("full.db", refused[0].sql);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open("full.db", &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> full(raw, sqlite3_close);
  EXPECT_EQ(sqlite3_exec(raw, "INSERT INTO Files (recipient_id, file_name) VALUES (1, 'd');",
                         nullptr, nullptr, nullptr),
            SQLITE_FULL);
  full.reset();

  const struct {
    const char* what;
    std::string sql;
    const char* next;  // the key of the file the program adds
  } restored[] = {
      {"rows deleted", files + "DELETE FROM Files WHERE file_name <> 'a';", "4"},
      {"a sequence below the largest key", sequence("Files", "-5"), "4"},
      {"a sequence at 2^62", sequence("Files", "4611686018427387904"), "4611686018427387905"},
  };
  for (const auto& c : restored) {
    SCOPED_TRACE(c.what);
    backUpDatabaseOf(c.sql, "sound.tar");
    fs::remove_all(".vessomar");
    ASSERT_TRUE(VessomarBackup::extractBackup("sound.tar", "."))
        << ::testing::PrintToString(log_.messages());
    SystemInstance si;
    EXPECT_EQ(si.insertFilesTB(1, "new", "digest", "path", "container", 1), VSM_SUCCESS);
    EXPECT_EQ(dbValue(kDb, "SELECT file_id FROM Files WHERE file_name = 'new';"), c.next);
  }
}

// The check reads the very file it is handed, through its folder's
// descriptor: that folder renamed and another put in its place, or a link
// in the file's place, leads it to no other file.
TEST(StagedDatabase, IsReadThroughItsFoldersDescriptor) {
  ScratchDir dir;
  writeFile("staging/vsmchat.db", programDatabase("staged"));
  const VsmFd staged(::open("staging", O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(staged.valid());
  fs::rename("staging", "moved");
  writeFile("staging/vsmchat.db", std::string(8192, 'x'));
  EXPECT_EQ(vsmRestoredDatabaseFault(staged.get(), "vsmchat.db"), "");

  const VsmFd other(::open("staging", O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(other.valid());
  fs::rename("moved", "aside");
  fs::rename("staging", "moved");
  EXPECT_TRUE(vsmRestoredDatabaseFault(other.get(), "vsmchat.db").starts_with("is damaged: "));
  fs::create_symlink("../aside/vsmchat.db", "moved/link.db");
  EXPECT_TRUE(vsmRestoredDatabaseFault(other.get(), "link.db")
                  .starts_with("is damaged: it cannot be opened: "));
}

}  // namespace
