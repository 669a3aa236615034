// Split-key message handlers: the receiving ends of the exchange that lets a
// peer open the files its chat's owner protected.
//
// - The peer stores the owner's first points (type 8) and applies the owner's
//   later answers (6), deletions (11), revocations (7) and their undoing (23).
//   A revocation holds whatever order the chat delivers these in: it is
//   recorded for the digest even before anything else of the file arrived,
//   and only the undoing ends it; points arriving meanwhile are dropped.
//   The peer keeps a row per container of a file (the chat, the container's
//   name, the digest), so the same content under a new container, or left
//   by an earlier chat of the same id, never stands in for another: first
//   points fill the row an open asked for, or add their own; an answer and
//   a "deleted" reach the container their request named, "deleted" only
//   while that request waits; a revocation and its undoing reach every row
//   of the digest. Each is one step of the table, and the handler chooses
//   from what that step did.
// - The owner answers the peer's requests for the points (5) on its own: with
//   the points again, with "deleted" when it holds no record of the file, and
//   not at all when it revoked the file. In a group every member sees every
//   request; a member that joined the group protected nothing for it and
//   leaves the answer to the group's creator.
// - A forwarder passes a revocation on to the chats it forwarded the file to;
//   the final recipient applies it (22).
// - A message about a file names the key-derivation record the file was
//   protected with. One whose record the chat does not hold is refused: it
//   belongs to an earlier chat of the same id, deleted and set up again
//   since, and nothing of that chat may close or open a file of this one.
//   A revocation or undoing that names no record comes from an earlier
//   version and is applied as it stands.
// - The peer's deletion of the chat removes everything kept for it (9).
//
// Every record is looked up by the chat the message came from, so a peer can
// only ever reach the records of files exchanged with it. Every notification
// carries the event's chat and sequence number.
#include <exception>
#include <string>
#include <vector>

#include "VessomarProtocol.pb.h"
#include "vsm_crypto.h"
#include "vsm_file_keys.h"
#include "vsm_fsm.h"
#include "vsm_fsm_notify.h"
#include "vsm_logging.h"

