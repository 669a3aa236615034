// Chat deletion: a fixed sequence of table deletes and the removal of the
// chat's image directory. No transaction: each step stands on its own, and a
// failing step neither stops the sequence nor undoes the earlier ones.
#include <string>

#include "vsm_logging.h"
#include "vsm_si.h"

vsm_status_t SystemInstance::deleteChatRoom(int chatId) {
  vsm_status_t status = deleteSentKgmsToPeerTB(chatId);
  VSM_LOG(4, "TB: Done deleteSentKgmsToPeerTB\n");
  deleteDirectoryRecursively(getHomePath() + "chats/" + std::to_string(chatId));
  status = deleteSentKdfsToPeerTB(chatId);
  VSM_LOG(4, "TB: Done deleteSentKdfsToPeerTB\n");
  status = deleteSentSplitKeysForPeerTB(chatId);
  VSM_LOG(4, "TB: Done deleteSentSplitKeysForPeerTB\n");
  status = deleteReceivedKgmsForPeerTB(chatId);
  VSM_LOG(4, "TB: Done deleteReceivedKgmsForPeerTB\n");
  status = deleteReceivedKdfsForPeerTB(chatId);
  VSM_LOG(4, "TB: Done deleteReceivedKdfsForPeerTB\n");
  status = deleteReceivedSplitKeysForPeerTB(chatId);
  VSM_LOG(4, "TB: Done deleteReceivedSplitKeysForPeerTB\n");
  status = deletePeerMessagesTB(chatId);
  VSM_LOG(4, "TB: Done deletePeerMessagesTB\n");
  status = deleteFilesForPeerTB(chatId);
  VSM_LOG(4, "TB: Done deleteFilesForPeerTB\n");
  status = deleteChat(chatId);
  VSM_LOG(4, "TB: Done deleteChat\n");
  status = deleteForwardOwnerSplitKeysTB(chatId);
  VSM_LOG(4, "TB: Done deleteForwardOwnerSplitKeysTB\n");
  status = deleteForwardRelaySplitKeysTB(chatId);
  VSM_LOG(4, "TB: Done deleteForwardRelaySplitKeysTB\n");
  status = deleteForwardRecipientSplitKeysForPeerTB(chatId);
  VSM_LOG(4, "TB: Done deleteForwardRecipientSplitKeysForPeerTB\n");
  return status;
}
