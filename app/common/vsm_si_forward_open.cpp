// Opening a container that came through a forward, on the two sides that
// hold a copy:
// - the recipient, which holds the container's record and images (they came
//   with the forward) and asks the owner, through the forwarder, for access;
//   the owner's grant carries no points of its own, so once granted the
//   secret comes from the container's points alone. An open may run before
//   the event loop stored the forward: its request is kept in a record for
//   the answer to reach;
// - the forwarder, which opens its copy with the owner's points 1 to 4, as
//   long as its own access from the owner lasts.
#include <exception>
#include <optional>
#include <string>

#include "VessomarProtocol.pb.h"
#include "vsm_container.h"
#include "vsm_container_check.h"
#include "vsm_crypto.h"
#include "vsm_forward_container.h"
#include "vsm_logging.h"
#include "vsm_si.h"
#include "vsm_splitkeys.h"

namespace {

// The states in which no open is possible, with their answer.
std::optional<std::string> closedStateAnswer(int state, const std::string& containerName) {
  switch (state) {
    case VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED:
      VSM_LOG(4, "Access revoked for this file %s", containerName.c_str());
      return "SPLITKEYS_REVOKED";
    case VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED:
      VSM_LOG(4, "Owner deleted the file at their end %s", containerName.c_str());
      return "SPLITKEYS_DELETED";
    case VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED:
      VSM_LOG(4, "Owner denied file access for the file %s", containerName.c_str());
      return "SPLITKEYS_DENIED";
    default:
      return std::nullopt;
  }
}

bool chatReadyForForwardedFiles(SystemInstance& si, int chatId) {
  if (chatId <= 0 || !si.chatExist(chatId)) {
    VSM_LOG(1, "User doesn't exist: %d\n", chatId);
    return false;
  }
  int ready = 0, blocked = 0;
  si.getChatStatus(chatId, ready, blocked);
  if (ready == 0) {
    VSM_LOG(1, "Peer [%d] has not accepted invite yet.", chatId);
    return false;
  }
  if (blocked == 1) {
    VSM_LOG(1, "Peer [%d] has blocked me.", chatId);
    return false;
  }
  return true;
}

// The record a copy must name: at the recipient, the one its record of the
// forward names; at the forwarder, the one of the points it holds for the
// container from the owner. "" when there is none.
std::string recordThatOpens(SystemInstance& si, int chatId, bool outgoing,
                            const std::string& containerName, const std::string& digest) {
  std::string name;
  if (!outgoing) {
    si.getForwardRecipientSplitKeysTB(chatId, digest, name);
    return name;
  }
  int ownerChatId = 0;
  si.getForwardRelayTB(0, chatId, digest, ownerChatId);
  si.getReceivedSplitKeysTB(ownerChatId, containerName, std::nullopt, name);
  return name;
}

// Where a secret comes from, or why there is none: `answer` is then the
// status word, or "" for a failure.
struct SecretOutcome {
  std::optional<uint64_t> secret;
  std::string answer;
};

SecretOutcome noSecret(std::string answer = std::string()) { return {std::nullopt, answer}; }

// The container's points 5 to 8, under the record's metadata key.
std::string containerPoints(const Blob& blob, const VsmKeyNonce& metadataKey) {
  return VsmCrypto().decryptData(blob.splitkeyspts().data(), metadataKey.key, metadataKey.nonce);
}

SecretOutcome forwarderSecret(SystemInstance& si, int recipientChatId, const Blob& blob,
                              const VsmKeyNonce& metadataKey, const std::string& containerName) {
  VSM_LOG(4, "Decrypt <<- outgoing file <<");
  const std::string& digest = blob.hash().data();
  int ownerChatId = 0, state = 0;
  si.getForwardRelayTB(0, recipientChatId, digest, ownerChatId, std::nullopt, std::nullopt,
                       state);
  if (std::optional<std::string> closed = closedStateAnswer(state, containerName)) {
    return noSecret(*closed);
  }
  // The points of this very container: the owner's chat may hold others of
  // the same content (an earlier container, a chat set up anew).
  int64_t expiry = 0;
  std::string encryptedPoints;
  si.getReceivedSplitKeysForContainerTB(ownerChatId, containerName, digest, std::nullopt,
                                        std::nullopt, expiry, encryptedPoints);
  if (si.isExpired(expiry)) {
    VSM_LOG(4, "Forwarded messages disappear once expired");
    return noSecret("FORWARD_DISAPPEARING_MESSAGES");
  }
  if (encryptedPoints.empty()) {
    VSM_LOG(1, "Peer SplitKeys points are not present");
    return noSecret();
  }
  const std::string ownerPoints =
      VsmCrypto().decryptData(encryptedPoints, metadataKey.key, metadataKey.nonce);
  if (ownerPoints.empty()) {
    VSM_LOG(1, "Peer SplitKeys points of %s cannot be decrypted", containerName.c_str());
    return noSecret();
  }
  uint64_t secret = 0;
  if (!vsmRebuildSecret(ownerPoints, containerPoints(blob, metadataKey), VSM_SPLIT_THRESHOLD,
                        secret)) {
    return noSecret();
  }
  return {secret, ""};
}

// Asks the owner, through the forwarder, for access to the file (type 15).
// The record is marked before the request leaves, so a second open does not
// ask again; a copy opened before its forward was stored gets its record
// here, which the owner's answer and the forward find. Nothing is sent, and
// nullopt returned, when the record moved on since it was read (an answer
// or a revocation came in between); "" when the request cannot be built or
// the record not written.
std::optional<std::string> requestAccess(SystemInstance& si, int relayChatId, const Blob& blob,
                                         const std::string& userId, const std::string& userName,
                                         int seqNo, const char* answer) {
  const std::string& digest = blob.hash().data();
  VessPDU request;
  request.set_msgtype(VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST);
  PeerSplitKeysPtsRequest* req = request.mutable_splitkeysreq();
  req->set_filename(si.removeVsmExtensionIfPresent(blob.filename() + ".vsm"));
  req->mutable_hash()->set_data(digest);
  req->set_forid(userId);
  req->set_forname(userName);
  std::string bytes;
  if (!request.SerializeToString(&bytes)) {
    VSM_LOG(1, "Failed to serialize vessTxPdu to byte stream.");
    return "";
  }
  const vsm_status_t marked = si.requestForwardRecipientTB(
      relayChatId, blob.filename() + ".vsm", digest, vsmContainerRecordName(blob));
  if (marked == VSM_NATIVE_DB_ZERO_ROW_FOUND) return std::nullopt;
  if (marked != VSM_SUCCESS) return "";
  si.invokeAppMsgCallback(relayChatId, VSM_APP_STATUS_FORWARD_SPLITKEYS_REQUEST, 0, bytes, seqNo);
  return answer;
}

// The secret once the owner's answer arrived: its points are the
// encryption of an empty text, so the container's own points rebuild it.
SecretOutcome grantedSecret(SystemInstance& si, int relayChatId, const Blob& blob,
                            const VsmKeyNonce& metadataKey) {
  int minShare = 0;
  std::string ownersPoints;
  si.getOwnersForwardRecipientSplitKeysPointsTB(relayChatId, blob.hash().data(), minShare,
                                                ownersPoints);
  if (ownersPoints.empty()) {
    VSM_LOG(1, "Peer SplitKeys points are not present");
    return noSecret();
  }
  uint64_t secret = 0;
  if (!vsmRebuildSecret("", containerPoints(blob, metadataKey), 0, secret)) return noSecret();
  return {secret, ""};
}

SecretOutcome recipientSecret(SystemInstance& si, int relayChatId, const Blob& blob,
                              const VsmKeyNonce& metadataKey, const std::string& containerName,
                              int seqNo) {
  VSM_LOG(4, "Decrypt ->> incoming file <<");
  std::string userId, userName;
  if (!si.getConfig("user_id", userId)) {
    VSM_LOG(1, "User email is not set");
    return noSecret();
  }
  if (!si.getConfig("username", userName)) {
    VSM_LOG(1, "User name is not set");
    return noSecret();
  }

  // The event loop may store an answer or a revocation between reading the
  // record and asking; the record is then read once more.
  for (int look = 0; look < 2; ++look) {
    int state = 0;
    int64_t expiry = 0;
    si.getForwardRecipientSplitKeysTB(relayChatId, blob.hash().data(), std::nullopt, state,
                                      expiry);
    if (state == VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST) {
      VSM_LOG(4, "Already access requested from the owner");
      return noSecret("SPLITKEYS_REQUESTED");
    }
    if (std::optional<std::string> closed = closedStateAnswer(state, containerName)) {
      return noSecret(*closed);
    }
    const char* word = nullptr;
    if (state == VSM_SPLITKEYS_STATE_TYPE_NONE) {
      VSM_LOG(4, "OTSP is not yet got, requesting ...");
      word = "SPLITKEYS_REQUESTING";
    } else if (si.isExpired(expiry)) {
      VSM_LOG(4, "Access timer expired, requesting renew");
      word = "SPLITKEYS_EXPIRED";
    } else {
      return grantedSecret(si, relayChatId, blob, metadataKey);
    }
    if (std::optional<std::string> asked =
            requestAccess(si, relayChatId, blob, userId, userName, seqNo, word)) {
      return noSecret(*asked);
    }
  }
  VSM_LOG(1, "Record of %s of peer %d changed twice while it was opened", containerName.c_str(),
          relayChatId);
  return noSecret();
}

}  // namespace

