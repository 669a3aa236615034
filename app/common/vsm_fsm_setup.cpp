// Vault creation and peer set-up.
//
// Set-up runs in three messages: the initiator draws images and two
// key-derivation records and sends them (type 1); the peer stores them,
// draws its own and answers (type 2); the initiator stores the answer and
// the dispatcher completes (type 3). Images live under
// home + "chats/<chat id>/sent/" and ".../received/"; the rows that name them
// are written only after the files.
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "vsm_fsm.h"
#include "vsm_logging.h"
#include "vsm_nft.h"

namespace {

// A bunch holds 2 to 5 images (the upper bound is excluded).
constexpr int kMinImages = 2;
constexpr int kMaxImagesExcluded = 6;
constexpr int kRecordsPerChat = 2;
constexpr const char* kImageMime = "image/png";

// What a peer may make this side store and hold for one key-material
// message (set-up, group or forward). A genuine bunch has 2 to 5 images of
// 12 to 15 pixels a side, a few hundred bytes each; the limits leave ample
// room for any encoder while a hostile message cannot fill memory or disk.
constexpr int kMaxReceivedImages = 5;
constexpr std::size_t kMaxReceivedImageBytes = 64 * 1024;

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

// Every write of the set-up is checked: material that was sent but not
// stored (or stored but not sent) would leave the two sides with keys that
// match nobody's. False, after the failure was reported, when one failed.
bool stored(SystemInstance& si, const EventPayload& payload, bool written, const char* what) {
  if (written) return true;
  VSM_LOG(1, "Set-up of chat [%d] stopped: %s could not be stored", payload.chatId, what);
  notifyFailure(si, payload);
  return false;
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

std::string fileNameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::string chatDirectory(SystemInstance& si, int chatId, const char* leaf) {
  return si.getHomePath() + "chats/" + std::to_string(chatId) + "/" + leaf + "/";
}

// Creates dir with its parents; a failure is logged and reported on the chat.
bool createDirectory(SystemInstance& si, const EventPayload& payload, const std::string& dir) {
  std::error_code ec;
  const bool existed = std::filesystem::is_directory(dir, ec);
  if (!existed && !si.createPrivateDirectories(dir)) {
    VSM_LOG(1, "Unable to create %s", dir.c_str());
    notifyFailure(si, payload);
    return false;
  }
  if (existed) {
    VSM_LOG(4, "Directories already exist %s", dir.c_str());
  } else {
    VSM_LOG(4, "Directories created %s", dir.c_str());
  }
  return true;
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
  const std::string dir = chatDirectory(si, payload.chatId, "received");
  if (!createDirectory(si, payload, dir)) return false;
  for (const KgmCollection& image : pdu.kgm_collection()) {
    if (!stored(si, payload, si.saveImageToFile(dir + image.kgm_name(), image.data()),
                "a received image") ||
        !stored(si, payload,
                si.insertReceivedKgmsTB(payload.chatId, image.kgm_name(), dir) == VSM_SUCCESS,
                "a received image's row")) {
      return false;
    }
  }
  for (const KdfCollection& record : pdu.kdf_collection()) {
    if (!stored(si, payload,
                si.insertReceivedKdfsTB(payload.chatId, record.kdf_name(), dir, record.alo(),
                                        record.ikm(), record.salt(), record.info()) == VSM_SUCCESS,
                "a received key-derivation record")) {
      return false;
    }
  }
  return true;
}

void addImage(SystemInstance& si, VessPDU& pdu, const std::string& path) {
  KgmCollection* image = pdu.add_kgm_collection();
  image->set_kgm_name(fileNameOf(path));
  image->set_mime_type(kImageMime);
  const std::vector<uint8_t> bytes = si.readImageFile(path);
  image->set_data(bytes.data(), bytes.size());
}

void addRecord(VessPDU& pdu, const std::string& name, const std::string& algo,
               const std::string& ikm, const std::string& salt, const std::string& info) {
  KdfCollection* record = pdu.add_kdf_collection();
  record->set_kdf_name(name);
  record->set_alo(algo);
  record->set_ikm(ikm);
  record->set_salt(salt);
  record->set_info(info);
}

// Draws this side's images and two records for the chat, stores them as
// sent and adds them to pdu. Records never name the first image.
bool addNewOwnMaterial(SystemInstance& si, const EventPayload& payload, VessPDU& pdu) {
  const int chatId = payload.chatId;
  const std::string dir = chatDirectory(si, chatId, "sent");
  if (!createDirectory(si, payload, dir)) return false;

  VsmNFT nft;
  std::string bunch;
  nft.createNftBunch(bunch, dir + si.getEpoch(), kMinImages, kMaxImagesExcluded);
  std::vector<std::string> paths;
  si.splitString(paths, bunch, ";");
  // Fewer images leave no range to pick the records' images from.
  if (paths.size() < static_cast<size_t>(kMinImages)) {
    VSM_LOG(1, "Only %zu key-generation images drawn for chat [%d]", paths.size(), chatId);
    notifyFailure(si, payload);
    return false;
  }
  for (const std::string& path : paths) {
    if (!stored(si, payload, si.insertSentKgmsTB(chatId, fileNameOf(path), path) == VSM_SUCCESS,
                "an image's row")) {
      return false;
    }
  }

  const uint32_t last = static_cast<uint32_t>(paths.size() - 1);
  const std::vector<uint32_t> ikms = nft.pickNftsFromRange(1, last, kRecordsPerChat);
  const std::vector<uint32_t> salts = nft.pickNftsFromRange(1, last, kRecordsPerChat);
  if (ikms.size() != kRecordsPerChat || salts.size() != kRecordsPerChat) {
    VSM_LOG(1, "Unable to pick key-generation images for chat [%d]", chatId);
    notifyFailure(si, payload);
    return false;
  }

  for (const std::string& path : paths) addImage(si, pdu, path);
  for (int n = 1; n <= kRecordsPerChat; ++n) {
    const std::string name = "kdf_" + si.getEpoch() + "_" + std::to_string(n);
    const std::string algo = "Vess_HKDF_" + payload.mName + "_" + si.getEpoch();
    const std::string ikm = fileNameOf(paths[ikms[n - 1]]);
    const std::string salt = fileNameOf(paths[salts[n - 1]]);
    const std::string info = "Vess_FooBar_" + payload.mName + "_" + si.getEpoch();
    if (!stored(si, payload,
                si.insertSentKdfsTB(chatId, name, dir, algo, ikm, salt, info) == VSM_SUCCESS,
                "a key-derivation record")) {
      return false;
    }
    addRecord(pdu, name, algo, ikm, salt, info);
  }
  return true;
}

// Everything this side ever sent to the chat, in stored order.
void addStoredOwnMaterial(SystemInstance& si, int chatId, VessPDU& pdu) {
  std::vector<std::string> paths;
  si.getKgmsForPeerTB(chatId, paths);
  for (const std::string& path : paths) addImage(si, pdu, path);

  std::vector<std::string> names, algos, ikms, salts, infos;
  si.getKdfsForPeerTB(chatId, names, algos, ikms, salts, infos);
  for (size_t i = 0; i < names.size(); ++i) {
    addRecord(pdu, names[i], algos[i], ikms[i], salts[i], infos[i]);
  }
}

void sendAcceptance(SystemInstance& si, const EventPayload& payload, const VessPDU& pdu) {
  std::string bytes;
  if (!pdu.SerializeToString(&bytes)) {
    VSM_LOG(1, "Failed to serialize PDU to byte stream.");
    notifyFailure(si, payload);
    return;
  }
  VSM_LOG(4, "New peer added response sent: %d\n", payload.chatId);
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
    if (si.isPlainFileName(*name)) continue;
    VSM_LOG(1, "Set-up message from Peer [%d] refused: image name [%s] is not a plain file name",
            payload.chatId, name->c_str());
    notifyFailure(si, payload);
    return true;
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
  if (si.chatExist(payload->chatId)) {
    notify(si, *payload, VSM_APP_STATUS_PEER_ALREADY_ADDED);
    VSM_LOG(1, "Peer %s [%d] already added\n", payload->mName.c_str(), payload->chatId);
    return VSM_STATE_WAITING_FOR_ACTION;
  }
  if (!stored(si, *payload,
              si.setChat(payload->chatId, VSM_CHAT_TYPE_SINGLE, payload->mName) == VSM_SUCCESS,
              "the chat")) {
    return VSM_STATE_WAITING_FOR_ACTION;
  }

  VessPDU request;
  request.set_msgtype(VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST);
  if (!addNewOwnMaterial(si, *payload, request)) return VSM_STATE_WAITING_FOR_ACTION;

  std::string bytes;
  if (!request.SerializeToString(&bytes)) {
    VSM_LOG(1, "Failed to serialize VessPDU to byte stream.");
    notifyFailure(si, *payload);
    return VSM_STATE_WAITING_FOR_ACTION;
  }
  VSM_LOG(4, "New peer added Request sent: %d\n", payload->chatId);
  notify(si, *payload, VSM_APP_STATUS_SEND_PEER_PDU, bytes);
  return VSM_STATE_WAITING_FOR_ACTION;
}

void vsm_cb_peer_received_add_request(SystemInstance& si, EventPayload* payload) {
  if (!forValidChat(*payload, "Peer add request")) return;
  // Read and checked before the chat row is written: a refused message
  // must leave no trace, not even a chat that later messages would find.
  VessPDU received;
  if (!readSetupMessage(si, *payload, received)) return;
  if (!stored(si, *payload,
              si.setChat(payload->chatId, VSM_CHAT_TYPE_SINGLE, payload->mName) == VSM_SUCCESS,
              "the chat")) {
    return;
  }
  if (!storeReceivedMaterial(si, *payload, received)) return;

  VessPDU answer;
  answer.set_msgtype(VSM_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  if (!addNewOwnMaterial(si, *payload, answer)) return;
  sendAcceptance(si, *payload, answer);
}

void vsm_cb_peer_received_add_request_existing_peer(SystemInstance& si, EventPayload* payload) {
  if (!forValidChat(*payload, "Peer add request")) return;
  VessPDU received;
  if (!readSetupMessage(si, *payload, received)) return;
  if (!storeReceivedMaterial(si, *payload, received)) return;

  VessPDU answer;
  answer.set_msgtype(VSM_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  addStoredOwnMaterial(si, payload->chatId, answer);
  sendAcceptance(si, *payload, answer);
}

bool vsm_cb_received_peer_add_accepted(SystemInstance& si, EventPayload* payload) {
  if (!forValidChat(*payload, "Peer add acceptance")) return false;
  VessPDU received;
  return readSetupMessage(si, *payload, received) && storeReceivedMaterial(si, *payload, received);
}