namespace {

// Shares needed to rebuild a secret; stored with the first points.
constexpr int kMinShares = 4;

// What the owner recorded for a file it protected for the chat.
struct SentFileRecord {
  std::string kdfName;
  std::string points;  // the owner's points 1 to 4, split-points text
  bool revoked = false;
  bool canDownload = false;
  bool canForward = false;
  int32_t accessTime = 0;
};

// The owner may have asked to be told of each access; the answer is the same
// either way. False only when the read itself broke down.
bool readNotifyOnAccess(SystemInstance& si) {
  try {
    std::string value;
    if (!si.getConfig("notify_on_access", value)) {
      VSM_LOG(4, "Unable to access notify_on_access configuration");
    }
    return true;
  } catch (const std::exception& e) {
    VSM_LOG(1, "Exception accessing notify_on_access configuration: %s", e.what());
    return false;
  }
}

// The owner holds no record of the file: tell the peer it was deleted.
void answerDeleted(SystemInstance& si, const EventPayload& event,
                   const PeerSplitKeysPtsRequest& request) {
  VessPDU answer;
  answer.set_msgtype(VSM_PDU_MSG_TYPE_SPLITKEYS_DELETED);
  PeerSplitKeysPtsResponse* resp = answer.mutable_splitkeysresp();
  resp->set_filename(request.filename());
  resp->mutable_hash()->set_data(request.hash().data());
  vsmRaisePdu(si, event, answer, VSM_APP_STATUS_PEER_SPLITKEYS_DELETED);
}

// Sends the owner's points again, encrypted under the record the file was
// protected with (the one its container names), with the rights and access
// time as last recorded.
void answerWithPoints(SystemInstance& si, const EventPayload& event,
                      const PeerSplitKeysPtsRequest& request, const SentFileRecord& file) {
  VsmKdfRecord record;
  record.name = file.kdfName;
  // A key derived without the record or its images would be one anybody can
  // compute: no points go out under it.
  if (si.getaKdfsTB(event.chatId, "SentKdfs", file.kdfName, record.path, record.algo,
                    record.ikm, record.salt, record.info) != VSM_SUCCESS ||
      !SystemInstance::kdfImagesReadable(record)) {
    VSM_LOG(1, "Key-derivation record [%s] of file %s unusable; no points for peer %d",
            file.kdfName.c_str(), request.hash().data().c_str(), event.chatId);
    vsmRaiseFailed(si, event);
    return;
  }
  VessPDU answer;
  answer.set_msgtype(VSM_PDU_MSG_TYPE_SPLITKEYS_RESPONSE);
  PeerSplitKeysPtsResponse* resp = answer.mutable_splitkeysresp();
  resp->set_filename(request.filename());
  resp->mutable_hash()->set_data(request.hash().data());
  resp->set_kdfs(record.name);
  VsmKeyNonce keys = deriveMetadataKey(record);
  VsmCrypto().encryptData(file.points, ENCRYPT_SPLITKEYS_PTS, resp->mutable_splitkeyspts(),
                          keys.key, keys.nonce);
  resp->set_allowdownload(file.canDownload);
  resp->set_allowforward(file.canForward);
  resp->set_accesstime(file.accessTime);
  vsmRaisePdu(si, event, answer, VSM_APP_STATUS_PEER_SPLITKEYS_RESPONSE);
}

// The owner revoked the file: tell every chat this side forwarded it to
// (naming the record the forward carried, the one the owner named), then
// wipe the points and mark the relays revoked.
void applyRevocation(SystemInstance& si, const EventPayload& event, const std::string& digest,
                     const std::string& kdfName) {
  const int ownerId = event.chatId;
  VSM_LOG(4, "Owner %d revoked file access %s", ownerId, digest.c_str());
  std::vector<int> recipients;
  // Unreadable forwards do not hold the revocation up; they are reported
  // once it is applied.
  const bool forwardsRead =
      si.getForwardReceipientIdsTB(ownerId, digest, recipients) == VSM_SUCCESS;
  for (int recipientId : recipients) {
    VessPDU notice;
    notice.set_msgtype(VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED);
    notice.mutable_splitkeysreq()->mutable_hash()->set_data(digest);
    notice.mutable_splitkeysreq()->set_kdfs(kdfName);
    if (!vsmRaisePdu(si, event, notice, VSM_APP_STATUS_FORWARD_SPLITKEYS_REVOKED, recipientId)) {
      return;
    }
    VSM_LOG(4, "Peer %d is requesting for revoked file %s", recipientId, digest.c_str());
  }
  // A revocation that overtook the file's first points is kept as a row of
  // its own, so that the points arriving later find the file revoked.
  const bool revoked = si.revokeReceivedSplitKeysTB(ownerId, digest) == VSM_SUCCESS;
  const bool relaysRevoked =
      si.updateRecipientForwardRelayStateTB(
          ownerId, 0, digest, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED) == VSM_SUCCESS;
  VSM_LOG(4, "Access revoked for fileHash : %s", digest.c_str());
  vsmReportUnless(si, event, forwardsRead && revoked && relaysRevoked, "the revocation");
}

// Whether the chat holds the key-derivation record a message names (its
// `what`, for the log line); false after a log line and a failure
// notification otherwise.
bool holdsReceivedRecord(SystemInstance& si, const EventPayload& event, const char* what,
                         const std::string& kdfName) {
  std::string path, algo, ikm, salt, info;
  const vsm_status_t found =
      si.getaKdfsTB(event.chatId, "ReceivedKdfs", kdfName, path, algo, ikm, salt, info);
  if (found == VSM_SUCCESS) return true;
  VSM_LOG(1, "%s of peer %d refused: no key-derivation record [%s] (%d)", what, event.chatId,
          kdfName.c_str(), found);
  vsmRaiseFailed(si, event);
  return false;
}

// Whether a revocation that reached a forward recipient may be of this
// chat. The recipient holds the record a forward names once the forward is
// stored; a revocation may overtake its forward, so a record not held
// refuses it only where this chat holds a forward of the file already, or a
// copy opened before it, under another record then. A row an earlier
// revocation left (no file name) proves nothing of this one's chat: it is
// kept, as anything else that cannot tell. False after a log line and a
// failure notification.
bool forwardRevocationOfThisChat(SystemInstance& si, const EventPayload& event,
                                 const std::string& digest, const std::string& kdfName) {
  std::string path, algo, ikm, salt, info;
  if (kdfName.empty() || si.getaKdfsTB(event.chatId, "ReceivedKdfs", kdfName, path, algo, ikm,
                                       salt, info) == VSM_SUCCESS) {
    return true;
  }
  std::string forwardRecord, fileName;
  // A copy opened before its forward was stored keeps the record its
  // container names: that record is this chat's too.
  if (si.getForwardRecipientSplitKeysTB(event.chatId, digest, forwardRecord, std::nullopt,
                                        std::nullopt, fileName) != VSM_SUCCESS ||
      fileName.empty() || forwardRecord.empty() || forwardRecord == kdfName) {
    return true;
  }
  VSM_LOG(1,
          "Revocation of forwarder %d refused: no key-derivation record [%s], its forward of "
          "%s names [%s]",
          event.chatId, kdfName.c_str(), digest.c_str(), forwardRecord.c_str());
  vsmRaiseFailed(si, event);
  return false;
}

// Whether the digest is revoked, to say why a step changed nothing.
bool digestRevoked(SystemInstance& si, int chatId, const std::string& containerName,
                   const std::string& digest) {
  int state = VSM_SPLITKEYS_STATE_TYPE_NONE;
  si.getReceivedSplitKeysForContainerTB(chatId, containerName, digest, std::nullopt, state);
  return state == VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED;
}

}  // namespace

