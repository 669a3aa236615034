// The received-message dispatcher: one protocol message from a peer, parsed
// once and routed by the chat (known or not) and the message type.
//
// Every route logs its line first. The set-up steps that need no callback
// of their own (completion, blocking, the answer to an accepted set-up) are
// the dispatcher's own follow-ups. A chat is marked protected only for
// key material that was stored: refused set-up messages reach neither their
// callback nor the follow-up, and accepted set-ups, groups and forwards are
// marked once their callback stored them. A set-up is completed and
// concluded once: an acceptance or completion that comes again for a chat
// already protected is only logged. A message that names a file does so by
// its digest, checked here for every type that carries one, so that no
// callback stores or looks up a digest the program would never write.
#include <string>

#include "vsm_chat_setup.h"
#include "vsm_crypto.h"
#include "vsm_fsm.h"
#include "vsm_logging.h"

namespace {

using Callback = void (*)(SystemInstance& si, EventPayload* payload, const VessPDU& pdu);

// What the dispatcher does itself after a route's callback.
enum class Followup {
  kNone,
  kMarkProtected,             // the chat becomes protected
  kMarkProtectedAndComplete,  // ... and the completion (type 3) goes back
  kConclude,                  // protected, code 11
  kBlock,                     // not protected, blocked, code 13
};

// Where a message type carries the digest of the file it names: the hash
// of its request record (splitKeysReq) or of its response record
// (splitKeysResp). Only the record a type uses is read; a digest placed in
// the other one reads as empty.
enum class DigestIn { kNone, kRequest, kResponse };

struct Route {
  const char* text;  // logged after "Received PDU msg: "; null: refused as invalid
  Callback callback;
  Followup followup;
  DigestIn digest = DigestIn::kNone;
};

bool runFollowup(Followup followup, SystemInstance& si, const EventPayload& payload);

void existingPeerAddRequest(SystemInstance& si, EventPayload* payload, const VessPDU&) {
  vsm_cb_peer_received_add_request_existing_peer(si, payload);
}

// Protected, and completed towards the peer, only once its material is stored.
void peerAddAccepted(SystemInstance& si, EventPayload* payload, const VessPDU&) {
  if (vsm_cb_received_peer_add_accepted(si, payload)) {
    runFollowup(Followup::kMarkProtectedAndComplete, si, *payload);
  }
}

void splitKeysRequest(SystemInstance& si, EventPayload* payload, const VessPDU& pdu) {
  vsm_cb_peer_received_splitkeys_request(si, payload, &pdu);
}

void splitKeysResponse(SystemInstance& si, EventPayload* payload, const VessPDU& pdu) {
  vsm_cb_peer_received_splitkeys_response(si, payload, &pdu);
}

// Types 7 and 23: the callback tells them apart.
void splitKeysRevoked(SystemInstance& si, EventPayload* payload, const VessPDU& pdu) {
  vsm_cb_peer_received_splitkeys_revoked(si, payload, &pdu);
}

void firstSplitKeys(SystemInstance& si, EventPayload* payload, const VessPDU&) {
  vsm_cb_peer_otsp_splitkeys(si, payload);
}

void deleteChat(SystemInstance& si, EventPayload* payload, const VessPDU&) {
  vsm_cb_delete_chat(si, payload);
}

void splitKeysDeleted(SystemInstance& si, EventPayload* payload, const VessPDU& pdu) {
  vsm_cb_peer_received_splitkeys_deleted(si, payload, &pdu);
}

void forwardedSplitKeysRevoked(SystemInstance& si, EventPayload* payload, const VessPDU& pdu) {
  vsm_cb_peer_forwarded_splitkeys_revoked(si, payload, &pdu);
}

// Protected only once what the forward brings is stored.
void forwardPeerAdd(SystemInstance& si, EventPayload* payload, const VessPDU&) {
  if (vsm_cb_received_forward_peer_add_accepted(si, payload)) {
    runFollowup(Followup::kMarkProtected, si, *payload);
  }
}

void forwardSplitKeysRequest(SystemInstance& si, EventPayload* payload, const VessPDU&) {
  vsm_cb_received_forward_sk_request(si, payload);
}

void relayedForwardRequest(SystemInstance& si, EventPayload* payload, const VessPDU& pdu) {
  vsm_cb_received_relay_forward_sk_request(si, payload, &pdu);
}

void ownerForwardGrant(SystemInstance& si, EventPayload* payload, const VessPDU&) {
  vsm_cb_received_relay_back_forward_sk_request(si, payload);
}

void relayedForwardGrant(SystemInstance& si, EventPayload* payload, const VessPDU&) {
  vsm_cb_received_relay_back_forward_sk_response(si, payload);
}

void ownerForwardRefusal(SystemInstance& si, EventPayload* payload, const VessPDU&) {
  vsm_cb_owner_relay_forward_blocked(si, payload);
}

void relayedForwardRefusal(SystemInstance& si, EventPayload* payload, const VessPDU&) {
  vsm_cb_relay_recipient_forward_blocked(si, payload);
}

// Routes for a known chat, indexed by message type. Type 10 depends on the
// chat's type and is routed in code.
const Route kKnownChatRoutes[VSM_PDU_MSG_TYPE_LAST] = {
    /* 0 */ {nullptr, nullptr, Followup::kNone},
    /* 1 */
    {"VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST when User Exists", existingPeerAddRequest, Followup::kNone},
    /* 2 */
    {"VSM_PDU_MSG_TYPE_PEER_ADD_ACCEPTED", peerAddAccepted, Followup::kNone},
    /* 3 */ {"VSM_PDU_MSG_TYPE_PEER_ADD_COMPLETE", nullptr, Followup::kConclude},
    /* 4 */ {"VSM_PDU_MSG_TYPE_PEER_ADD_BLOCKED", nullptr, Followup::kBlock},
    /* 5 */
    {"VSM_PDU_MSG_TYPE_SPLITKEYS_REQUEST", splitKeysRequest, Followup::kNone, DigestIn::kRequest},
    /* 6 */
    {"VSM_PDU_MSG_TYPE_SPLITKEYS_RESPONSE", splitKeysResponse, Followup::kNone,
     DigestIn::kResponse},
    /* 7 */
    {"VSM_PDU_MSG_TYPE_SPLITKEYS_REVOKED", splitKeysRevoked, Followup::kNone, DigestIn::kRequest},
    /* 8 */
    {"VSM_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS", firstSplitKeys, Followup::kNone,
     DigestIn::kResponse},
    /* 9 */ {"VSM_PDU_MSG_TYPE_DELETE_CHAT", deleteChat, Followup::kNone},
    /* 10 */ {nullptr, nullptr, Followup::kNone},
    /* 11 */
    {"VSM_PDU_MSG_TYPE_SPLITKEYS_DELETED", splitKeysDeleted, Followup::kNone,
     DigestIn::kResponse},
    /* 12 */ {nullptr, nullptr, Followup::kNone},
    /* 13 */ {nullptr, nullptr, Followup::kNone},
    /* 14 */
    {"VSM_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST", forwardPeerAdd, Followup::kNone,
     DigestIn::kResponse},
    /* 15 */
    {"VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST", forwardSplitKeysRequest, Followup::kNone,
     DigestIn::kRequest},
    /* 16 */
    {"VSM_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST", relayedForwardRequest, Followup::kNone,
     DigestIn::kRequest},
    /* 17 */
    {"VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST", ownerForwardGrant, Followup::kNone,
     DigestIn::kResponse},
    /* 18 */
    {"VSM_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE", relayedForwardGrant, Followup::kNone,
     DigestIn::kResponse},
    /* 19 */
    {"VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED", ownerForwardRefusal, Followup::kNone,
     DigestIn::kResponse},
    /* 20 */
    {"VSM_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED", relayedForwardRefusal, Followup::kNone,
     DigestIn::kResponse},
    /* 21 */ {nullptr, nullptr, Followup::kNone},
    /* 22 */
    {"VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED", forwardedSplitKeysRevoked, Followup::kNone,
     DigestIn::kRequest},
    /* 23 */
    {"VSM_PDU_MSG_TYPE_SPLITKEYS_REVOKED", splitKeysRevoked, Followup::kNone, DigestIn::kRequest},
};

void notify(SystemInstance& si, const EventPayload& payload, vsm_app_status_t code,
            const std::string& bytes = std::string()) {
  si.invokeAppMsgCallback(payload.chatId, code, 0, bytes, payload.seqno);
}

void refuseAsInvalid(int type, int chatId) {
  VSM_LOG(1, "Invalid request [%d] from Peer [%d]\n", type, chatId);
}

void sendCompletion(SystemInstance& si, const EventPayload& payload) {
  VessPDU complete;
  complete.set_msgtype(VSM_PDU_MSG_TYPE_PEER_ADD_COMPLETE);
  std::string bytes;
  if (!complete.SerializeToString(&bytes)) {
    VSM_LOG(1, "Failed to serialize PDU to byte stream.");
    notify(si, payload, VSM_APP_STATUS_FAILED);
    return;
  }
  notify(si, payload, VSM_APP_STATUS_PEER_ADD_COMPLETE, bytes);
}

// Whether the chat's set-up was finished before: its completion or
// conclusion comes again (the peer sent its message twice, or asked again
// while this side had finished), and is not reported twice.
bool finishedBefore(SystemInstance& si, int chatId) {
  int ready = 0, blocked = 0;
  if (si.getChatStatus(chatId, ready, blocked) != VSM_SUCCESS || ready == 0) return false;
  VSM_LOG(4, "Set-up of chat [%d] was finished before; not reported again", chatId);
  return true;
}

// A flag that could not be stored is reported (code 1) in place of the
// step's own report. False then.
bool runFollowup(Followup followup, SystemInstance& si, const EventPayload& payload) {
  const int chatId = payload.chatId;
  bool stored = true;
  switch (followup) {
    case Followup::kNone:
      return true;
    case Followup::kMarkProtected:
      stored = si.updateChatProtection(chatId, VSM_PEER_PROTECTED) == VSM_SUCCESS;
      break;
    case Followup::kMarkProtectedAndComplete:
      if (finishedBefore(si, chatId)) return true;
      stored = si.updateChatProtection(chatId, VSM_PEER_PROTECTED) == VSM_SUCCESS;
      if (stored) sendCompletion(si, payload);
      break;
    case Followup::kConclude:
      if (finishedBefore(si, chatId)) return true;
      stored = si.updateChatProtection(chatId, VSM_PEER_PROTECTED) == VSM_SUCCESS;
      if (stored) notify(si, payload, VSM_APP_STATUS_PEER_ADD_CONCLUDED);
      break;
    case Followup::kBlock:
      stored = si.updateChatProtection(chatId, VSM_PEER_NOT_PROTECTED) == VSM_SUCCESS;
      stored = si.updateChatBlocking(chatId, VSM_PEER_BLOCKED) == VSM_SUCCESS && stored;
      if (stored) notify(si, payload, VSM_APP_STATUS_PEER_BLOCKED);
      break;
  }
  if (!stored) {
    VSM_LOG(1, "Flags of chat [%d] could not be stored", chatId);
    notify(si, payload, VSM_APP_STATUS_FAILED);
  }
  return stored;
}

// A set-up message naming an image by anything but a name the data folder
// keeps images under is refused as a whole, before its callback or any
// follow-up acts on it.
bool refusedSetupMessage(SystemInstance& si, const EventPayload& payload, const VessPDU& pdu) {
  const int type = pdu.msgtype();
  const bool setup =
      type == VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST || type == VSM_PDU_MSG_TYPE_PEER_ADD_ACCEPTED;
  return setup && vsm_setup_message_refused(si, payload, pdu);
}

// A message whose type names a file by a digest the program would never
// write (none at all, as a revocation without a request record, included)
// is refused as a whole, before its callback looks anything up or stores it.
bool refusedDigest(SystemInstance& si, const EventPayload& payload, const VessPDU& pdu,
                   DigestIn where) {
  if (where == DigestIn::kNone) return false;
  const std::string& digest = where == DigestIn::kRequest ? pdu.splitkeysreq().hash().data()
                                                          : pdu.splitkeysresp().hash().data();
  if (VsmCrypto::isFileDigest(digest)) return false;
  VSM_LOG(1,
          "Message [%d] from Peer [%d] refused: its digest (%zu bytes) is not 64 lowercase "
          "hexadecimal characters",
          pdu.msgtype(), payload.chatId, digest.size());
  notify(si, payload, VSM_APP_STATUS_FAILED);
  return true;
}

// A group message for a chat that is not (or no longer) known. A group
// whose message was refused holds no material: it must not become
// protected. One that cannot be marked protected is not set up, and is
// removed so that the same message can set it up again.
void receiveNewGroup(SystemInstance& si, EventPayload* payload) {
  if (vsm_cb_received_add_new_group_request(si, payload) &&
      !runFollowup(Followup::kMarkProtected, si, *payload)) {
    vsm_forget_chat_setup(si, payload->chatId);
  }
}

void routeForUnknownChat(SystemInstance& si, EventPayload* payload, const VessPDU& pdu) {
  const int type = pdu.msgtype();
  if (type == VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST) {
    VSM_LOG(4, "Received PDU msg: VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST");
    if (refusedSetupMessage(si, *payload, pdu)) return;
    vsm_cb_peer_received_add_request(si, payload);
  } else if (type == VSM_PDU_MSG_TYPE_GROUP_ADD_REQUEST) {
    VSM_LOG(4, "Received PDU msg: VSM_PDU_MSG_TYPE_GROUP_ADD_REQUEST for a fresh group");
    receiveNewGroup(si, payload);
  } else {
    refuseAsInvalid(type, payload->chatId);
  }
}

void routeForKnownChat(SystemInstance& si, EventPayload* payload, const VessPDU& pdu,
                       int chatType) {
  const int type = pdu.msgtype();
  if (type == VSM_PDU_MSG_TYPE_GROUP_ADD_REQUEST) {
    if (chatType == VSM_CHAT_TYPE_GROUP && vsm_setup_left_unfinished(si, payload->chatId)) {
      VSM_LOG(2, "Group [%d] was left unfinished: it is set up anew", payload->chatId);
      vsm_forget_chat_setup(si, payload->chatId);
      receiveNewGroup(si, payload);
    } else if (chatType == VSM_CHAT_TYPE_GROUP) {
      VSM_LOG(4, "Received PDU msg: VSM_PDU_MSG_TYPE_GROUP_ADD_REQUEST for existing group");
    } else {
      VSM_LOG(1,
              "Received PDU msg: VSM_PDU_MSG_TYPE_GROUP_ADD_REQUEST for incorrect existing "
              "chat group");
    }
    return;
  }
  if (type < 0 || type >= VSM_PDU_MSG_TYPE_LAST || kKnownChatRoutes[type].text == nullptr) {
    refuseAsInvalid(type, payload->chatId);
    return;
  }
  const Route& route = kKnownChatRoutes[type];
  VSM_LOG(4, "Received PDU msg: %s", route.text);
  if (refusedSetupMessage(si, *payload, pdu)) return;
  if (refusedDigest(si, *payload, pdu, route.digest)) return;
  if (route.callback != nullptr) route.callback(si, payload, pdu);
  runFollowup(route.followup, si, *payload);
}

}  // namespace

