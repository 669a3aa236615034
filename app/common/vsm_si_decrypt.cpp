// Opening a container: by its owner with the recorded secret, or by the peer
// with the secret rebuilt from the owner's points; and reading a container's
// metadata alone.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "VessomarProtocol.pb.h"
#include "vsm_container.h"
#include "vsm_container_check.h"
#include "vsm_crypto.h"
#include "vsm_logging.h"
#include "vsm_si.h"
#include "vsm_splitkeys.h"

namespace {

// The renewal request for a container, serialized; empty when it cannot be.
std::string renewalRequest(const std::string& vsmFileName, const std::string& fileHash) {
  VessPDU request;
  request.set_msgtype(VSM_PDU_MSG_TYPE_SPLITKEYS_REQUEST);
  request.mutable_splitkeysreq()->set_filename(vsmFileName);
  request.mutable_splitkeysreq()->mutable_hash()->set_data(fileHash);
  std::string bytes;
  if (!request.SerializeToString(&bytes)) bytes.clear();
  return bytes;
}

// The word an open answers for a row that waits for the owner or that the
// owner closed; nothing for any other state.
std::optional<std::string> stateWord(int state, const std::string& vsmFileName) {
  switch (state) {
    case VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST:
      VSM_LOG(4, "Already access requested from peer");
      return "SPLITKEYS_REQUESTED";
    case VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED:
      VSM_LOG(4, "Access revoked for this file %s", vsmFileName.c_str());
      return "SPLITKEYS_REVOKED";
    case VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED:
      VSM_LOG(4, "Peer deleted the file at their end %s", vsmFileName.c_str());
      return "SPLITKEYS_DELETED";
    default:
      return std::nullopt;
  }
}

// The container as the peer's open reads it: its fields, where it lies and
// the record it names.
struct PeerContainer {
  const Blob& blob;
  const std::string& path;
  const VsmKdfRecord& record;
  const VsmKeyNonce& metadataKey;
};

// The owner's points rebuild the secret, which the container's own points
// must rebuild as well: they are what a forward's recipient opens it with.
std::optional<uint64_t> rebuildSecret(const std::string& vsmFileName,
                                      const std::string& encryptedPoints,
                                      const PeerContainer& container) {
  if (encryptedPoints.empty()) {
    VSM_LOG(1, "Peer SplitKeys points are not present");
    return std::nullopt;
  }
  const VsmKeyNonce& metadataKey = container.metadataKey;
  const std::string ownerPoints =
      VsmCrypto().decryptData(encryptedPoints, metadataKey.key, metadataKey.nonce);
  if (ownerPoints.empty()) {
    VSM_LOG(1, "Peer SplitKeys points of %s cannot be decrypted", vsmFileName.c_str());
    return std::nullopt;
  }
  uint64_t secret = 0;
  if (!vsmRebuildSecret(ownerPoints, "", VSM_SPLIT_THRESHOLD, secret) ||
      !vsmContainerPointsRebuild(container.blob, metadataKey, secret, container.path)) {
    return std::nullopt;
  }
  return secret;
}

// The peer's side: the received row of this very container (or the
// digest's revocation) decides whether the points may be used now, and its
// record is the one the container must name. Returns the secret, or nothing
// with `answer` set to the status word or "" for a failure.
std::optional<uint64_t> peerSecret(SystemInstance& si, int chatId, const std::string& vsmFileName,
                                   const std::string& fileHash, const PeerContainer& container,
                                   std::optional<uint32_t> seqNo, std::string& answer) {
  answer = "";
  // A message handled meanwhile on the event loop may change the row
  // between reading it and asking; the row is then read once more.
  for (int look = 0; look < 2; ++look) {
    int state = VSM_SPLITKEYS_STATE_TYPE_NONE;
    int64_t expiry = 0;
    std::string storedName, encryptedPoints;
    const vsm_status_t found = si.getReceivedSplitKeysForContainerTB(
        chatId, vsmFileName, fileHash, storedName, state, expiry, encryptedPoints);
    if (found != VSM_SUCCESS && found != VSM_NATIVE_DB_ZERO_ROW_FOUND) return std::nullopt;
    // The record of the points held under the container's name. The owner
    // names each container once: a row of this name that is not the row of
    // this digest says the digest was changed.
    std::string recordName;
    const bool named =
        si.getReceivedSplitKeysTB(chatId, vsmFileName, std::nullopt, recordName) == VSM_SUCCESS;
    if ((found != VSM_SUCCESS || storedName.empty()) && named) {
      VSM_LOG(1, "Container %s is damaged: its name is held for another digest",
              container.path.c_str());
      return std::nullopt;
    }
    // A record made before the name was known (a revocation that came
    // first) takes the container's, so the file's state can be asked for by
    // name.
    if (found == VSM_SUCCESS && storedName.empty()) {
      si.nameReceivedSplitKeysTB(chatId, fileHash, vsmFileName);
    }
    if (std::optional<std::string> word = stateWord(state, vsmFileName)) {
      answer = *word;
      return std::nullopt;
    }
    // A damaged container asks the owner for nothing. Until points name the
    // row's record (nothing arrived yet), nothing tells what it must name.
    const bool usable = !si.isExpired(expiry);
    if ((usable || !recordName.empty()) &&
        !vsmContainerNamesMatch(container.blob, recordName, container.record, container.path)) {
      return std::nullopt;
    }
    if (usable) return rebuildSecret(vsmFileName, encryptedPoints, container);

    VSM_LOG(4, "Access timer expired, requesting renew");
    const std::string request = renewalRequest(vsmFileName, fileHash);
    if (request.empty()) {
      VSM_LOG(1, "Failed to serialize vessTxPdu to byte stream.");
      return std::nullopt;
    }
    // Asked for before the request leaves, so a second open cannot ask
    // again; a container of which nothing arrived yet gets its row here,
    // which the owner's answer or the first points fill.
    const vsm_status_t asked = si.requestReceivedSplitKeysTB(chatId, vsmFileName, fileHash);
    if (asked == VSM_NATIVE_DB_ZERO_ROW_FOUND) continue;
    if (asked != VSM_SUCCESS) return std::nullopt;
    si.invokeAppMsgCallback(chatId, VSM_APP_STATUS_PEER_SPLITKEYS_REQUEST, 0, request,
                            static_cast<int>(seqNo.value_or(0)));
    answer = "SPLITKEYS_EXPIRED";
    return std::nullopt;
  }
  VSM_LOG(1, "Record of %s of peer %d changed twice while it was opened", vsmFileName.c_str(),
          chatId);
  return std::nullopt;
}

bool hasVsmExtension(const std::string& path) {
  return std::filesystem::path(path).extension() == ".vsm";
}

}  // namespace

