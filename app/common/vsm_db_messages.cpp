// Table methods of `Messages`: the chat messages the chat client reports,
// kept only to answer whether a message was sent protected.
#include <string>

#include "vsm_db.h"
#include "vsm_logging.h"
#include "vsm_si.h"

// Adds one row per call, even for a (chat, message) pair already stored, since no column of
// Messages is unique; message_id, last_msg_activity and is_deleted take their column defaults.
vsm_status_t SystemInstance::insertMessagesTB(int msgId, int chatId, int fromId,
                                              std::string msgText, std::string msgType,
                                              std::string mediaPath, std::string filename,
                                              int fileSessionTimeout, int canDownload,
                                              int canForward, int numPeerSplitKeysRequest,
                                              std::string forwardedTo,
                                              int sentVessomarProtected) {
  VsmStatement st(db,
                  "INSERT INTO Messages (msg_id, chat_id, from_id, message_text, message_type, "
                  "media_path, filename, file_session_timeout, num_peer_splitkeys_requests, "
                  "forwarded_to, sent_vessomar_protected, can_download, can_forward) VALUES "
                  "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, msgId);
  st.bindInt(2, chatId);
  st.bindInt(3, fromId);
  st.bindText(4, msgText);
  st.bindText(5, msgType);
  st.bindText(6, mediaPath);
  st.bindText(7, filename);
  st.bindInt(8, fileSessionTimeout);
  // The statement's column order, not the parameter order: the request
  // count comes before the three flags.
  st.bindInt(9, numPeerSplitKeysRequest);
  st.bindText(10, forwardedTo);
  // The three flags are stored as 0 or 1 whatever nonzero value the caller passes: 2 and -1 both
  // become 1, the value sentMessageProtectedTB tests for.
  st.bindInt(11, sentVessomarProtected != 0 ? 1 : 0);
  st.bindInt(12, canDownload != 0 ? 1 : 0);
  st.bindInt(13, canForward != 0 ? 1 : 0);
  vsm_status_t status = st.execute();
  if (status == VSM_SUCCESS) VSM_LOG(4, "Records created Successfully!");
  return status;
}

// False stands alike for a prepare failure, a step failure, a missing row and an unprotected
// message; with duplicate rows the first row the lookup steps to answers.
bool SystemInstance::sentMessageProtectedTB(int chatId, int msgId) {
  // This lookup has always reported a prepare failure as information.
  VsmStatement st(db, "SELECT * FROM Messages WHERE chat_id = ? and msg_id = ?;", __func__,
                  VsmDbMsgStyle::kStandard, 4);
  if (!st.ok()) return false;
  st.bindInt(1, chatId);
  st.bindInt(2, msgId);
  // stepRow is told which status means no row, so that case is logged apart from a failure before
  // both fold into false.
  vsm_status_t status = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (status == VSM_NATIVE_DB_ZERO_ROW_FOUND) {
    VSM_LOG(2, "TB: [%s] Zero row found for chatId: %d msgId %d\n", __func__, chatId, msgId);
  }
  if (status != VSM_SUCCESS) return false;
  VSM_LOG(4, "TB: Requested expiry time");
  return st.columnInt(12) != 0;  // sent_vessomar_protected
}

// Removes every message row of the chat, from any sender, and touches neither other chats' rows
// nor the split-key tables.
vsm_status_t SystemInstance::deletePeerMessagesTB(int chatId) {
  VsmStatement st(db, "DELETE FROM Messages WHERE chat_id = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  vsm_status_t status = st.execute();
  if (status == VSM_SUCCESS) VSM_LOG(4, "TB: Delete peer [%d]\n", chatId);
  return status;
}