void vsm_cb_peer_otsp_splitkeys(SystemInstance& si, EventPayload* payload) {
  if (!vsmIsPeerEvent(payload, __func__)) return;
  VessPDU pdu;
  if (!pdu.ParseFromString(payload->pdu)) {
    VSM_LOG(1, "Failed to parse vessPdu from byte stream");
    vsmRaiseFailed(si, *payload);
    return;
  }
  const PeerSplitKeysPtsResponse& resp = pdu.splitkeysresp();
  // The container's name comes from the peer; it must name a file, not a path.
  if (!si.isPlainFileName(resp.filename())) {
    VSM_LOG(1, "First points of peer %d refused: [%s] is not a plain file name",
            payload->chatId, resp.filename().c_str());
    vsmRaiseFailed(si, *payload);
    return;
  }
  // Points under a record the chat does not hold could never open the file:
  // most likely a message of an earlier chat of the same id.
  if (!holdsReceivedRecord(si, *payload, "First points", resp.kdfs())) return;
  const std::string& digest = resp.hash().data();
  const vsm_status_t stored = si.insertReceivedSplitKeysTB(
      payload->chatId, resp.filename(), digest, resp.kdfs(),
      VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, kMinShares, resp.splitkeyspts().data(),
      resp.allowdownload() ? 1 : 0, resp.allowforward() ? 1 : 0, resp.accesstime());
  if (stored != VSM_NATIVE_DB_ZERO_ROW_FOUND) {
    vsmReportUnless(si, *payload, stored == VSM_SUCCESS, "storing the first points");
    return;
  }
  // Points made before a revocation may arrive after it; only the owner's
  // undoing gives access back. A revoked file that has no name yet takes
  // this one, so its state can be asked for by name.
  if (digestRevoked(si, payload->chatId, resp.filename(), digest)) {
    VSM_LOG(4, "First points of revoked file %s of peer %d dropped", digest.c_str(),
            payload->chatId);
    vsmReportUnless(si, *payload,
                    si.nameReceivedSplitKeysTB(payload->chatId, digest, resp.filename()) ==
                        VSM_SUCCESS,
                    "naming the file");
    return;
  }
  VSM_LOG(4, "First points of %s of peer %d already held; nothing changed",
          resp.filename().c_str(), payload->chatId);
}

