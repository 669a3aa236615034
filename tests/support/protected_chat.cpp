/*
 * Writes two fixed-content images into the chat's sent or received folder, then inserts the chat
 * row and one key-derivation row naming them in a single dbExec.
 */
#include "protected_chat.h"

#include "scratch_dir.h"
#include "state_files.h"

void addProtectedChat(const std::filesystem::path& dir, int chatId, const std::string& kind) {
  const std::string images =
      (dir / ".vessomar/chats" / std::to_string(chatId) / kind).string() + "/";
  writeFile(images + "1_1.png", "\x89PNG key material image");
  writeFile(images + "1_2.png", "\x89PNG salt image");
  // Any kind other than "sent" writes a ReceivedKdfs row keyed by sender_id; kgm_path is the
  // folder with its trailing slash, and ikm and salt are file names inside it.
  const std::string table = kind == "sent" ? "SentKdfs (recipient_id" : "ReceivedKdfs (sender_id";
  const std::string sql =
      "INSERT INTO chats (chat_id, is_vessmar_protected, is_blocked) VALUES (" +
      std::to_string(chatId) + ", 1, 0); INSERT INTO " + table +
      ", kdf_name, kgm_path, algo, ikm, salt, info) VALUES (" + std::to_string(chatId) +
      ", 'kdf_1', '" + images + "', 'Vess_HKDF_a_1', '1_1.png', '1_2.png', 'info');";
  dbExec(dir / ".vessomar/dbase/vsmchat.db", sql);
}
