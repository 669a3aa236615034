// Table methods of `config`, `chats` and `vsmstate`: the settings, the chats
// known to the system with their protection and blocking flags, and the
// state machine's persisted state.
#include <string>
#include <utility>

#include "vsm_db.h"
#include "vsm_logging.h"
#include "vsm_si.h"

namespace {

// The one key under which the state machine's state is kept.
constexpr const char* kVsmStateKey = "vessomar";

}  // namespace

// ---- config ----------------------------------------------------------------

vsm_status_t SystemInstance::setConfig(std::string key, std::string value) {
  // REPLACE drops the old row of the key, so the table keeps one row per key.
  VsmStatement st(db, "INSERT OR REPLACE INTO config (keyname, value) VALUES (?, ?);", __func__,
                  VsmDbMsgStyle::kBracketed);
  // A failed prepare has already been logged inside VsmStatement, so the setter only turns it into
  // the prepare error code and never steps a null statement.
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindText(1, key);
  st.bindText(2, value);
  vsm_status_t status = st.execute();
  // execute() logs its own failure line, so only success is reported here, with the bracketed name
  // and no line feed.
  if (status == VSM_SUCCESS) VSM_LOG(4, "TB: [%s] Records created Successfully!", __func__);
  return status;
}

// Returns false both when the key has no row and when preparing or stepping fails, so a caller
// cannot tell a missing setting from a database error; `value` is left untouched whenever it
// returns false.
bool SystemInstance::getConfig(std::string key, std::string& value) {
  VsmStatement st(db, "SELECT value FROM config WHERE keyname = ?;", __func__,
                  VsmDbMsgStyle::kBracketed);
  if (!st.ok()) return false;
  st.bindText(1, key);
  if (!st.exists()) return false;
  VSM_LOG(4, "TB: [%s] Requested user exists\n", __func__);
  // columnText reads a stored NULL as "" and stops at the first NUL, so such a value still counts
  // as present and comes back empty.
  value = st.columnText(0);
  return true;
}

// Only existence matters here. It inherits getConfig's rule that an error reads as absent.
bool SystemInstance::hasConfig(std::string key) {
  std::string ignored;
  return getConfig(std::move(key), ignored);
}

// ---- chats -----------------------------------------------------------------

bool SystemInstance::chatExist(int chatId, int& type, std::string& name) {
  // LIMIT 1 stops the step after one row. The outputs are written only after exists() has seen
  // that row.
  VsmStatement st(db, "SELECT type, name FROM chats WHERE chat_id = ? LIMIT 1;", __func__);
  if (!st.ok()) return false;
  st.bindInt(1, chatId);
  // This lookup has always reported its step failures as information.
  if (!st.exists(4)) return false;
  VSM_LOG(4, "TB: [%s] Requested chat exists %d\n", __func__, chatId);
  type = st.columnInt(0);
  name = st.columnText(1);
  return true;
}

// Drops the type and name; the failure logging is the same as in the full overload.
bool SystemInstance::chatExist(int chatId) {
  int type = 0;
  std::string name;
  return chatExist(chatId, type, name);
}

bool SystemInstance::isJoinedGroup(int chatId) {
  VsmStatement st(db, "SELECT type, am_i_admin FROM chats WHERE chat_id = ? LIMIT 1;", __func__);
  if (!st.ok()) return false;
  st.bindInt(1, chatId);
  if (!st.exists()) return false;
  // True only for a group chat in which am_i_admin is 0: a group joined but not administered. A
  // missing chat, a non-group chat or a failed step all give false.
  return st.columnInt(0) == VSM_CHAT_TYPE_GROUP && st.columnInt(1) == 0;
}

