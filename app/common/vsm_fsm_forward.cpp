// Forward messages at the forwarder and at the recipient.
//
// - The recipient stores what a forward brings (type 14): the record the
//   container names with its images, under the relay chat's "received/"
//   folder, and a forward-recipient record awaiting the owner's answer. A
//   forward after which this side would not hold the record it names is
//   refused: its file could never open.
// - The forwarder relays: a recipient's request (15) goes to the owner as
//   16, the owner's grant (17) and refusal (19) go back as 18 and 20, each
//   to the chat its relay record names. A file forwarded to several chats
//   has a relay record for each; the owner's answer names the recipient it
//   is for, whose user id the record of its chat keeps from its request.
// - The recipient applies a relayed grant (18) only while its request
//   waits, and a refusal (20) unless the file was revoked. A request made
//   before the forward was stored waits in a record of its own, which the
//   grant fills and the forward completes, in whichever order they come.
// - A revocation holds whatever order the chat delivers messages in: the
//   forwarder passes nothing on for a relay it recorded as revoked, and a
//   recipient that recorded the file revoked (even before its forward
//   arrived) keeps it revoked.
//
// Every record is found by the chat the message came from, so a chat can
// only reach the records of forwards exchanged with it. Relayed messages are
// built field by field; nothing else of the received message passes on.
#include <optional>
#include <string>

#include "VessomarProtocol.pb.h"
#include "vsm_fsm.h"
#include "vsm_fsm_notify.h"
#include "vsm_key_material.h"
#include "vsm_logging.h"

