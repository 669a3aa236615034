// The receiving side of a group chat: a type-10 message from a chat not yet
// known. The message is read and checked before anything is written, so a
// refused one leaves no trace, and a group whose material cannot be stored
// is removed again; the sender gets no answer.
#include <string>

#include "vsm_chat_setup.h"
#include "vsm_fsm.h"
#include "vsm_fsm_notify.h"
#include "vsm_key_material.h"
#include "vsm_logging.h"

bool vsm_cb_received_add_new_group_request(SystemInstance& si, EventPayload* payload) {
  if (payload->chatId <= 0) {
    VSM_LOG(1, "Group request for invalid chat [%d] dropped", payload->chatId);
    return false;
  }
  VessPDU received;
  if (!received.ParseFromString(payload->pdu)) {
    VSM_LOG(1, "Failed to parse vessRxPdu from byte stream");
    vsmRaiseFailed(si, *payload);
    return false;
  }
  if (vsm_setup_message_refused(si, *payload, received)) return false;

  // The folder before the row, as on the creating side: a chat row without
  // its material would turn every later request into "existing group".
  const std::string dir = vsm_chat_directory(si, payload->chatId, "received");
  if (!vsm_make_chat_directory(si, dir) ||
      si.setGroupChat(payload->chatId, VSM_CHAT_TYPE_GROUP, payload->mName, false) !=
          VSM_SUCCESS) {
    vsmRaiseFailed(si, *payload);
    return false;
  }
  if (!vsm_store_received_key_material(si, payload->chatId, VsmMaterialFlow::kGroupSetup,
                                       dir, received)) {
    vsm_forget_chat_setup(si, payload->chatId);
    vsmRaiseFailed(si, *payload);
    return false;
  }

  VSM_LOG(4, "New chat group added %d [%s]\n", payload->chatId, payload->mName.c_str());
  si.invokeAppMsgCallback(payload->chatId, VSM_APP_STATUS_GROUP_ADD_ACCEPTED, 0, std::string(),
                          payload->seqno);
  return true;
}
