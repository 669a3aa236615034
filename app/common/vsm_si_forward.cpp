// Forwarding a received container to another chat: the forwarder hands the
// recipient a copy, the key-derivation record the container names and that
// record's images, so the recipient can derive the same keys; the relay
// record remembers the forward for the key requests that follow.
//
// Every forward carries the record and its images, also when an earlier
// forward to the chat carried them: the chat client may carry that earlier
// message late or never, and a forward must open once its own messages
// arrived. Storing them again changes nothing at the recipient, and what
// this side records as sent to the chat is recorded once.
//
// Nothing leaves and nothing is recorded before every part of the forward
// is ready: the container read and found to open at the recipient (a
// damaged one is refused), the owner's record and images at hand, the
// message serialized and the copy in place.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VessomarProtocol.pb.h"
#include "vsm_container.h"
#include "vsm_container_check.h"
#include "vsm_crypto.h"
#include "vsm_file_input.h"
#include "vsm_file_names.h"
#include "vsm_file_output.h"
#include "vsm_forward_container.h"
#include "vsm_logging.h"
#include "vsm_si.h"

namespace {

constexpr const char* kImageMime = "image/png";

bool sameRecord(const VsmKdfRecord& a, const VsmKdfRecord& b) {
  return a.name == b.name && a.path == b.path && a.algo == b.algo && a.ikm == b.ikm &&
         a.salt == b.salt && a.info == b.info;
}

// One image of the record, as it travels and as it is recorded as sent.
struct RecordImage {
  std::string name;
  std::string bytes;
};

// The images the record names: the key-material image, then the salt image
// unless it is the same one. Empty when either cannot be read: keys derived
// without them would depend on nothing secret.
std::vector<RecordImage> readRecordImages(const SystemInstance& si, const VsmKdfRecord& record) {
  std::vector<RecordImage> images;
  for (const std::string& name : {record.ikm, record.salt}) {
    if (!images.empty() && images.front().name == name) continue;
    const std::vector<uint8_t> bytes = si.readImageFile(record.path + name);
    if (bytes.empty()) return {};
    images.push_back({name, std::string(bytes.begin(), bytes.end())});
  }
  return images;
}

// The copy's name: the input's name up to its first ".", "_c", the
// recipient chat, five random characters, and the rest of the name; the
// first part is cut short where the name would not fit in a file name. ""
// when even that cannot make it fit.
std::string copyNameFor(const SystemInstance& si, const std::string& fileName, int recipientId) {
  const std::string name = SystemInstance::lastPathComponent(fileName);
  const std::size_t dot = name.find('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string rest = dot == std::string::npos ? std::string() : name.substr(dot);
  return vsmFitFileName(stem, "_c" + std::to_string(recipientId) + si.genUUID(5) + rest);
}

// Copies source into `folder` under `name`: the copy is written while it has
// no name and named only once complete and flushed, never over anything that
// holds the name. A copy that failed leaves nothing behind.
bool placeCopy(const std::string& source, const std::string& folder, const std::string& name,
               VsmNewFile& copy) {
  struct stat status;
  const VsmFd input = vsmOpenRegularFile(source, status);
  if (!input.valid()) {
    VSM_LOG(1, "Error copying file: %s\n", std::strerror(errno));
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  if (size == 0 || !copy.create(folder) || !copy.map(size) ||
      !vsmReadInParallel(input.get(), 0, copy.data(), size) || !copy.finish(size, true)) {
    VSM_LOG(1, "Error copying file: %s cannot be written\n", name.c_str());
    return false;
  }
  switch (copy.place(name, true)) {
    case VsmNewFile::Placed::kPlaced:
      return true;
    case VsmNewFile::Placed::kNameTaken:
      VSM_LOG(1, "Error copying file: %s exists\n", name.c_str());
      return false;
    case VsmNewFile::Placed::kFailed:
      break;
  }
  VSM_LOG(1, "Error copying file: %s cannot be named\n", name.c_str());
  return false;
}

void addRecord(VessPDU& pdu, const VsmKdfRecord& record) {
  KdfCollection* kdf = pdu.add_kdf_collection();
  kdf->set_kdf_name(record.name);
  kdf->set_alo(record.algo);
  kdf->set_ikm(record.ikm);
  kdf->set_salt(record.salt);
  kdf->set_info(record.info);
}

void addImages(VessPDU& pdu, const std::vector<RecordImage>& images) {
  for (const RecordImage& image : images) {
    KgmCollection* kgm = pdu.add_kgm_collection();
    kgm->set_kgm_name(image.name);
    kgm->set_mime_type(kImageMime);
    kgm->set_data(image.bytes);
  }
}

// What this side recorded as sent to the recipient chat of the owner's
// record and its images, so that a forward records each of them once.
struct SentBefore {
  bool record = false;
  std::set<std::string> imagePaths;  // at their place today
};

// Reads what the recipient chat has on record as sent. A record of the same
// name that differs is a clash, and so is a lookup that fails: the forward
// must not go on (nullopt, logged). (Names drawn before they carried a
// random part may share their second; random parts meet only by rare
// chance.)
std::optional<SentBefore> sentBefore(SystemInstance& si, int recipientId,
                                     const VsmKdfRecord& owners) {
  SentBefore sent;
  VsmKdfRecord held;
  held.name = owners.name;
  const vsm_status_t found = si.getaKdfsTB(recipientId, "SentKdfs", owners.name, held.path,
                                           held.algo, held.ikm, held.salt, held.info);
  const bool clash =
      found != VSM_NATIVE_DB_ZERO_ROW_FOUND && (found != VSM_SUCCESS || !sameRecord(held, owners));
  if (clash) {
    VSM_LOG(1, "Record [%s] of peer %d differs from the owner's; not forwarded",
            owners.name.c_str(), recipientId);
    return std::nullopt;
  }
  std::vector<std::string> paths;
  if (si.getKgmsForPeerTB(recipientId, paths) != VSM_SUCCESS) {
    VSM_LOG(1, "Images sent to peer %d cannot be read; not forwarded", recipientId);
    return std::nullopt;
  }
  sent.record = found == VSM_SUCCESS;
  for (const std::string& path : paths) sent.imagePaths.insert(si.storedImagePath(path));
  return sent;
}

// Records as sent to the recipient chat what it does not have on record yet.
void recordSent(SystemInstance& si, int recipientId, const VsmKdfRecord& owners,
                const std::vector<RecordImage>& images, const SentBefore& sent) {
  if (!sent.record) {
    si.insertSentKdfsTB(recipientId, owners.name, owners.path, owners.algo, owners.ikm,
                        owners.salt, owners.info);
  }
  for (const RecordImage& image : images) {
    const std::string path = owners.path + image.name;
    if (sent.imagePaths.count(si.storedImagePath(path)) == 0) {
      si.insertSentKgmsTB(recipientId, image.name, path);
    }
  }
}

// Whether the container opens at the recipient, which holds the owner's
// record and nothing else: it names that record (the record of the points
// held under its name, once this side holds points) and its key image, and
// its own points open its content to the file of its digest. The content is
// decrypted in memory for that, as an open does: a forward costs an open
// without the write, and a container that would never open is not handed
// on.
bool opensAtRecipient(SystemInstance& si, int srcChatId, const Blob& blob,
                      const VsmKdfRecord& owners, const VsmCiphertext& payload,
                      const std::string& path) {
  std::string rowRecord;
  si.getReceivedSplitKeysTB(srcChatId, blob.filename() + ".vsm", std::nullopt, rowRecord);
  if (rowRecord.empty()) rowRecord = owners.name;
  if (!vsmContainerNamesMatch(blob, rowRecord, owners, path)) return false;
  const std::optional<uint64_t> secret =
      vsmContainerPointsSecret(blob, deriveMetadataKey(owners), path);
  return secret && vsmCiphertextOpens(payload, blob.hash().data(), owners, *secret, path);
}

VsmFileResult forward(SystemInstance& si, int srcChatId, int forwardToChatId,
                      const std::string& forwardToName, const std::string& fPath,
                      const std::string& fileName, bool outgoing, int seqNo) {
  const VsmFileResult failure;
  const std::string inputPath = fPath + "/" + fileName;
  if (srcChatId <= 0 || forwardToChatId <= 0 || !si.chatExist(srcChatId) ||
      !si.chatExist(forwardToChatId)) {
    VSM_LOG(1, "One of the SrcChatId %d forwardToChatId %d doesn't exists.", srcChatId,
            forwardToChatId);
    return failure;
  }
  if (outgoing) {
    bool canDownload = false, canForward = false;
    int32_t accessTime = 0;
    int64_t expiry = 0;
    si.getReceivedSplitKeysFileAttributesTB(srcChatId, fileName, canDownload, canForward,
                                            accessTime, expiry);
    if (!canForward) {
      VSM_LOG(1, "This file %s is not forwardable.", inputPath.c_str());
      return failure;
    }
  }

  // Only the metadata travels in the message: the payload stays on disk.
  Blob blob;
  VsmCiphertext payload;
  if (!vsmReadForwardedContainer(si, inputPath, blob, payload)) return failure;
  const std::string ownersName = blob.filename() + ".vsm";
  const std::string digest = blob.hash().data();

  // A container whose very content this side protected for the recipient
  // chat: that container is the answer, and the peer's access comes back,
  // as long as it is still there (a protect killed before it named its
  // container leaves its row).
  const std::string containerDigest = VsmCrypto().getFileHash(inputPath);
  if (!containerDigest.empty() && si.isFileDuplicateTB(forwardToChatId, containerDigest)) {
    VsmFileResult recorded{true, ""};
    si.getFileTB(forwardToChatId, containerDigest, recorded.filepath);
    if (vsmContainerHoldsFile(recorded.filepath, containerDigest)) {
      si.revokeMessage(forwardToChatId, containerDigest, false);
      return recorded;
    }
    VSM_LOG(2, "Container %s of this file is gone or damaged; forwarding it",
            recorded.filepath.c_str());
  }

  // The owner's record and its images: without them the recipient would get
  // keys derived from nothing, which anybody can compute.
  VsmKdfRecord owners;
  owners.name = vsmContainerRecordName(blob);
  if (si.getaKdfsTB(srcChatId, "ReceivedKdfs", owners.name, owners.path, owners.algo,
                    owners.ikm, owners.salt, owners.info) != VSM_SUCCESS) {
    VSM_LOG(1, "No record [%s] received from peer %d; not forwarded", owners.name.c_str(),
            srcChatId);
    return failure;
  }
  const std::vector<RecordImage> images = readRecordImages(si, owners);
  if (images.empty()) {
    VSM_LOG(1, "Key generation images of %s cannot be read", owners.name.c_str());
    return failure;
  }
  if (!opensAtRecipient(si, srcChatId, blob, owners, payload, inputPath)) {
    VSM_LOG(1, "Container %s not forwarded", inputPath.c_str());
    return failure;
  }
  const std::optional<SentBefore> sent = sentBefore(si, forwardToChatId, owners);
  if (!sent) return failure;

  VessPDU pdu;
  pdu.set_msgtype(VSM_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST);
  PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
  resp->set_filename(ownersName);
  resp->mutable_hash()->set_data(digest);
  resp->set_kdfs(owners.name);
  resp->set_ownerid(srcChatId);
  // Never "already shared" (peerMsg): a recipient that reads it skips the
  // material, so one that lacks the record (an earlier forward's message
  // not carried) could not open this file. Without it every version stores
  // what comes, which changes nothing where the record is held.
  if (sent->record) VSM_LOG(4, "KDF already sent to forwarding peer %d ", forwardToChatId);
  VSM_LOG(4, "Selected KDF: %s | kdfPath %s | algo: %s | ikm %s | salt %s | info %s ",
          owners.name.c_str(), owners.path.c_str(), owners.algo.c_str(), owners.ikm.c_str(),
          owners.salt.c_str(), owners.info.c_str());
  addRecord(pdu, owners);
  addImages(pdu, images);
  std::string bytes;
  if (!pdu.SerializeToString(&bytes)) {
    VSM_LOG(1, "Failed to serialize VessPDU to byte stream.");
    return failure;
  }

  const std::string copyName = copyNameFor(si, fileName, forwardToChatId);
  if (copyName.empty()) {
    VSM_LOG(1, "Error copying file: no name for a copy of %s fits\n", fileName.c_str());
    return failure;
  }
  VsmNewFile copy;
  if (!placeCopy(inputPath, fPath, copyName, copy)) return failure;
  VSM_LOG(4, "File copied successfully: %s\n", copyName.c_str());

  if (si.insertForwardRelayTB(srcChatId, forwardToChatId, forwardToName, ownersName, digest,
                              VSM_SPLITKEYS_STATE_TYPE_NONE) != VSM_SUCCESS) {
    // Without the relay record no request of the recipient could ever be
    // relayed: the forward is taken back.
    copy.withdraw();
    return failure;
  }
  recordSent(si, forwardToChatId, owners, images, *sent);
  VSM_LOG(4, "New forward peer add request sending to: %d\n", forwardToChatId);
  si.invokeAppMsgCallback(srcChatId, VSM_APP_STATUS_FORWARD_PDU, forwardToChatId, bytes, seqNo);
  return VsmFileResult{true, fPath + "/" + copyName};
}

}  // namespace

VsmFileResult SystemInstance::vsm_file_forward_peer_add_request(
    int SrcChatId, int forwardToChatId, std::string forwardToName, std::string fPath,
    std::string fileName, bool outgoing, std::optional<uint32_t> seqNo) {
  VSM_LOG(4, "File forward [%s] to peer [%d]", (fPath + "/" + fileName).c_str(), forwardToChatId);
  try {
    return forward(*this, SrcChatId, forwardToChatId, forwardToName, fPath, fileName, outgoing,
                   static_cast<int>(seqNo.value_or(0)));
  } catch (const std::exception& e) {  // memory running out, for one
    VSM_LOG(1, "Failed to forward %s: %s", fileName.c_str(), e.what());
    return VsmFileResult();
  }
}
