// Vault creation and peer set-up.
//
// Set-up runs in three messages: the initiator draws images and two
// key-derivation records and sends them (type 1); the peer stores them,
// draws its own and answers (type 2); the initiator stores the answer and
// the dispatcher completes (type 3). Images live under
// home + "chats/<chat id>/sent/" and ".../received/"; the rows that name them
// are written only after the files.
//
// A set-up cut short (a side killed on the way, a message lost) is started
// again by VSM_EVENT_ADD_NEW_PEER on either side: for a known chat with one
// peer that is neither protected nor blocked, the request goes out again,
// and a known peer answers it; both carry the material stored before, or
// new material when the side that sends had stored no record yet. A set-up
// that fails after it recorded a new chat removes the chat again, so the
// next attempt starts from nothing. Received material is stored once: a
// message that comes again adds no row.
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "vsm_chat_setup.h"
#include "vsm_fsm.h"
#include "vsm_image_names.h"
#include "vsm_key_images.h"
#include "vsm_key_material.h"
#include "vsm_logging.h"

namespace {

// What a peer may make this side store and hold for one key-material
// message (set-up, group or forward). A genuine bunch has 2 to 5 images of
// 12 to 15 pixels a side, a few hundred bytes each, and a genuine message 1
// or 2 key-derivation records; the limits leave ample room for any encoder
// while a hostile message cannot fill memory or disk, nor hold the event
// loop with rows to store.
constexpr int kMaxReceivedImages = 5;
constexpr std::size_t kMaxReceivedImageBytes = kVsmMaxImageBytes;
constexpr int kMaxReceivedRecords = 4;

void notify(SystemInstance& si, const EventPayload& payload, vsm_app_status_t code,
            const std::string& bytes = std::string()) {
  si.invokeAppMsgCallback(payload.chatId, code, 0, bytes, payload.seqno);
}

void notifyFailure(SystemInstance& si, const EventPayload& payload) {
  notify(si, payload, VSM_APP_STATUS_FAILED);
}

// The vault concerns no chat: its reports go to chat 0.
void notifyVaultFailed(SystemInstance& si, const EventPayload& payload) {
  si.invokeAppMsgCallback(0, VSM_APP_STATUS_VAULT_FAILED, 0, std::string(), payload.seqno);
}

bool forValidChat(const EventPayload& payload, const char* what) {
  if (payload.chatId > 0) return true;
  VSM_LOG(1, "%s for invalid chat [%d] dropped", what, payload.chatId);
  return false;
}

bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

// Creates dir with its parents; a failure is reported on the chat.
bool createDirectory(SystemInstance& si, const EventPayload& payload, const std::string& dir) {
  if (vsm_make_chat_directory(si, dir)) return true;
  notifyFailure(si, payload);
  return false;
}

// The chat's row; false after a failure was reported.
bool recordChat(SystemInstance& si, const EventPayload& payload) {
  if (si.setChat(payload.chatId, VSM_CHAT_TYPE_SINGLE, payload.mName) == VSM_SUCCESS) return true;
  VSM_LOG(1, "Set-up of chat [%d] stopped: the chat could not be stored", payload.chatId);
  notifyFailure(si, payload);
  return false;
}

bool parseSetupMessage(SystemInstance& si, const EventPayload& payload, VessPDU& pdu) {
  if (pdu.ParseFromString(payload.pdu)) return true;
  VSM_LOG(1, "Failed to parse vessRxPdu from byte stream");
  notifyFailure(si, payload);
  return false;
}

// Parses the event's message and checks its names; false after the failure
// was reported.
bool readSetupMessage(SystemInstance& si, const EventPayload& payload, VessPDU& pdu) {
  return parseSetupMessage(si, payload, pdu) && !vsm_setup_message_refused(si, payload, pdu);
}

// The peer's images go to the received directory; their rows and the
// records' rows carry that directory.
bool storeReceivedMaterial(SystemInstance& si, const EventPayload& payload, const VessPDU& pdu) {
  const std::string dir = vsm_chat_directory(si, payload.chatId, "received");
  if (!createDirectory(si, payload, dir)) return false;
  if (vsm_store_received_key_material(si, payload.chatId, VsmMaterialFlow::kPeerSetup, dir,
                                      pdu)) {
    return true;
  }
  notifyFailure(si, payload);
  return false;
}

// Draws this side's images and two records for the chat, stores them as
// sent and adds them to pdu.
bool addNewOwnMaterial(SystemInstance& si, const EventPayload& payload, VessPDU& pdu) {
  if (!createDirectory(si, payload, vsm_chat_directory(si, payload.chatId, "sent"))) return false;
  if (vsm_draw_key_material(si, payload.chatId, VsmMaterialFlow::kPeerSetup, payload.mName,
                            pdu)) {
    return true;
  }
  notifyFailure(si, payload);
  return false;
}

// What this side made for the chat before; new material when that set-up
// was cut short before it stored a record (a crash on the way), since an
// answer without one would leave the peer no key to open this side's files.
// What such an attempt left is dropped first, and so is what a failed new
// drawing leaves.
bool addOwnMaterial(SystemInstance& si, const EventPayload& payload, VessPDU& pdu) {
  int records = 0;
  const bool counted = si.countSentKdfsTB(payload.chatId, records) == VSM_SUCCESS;
  if (counted && records > 0) vsm_add_sent_key_material(si, payload.chatId, pdu);
  if (!counted || pdu.kdf_collection_size() < records) {
    VSM_LOG(1, "Set-up of chat [%d] stopped: its stored material could not be read",
            payload.chatId);
    notifyFailure(si, payload);
    return false;
  }
  if (records > 0) return true;
  vsm_drop_unsent_key_material(si, payload.chatId);
  if (addNewOwnMaterial(si, payload, pdu)) return true;
  vsm_drop_unsent_key_material(si, payload.chatId);
  return false;
}

// A known chat with one peer whose set-up never finished: neither
// protected nor blocked. A group's set-up is not the peer set-up's to
// repeat.
bool setupUnfinished(SystemInstance& si, int chatId, int type) {
  return type == VSM_CHAT_TYPE_SINGLE && vsm_setup_left_unfinished(si, chatId);
}

// Sends a set-up message, a request or an acceptance, on the event's chat.
void sendSetupMessage(SystemInstance& si, const EventPayload& payload, const VessPDU& pdu) {
  const bool request = pdu.msgtype() == VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST;
  std::string bytes;
  if (!pdu.SerializeToString(&bytes)) {
    if (request) {
      VSM_LOG(1, "Failed to serialize VessPDU to byte stream.");
    } else {
      VSM_LOG(1, "Failed to serialize PDU to byte stream.");
    }
    notifyFailure(si, payload);
    return;
  }
  if (request) {
    VSM_LOG(4, "New peer added Request sent: %d\n", payload.chatId);
  } else {
    VSM_LOG(4, "New peer added response sent: %d\n", payload.chatId);
  }
  notify(si, payload, VSM_APP_STATUS_SEND_PEER_PDU, bytes);
}

}  // namespace