namespace {

// A forward recipient needs 4 points to rebuild a secret.
constexpr int kMinShares = 4;

// The relayed message of a peer chat's event; one that does not parse is
// reported.
bool readRelayed(SystemInstance& si, const EventPayload* event, const char* callback,
                 VessPDU& pdu) {
  if (!vsmIsPeerEvent(event, callback)) return false;
  if (pdu.ParseFromString(event->pdu)) return true;
  VSM_LOG(1, "Failed to parse PDU from byte stream");
  vsmRaiseFailed(si, *event);
  return false;
}

bool storesMaterial(const VessPDU& pdu) {
  return pdu.splitkeysresp().peermsg() != VSM_PEER_MSG_TYPE_KDF_ALREADY_SHARED;
}

// Whether this side holds the record the forward names once the forward is
// stored: the forward carries it, or it came before. Forwarders of earlier
// versions send the record only with their first forward of it to a chat
// and say "already shared" in later ones; when the chat client has not
// carried that first message (late, or lost), the file of this forward
// could not open. Such a forward is refused before anything is stored (a
// client learns a message is missing), and so is one whose record cannot
// be looked up.
bool namedRecordAtHand(SystemInstance& si, const EventPayload& event, const VessPDU& pdu) {
  const std::string& name = pdu.splitkeysresp().kdfs();
  if (storesMaterial(pdu)) {
    for (const KdfCollection& record : pdu.kdf_collection()) {
      if (record.kdf_name() == name) return true;
    }
  }
  VsmKdfRecord held;
  const vsm_status_t found = si.getaKdfsTB(event.chatId, "ReceivedKdfs", name, held.path,
                                           held.algo, held.ikm, held.salt, held.info);
  if (found == VSM_SUCCESS) return true;
  if (found != VSM_NATIVE_DB_ZERO_ROW_FOUND) {
    return vsmReportUnless(si, event, false, "reading the forward's key-derivation record");
  }
  VSM_LOG(1, "Forward from Peer [%d] refused: record [%s] is neither in it nor held",
          event.chatId, name.c_str());
  vsmRaiseFailed(si, event);
  return false;
}

// A relay record that cannot be read is reported: it may well be there.
int foundOrReported(SystemInstance& si, const EventPayload& event, vsm_status_t found,
                    int chatId) {
  if (found == VSM_SUCCESS) return chatId;
  vsmReportUnless(si, event, found == VSM_NATIVE_DB_ZERO_ROW_FOUND, "reading the relay record");
  return 0;
}

// The owner chat of the relay record of the file forwarded to recipientId;
// 0 when there is none.
int ownerChatOf(SystemInstance& si, const EventPayload& event, int recipientId,
                const std::string& digest) {
  int ownerId = 0;
  const vsm_status_t found = si.getForwardRelayTB(0, recipientId, digest, ownerId);
  return foundOrReported(si, event, found, ownerId);
}

// The recipient chat an owner's answer about the file is for, 0 when there
// is none: the one whose user id the answer names; failing that, one whose
// record names nobody (a request relayed before records kept the id and
// answered after an upgrade). An answer that names nobody (an older owner)
// goes to the first whose request waits.
int recipientChatOf(SystemInstance& si, const EventPayload& event, const VessPDU& answer,
                    const std::string& digest) {
  const std::string& named = answer.splitkeysreq().forid();
  int recipientId = 0;
  const vsm_status_t found = si.getForwardRelayRecipientTB(
      event.chatId, digest, named.empty() ? std::nullopt : std::optional(named), recipientId);
  return foundOrReported(si, event, found, recipientId);
}

// Whether the forward of the file to recipientId was revoked; a record that
// cannot be read counts as revoked (reported): a revocation holds whatever
// order the chat delivers messages in, so nothing is passed on unless the
// relay is known to be open.
bool relayRevoked(SystemInstance& si, const EventPayload& event, int recipientId,
                  const std::string& digest) {
  bool revoked = false;
  const vsm_status_t read = si.isForwardRelayRevokedTB(recipientId, digest, revoked);
  if (read == VSM_SUCCESS) return revoked;
  vsmReportUnless(si, event, false, "reading the relay record");
  return true;
}

// Raises the relayed message for peerId once the relay record moved on;
// a record that could not be moved is reported once the message left.
void relay(SystemInstance& si, const EventPayload& event, bool moved, int code, int peerId,
           const std::string& bytes) {
  si.invokeAppMsgCallback(event.chatId, code, peerId, bytes, event.seqno);
  vsmReportUnless(si, event, moved, "updating the relay record");
}

// Passes an owner's answer to the recipient it is for. The recipient chat,
// 0 when the file was not forwarded there.
int relayToRecipient(SystemInstance& si, const EventPayload& event, const VessPDU& answer,
                     const VessPDU& relayed, const std::string& digest) {
  const std::optional<std::string> bytes = vsmSerializeForEvent(si, event, relayed);
  if (!bytes) return 0;
  const int recipientChatId = recipientChatOf(si, event, answer, digest);
  if (recipientChatId == 0) return 0;
  if (relayRevoked(si, event, recipientChatId, digest)) {
    VSM_LOG(4, "Answer of owner %d for revoked file %s not passed on to peer %d", event.chatId,
            digest.c_str(), recipientChatId);
    return 0;
  }
  const bool moved = si.updateRecipientForwardRelayStateTB(
                         0, recipientChatId, digest,
                         VSM_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_RECIPIENT) == VSM_SUCCESS;
  relay(si, event, moved, VSM_APP_STATUS_RELAY_BACKWARD_SPLITKEYS_RESPONSE, recipientChatId,
        *bytes);
  return recipientChatId;
}

// Whether a forward (type 14) must be refused whole: the key-material
// limits and image names of set-up messages, or a file name that is no
// plain file name. A refusal is logged and reported.
bool forwardRefused(SystemInstance& si, const EventPayload& payload, const VessPDU& pdu) {
  if (vsm_setup_message_refused(si, payload, pdu)) return true;
  // The file name is recorded and comes back in requests; it names a
  // container, never a path.
  const std::string& fileName = pdu.splitkeysresp().filename();
  if (!si.isPlainFileName(fileName)) {
    VSM_LOG(1, "Forward from Peer [%d] refused: [%s] is not a plain file name", payload.chatId,
            fileName.c_str());
    vsmRaiseFailed(si, payload);
    return true;
  }
  return false;
}

// The record and images under the chat's "received/" folder, what the chat
// holds already left as it is. Material that would replace what the chat
// holds with other content refuses the forward whole: names used to carry
// only the second they were made in, so two chats' material can share them.
// False once a write failed or the forward was refused (reported).
bool storeMaterial(SystemInstance& si, const EventPayload& event, const VessPDU& pdu) {
  const std::string dir = vsm_chat_directory(si, event.chatId, "received");
  if (vsm_make_chat_directory(si, dir) &&
      vsm_store_received_key_material(si, event.chatId, VsmMaterialFlow::kForward, dir, pdu)) {
    return true;
  }
  vsmRaiseFailed(si, event);
  return false;
}

enum class EarlierRecord { kOpen, kRevoked, kUnreadable };

// What this side recorded of the file before its forward arrived: the
// revocation may come first, and its revoked record then stands, no fresh
// one is added. A revocation naming another record than the forward's is
// none of this forward's (the chat was set up again since, and the old
// chat's revocation came late): its record goes, and the forward is stored
// as if it never came. An open of the copy may come first too (the chat
// client hands the forward over and lets the user open at once): the
// forward then completes the record that open made, which keeps its
// request and any answer to it. A record that cannot be read or removed is
// reported and adds nothing.
EarlierRecord recordBeforeForward(SystemInstance& si, const EventPayload& event,
                                  const std::string& digest, const std::string& kdfName) {
  const vsm_status_t dropped = si.deleteOtherRecordRevocationTB(event.chatId, digest, kdfName);
  if (dropped == VSM_SUCCESS) {
    VSM_LOG(2, "Revocation of file %s from peer %d named another record than its forward [%s]: "
               "dropped, the forward stands",
            digest.c_str(), event.chatId, kdfName.c_str());
  } else if (dropped != VSM_NATIVE_DB_ZERO_ROW_FOUND) {
    vsmReportUnless(si, event, false, "reading the forward's record");
    return EarlierRecord::kUnreadable;
  }
  int state = VSM_SPLITKEYS_STATE_TYPE_NONE;
  const vsm_status_t found =
      si.getForwardRecipientSplitKeysTB(event.chatId, digest, std::nullopt, state);
  if (found == VSM_NATIVE_DB_ZERO_ROW_FOUND) return EarlierRecord::kOpen;
  if (found != VSM_SUCCESS) {
    vsmReportUnless(si, event, false, "reading the forward's record");
    return EarlierRecord::kUnreadable;
  }
  if (state != VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED) return EarlierRecord::kOpen;
  VSM_LOG(4, "Forward of revoked file %s from peer %d: access stays revoked", digest.c_str(),
          event.chatId);
  return EarlierRecord::kRevoked;
}

// Whether the recipient's record of the file waits for the owner's answer
// to its request: only then is an answer applied, so a grant carried late,
// twice, or after a refusal or a revocation opens nothing.
bool answerAwaited(SystemInstance& si, const EventPayload& event, const std::string& digest) {
  int state = VSM_SPLITKEYS_STATE_TYPE_NONE;
  const vsm_status_t found =
      si.getForwardRecipientSplitKeysTB(event.chatId, digest, std::nullopt, state);
  if (found != VSM_SUCCESS) {
    vsmReportUnless(si, event, found == VSM_NATIVE_DB_ZERO_ROW_FOUND,
                    "reading the forward's record");
    return false;
  }
  if (state == VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST) return true;
  VSM_LOG(4, "Answer for file %s from peer %d dropped: no request of it waits (state %d)",
          digest.c_str(), event.chatId, state);
  return false;
}

}  // namespace