std::string SystemInstance::vsm_decrypt_a_forwarded_file(int chatId, std::string fPath,
                                                         std::string fileName, bool outgoing,
                                                         std::optional<uint32_t> seqNo) {
  const std::string inputPath = fPath + "/" + fileName;
  VSM_LOG(4, "Decrypting forwarded file [%s] from peer [%d]", inputPath.c_str(), chatId);
  if (!chatReadyForForwardedFiles(*this, chatId)) return "";
  try {
    // The ciphertext stays in the container until the open needs it.
    Blob blob;
    VsmCiphertext ciphertext;
    if (!vsmReadForwardedContainer(*this, inputPath, blob, ciphertext)) return "";
    const std::string storedName = blob.filename();
    const std::string containerName = storedName + ".vsm";

    // The forwarder finds the record it passed on to the recipient chat;
    // the recipient, the one that came with the forward.
    const VsmKdfRecord record = getKdfRecord(chatId, outgoing ? "SentKdfs" : "ReceivedKdfs",
                                             vsmContainerRecordName(blob));
    const VsmKeyNonce metadataKey = deriveMetadataKey(record);
    const SecretOutcome outcome =
        outgoing ? forwarderSecret(*this, chatId, blob, metadataKey, containerName)
                 : recipientSecret(*this, chatId, blob, metadataKey, containerName,
                                   static_cast<int>(seqNo.value_or(0)));
    if (!outcome.secret) return outcome.answer;
    // The copy must name what opens it, and its own points, all that a
    // recipient has, must rebuild the secret.
    if (!vsmContainerNamesMatch(blob,
                                recordThatOpens(*this, chatId, outgoing, containerName,
                                                blob.hash().data()),
                                record, inputPath) ||
        !vsmContainerPointsRebuild(blob, metadataKey, *outcome.secret, inputPath)) {
      return "";
    }
    return vsmOpenCiphertext(ciphertext, blob.hash().data(), record, *outcome.secret, fPath,
                             storedName);
  } catch (const std::exception& e) {
    VSM_LOG(1, "Failed to open %s: %s", inputPath.c_str(), e.what());
    return "";
  }
}