bool vsm_setup_message_refused(SystemInstance& si, const EventPayload& payload,
                               const VessPDU& pdu) {
  if (pdu.kgm_collection_size() > kMaxReceivedImages) {
    VSM_LOG(1, "Key-material message from Peer [%d] refused: %d images, at most %d accepted",
            payload.chatId, pdu.kgm_collection_size(), kMaxReceivedImages);
    notifyFailure(si, payload);
    return true;
  }
  if (pdu.kdf_collection_size() > kMaxReceivedRecords) {
    VSM_LOG(1,
            "Key-material message from Peer [%d] refused: %d key-derivation records, at most %d "
            "accepted",
            payload.chatId, pdu.kdf_collection_size(), kMaxReceivedRecords);
    notifyFailure(si, payload);
    return true;
  }
  for (const KgmCollection& image : pdu.kgm_collection()) {
    if (image.data().size() <= kMaxReceivedImageBytes) continue;
    VSM_LOG(1, "Key-material message from Peer [%d] refused: an image of %zu bytes, at most %zu "
            "accepted", payload.chatId, image.data().size(), kMaxReceivedImageBytes);
    notifyFailure(si, payload);
    return true;
  }
  std::vector<const std::string*> names;
  for (const KgmCollection& image : pdu.kgm_collection()) names.push_back(&image.kgm_name());
  for (const KdfCollection& record : pdu.kdf_collection()) {
    names.push_back(&record.ikm());
    names.push_back(&record.salt());
  }
  for (const std::string* name : names) {
    if (!si.isPlainFileName(*name)) {
      VSM_LOG(1,
              "Set-up message from Peer [%d] refused: image name [%s] is not a plain file name",
              payload.chatId, name->c_str());
      notifyFailure(si, payload);
      return true;
    }
    // An image stored under a name the data folder's rule does not carry
    // would be used for keys but left out of every backup.
    if (!vsmIsImageName(*name)) {
      VSM_LOG(1,
              "Set-up message from Peer [%d] refused: [%s] is no image name (printable ASCII "
              "ending in \".png\")",
              payload.chatId, name->c_str());
      notifyFailure(si, payload);
      return true;
    }
  }
  return false;
}

