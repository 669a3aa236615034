/*
 * Judges and undoes chat set-ups through SystemInstance alone, keeping no state of its own.
 */
#include "vsm_chat_setup.h"

#include <string>

#include "vsm_logging.h"

VsmChatLookup vsm_look_up_chat(SystemInstance& si, int chatId, int& type) {
  std::string name;
  if (si.chatExist(chatId, type, name)) return VsmChatLookup::kKnown;
  int ready = 0, blocked = 0;
  // chatExist said no. A status read that also fails means there is no such chat, while one that
  // succeeds means the chat is there and the lookup itself failed.
  return si.getChatStatus(chatId, ready, blocked) == VSM_FAILURE ? VsmChatLookup::kUnknown
                                                                  : VsmChatLookup::kFailed;
}

void vsm_forget_chat_setup(SystemInstance& si, int chatId) {
  VSM_LOG(2, "Set-up of chat [%d] failed: the chat and what it stored are removed", chatId);
  si.deleteChatRoom(chatId);
}

bool vsm_setup_left_unfinished(SystemInstance& si, int chatId) {
  int ready = 0, blocked = 0;
  return si.getChatStatus(chatId, ready, blocked) == VSM_SUCCESS && ready == 0 && blocked == 0;
}
