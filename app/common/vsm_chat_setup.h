// Looking up a chat before a set-up, and rolling back one that failed or was
// left unfinished. The peer set-up, the group set-up (both sides) and the
// dispatcher share these, so that every set-up judges a known chat and
// removes a failed one the same way.
#ifndef VSM_CHAT_SETUP_H_
#define VSM_CHAT_SETUP_H_

#include "vsm_si.h"

// Whether a chat is known. chatExist answers false for a lookup that failed
// as well; a set-up must not take such a chat for a new one, since it would
// add a second row for it and, failing, remove the chat with all it holds.
// `type` is the chat's type when it is known. Logs nothing.
enum class VsmChatLookup { kKnown, kUnknown, kFailed };
VsmChatLookup vsm_look_up_chat(SystemInstance& si, int chatId, int& type);

// Undoes a set-up that recorded a new chat and then failed: the chat's row
// goes again with everything stored for it (its rows and its folder under
// "chats/"), so that the next attempt starts from nothing rather than from
// an unprotected chat that later set-ups take for one that exists. Logs (2)
// "Set-up of chat [%d] failed: the chat and what it stored are removed".
void vsm_forget_chat_setup(SystemInstance& si, int chatId);

// Whether the set-up of the known chat chatId was left unfinished: the chat
// is neither protected nor blocked. A peer set-up is cut short so by a kill
// or a lost message; a group set-up, which runs within one call or one event
// and removes its chat when it fails, only by a kill. Either would stand in
// the way of every later set-up for good. False when its status cannot be
// read.
bool vsm_setup_left_unfinished(SystemInstance& si, int chatId);

#endif  // VSM_CHAT_SETUP_H_
