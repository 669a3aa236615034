// The creating side of a group chat.
//
// A group is set up in one direction only: the creator records the chat as
// a group it administers, draws the key material and hands the caller the
// type-10 message to deliver. The chat becomes protected only together with
// a message that carries its material, so a failure leaves no protected
// group whose members never received the keys; nor does it leave the
// group's row, which would stand in the way of the next attempt.
#include <string>

#include "VessomarProtocol.pb.h"
#include "vsm_chat_setup.h"
#include "vsm_key_material.h"
#include "vsm_logging.h"
#include "vsm_si.h"

namespace {

// What vsm_add_new_group answers instead of a message.
const std::string kNoMessage;
const std::string kFailed = "1";

// The type-10 message with the group's new material, stored as sent; empty
// after the log line when it could not be made.
std::string drawGroupMessage(SystemInstance& si, int chatId, const std::string& chatName) {
  VessPDU request;
  request.set_msgtype(VSM_PDU_MSG_TYPE_GROUP_ADD_REQUEST);
  if (!vsm_draw_key_material(si, chatId, VsmMaterialFlow::kGroupSetup, chatName, request)) {
    return std::string();
  }
  std::string bytes;
  if (!request.SerializeToString(&bytes)) {
    VSM_LOG(1, "Failed to serialize VessPDU to byte stream.");
    return std::string();
  }
  return bytes;
}

bool markedProtected(SystemInstance& si, int chatId) {
  if (si.updateChatProtection(chatId, VSM_PEER_PROTECTED) == VSM_SUCCESS) return true;
  VSM_LOG(1, "Group [%d] not set up: its protection could not be stored", chatId);
  return false;
}

}  // namespace

std::string SystemInstance::vsm_add_new_group(int chatId, std::string chatName) {
  if (chatId <= 0) {
    VSM_LOG(1, "Group set-up for invalid chat [%d] refused", chatId);
    return kNoMessage;
  }
  // Chats belong to a vault: without one this side could answer none of its
  // members' key requests (every received message waits for the vault), and
  // a set-up with one peer is refused alike.
  if (!hasConfig("user_id")) {
    VSM_LOG(1, "Group %s [%d] refused: there is no vault\n", chatName.c_str(), chatId);
    return kFailed;
  }
  int type = VSM_CHAT_TYPE_NONE;
  switch (vsm_look_up_chat(*this, chatId, type)) {
    case VsmChatLookup::kFailed:
      VSM_LOG(1, "Group %s [%d] refused: the chat could not be looked up\n", chatName.c_str(),
              chatId);
      return kNoMessage;
    case VsmChatLookup::kKnown:
      if (type == VSM_CHAT_TYPE_GROUP && vsm_setup_left_unfinished(*this, chatId)) {
        VSM_LOG(2, "Group %s [%d] was left unfinished: it is set up anew\n", chatName.c_str(),
                chatId);
        vsm_forget_chat_setup(*this, chatId);
        break;
      }
      if (type == VSM_CHAT_TYPE_GROUP) {
        VSM_LOG(1, "Group %s [%d] already exists\n", chatName.c_str(), chatId);
        return std::to_string(VSM_APP_STATUS_GROUP_ALREADY_EXISTS);
      }
      // A second row under the id of a chat with one peer would mix the two
      // chats' material; that peer would never receive the group's.
      VSM_LOG(1, "Group %s [%d] refused: the chat exists with type %d\n", chatName.c_str(),
              chatId, type);
      return kNoMessage;
    case VsmChatLookup::kUnknown:
      break;
  }

  // The folder comes before the row: when it cannot be made, nothing is left
  // that would make the next attempt answer "already exists".
  if (!vsm_make_chat_directory(*this, vsm_chat_directory(*this, chatId, "sent"))) return kFailed;
  if (setGroupChat(chatId, VSM_CHAT_TYPE_GROUP, chatName, true) != VSM_SUCCESS) return kNoMessage;

  const std::string bytes = drawGroupMessage(*this, chatId, chatName);
  // Only a protected group is finished; any other would answer "already
  // exists" from now on and could not be deleted either.
  if (bytes.empty() || !markedProtected(*this, chatId)) {
    vsm_forget_chat_setup(*this, chatId);
    return kFailed;
  }
  VSM_LOG(4, "New group added successfully: %d\n", chatId);
  return bytes;
}