bool vsm_cb_received_forward_peer_add_accepted(SystemInstance& si, EventPayload* payload) {
  if (!vsmIsPeerEvent(payload, __func__)) return false;
  const int chatId = payload->chatId;
  VessPDU pdu;
  if (!pdu.ParseFromString(payload->pdu)) {
    VSM_LOG(1, "Failed to parse vessRxPdu from byte stream");
    vsmRaiseFailed(si, *payload);
    return false;
  }
  if (forwardRefused(si, *payload, pdu) || !namedRecordAtHand(si, *payload, pdu)) return false;
  if (storesMaterial(pdu) && !storeMaterial(si, *payload, pdu)) return false;
  const PeerSplitKeysPtsResponse& resp = pdu.splitkeysresp();
  switch (recordBeforeForward(si, *payload, resp.hash().data(), resp.kdfs())) {
    case EarlierRecord::kOpen:
      break;
    case EarlierRecord::kRevoked:
      return true;
    case EarlierRecord::kUnreadable:
      return false;
  }
  return vsmReportUnless(
      si, *payload,
      si.insertForwardRecipientTB(resp.ownerid(), chatId, resp.filename(), resp.hash().data(),
                                  resp.kdfs(), VSM_SPLITKEYS_STATE_TYPE_NONE, kMinShares, "", 0,
                                  false, false) == VSM_SUCCESS,
      "recording the forward");
}

void vsm_cb_received_forward_sk_request(SystemInstance& si, EventPayload* payload) {
  VessPDU received;
  if (!readRelayed(si, payload, __func__, received)) return;
  const PeerSplitKeysPtsRequest& request = received.splitkeysreq();
  const std::string& digest = request.hash().data();

  VessPDU relayed;
  relayed.set_msgtype(VSM_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST);
  PeerSplitKeysPtsRequest* req = relayed.mutable_splitkeysreq();
  req->set_filename(request.filename());
  req->mutable_hash()->set_data(digest);
  req->set_forid(request.forid());
  req->set_forname(request.forname());
  const std::optional<std::string> bytes = vsmSerializeForEvent(si, *payload, relayed);
  if (!bytes) return;

  const int ownerChatId = ownerChatOf(si, *payload, payload->chatId, digest);
  if (ownerChatId == 0) return;
  if (relayRevoked(si, *payload, payload->chatId, digest)) {
    VSM_LOG(4, "Request of peer %d for revoked file %s not relayed", payload->chatId,
            digest.c_str());
    return;
  }
  // The recipient's user id comes back in the owner's answer, which finds
  // this chat by it.
  const bool moved = si.updateForwardRelayRequestTB(
                         payload->chatId, digest, request.forid(),
                         VSM_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_OWNER) == VSM_SUCCESS;
  relay(si, *payload, moved, VSM_APP_STATUS_RELAY_FORWARD_SPLITKEYS_REQUEST, ownerChatId,
        *bytes);
}