void vsm_cb_peer_received_splitkeys_request(SystemInstance& si, EventPayload* payload,
                                            const VessPDU* vessPdu) {
  if (!vsmIsPeerMessage(payload, vessPdu, __func__)) return;
  const int chatId = payload->chatId;
  const PeerSplitKeysPtsRequest& request = vessPdu->splitkeysreq();
  const std::string& digest = request.hash().data();
  if (!readNotifyOnAccess(si)) return;
  VSM_LOG(4, "Peer [%d] fHash [%s]", chatId, digest.c_str());

  // One read for the revoked flag and the answer alike, so a record that
  // cannot be read is never taken for a record that is not revoked.
  SentFileRecord file;
  vsm_status_t found = si.getSentSplitKeysForFilehashTB(
      chatId, digest, file.kdfName, std::nullopt, file.points, std::nullopt, std::nullopt,
      file.revoked, file.canDownload, file.canForward, file.accessTime);
  if (found == VSM_NATIVE_DB_ZERO_ROW_FOUND) {
    if (si.isJoinedGroup(chatId)) {
      VSM_LOG(4, "File %s is not ours in group %d; its owner answers", digest.c_str(), chatId);
      return;
    }
    answerDeleted(si, *payload, request);
    return;
  }
  if (found != VSM_SUCCESS) {
    VSM_LOG(1, "Record of file %s for peer %d unreadable (%d); request not answered",
            digest.c_str(), chatId, found);
    vsmRaiseFailed(si, *payload);
    return;
  }
  if (file.revoked) {
    VSM_LOG(4, "Peer %d is requesting for revoked file %s", chatId, digest.c_str());
    return;
  }
  VSM_LOG(4, "A valid shared secret request by peer %d", chatId);
  answerWithPoints(si, *payload, request, file);
}

void vsm_cb_peer_received_splitkeys_response(SystemInstance& si, EventPayload* payload,
                                             const VessPDU* vessRxPdu) {
  if (!vsmIsPeerMessage(payload, vessRxPdu, __func__)) return;
  const int chatId = payload->chatId;
  const PeerSplitKeysPtsResponse& resp = vessRxPdu->splitkeysresp();
  const std::string& digest = resp.hash().data();
  VSM_LOG(4, "fileName: %s FileHash: %s", resp.filename().c_str(), digest.c_str());
  const std::string& points = resp.splitkeyspts().data();
  const int newState = points.empty() ? VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED
                                      : VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE;
  // The answer is for the container its request named.
  const vsm_status_t stored = si.answerReceivedSplitKeysTB(
      chatId, resp.filename(), digest, newState, resp.kdfs(), points,
      resp.allowdownload() ? 1 : 0, resp.allowforward() ? 1 : 0, resp.accesstime());
  if (stored != VSM_NATIVE_DB_ZERO_ROW_FOUND) {
    vsmReportUnless(si, *payload, stored == VSM_SUCCESS, "storing the answer");
    return;
  }
  // An answer the owner made before it revoked the file may arrive after
  // the revocation; only the owner's undoing gives access back.
  if (digestRevoked(si, chatId, resp.filename(), digest)) {
    VSM_LOG(4, "Answer for revoked file %s of peer %d dropped", digest.c_str(), chatId);
    return;
  }
  VSM_LOG(1, "Invalid shared secret request by peer %d", chatId);
}