vsm_status_t SystemInstance::getChatStatus(int chatId, int& ready, int& blocked) {
  VsmStatement st(db, "SELECT * FROM chats WHERE chat_id = ? LIMIT 1;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  // No row yields VSM_FAILURE and a step error yields 24. In both cases `ready` and `blocked` keep
  // the caller's values.
  vsm_status_t status = st.stepRow(VSM_FAILURE);
  if (status != VSM_SUCCESS) return status;
  // SELECT * makes these positions depend on the table's column order: reordering the schema would
  // silently read other fields here.
  ready = st.columnInt(7);    // is_vessmar_protected
  blocked = st.columnInt(8);  // is_blocked
  return VSM_SUCCESS;
}

vsm_status_t SystemInstance::updateChatProtection(int chatId, int isVessmarProtected) {
  VsmStatement st(db, "UPDATE chats SET is_vessmar_protected = ? WHERE chat_id = ?", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  // Normalized to 0/1, e.g. an input of 5 stores 1. An UPDATE that matches no chat still ends in
  // SQLITE_DONE, so an unknown chatId reports success.
  st.bindInt(1, isVessmarProtected != 0 ? 1 : 0);
  st.bindInt(2, chatId);
  return st.execute();
}

vsm_status_t SystemInstance::updateChatBlocking(int chatId, int blocked) {
  VsmStatement st(db, "UPDATE chats SET is_blocked = ? WHERE chat_id = ?", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, blocked != 0 ? 1 : 0);
  st.bindInt(2, chatId);
  return st.execute();
}

vsm_status_t SystemInstance::setGroupChat(int chatId, vsm_chat_types_t chatType,
                                          std::string chatName, bool admin) {
  VsmStatement st(db,
                  "INSERT INTO chats (chat_id, type, name, am_i_admin, on_vessomar_app) "
                  "VALUES (?, ?, ?, ?, ?);",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindInt(2, static_cast<int>(chatType));
  st.bindText(3, chatName);
  st.bindInt(4, admin ? 1 : 0);
  // on_vessomar_app is always stored as 1 for chats created through this insert.
  st.bindInt(5, 1);
  vsm_status_t status = st.execute();
  if (status == VSM_SUCCESS) VSM_LOG(4, "TB: [%s] Records created Successfully!", __func__);
  return status;
}

vsm_status_t SystemInstance::setChat(int chatId, vsm_chat_types_t chatType,
                                     std::string chatName) {
  // A chat created this way is always marked as not administered (am_i_admin 0).
  return setGroupChat(chatId, chatType, std::move(chatName), false);
}

vsm_status_t SystemInstance::deleteChat(int chatId) {
  // One of the steps deleteChatRoom runs. Deleting an absent chat still reports success.
  VsmStatement st(db, "DELETE FROM chats WHERE chat_id = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  vsm_status_t status = st.execute();
  if (status == VSM_SUCCESS) VSM_LOG(4, "TB: Delete peer [%d]\n", chatId);
  return status;
}

// ---- vsmstate --------------------------------------------------------------

vsm_status_t SystemInstance::updateVsmStateTB(int current_state) {
  VsmStatement st(db, "INSERT OR REPLACE INTO vsmstate (fsm_state, system) VALUES (?, ?);",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, current_state);
  // Every state row carries the same fixed key, which is also what getGetVsmStateTB filters on.
  st.bindText(2, kVsmStateKey);
  vsm_status_t status = st.execute();
  if (status == VSM_SUCCESS) VSM_LOG(4, "Insert/Update of System state is successful");
  return status;
}

vsm_status_t SystemInstance::getGetVsmStateTB(int& current_state) {
  VsmStatement st(db, "SELECT * FROM vsmstate WHERE system = ? LIMIT 1;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindText(1, kVsmStateKey);
  vsm_status_t status = st.stepRow(VSM_FAILURE);
  if (status != VSM_SUCCESS) return status;
  VSM_LOG(4, "TB: Requested vsmstate exists\n");
  // Position 1 of SELECT * is read as the state, so fsm_state must stay second in the table.
  current_state = st.columnInt(1);  // fsm_state
  return VSM_SUCCESS;
}
