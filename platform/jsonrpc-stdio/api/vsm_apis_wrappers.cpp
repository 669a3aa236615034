// The method wrappers: each calls the core through `si` and turns the
// outcome into a result text. None raises an error response.
#include <cjson/cJSON.h>

#include "vsm_apis.h"
#include "vsm_json.h"
#include "vsm_logging.h"

namespace {

// The compact JSON text of {"<member>":"<value>"}, as a success response.
std::string structuredResult(const char* member, const std::string& value, int seqno) {
  JsonDoc doc(cJSON_CreateObject());
  cJSON_AddStringToObject(doc.get(), member, value.c_str());
  return createSuccessResponse(printCompact(doc.get()), seqno);
}

struct ChatFlags {
  int ready;
  int blocked;
};

// A chat without a row keeps both flags at -1: not protected.
ChatFlags chatFlags(int chatId) {
  ChatFlags flags{-1, -1};
  si.getChatStatus(chatId, flags.ready, flags.blocked);
  return flags;
}

}  // namespace

std::string cjsonVersion(int seqno) { return structuredResult("version", "0.0.9", seqno); }

std::string cjsonIsChatClient(const std::string& mimeHeader, int seqno) {
  bool found = si.containsChatVersion(mimeHeader);
  if (found) {
    VSM_LOG(4, "Chat-Version: 1.0 found!");
  } else {
    VSM_LOG(4, "Chat-Version: 1.0 not found.");
  }
  return structuredResult("isChatClient", found ? "true" : "false", seqno);
}

bool cjsonSetConfiguration(const std::string& key, const std::string& value) {
  return si.setConfig(key, value) == VSM_SUCCESS;
}

bool cjsonIsPeerAdded(int chatId) { return si.chatExist(chatId); }

void cjsonAddMessage(int msgId, int chatId, int fromId, const std::string& msgText,
                     const std::string& msgType, const std::string& mediaPath,
                     const std::string& fileName, int fileSessionTimeout, int canDownload,
                     int canForward, int numPeerSplitKeysRequest, const std::string& forwardedTo,
                     int sentVessomarProtected) {
  si.insertMessagesTB(msgId, chatId, fromId, msgText, msgType, mediaPath, fileName,
                      fileSessionTimeout, canDownload, canForward, numPeerSplitKeysRequest,
                      forwardedTo, sentVessomarProtected);
}

bool cjsonIsChatVessomarProtected(int chatId) {
  ChatFlags flags = chatFlags(chatId);
  return flags.ready == 1 && flags.blocked == 0;
}

bool cjsonIsMsgVessomarProtected(int chatId, int msgId) {
  return si.sentMessageProtectedTB(chatId, msgId);
}

bool cjsonDeleteChat(int chatId) {
  if (chatFlags(chatId).ready != 1) return false;
  si.deleteChatRoom(chatId);
  VSM_LOG(4, "Deleting chat room");
  return true;
}