void vsm_cb_peer_received_splitkeys_deleted(SystemInstance& si, EventPayload* payload,
                                            const VessPDU* vessRxPdu) {
  if (!vsmIsPeerMessage(payload, vessRxPdu, __func__)) return;
  const PeerSplitKeysPtsResponse& resp = vessRxPdu->splitkeysresp();
  // "No record" answers a request: it closes only a container whose request
  // waits, never one that holds its points (the same content protected
  // again after the chat was set up anew, say).
  const vsm_status_t marked =
      si.markReceivedSplitKeysDeletedTB(payload->chatId, resp.filename(), resp.hash().data());
  if (marked == VSM_NATIVE_DB_ZERO_ROW_FOUND) {
    VSM_LOG(4, "No request of peer %d waits for file %s; nothing deleted", payload->chatId,
            resp.hash().data().c_str());
    return;
  }
  if (marked == VSM_SUCCESS) {
    VSM_LOG(4, "Peer deleted file and hence the split keys are deleted too %d", payload->chatId);
  }
  vsmReportUnless(si, *payload, marked == VSM_SUCCESS, "marking the file deleted");
}

void vsm_cb_peer_received_splitkeys_revoked(SystemInstance& si, EventPayload* payload,
                                            const VessPDU* vessRxPdu) {
  if (!vsmIsPeerMessage(payload, vessRxPdu, __func__)) return;
  const PeerSplitKeysPtsRequest& request = vessRxPdu->splitkeysreq();
  const std::string& digest = request.hash().data();
  const bool revoke = vessRxPdu->msgtype() == VSM_PDU_MSG_TYPE_SPLITKEYS_REVOKED;
  if (!revoke && vessRxPdu->msgtype() != VSM_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED) {
    VSM_LOG(1, "Message type %d of peer %d is no revocation", vessRxPdu->msgtype(),
            payload->chatId);
    return;
  }
  if (!request.kdfs().empty() &&
      !holdsReceivedRecord(si, *payload, revoke ? "Revocation" : "Undoing of a revocation",
                           request.kdfs())) {
    return;
  }
  if (revoke) {
    applyRevocation(si, *payload, digest, request.kdfs());
    return;
  }
  // The points stay wiped; the next answer of the owner brings them.
  if (vsmReportUnless(si, *payload,
                      si.updateReceivedSplitKeysStateTB(
                          payload->chatId, digest, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE) ==
                          VSM_SUCCESS,
                      "restoring access")) {
    VSM_LOG(4, "Restore access for fileHash : %s", digest.c_str());
  }
}

void vsm_cb_peer_forwarded_splitkeys_revoked(SystemInstance& si, EventPayload* payload,
                                             const VessPDU* vessRxPdu) {
  if (!vsmIsPeerMessage(payload, vessRxPdu, __func__)) return;
  const int relayId = payload->chatId;
  const PeerSplitKeysPtsRequest& request = vessRxPdu->splitkeysreq();
  const std::string& digest = request.hash().data();
  if (!forwardRevocationOfThisChat(si, *payload, digest, request.kdfs())) return;
  VSM_LOG(4, "Forwarder %d revoked file access %s", relayId, digest.c_str());
  // Recorded even before the forward itself arrives: messages may come in
  // any order, and nothing carried after this may open the file, save a
  // forward naming another record (this revocation then was an older chat's).
  const bool revoked =
      si.revokeForwardRecipientTB(relayId, digest, request.kdfs()) == VSM_SUCCESS;
  VSM_LOG(4, "Access revoked for fileHash : %s", digest.c_str());
  vsmReportUnless(si, *payload, revoked, "the revocation");
}

void vsm_cb_delete_chat(SystemInstance& si, EventPayload* payload) {
  if (!vsmIsPeerEvent(payload, __func__)) return;
  vsmReportUnless(si, *payload, si.deleteChatRoom(payload->chatId) == VSM_SUCCESS,
               "deleting the chat");
}
