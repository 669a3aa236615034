// The method wrappers: each calls the core through `si` and turns the
// outcome into a result text. None raises an error response.
#include <cjson/cJSON.h>

#include <algorithm>

#include "vsm_apis.h"
#include "vsm_json.h"
#include "vsm_logging.h"

namespace {

// The compact JSON text of {"<member>":"<value>"}, as a success response.
// A value that is not valid UTF-8 (a path built from a name that was not)
// would not be JSON text: the method's failure result, the empty text, is
// answered instead.
std::string structuredResult(const char* member, const std::string& value, int seqno) {
  const bool valid = SystemInstance::isValidUtf8(value);
  if (!valid) VSM_LOG(1, "Result of %s is not valid UTF-8; answered empty", member);
  JsonDoc doc(cJSON_CreateObject());
  cJSON_AddStringToObject(doc.get(), member, valid ? value.c_str() : "");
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

const char* accessStateWord(int state) {
  switch (state) {
    case VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE:
      return "active";
    case VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST:
      return "requested";
    case VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED:
      return "revoked";
    case VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED:
      return "blocked";
    default:
      return "invalid state";
  }
}

// Both access-state methods; `caller` names the method in its log line.
std::string fileAccessState(const char* caller, int chatId, const std::string& fileName,
                            bool outgoing, int seqno) {
  int state = 0;
  // An empty name would make the lookups match by a digest never given.
  if (!fileName.empty()) {
    if (outgoing) {
      si.getReceivedSplitKeysTB(chatId, fileName, std::nullopt, std::nullopt, state);
    } else {
      bool revoked = false;
      if (si.getSentSplitKeysTB(chatId, fileName, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, revoked) == VSM_SUCCESS) {
        state = revoked ? VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED
                        : VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE;
      }
    }
  }
  vsm_log(4, VSM_LOG_PREFIX "Filename %s File State: %d", 4, caller, __LINE__, __FILE__,
          fileName.c_str(), state);
  return structuredResult("fileAccessState", accessStateWord(state), seqno);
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

std::string cjsonEncryptFile(int chatId, const std::string& filePath, const std::string& fileName,
                             bool deleteInputFile, int seqno) {
  return structuredResult("encryptedFile",
                          si.vsm_encrypt_a_file(chatId, filePath, fileName, deleteInputFile),
                          seqno);
}

void cjsonFreshOtsp(int chatId, const std::string& filePath, int seqno) {
  // The seqno travels as the core's unsigned number and comes back unchanged
  // in the notification.
  si.vsm_send_first_otsp(chatId, filePath, static_cast<uint32_t>(seqno));
}

std::string cjsonDecryptFile(int chatId, const std::string& filePath, const std::string& fileName,
                             int direction, int seqno) {
  return structuredResult("decryptedFile",
                          si.vsm_decrypt_a_file(chatId, filePath, fileName, direction != 0),
                          seqno);
}

bool cjsonRevokeMsg(int chatId, const std::string& fileName) {
  const std::string vsmFileName = SystemInstance::lastPathComponent(fileName);
  VSM_LOG(4, "Received filename %s", vsmFileName.c_str());
  if (chatFlags(chatId).ready != 1) return false;
  // Revocation matches the file's digest; the request names its container.
  std::string fileHash;
  if (vsmFileName.empty() ||
      si.getSentSplitKeysTB(chatId, vsmFileName, fileHash) != VSM_SUCCESS) {
    VSM_LOG(1, "No split keys were sent for %s", vsmFileName.c_str());
    return false;
  }
  return si.revokeMessage(chatId, fileHash, true);
}

std::string cjsonGetFileAccessState(int chatId, const std::string& fileName, bool outgoing,
                                    int seqno) {
  return fileAccessState(__func__, chatId, fileName, outgoing, seqno);
}

std::string cjsonGetFileForwardAccessState(int chatId, const std::string& fileName,
                                           bool outgoing, int seqno) {
  return fileAccessState(__func__, chatId, fileName, outgoing, seqno);
}

void cjsonSetFileAccessState(int chatId, const std::string& vsmFilename, bool outgoing,
                             bool allowDownload, bool allowForward, int accessTime) {
  if (!outgoing) return;
  // A period below 0 grants no access, and is recorded as 0: the points
  // carry the recorded period to the peer, and a peer of an earlier version
  // reads a negative one as about 136 years.
  si.updateSentSplitKeysFileAttributesTB(chatId, SystemInstance::lastPathComponent(vsmFilename),
                                         allowDownload, allowForward, std::max(accessTime, 0));
}

std::string cjsonForwardFile(int chatId, int forwardToChatId, const std::string& forwardToName,
                             const std::string& filePath, const std::string& fileName,
                             bool outgoing, int seqno) {
  const VsmFileResult result =
      si.vsm_file_forward_peer_add_request(chatId, forwardToChatId, forwardToName, filePath,
                                           fileName, outgoing, static_cast<uint32_t>(seqno));
  return structuredResult("forwardedFile", result.success ? result.filepath : "", seqno);
}

std::string cjsonDecryptForwardedFile(int chatId, const std::string& filePath,
                                      const std::string& fileName, bool outgoing, int seqno) {
  return structuredResult("decryptedFile",
                          si.vsm_decrypt_a_forwarded_file(chatId, filePath, fileName, outgoing,
                                                          static_cast<uint32_t>(seqno)),
                          seqno);
}

bool cjsonAnswerForwardRequest(int chatId, const std::string& fileName,
                               const std::string& fileHash, bool grant,
                               const std::optional<std::string>& recipientId, int seqno) {
  return si.vsm_owner_relay_forward_sk_response(chatId, fileHash, fileName, grant,
                                                static_cast<uint32_t>(seqno), recipientId);
}
