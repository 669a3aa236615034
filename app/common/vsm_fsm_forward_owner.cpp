// The owner's answers to key requests that a forwarder relays for the
// recipient of a forwarded file (type 16).
//
// The owner answers on the relay chat, which the forwarder passes on: a
// grant (17), a refusal (19), "no such file" (21) or "revoked" (22). It
// answers at once, or, when the configuration key "notify_forward_access"
// holds anything but "false", keeps the request waiting for the user's
// decision (vsm_owner_relay_forward_sk_response). A grant carries no points
// of the owner: the recipient rebuilds the secret from the container's own
// points, and the owner keeps its points in the forward-owner record.
// Answering at once, it answers a recipient it answered before by that
// standing decision: a refusal again, or the grant again (renewed).
#include <exception>
#include <optional>
#include <string>

#include "VessomarProtocol.pb.h"
#include "vsm_crypto.h"
#include "vsm_file_keys.h"
#include "vsm_fsm.h"
#include "vsm_fsm_notify.h"
#include "vsm_logging.h"

namespace {

// A forward recipient needs 4 points to rebuild a secret.
constexpr int kMinShares = 4;

// What the owner recorded for the file it protected for the relay chat.
struct SentFile {
  std::string name;  // the owner's own name for the container
  std::string kdfName;
  std::string points;  // the owner's points 1 to 4, split-points text
  int64_t expiry = 0;
  bool revoked = false;
  bool canForward = false;
  int32_t accessTime = 0;
};

// One request about one file, and where its answers go: the relay chat,
// with the sequence number of what caused them. The recipient is the one
// the answers are for, as the relay chat named it.
struct Request {
  SystemInstance& si;
  int relayChatId;
  int seqNo;
  std::string fileName;
  std::string digest;
  std::string recipientEmail;