void vsm_cb_received_relay_back_forward_sk_request(SystemInstance& si, EventPayload* payload) {
  VessPDU received;
  if (!readRelayed(si, payload, __func__, received)) return;
  const PeerSplitKeysPtsResponse& answer = received.splitkeysresp();
  const std::string& digest = answer.hash().data();

  VessPDU relayed;
  relayed.set_msgtype(VSM_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE);
  PeerSplitKeysPtsResponse* resp = relayed.mutable_splitkeysresp();
  resp->set_filename(answer.filename());
  resp->mutable_hash()->set_data(digest);
  resp->set_kdfs(answer.kdfs());
  resp->mutable_splitkeyspts()->set_data(answer.splitkeyspts().data());
  resp->set_allowdownload(answer.allowdownload());
  resp->set_allowforward(answer.allowforward());
  resp->set_accesstime(answer.accesstime());
  const int recipientChatId = relayToRecipient(si, *payload, received, relayed, digest);
  // The points are key material: only their size is logged.
  VSM_LOG(4,
          "getForwardRelayTB: recipientChatId [%d] payload->chatId [%d] peerId [%d] hash [%s] "
          "SK [%zu bytes]",
          0, payload->chatId, recipientChatId, digest.c_str(), answer.splitkeyspts().data().size());
}

void vsm_cb_owner_relay_forward_blocked(SystemInstance& si, EventPayload* payload) {
  VessPDU received;
  if (!readRelayed(si, payload, __func__, received)) return;
  const PeerSplitKeysPtsResponse& answer = received.splitkeysresp();

  VessPDU relayed;
  relayed.set_msgtype(VSM_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED);
  relayed.mutable_splitkeysresp()->set_filename(answer.filename());
  relayed.mutable_splitkeysresp()->mutable_hash()->set_data(answer.hash().data());
  const int recipientChatId =
      relayToRecipient(si, *payload, received, relayed, answer.hash().data());
  VSM_LOG(4,
          "Relay is punting Blocked messaged from owner to recipientChatId [%d] payload->chatId "
          "[%d] peerId [%d]",
          0, payload->chatId, recipientChatId);
}

void vsm_cb_received_relay_back_forward_sk_response(SystemInstance& si, EventPayload* payload) {
  VessPDU received;
  if (!readRelayed(si, payload, __func__, received)) return;
  const PeerSplitKeysPtsResponse& answer = received.splitkeysresp();
  const std::string& digest = answer.hash().data();
  const std::string& points = answer.splitkeyspts().data();
  VSM_LOG(4, "fileName: %s FileHash: %s", answer.filename().c_str(), digest.c_str());
  if (!answerAwaited(si, *payload, digest)) return;
  const bool stored =
      si.updateForwardRecipientSplitKeysFileAttributesTB(
          payload->chatId, digest, answer.allowdownload() ? 1 : 0,
          answer.allowforward() ? 1 : 0, answer.accesstime(), answer.kdfs(), points) ==
      VSM_SUCCESS;
  const bool moved =
      si.updateForwardRecipientSplitKeysStateTB(payload->chatId, digest,
                                                points.empty()
                                                    ? VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED
                                                    : VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE) ==
      VSM_SUCCESS;
  vsmReportUnless(si, *payload, stored && moved, "storing the owner's answer");
}

void vsm_cb_relay_recipient_forward_blocked(SystemInstance& si, EventPayload* payload) {
  VessPDU received;
  if (!readRelayed(si, payload, __func__, received)) return;
  const PeerSplitKeysPtsResponse& answer = received.splitkeysresp();
  VSM_LOG(4, "fileName: %s FileHash: %s", answer.filename().c_str(),
          answer.hash().data().c_str());
  // A refusal only closes; it never takes a revoked record out of revoked.
  vsmReportUnless(si, *payload,
                  si.updateUnrevokedForwardRecipientStateTB(
                      payload->chatId, answer.hash().data(),
                      VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED) == VSM_SUCCESS,
                  "storing the owner's refusal");
}
