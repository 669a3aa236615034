// The owner's messages about a file it protected: its first split points,
// and the revocation of the peer's access or its undoing.
#include <string>

#include "VessomarProtocol.pb.h"
#include "vsm_crypto.h"
#include "vsm_logging.h"
#include "vsm_si.h"

namespace {

int seqNoOf(std::optional<uint32_t> seqNo) { return static_cast<int>(seqNo.value_or(0)); }

}  // namespace

void SystemInstance::vsm_send_first_otsp(int chatId, std::string fPath,
                                         std::optional<uint32_t> seqNo) {
  const std::string vsmFileName = lastPathComponent(fPath);
  VSM_LOG(4, "Send first OTSP -- file path: %s vsmFileName: %s", fPath.c_str(),
          vsmFileName.c_str());
  if (chatId <= 0) {
    VSM_LOG(1, "Invalid chat id %d", chatId);
    return;
  }
  if (!chatExist(chatId)) return;

  std::string fileHash, kdfName, mySharePoints;
  bool revoked = false, canDownload = false, canForward = false;
  int32_t accessTime = 0;
  // Without the sent record there are no points to send: a message would
  // carry an empty digest and the encryption of nothing.
  if (vsmFileName.empty() ||
      getSentSplitKeysTB(chatId, vsmFileName, fileHash, kdfName, std::nullopt, mySharePoints,
                         std::nullopt, revoked, canDownload, canForward,
                         accessTime) != VSM_SUCCESS) {
    VSM_LOG(1, "No split keys were recorded for %s of peer %d", vsmFileName.c_str(), chatId);
    invokeAppMsgCallback(chatId, VSM_APP_STATUS_FAILED, 0, "", seqNoOf(seqNo));
    return;
  }
  // The peer's access was revoked: points sent now would open the file.
  if (revoked) {
    VSM_LOG(1, "File %s of peer %d is revoked; no points sent", vsmFileName.c_str(), chatId);
    invokeAppMsgCallback(chatId, VSM_APP_STATUS_FAILED, 0, "", seqNoOf(seqNo));
    return;
  }

  const VsmKdfRecord record = getKdfRecord(chatId, "SentKdfs", kdfName);
  if (!kdfImagesReadable(record)) {
    VSM_LOG(1, "Key generation images of %s cannot be read", kdfName.c_str());
    invokeAppMsgCallback(chatId, VSM_APP_STATUS_FAILED, 0, "", seqNoOf(seqNo));
    return;
  }
  VsmKeyNonce metadataKey = deriveMetadataKey(record);
  VessPDU pdu;
  pdu.set_msgtype(VSM_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS);
  PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
  resp->set_filename(vsmFileName);
  resp->mutable_hash()->set_data(fileHash);
  resp->set_kdfs(kdfName);
  VsmCrypto().encryptData(mySharePoints, ENCRYPT_SPLITKEYS_PTS, resp->mutable_splitkeyspts(),
                          metadataKey.key, metadataKey.nonce);
  resp->set_allowdownload(canDownload);
  resp->set_allowforward(canForward);
  resp->set_accesstime(accessTime);
  VSM_LOG(4, "allowDownload: %d allowForward: %d accessTime: %d", canDownload ? 1 : 0,
          canForward ? 1 : 0, accessTime);

  std::string bytes;
  if (!pdu.SerializeToString(&bytes)) {
    VSM_LOG(1, "Failed to serialize PDU to byte stream.");
    invokeAppMsgCallback(chatId, VSM_APP_STATUS_FAILED, 0, "", seqNoOf(seqNo));
    return;
  }
  invokeAppMsgCallback(chatId, VSM_APP_STATUS_PEER_OTSP_SPLITKEYS, 0, bytes, seqNoOf(seqNo));
}

bool SystemInstance::revokeMessage(int chatId, std::string fileHash, bool revokeEnable,
                                   std::optional<uint32_t> seqNo) {
  if (chatId <= 0) {
    VSM_LOG(1, "Invalid chat id %d", chatId);
    return false;
  }
  if (updateSentSplitKeysRevokedTB(chatId, fileHash, revokeEnable) != VSM_SUCCESS) {
    VSM_LOG(4, "Revoked SK failed");
    return false;
  }
  updateForwardOwnerStateTB(chatId, fileHash,
                            revokeEnable ? VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED
                                         : VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE);

  // The record the file was protected with tells the peer which chat the
  // message belongs to: one of the same id that was deleted and set up
  // again holds other records. Without a record of the file the message
  // names none, and the peer applies it as one of an earlier version.
  std::string kdfName;
  getSentSplitKeysForFilehashTB(chatId, fileHash, kdfName);

  VessPDU pdu;
  pdu.set_msgtype(revokeEnable ? VSM_PDU_MSG_TYPE_SPLITKEYS_REVOKED
                               : VSM_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED);
  PeerSplitKeysPtsRequest* request = pdu.mutable_splitkeysreq();
  request->mutable_hash()->set_data(fileHash);
  request->set_kdfs(kdfName);
  std::string bytes;
  if (!pdu.SerializeToString(&bytes)) {
    VSM_LOG(1, "Failed to serialize PDU to byte stream.");
    return false;
  }
  invokeAppMsgCallback(chatId,
                       revokeEnable ? VSM_APP_STATUS_PEER_SPLITKEYS_REVOKED
                                    : VSM_APP_STATUS_PEER_SPLITKEYS_UNDO_REVOKED,
                       0, bytes, seqNoOf(seqNo));
  return true;
}
