// Chat deletion: a fixed sequence of table deletes and the removal of the
// chat's image directory. No transaction: each step stands on its own, and a
// failing step neither stops the sequence nor undoes the earlier ones.
#include <string>

#include "vsm_logging.h"
#include "vsm_si.h"

namespace {

struct DeleteStep {
  vsm_status_t (SystemInstance::*run)(int chatId);
  const char* name;
};

// In order; the image directory goes right after the first step.
constexpr DeleteStep kSteps[] = {
    {&SystemInstance::deleteSentKgmsToPeerTB, "deleteSentKgmsToPeerTB"},
    {&SystemInstance::deleteSentKdfsToPeerTB, "deleteSentKdfsToPeerTB"},
    {&SystemInstance::deleteSentSplitKeysForPeerTB, "deleteSentSplitKeysForPeerTB"},
    {&SystemInstance::deleteReceivedKgmsForPeerTB, "deleteReceivedKgmsForPeerTB"},
    {&SystemInstance::deleteReceivedKdfsForPeerTB, "deleteReceivedKdfsForPeerTB"},
    {&SystemInstance::deleteReceivedSplitKeysForPeerTB, "deleteReceivedSplitKeysForPeerTB"},
    {&SystemInstance::deletePeerMessagesTB, "deletePeerMessagesTB"},
    {&SystemInstance::deleteFilesForPeerTB, "deleteFilesForPeerTB"},
    {&SystemInstance::deleteChat, "deleteChat"},
    {&SystemInstance::deleteForwardOwnerSplitKeysTB, "deleteForwardOwnerSplitKeysTB"},
    {&SystemInstance::deleteForwardRelaySplitKeysTB, "deleteForwardRelaySplitKeysTB"},
    {&SystemInstance::deleteForwardRecipientSplitKeysForPeerTB,
     "deleteForwardRecipientSplitKeysForPeerTB"},
};

}  // namespace

vsm_status_t SystemInstance::deleteChatRoom(int chatId) {
  vsm_status_t status = VSM_SUCCESS;
  for (const DeleteStep& step : kSteps) {
    status = (this->*step.run)(chatId);
    VSM_LOG(4, "TB: Done %s\n", step.name);
    if (step.run == &SystemInstance::deleteSentKgmsToPeerTB) {
      deleteDirectoryRecursively(getHomePath() + "chats/" + std::to_string(chatId));
    }
  }
  return status;
}
