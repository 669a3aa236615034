// A look at the state database from a connection of the test's own, below
// the table methods: values as stored, byte strings kept whole.
#ifndef VSM_TESTS_RAW_TABLE_H_
#define VSM_TESTS_RAW_TABLE_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace rawtable {

inline constexpr char kDbFile[] = ".vessomar/dbase/vsmchat.db";

using Connection = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;
using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// A second connection on the database of the instance in the working
// directory.
inline Connection open() {
  sqlite3* handle = nullptr;
  sqlite3_open(kDbFile, &handle);
  return Connection(handle, sqlite3_close);
}

inline Statement prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  return Statement(st, sqlite3_finalize);
}

// The first column of the first row as an integer.
inline int64_t intValue(const std::string& sql) {
  Connection db = open();
  Statement st = prepare(db.get(), sql);
  EXPECT_EQ(sqlite3_step(st.get()), SQLITE_ROW) << sql;
  return sqlite3_column_int64(st.get(), 0);
}

// Every row and column of a table with its storage type, bytes kept whole.
inline std::string dump(const std::string& table) {
  Connection db = open();
  Statement st = prepare(db.get(), "SELECT * FROM " + table + ";");
  std::string out;
  while (sqlite3_step(st.get()) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st.get()); ++i) {
      out += std::to_string(sqlite3_column_type(st.get(), i)) + ":";
      const void* bytes = sqlite3_column_blob(st.get(), i);
      if (bytes) out.append(static_cast<const char*>(bytes), sqlite3_column_bytes(st.get(), i));
      out += "|";
    }
    out += "\n";
  }
  return out;
}

// The clock the code reads: std::time may lag it across a second boundary.
inline int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace rawtable

#endif  // VSM_TESTS_RAW_TABLE_H_