vsm_states_t vsm_cb_parse_received_pdu(vsm_states_t /*state*/, vsm_events_t /*event*/,
                                       SystemInstance& si, EventPayload* payload,
                                       vsm_status_t* /*status*/) {
  if (payload->chatId <= 0) {
    VSM_LOG(1, "Received PDU for invalid chat [%d] dropped", payload->chatId);
    return VSM_STATE_WAITING_FOR_ACTION;
  }

  VessPDU pdu;
  if (!pdu.ParseFromString(payload->pdu)) {
    VSM_LOG(1, "Failed to parse vessPdu from byte stream");
    notify(si, *payload, VSM_APP_STATUS_FAILED);
    return VSM_STATE_WAITING_FOR_ACTION;
  }

  int chatType = VSM_CHAT_TYPE_NONE;
  switch (vsm_look_up_chat(si, payload->chatId, chatType)) {
    case VsmChatLookup::kFailed:
      VSM_LOG(1, "Message of Peer [%d] not handled: its chat cannot be looked up",
              payload->chatId);
      notify(si, *payload, VSM_APP_STATUS_FAILED);
      break;
    case VsmChatLookup::kKnown:
      VSM_LOG(4, "Peer %s [%d] is present\n", payload->mName.c_str(), payload->chatId);
      routeForKnownChat(si, payload, pdu, chatType);
      break;
    case VsmChatLookup::kUnknown:
      routeForUnknownChat(si, payload, pdu);
      break;
  }
  return VSM_STATE_WAITING_FOR_ACTION;
}
