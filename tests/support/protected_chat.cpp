#include "protected_chat.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "scratch_dir.h"

void addProtectedChat(const std::filesystem::path& dir, int chatId, const std::string& kind) {
  const std::string images =
      (dir / ".vessomar/chats" / std::to_string(chatId) / kind).string() + "/";
  writeFile(images + "1_1.png", "\x89PNG key material image");
  writeFile(images + "1_2.png", "\x89PNG salt image");
  const std::string table = kind == "sent" ? "SentKdfs (recipient_id" : "ReceivedKdfs (sender_id";
  const std::string sql =
      "INSERT INTO chats (chat_id, is_vessmar_protected, is_blocked) VALUES (" +
      std::to_string(chatId) + ", 1, 0); INSERT INTO " + table +
      ", kdf_name, kgm_path, algo, ikm, salt, info) VALUES (" + std::to_string(chatId) +
      ", 'kdf_1', '" + images + "', 'Vess_HKDF_a_1', '1_1.png', '1_2.png', 'info');";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / ".vessomar/dbase/vsmchat.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 30000);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}
