/*
 * Reads and writes the SQLite databases of a program under test and builds comparable views of
 * folders. eachRow is the shared read path for dbRows and dbValue; dbExec is the write path, which
 * programDatabase also uses to build a whole database file from the schema script and return its
 * bytes. filesIn and snapshot turn folder contents into maps that a test can compare before and
 * after a run.
 */
#include "state_files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include "scratch_dir.h"
#include "vsm_db_schema.h"

namespace {

std::string columnText(sqlite3_stmt* st, int i) {
  const unsigned char* text = sqlite3_column_text(st, i);
  // A NULL column comes back as an empty string, the same as empty text.
  return text ? reinterpret_cast<const char*>(text) : "";
}

// Runs sql on a read-only connection of its own, calling row() per row
// until it answers false.
void eachRow(const std::filesystem::path& dbFile, const std::string& sql,
             const std::function<bool(sqlite3_stmt*)>& row) {
  sqlite3* raw = nullptr;
  // A database that cannot be opened yields no rows, since prepare then fails; the unique_ptr
  // closes the handle either way.
  sqlite3_open_v2(dbFile.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  // A running program may be writing: wait for its lock rather than read
  // nothing.
  sqlite3_busy_timeout(db.get(), 30000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    // Stops at the last row, at any step error, or when row() answers false.
    while (sqlite3_step(st) == SQLITE_ROW && row(st)) {
    }
  }
  sqlite3_finalize(st);
}

}  // namespace

std::vector<std::string> dbRows(const std::filesystem::path& dbFile, const std::string& sql) {
  std::vector<std::string> out;
  eachRow(dbFile, sql, [&out](sqlite3_stmt* st) {
    std::string row;
    // Columns are joined with "|", so a row (1, NULL, 'x') becomes "1||x".
    for (int i = 0; i < sqlite3_column_count(st); ++i) row += (i ? "|" : "") + columnText(st, i);
    out.push_back(row);
    return true;
  });
  return out;
}

std::string dbValue(const std::filesystem::path& dbFile, const std::string& sql) {
  std::string value;
  eachRow(dbFile, sql, [&value](sqlite3_stmt* st) {
    // Only the first column of the first row is kept; no rows leave the empty string.
    value = columnText(st, 0);
    return false;
  });
  return value;
}

void dbExec(const std::filesystem::path& dbFile, const std::string& sql) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open(dbFile.c_str(), &raw);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  // On a failed open ASSERT_EQ returns from this function, so no SQL runs; a failing statement
  // only records a failure with its SQL and message.
  ASSERT_EQ(opened, SQLITE_OK) << dbFile;
  sqlite3_busy_timeout(db.get(), 30000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << sql << ": " << (error ? error : "");
  sqlite3_free(error);
}

namespace {

// A text as an SQL literal.
std::string literal(const std::string& text) {
  std::string quoted = "'";
  // Single quotes are doubled: it's becomes 'it''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// The rows naming an image at an archive's `place`, as a chat's set-up
// wrote them in another working folder.
std::string namingRows(const std::string& place) {
  const std::string earlier = "/an/earlier/home/" + place;
  // With no slash in place, rfind gives npos and npos + 1 wraps to 0, so the whole place is the
  // name.
  const std::size_t folderEnd = place.rfind('/') + 1;
  const std::string name = place.substr(folderEnd);
  // Received rows store the folder with its trailing slash, sent rows the full path: for
  // chats/1/received/k.png the row holds k.png and /an/earlier/home/chats/1/received/.
  if (place.find("/received/") != std::string::npos) {
    return "INSERT INTO ReceivedKgms (sender_id, kgm_name, kgm_path) VALUES (1, " +
           literal(name) + ", " + literal(earlier.substr(0, earlier.size() - name.size())) +
           ");";
  }
  return "INSERT INTO SentKgms (recipient_id, kgm_name, kgm_path) VALUES (1, " + literal(name) +
         ", " + literal(earlier) + ");";
}

}  // namespace

std::string programDatabase(const std::string& marker, std::size_t bulk,
                            const std::vector<std::string>& images) {
  const std::filesystem::path file = "program-database.tmp";
  // The file is relative to the working directory; removing any leftover first makes the tables
  // script run on a new database.
  std::filesystem::remove(file);
  std::string sql = kVsmTablesScript;
  sql += "INSERT INTO config (keyname, value) VALUES ('marker', " + literal(marker) + ");";
  if (bulk > 0) {
    // Adds bulk / 4000 + 1 rows of 4000 random bytes each, so bulk 10000 gives 3 rows and 12000
    // bytes of blobs, more than bulk.
    sql += "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(bulk / 4000 + 1) +
           ") INSERT INTO config (keyname, value) SELECT 'bulk' || i, randomblob(4000) FROM n;";
  }
  for (const std::string& image : images) sql += namingRows(image);
  // One transaction holds the schema, the marker, the bulk rows and the naming rows.
  dbExec(file, "BEGIN;" + sql + "COMMIT;");
  std::string bytes = readFile(file);
  std::filesystem::remove(file);
  return bytes;
}

std::string programDatabase(const std::string& marker, const std::vector<std::string>& images) {
  return programDatabase(marker, 0, images);
}

std::map<std::string, std::string> filesIn(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  // Only the folder's direct entries, keyed by file name alone.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out[entry.path().filename().string()] = readFile(entry.path());
  }
  return out;
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  // The root itself is included; lexically_relative keys it ".".
  std::vector<std::filesystem::path> paths = {root};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    paths.push_back(entry.path());
  }
  for (const std::filesystem::path& path : paths) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // Mode bits 07777 in decimal, then owner and group: mode 0644 reads "420".
    std::string what = std::to_string(st.st_mode & 07777) + ":" + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid) + ":";
    if (S_ISLNK(st.st_mode)) {
      what += "link " + std::filesystem::read_symlink(path).string();
    } else if (S_ISDIR(st.st_mode)) {
      what += "folder";
    } else {
      what += readFile(path);
    }
    out[path.lexically_relative(root).string()] = what;
  }
  return out;
}