  // The answer's bytes; one that cannot be serialized is reported with
  // code 1 instead, and nothing else may follow.
  std::optional<std::string> bytesOf(const VessPDU& pdu) const {
    std::string bytes;
    if (!pdu.SerializeToString(&bytes)) {
      VSM_LOG(1, "Failed to serialize PDU to byte stream.");
      raiseFailed();
      return std::nullopt;
    }
    return bytes;
  }
  void raise(const std::string& bytes,
             int code = VSM_APP_STATUS_REVERT_FORWARD_SPLITKEYS_REQUEST) const {
    si.invokeAppMsgCallback(relayChatId, code, 0, bytes, seqNo);
  }
  void raiseFailed() const {
    si.invokeAppMsgCallback(relayChatId, VSM_APP_STATUS_FAILED, 0, std::string(), seqNo);
  }
  // A record that could not be read or written is reported (code 1).
  bool reportUnless(bool done, const char* what) const {
    if (!done) {
      VSM_LOG(1, "Request of peer %d for %s not handled: %s failed", relayChatId, digest.c_str(),
              what);
      raiseFailed();
    }
    return done;
  }
  bool send(const VessPDU& pdu) const {
    std::optional<std::string> bytes = bytesOf(pdu);
    if (bytes) raise(*bytes);
    return bytes.has_value();
  }
};

VessPDU fileAnswer(const Request& request, vsm_pdu_msg_type_t type) {
  VessPDU pdu;
  pdu.set_msgtype(type);
  PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
  resp->set_filename(request.fileName);
  resp->mutable_hash()->set_data(request.digest);
  return pdu;
}

// An answer the forwarder passes on to the recipient. The forwarder may have
// forwarded the file to several chats: the answer names the recipient it is
// for (the request's record, which these types do not otherwise use).
VessPDU answerForRecipient(const Request& request, vsm_pdu_msg_type_t type) {
  VessPDU pdu = fileAnswer(request, type);
  pdu.mutable_splitkeysreq()->set_forid(request.recipientEmail);
  return pdu;
}

bool sendRefusal(const Request& request) {
  return request.send(
      answerForRecipient(request, VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED));
}

// Access granted: the record the file was protected with (the one its
// container names), the encryption of an empty text under its metadata key,
// no rights, and the access time granted to the forwarder.
VessPDU grant(const Request& request, const SentFile& file) {
  VessPDU pdu = answerForRecipient(request, VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST);
  PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
  resp->set_kdfs(file.kdfName);
  const VsmKeyNonce keys =
      deriveMetadataKey(request.si.getKdfRecord(request.relayChatId, "SentKdfs", file.kdfName));
  VsmCrypto().encryptData(std::string(), ENCRYPT_SPLITKEYS_PTS, resp->mutable_splitkeyspts(),
                          keys.key, keys.nonce);
  resp->set_allowdownload(false);
  resp->set_allowforward(false);
  resp->set_accesstime(file.accessTime);
  return pdu;
}

// Reads the sent record and answers what it settles on its own: no record
// (21), revoked (22), not forwardable (19). True when the request may be
// granted; false once it was answered or could not be.
bool readForwardableFile(const Request& request, SentFile& file) {
  const vsm_status_t found = request.si.getSentSplitKeysForFilehashTB(
      request.relayChatId, request.digest, file.kdfName, std::nullopt, file.points, std::nullopt,
      file.expiry, file.revoked, std::nullopt, file.canForward, file.accessTime, file.name);
  if (found == VSM_NATIVE_DB_ZERO_ROW_FOUND) {
    request.send(fileAnswer(request, VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_DELETED));
    return false;
  }
  // A record that cannot be read now may well be there: neither a lasting
  // refusal nor a grant is given on it.
  if (!request.reportUnless(found == VSM_SUCCESS, "reading the file's record")) return false;
  if (file.revoked) {
    VessPDU revoked;
    revoked.set_msgtype(VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED);
    revoked.mutable_splitkeysreq()->set_filename(request.fileName);
    revoked.mutable_splitkeysreq()->mutable_hash()->set_data(request.digest);
    request.send(revoked);
    VSM_LOG(4, "Peer %d is requesting for revoked file %s", request.relayChatId,
            request.digest.c_str());
    return false;
  }
  if (!file.canForward) {
    sendRefusal(request);
    VSM_LOG(4, "Peer %d cannot have this file, as its non-forwardable %s", request.relayChatId,
            request.digest.c_str());
    return false;
  }
  return true;
}

// "false", and no value at all, mean answer at once. Nothing when the
// setting could not be read.
std::optional<std::string> readNotifyForwardAccess(SystemInstance& si) {
  try {
    std::string value = "false";
    if (!si.getConfig("notify_forward_access", value)) {
      VSM_LOG(4, "Unable to access notify_forward_access configuration");
      value = "false";
    }
    return value;
  } catch (const std::exception& e) {
    VSM_LOG(1, "Exception accessing notify_forward_access configuration: %s", e.what());
    return std::nullopt;
  }
}

// The recipient's forward-owner record: found (with its state), not there,
// or not readable (reported).
enum class Recipient { kKnown, kNew, kUnreadable };

Recipient lookUpRecipient(const Request& request, const std::string& email, int32_t& state) {
  const vsm_status_t found =
      request.si.isRecipientExistForwardOwnerTB(request.relayChatId, email, request.digest, state);
  if (found == VSM_SUCCESS) return Recipient::kKnown;
  // A refused recipient whose record cannot be read must not pass for a new one.
  if (!request.reportUnless(found == VSM_NATIVE_DB_ZERO_ROW_FOUND, "reading the recipient"))
    return Recipient::kUnreadable;
  return Recipient::kNew;
}

void answerAtOnce(const Request& request, const SentFile& file, const std::string& email,
                  const std::string& name) {
  SystemInstance& si = request.si;
  int32_t state = 0;
  const Recipient recipient = lookUpRecipient(request, email, state);
  if (recipient == Recipient::kUnreadable) return;
  if (recipient == Recipient::kNew) {
    VSM_LOG(4, "A valid shared secret request by forwarded peer %s(%s)", name.c_str(),
            email.c_str());
    std::optional<std::string> bytes = request.bytesOf(grant(request, file));
    if (!bytes) return;
    request.raise(*bytes);
    request.reportUnless(
        si.insertForwardOwnerTB(request.relayChatId, email, name, request.fileName,
                                request.digest, file.kdfName, kMinShares, file.points,
                                VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, false, false,
                                file.accessTime) == VSM_SUCCESS,
        "recording the recipient");
    VSM_LOG(4, "Revert via %d forward SK request for %s(%s)", request.relayChatId, name.c_str(),
            email.c_str());
    return;
  }
  VSM_LOG(4, "A recipient %s(%s) exists", name.c_str(), email.c_str());
  if (state == VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED ||
      state == VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED ||
      state == VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED) {
    VSM_LOG(4, "Forwarded peer %s(%s) is revoked/blocked", name.c_str(), email.c_str());
    sendRefusal(request);
    return;
  }
  // A recipient granted before asks again when the grant never reached
  // its record (it opened the copy before the forward was stored, say, or
  // the answer was lost): the standing grant answers it, with what the sent
  // record says now. A request that waits for the user's decision is not
  // answered here.
  if (si.isExpired(file.expiry)) {
    VSM_LOG(4, "Access time [%d] expired for peer %s(%s), renewing", file.accessTime,
            name.c_str(), email.c_str());
  } else if (state == VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE) {
    VSM_LOG(4, "Peer %s(%s) granted before asks again, granted again", name.c_str(),
            email.c_str());
  } else {
    VSM_LOG(4, "Invalid request by peer %s(%s)", name.c_str(), email.c_str());
    return;
  }
  std::optional<std::string> bytes = request.bytesOf(grant(request, file));
  if (!bytes) return;
  const bool renewed = si.updateForwardOwnerFileAttributesTB(request.relayChatId, email,
                                                             request.digest, file.accessTime,
                                                             false, false) == VSM_SUCCESS;
  VSM_LOG(4, "Revert via %d forward SK request for %s(%s)", request.relayChatId, name.c_str(),
          email.c_str());
  request.raise(*bytes);
  request.reportUnless(renewed, "renewing the recipient");
}

// Keeps the request for the user's decision and tells the chat client,
// handing it the request: the file under the owner's own name for it (the
// forwarder's request may name it otherwise), its digest, and the recipient's
// id and name as the relay chat's request gives them.
void keepForDecision(const Request& request, const SentFile& file, const std::string& email,
                     const std::string& name) {
  SystemInstance& si = request.si;
  VSM_LOG(4, "User notification is enabled");
  VessPDU waiting;
  waiting.set_msgtype(VSM_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST);
  PeerSplitKeysPtsRequest* req = waiting.mutable_splitkeysreq();
  req->set_filename(si.removeVsmExtensionIfPresent(file.name));
  req->mutable_hash()->set_data(request.digest);
  req->set_forid(email);
  req->set_forname(name);
  std::optional<std::string> bytes = request.bytesOf(waiting);
  if (!bytes) return;

  int32_t state = 0;
  const Recipient recipient = lookUpRecipient(request, email, state);
  if (recipient == Recipient::kUnreadable) return;
  vsm_status_t kept = VSM_SUCCESS;
  if (recipient == Recipient::kKnown) {
    VSM_LOG(4, "A recipient %s(%s) exists", name.c_str(), email.c_str());
    // Only this recipient asked: the others of the relay chat keep their
    // answers.
    kept = si.updateForwardOwnerRecipientStateTB(
        request.relayChatId, email, request.digest,
        VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION);
  } else {
    VSM_LOG(4, "A new recipient %s(%s) added", name.c_str(), email.c_str());
    kept = si.insertForwardOwnerTB(request.relayChatId, email, name, request.fileName,
                                   request.digest, file.kdfName, kMinShares, file.points,
                                   VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION, false,
                                   false, file.accessTime);
  }
  // Announced only once it waits: the decision finds it then.
  if (request.reportUnless(kept == VSM_SUCCESS, "keeping the request")) {
    request.raise(*bytes, VSM_APP_STATUS_AWAITING_PEER_AUTH);
  }
}

}  // namespace