vsm_states_t vsm_cb_create_vault(vsm_states_t /*state*/, vsm_events_t /*event*/, SystemInstance& si,
                                 EventPayload* payload, vsm_status_t* /*status*/) {
  if (isBlank(payload->mID)) {
    VSM_LOG(1, "Vault not created: the user id is empty");
    notifyVaultFailed(si, *payload);
    return VSM_STATE_INIT;
  }
  if (si.hasConfig("user_id")) {
    VSM_LOG(4, "%s [%s] profile exists\n", payload->mName.c_str(), payload->mID.c_str());
    si.invokeAppMsgCallback(0, VSM_APP_STATUS_USER_ALREADY_EXISTS, 0, std::string(),
                            payload->seqno);
    return VSM_STATE_WAITING_FOR_ACTION;
  }

  // Only a hash of the pass code is ever stored. It is made before anything
  // is written, so a failure leaves no half-made vault behind.
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, payload->pCode.data(), payload->pCode.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    VSM_LOG(1, "Vault not created: the pass code could not be hashed");
    notifyVaultFailed(si, *payload);
    return VSM_STATE_INIT;
  }
  // "user_id" is what marks a vault as made, so it is written last: a vault
  // whose other settings could not be stored is made again by the next
  // attempt instead of being taken for one that exists.
  const bool written = si.setConfig("username", payload->mName) == VSM_SUCCESS &&
                       si.setConfig("password", hash) == VSM_SUCCESS &&
                       si.setConfig("user_id", payload->mID) == VSM_SUCCESS;
  sodium_memzero(hash, sizeof(hash));
  if (!written) {
    VSM_LOG(1, "Vault not created: its settings could not be stored");
    notifyVaultFailed(si, *payload);
    return VSM_STATE_INIT;
  }

  VSM_LOG(4, "%s [%s] profile created\n", payload->mName.c_str(), payload->mID.c_str());
  si.invokeAppMsgCallback(0, VSM_APP_STATUS_VAULT_IS_READY, 0, std::string(), payload->seqno);
  return VSM_STATE_WAITING_FOR_ACTION;
}

vsm_states_t vsm_cb_add_new_peer(vsm_states_t /*state*/, vsm_events_t /*event*/, SystemInstance& si,
                                 EventPayload* payload, vsm_status_t* /*status*/) {
  if (!forValidChat(*payload, "Add new peer")) return VSM_STATE_WAITING_FOR_ACTION;
  VessPDU request;
  request.set_msgtype(VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST);
  int type = VSM_CHAT_TYPE_NONE;
  switch (vsm_look_up_chat(si, payload->chatId, type)) {
    case VsmChatLookup::kFailed:
      VSM_LOG(1, "Set-up of chat [%d] stopped: the chat could not be looked up",
              payload->chatId);
      notifyFailure(si, *payload);
      return VSM_STATE_WAITING_FOR_ACTION;
    case VsmChatLookup::kKnown:
      if (!setupUnfinished(si, payload->chatId, type)) {
        notify(si, *payload, VSM_APP_STATUS_PEER_ALREADY_ADDED);
        VSM_LOG(1, "Peer %s [%d] already added\n", payload->mName.c_str(), payload->chatId);
        return VSM_STATE_WAITING_FOR_ACTION;
      }
      // A set-up that never finished (a side killed on the way, a message
      // lost) starts again: the request goes out anew with what this side
      // made before, which the peer may hold already.
      VSM_LOG(4, "Set-up of chat [%d] never finished; asking again", payload->chatId);
      if (addOwnMaterial(si, *payload, request)) sendSetupMessage(si, *payload, request);
      return VSM_STATE_WAITING_FOR_ACTION;
    case VsmChatLookup::kUnknown:
      break;
  }
  if (!recordChat(si, *payload)) {
    return VSM_STATE_WAITING_FOR_ACTION;
  }
  if (!addNewOwnMaterial(si, *payload, request)) {
    vsm_forget_chat_setup(si, payload->chatId);
    return VSM_STATE_WAITING_FOR_ACTION;
  }
  sendSetupMessage(si, *payload, request);
  return VSM_STATE_WAITING_FOR_ACTION;
}

void vsm_cb_peer_received_add_request(SystemInstance& si, EventPayload* payload) {
  if (!forValidChat(*payload, "Peer add request")) return;
  // Read and checked before the chat row is written: a refused message
  // must leave no trace, not even a chat that later messages would find.
  VessPDU received;
  if (!readSetupMessage(si, *payload, received)) return;
  if (!recordChat(si, *payload)) {
    return;
  }
  VessPDU answer;
  answer.set_msgtype(VSM_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  if (!storeReceivedMaterial(si, *payload, received) || !addNewOwnMaterial(si, *payload, answer)) {
    vsm_forget_chat_setup(si, payload->chatId);
    return;
  }
  sendSetupMessage(si, *payload, answer);
}

void vsm_cb_peer_received_add_request_existing_peer(SystemInstance& si, EventPayload* payload) {
  if (!forValidChat(*payload, "Peer add request")) return;
  VessPDU received;
  if (!readSetupMessage(si, *payload, received)) return;
  if (!storeReceivedMaterial(si, *payload, received)) return;

  VessPDU answer;
  answer.set_msgtype(VSM_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  if (addOwnMaterial(si, *payload, answer)) sendSetupMessage(si, *payload, answer);
}

bool vsm_cb_received_peer_add_accepted(SystemInstance& si, EventPayload* payload) {
  if (!forValidChat(*payload, "Peer add acceptance")) return false;
  VessPDU received;
  return readSetupMessage(si, *payload, received) && storeReceivedMaterial(si, *payload, received);
}