std::string SystemInstance::vsm_decrypt_a_file(int chatId, std::string fPath, std::string fileName,
                                               bool outgoing, std::optional<uint32_t> seqNo) {
  const std::string inputPath = fPath + "/" + fileName;
  VSM_LOG(4, "Decrypting -- file %s for peer %d", inputPath.c_str(), chatId);
  if (!chatReadyForFiles(chatId, true)) return "";
  if (!hasVsmExtension(inputPath)) {
    VSM_LOG(1, "Not a Vessomar file format: %s", inputPath.c_str());
    return "";
  }

  try {
    // The ciphertext stays in the container until the open needs it.
    Blob blob;
    VsmCiphertext ciphertext;
    switch (vsmReadContainerFields(inputPath, blob, ciphertext)) {
      case ContainerRead::kCannotOpen:
        VSM_LOG(1, "Failed to open file for reading: %s", inputPath.c_str());
        return "";
      case ContainerRead::kCannotParse:
        VSM_LOG(1, "Failed to deserialize blob data");
        return "";
      case ContainerRead::kOk:
        break;
    }
    VSM_LOG(4, "Blob data deserialized successfully");
    const std::string storedName = blob.filename();
    const std::string vsmFileName = storedName + ".vsm";
    VSM_LOG(4, "Orignal filename: %s vsmFilename: %s", storedName.c_str(), vsmFileName.c_str());
    const std::string fileHash = blob.hash().data();
    if (blob.kdfs_size() == 0 || fileHash.empty() || blob.splitkeyspts().data().empty()) {
      VSM_LOG(1, "Container %s lacks its record name, digest or points", inputPath.c_str());
      return "";
    }
    if (!vsmContainerDigestSound(blob, inputPath)) return "";
    // The stored name becomes a path; it must not lead out of the directory.
    if (!isPlainFileName(storedName)) {
      VSM_LOG(1, "Container %s names no plain file", inputPath.c_str());
      return "";
    }

    if (outgoing) {
      VSM_LOG(4, "Decrypt <<- outgoing file");
      std::string digest, recordName;
      uint64_t secret = 0;
      if (getSentSplitKeysTB(chatId, vsmFileName, digest, recordName, secret) != VSM_SUCCESS) {
        VSM_LOG(1, "No split keys of %s for peer %d", vsmFileName.c_str(), chatId);
        return "";
      }
      if (digest != fileHash) {
        VSM_LOG(1, "Container %s is damaged: its name is held for another digest",
                inputPath.c_str());
        return "";
      }
      const VsmKdfRecord record = getKdfRecord(chatId, "SentKdfs", recordName);
      if (!vsmContainerNamesMatch(blob, recordName, record, inputPath) ||
          !vsmContainerPointsRebuild(blob, deriveMetadataKey(record), secret, inputPath)) {
        return "";
      }
      return vsmOpenCiphertext(ciphertext, fileHash, record, secret, fPath, storedName);
    }

    VSM_LOG(4, "Decrypt ->> incoming file");
    const VsmKdfRecord record = getKdfRecord(chatId, "ReceivedKdfs", blob.kdfs(0));
    const VsmKeyNonce metadataKey = deriveMetadataKey(record);
    std::string answer;
    const std::optional<uint64_t> secret =
        peerSecret(*this, chatId, vsmFileName, fileHash,
                   PeerContainer{blob, inputPath, record, metadataKey}, seqNo, answer);
    if (!secret) return answer;
    return vsmOpenCiphertext(ciphertext, fileHash, record, *secret, fPath, storedName);
  } catch (const std::exception& e) {
    VSM_LOG(1, "Failed to open %s: %s", inputPath.c_str(), e.what());
    return "";
  }
}

void SystemInstance::getMetadataFromVsmfile(const std::string& path,
                                            VsmOptOut<std::string> fileHash,
                                            VsmOptOut<std::string> fileName) {
  if (!hasVsmExtension(path)) {
    VSM_LOG(4, "Not a Vessomar file format: %s", path.c_str());
    return;
  }
  try {
    Blob blob;
    VsmCiphertext ciphertext;
    switch (vsmReadContainerFields(path, blob, ciphertext)) {
      case ContainerRead::kCannotOpen:
        VSM_LOG(1, "Failed to open file for reading: %s", path.c_str());
        return;
      case ContainerRead::kCannotParse:
        VSM_LOG(1, "Failed to deserialize blob data");
        return;
      case ContainerRead::kOk:
        break;
    }
    vsmAssignOut(fileHash, blob.hash().data());
    vsmAssignOut(fileName, blob.filename());
  } catch (const std::exception& e) {
    VSM_LOG(1, "Failed to read %s: %s", path.c_str(), e.what());
  }
}