void vsm_cb_received_relay_forward_sk_request(SystemInstance& si, EventPayload* payload,
                                              const VessPDU* vessPdu) {
  if (!vsmIsPeerMessage(payload, vessPdu, __func__)) return;
  const PeerSplitKeysPtsRequest& received = vessPdu->splitkeysreq();
  const Request request{si, payload->chatId, payload->seqno, received.filename(),
                        received.hash().data(), received.forid()};
  const std::optional<std::string> setting = readNotifyForwardAccess(si);
  if (!setting) return;

  SentFile file;
  if (!readForwardableFile(request, file)) return;
  if (*setting == "false") {
    answerAtOnce(request, file, received.forid(), received.forname());
  } else {
    keepForDecision(request, file, received.forid(), received.forname());
  }
}

bool SystemInstance::vsm_owner_relay_forward_sk_response(
    int chatId, std::string fileHash, std::string fileName, bool grantAccess,
    std::optional<uint32_t> seqNo, std::optional<std::string> recipientId) {
  if (chatId <= 0) {
    VSM_LOG(1, "Invalid chat id %d", chatId);
    return false;
  }
  Request request{*this, chatId, static_cast<int>(seqNo.value_or(0)), fileName, fileHash, ""};
  // The request answered: the recipient's, or the oldest that waits. With
  // none waiting nothing is sent, not even what the sent record settles.
  std::string name;
  const vsm_status_t found =
      getWaitingForwardOwnerTB(chatId, fileHash, recipientId, request.recipientEmail, name);
  if (found != VSM_SUCCESS) {
    request.reportUnless(found == VSM_NATIVE_DB_ZERO_ROW_FOUND, "reading the recipient");
    return false;
  }
  const std::string& email = request.recipientEmail;
  SentFile file;
  if (!readForwardableFile(request, file)) return false;
  VSM_LOG(4, "A recipient %s(%s) exists", name.c_str(), email.c_str());

  if (!grantAccess) {
    VSM_LOG(4, "Forwarded peer %s(%s) request denied", name.c_str(), email.c_str());
    std::optional<std::string> bytes = request.bytesOf(
        answerForRecipient(request, VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED));
    if (!bytes) return false;
    const bool refused = updateForwardOwnerRecipientStateTB(
                             chatId, email, fileHash, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED) ==
                         VSM_SUCCESS;
    request.raise(*bytes);
    request.reportUnless(refused, "recording the refusal");
    return true;
  }
  VSM_LOG(4, "Access time [%d] expired for peer %s(%s), renewing", file.accessTime, name.c_str(),
          email.c_str());
  std::optional<std::string> bytes = request.bytesOf(grant(request, file));
  if (!bytes) return false;
  VSM_LOG(4, "Revert via %d forward SK request for %s(%s)", chatId, name.c_str(), email.c_str());
  const bool granted =
      updateForwardOwnerTB(chatId, email, fileHash, file.kdfName, kMinShares, file.points,
                           VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, false, false,
                           file.accessTime) == VSM_SUCCESS;
  request.raise(*bytes);
  request.reportUnless(granted, "recording the grant");
  return true;
}
