// Opening a container: by its owner with the recorded secret, or by the peer
// with the secret rebuilt from the owner's points; and reading a container's
// metadata alone.
#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "VessomarBlob.pb.h"
#include "VessomarProtocol.pb.h"
#include "vsm_crypto.h"
#include "vsm_logging.h"
#include "vsm_si.h"
#include "vsm_splitkeys.h"

namespace {

constexpr uint32_t kPayloadTag = 0x0A;  // field 1, length-delimited
// Two tags and two lengths of at most five bytes each.
constexpr std::uintmax_t kPayloadHeadBytes = 12;

enum class ContainerRead { kOk, kCannotOpen, kCannotParse };

// Where the ciphertext lies in a container that begins as this system writes
// it: field 1 (payload) holding exactly one field 1 (its data).
struct PayloadSpan {
  uint32_t offset = 0;  // of the ciphertext's first byte
  uint32_t length = 0;
};

std::optional<PayloadSpan> leadingPayload(const std::string& head, std::uintmax_t fileSize) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(head.data()),
                                            static_cast<int>(head.size()));
  uint32_t outer = 0, inner = 0;
  if (in.ReadTag() != kPayloadTag || !in.ReadVarint32(&outer) || in.ReadTag() != kPayloadTag ||
      !in.ReadVarint32(&inner)) {
    return std::nullopt;
  }
  const uint32_t innerHeader = 1 + google::protobuf::io::CodedOutputStream::VarintSize32(inner);
  const PayloadSpan span{static_cast<uint32_t>(in.CurrentPosition()), inner};
  if (static_cast<uint64_t>(innerHeader) + inner != outer ||
      static_cast<uint64_t>(span.offset) + inner > fileSize) {
    return std::nullopt;
  }
  return span;
}

// Parses the whole file as one Blob. The file's bytes are held once: a
// container that begins with its payload (as every container this system
// writes does) has its ciphertext read straight into the payload and the
// rest parsed after it, which gives the same message as parsing the whole.
ContainerRead readContainer(const std::string& path, Blob& blob) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ContainerRead::kCannotOpen;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > static_cast<std::uintmax_t>(INT_MAX)) return ContainerRead::kCannotParse;
  auto readInto = [&in](std::string& bytes, std::uintmax_t count) {
    bytes.resize(static_cast<std::size_t>(count));
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    return static_cast<std::uintmax_t>(in.gcount()) == count;
  };

  std::string head;
  const std::optional<PayloadSpan> span =
      readInto(head, std::min<std::uintmax_t>(size, kPayloadHeadBytes))
          ? leadingPayload(head, size)
          : std::nullopt;
  std::string ciphertext, rest;
  if (span) {
    in.seekg(span->offset);
    if (!readInto(ciphertext, span->length) ||
        !readInto(rest, size - span->offset - span->length) || !blob.ParseFromString(rest)) {
      return ContainerRead::kCannotParse;
    }
    // A later payload would have replaced the first one: parse it all.
    if (!blob.has_payload()) {
      blob.mutable_payload()->mutable_data()->swap(ciphertext);
      return ContainerRead::kOk;
    }
  }
  std::string().swap(ciphertext);
  in.clear();
  in.seekg(0);
  if (!readInto(rest, size) || !blob.ParseFromString(rest)) return ContainerRead::kCannotParse;
  return ContainerRead::kOk;
}

std::string upToNul(const std::string& text) { return std::string(text.c_str()); }

// The number of points of a well-formed split-points text ("x,y;" pieces of
// decimal digits, nothing else); -1 for any other text.
int pointCount(const std::string& text) {
  int points = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find(';', pos);
    if (end == std::string::npos) return -1;
    const std::string piece = text.substr(pos, end - pos);
    const std::size_t comma = piece.find(',');
    if (comma == 0 || comma == std::string::npos || comma + 1 == piece.size() ||
        piece.find_first_not_of("0123456789,") != std::string::npos ||
        piece.find(',', comma + 1) != std::string::npos) {
      return -1;
    }
    ++points;
    pos = end + 1;
  }
  return points;
}

// The secret rebuilt from the owner's points followed by the container's.
// The first four points of the list rebuild it, so the owner's points must
// be there in full: otherwise the container's own points would stand in for
// them and open the file without the owner.
bool rebuildSecret(const std::string& ownerPoints, const std::string& containerPoints,
                   uint64_t& secret) {
  const std::string owner = upToNul(ownerPoints);
  const std::string points = owner + upToNul(containerPoints);
  const int total = pointCount(points);
  if (pointCount(owner) < static_cast<int>(VSM_SPLIT_THRESHOLD) ||
      total > static_cast<int>(VSM_SPLIT_POINTS)) {
    VSM_LOG(1, "Split points are malformed; no secret can be rebuilt");
    return false;
  }
  VsmSplitKeys splitKeys;
  SplitShares xs, ys;
  splitKeys.splitSplitKeysPointsString(points, xs, ys);
  std::string text;
  splitKeys.reconstructSecret(xs, ys, text);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    VSM_LOG(1, "Rebuilt secret is not a valid secret");
    return false;
  }
  secret = static_cast<uint64_t>(value);
  return true;
}

// The peer's side: the received record decides whether the points may be
// used now. Returns the secret, or nothing with `answer` set to the status
// word or "" for a failure.
std::optional<uint64_t> peerSecret(SystemInstance& si, int chatId, const std::string& vsmFileName,
                                   const std::string& fileHash, const VsmKeyNonce& metadataKey,
                                   const std::string& containerPoints,
                                   std::optional<uint32_t> seqNo, std::string& answer) {
  int state = 0;
  int64_t expiry = 0;
  si.getReceivedSplitKeysTB(chatId, "", fileHash, std::nullopt, state, expiry);
  if (state == VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST) {
    VSM_LOG(4, "Already access requested from peer");
    answer = "SPLITKEYS_REQUESTED";
    return std::nullopt;
  }
  if (state == VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED) {
    VSM_LOG(4, "Access revoked for this file %s", vsmFileName.c_str());
    answer = "SPLITKEYS_REVOKED";
    return std::nullopt;
  }
  if (state == VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED) {
    VSM_LOG(4, "Peer deleted the file at their end %s", vsmFileName.c_str());
    answer = "SPLITKEYS_DELETED";
    return std::nullopt;
  }
  answer = "";
  if (si.isExpired(expiry)) {
    VSM_LOG(4, "Access timer expired, requesting renew");
    VessPDU request;
    request.set_msgtype(VSM_PDU_MSG_TYPE_SPLITKEYS_REQUEST);
    request.mutable_splitkeysreq()->set_filename(vsmFileName);
    request.mutable_splitkeysreq()->mutable_hash()->set_data(fileHash);
    std::string bytes;
    if (!request.SerializeToString(&bytes)) {
      VSM_LOG(1, "Failed to serialize vessTxPdu to byte stream.");
      return std::nullopt;
    }
    // Pending before it leaves, so a second open cannot ask again.
    si.updateReceivedSplitKeysStateTB(chatId, fileHash, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST);
    si.invokeAppMsgCallback(chatId, VSM_APP_STATUS_PEER_SPLITKEYS_REQUEST, 0, bytes,
                            static_cast<int>(seqNo.value_or(0)));
    answer = "SPLITKEYS_EXPIRED";
    return std::nullopt;
  }

  int minShare = 0;
  std::string encryptedPoints;
  si.getPeerSplitKeysPointsTB(chatId, fileHash, minShare, encryptedPoints);
  if (encryptedPoints.empty()) {
    VSM_LOG(1, "Peer SplitKeys points are not present");
    return std::nullopt;
  }
  const std::string ownerPoints =
      VsmCrypto().decryptData(encryptedPoints, metadataKey.key, metadataKey.nonce);
  if (ownerPoints.empty()) {
    VSM_LOG(1, "Peer SplitKeys points of %s cannot be decrypted", vsmFileName.c_str());
    return std::nullopt;
  }
  uint64_t secret = 0;
  if (!rebuildSecret(ownerPoints, containerPoints, secret)) return std::nullopt;
  return secret;
}

// Decrypts the payload under the secret into outputPath and checks it
// against the container's digest. A failed authentication writes nothing; a
// mismatch removes what was written.
bool openPayload(Blob& blob, const VsmKdfRecord& record, uint64_t secret,
                 const std::string& outputPath) {
  VsmCrypto crypto;
  {
    VsmKeyNonce fileKey = deriveFileKey(record, secret);
    if (crypto.decryptFile(blob.payload().data(), outputPath, fileKey.key, fileKey.nonce) != 0) {
      VSM_LOG(1, "Incorrect hash match for file %s", outputPath.c_str());
      return false;
    }
  }
  blob.clear_payload();  // the ciphertext is no longer needed
  if (crypto.getFileHash(outputPath) != blob.hash().data()) {
    VSM_LOG(1, "Incorrect hash match for file %s", outputPath.c_str());
    std::error_code ec;
    std::filesystem::remove(outputPath, ec);
    return false;
  }
  VSM_LOG(4, "Hash match for file %s", outputPath.c_str());
  return true;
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
    Blob blob;
    switch (readContainer(inputPath, blob)) {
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
    // The stored name becomes a path; it must not lead out of the directory.
    if (!isPlainFileName(storedName)) {
      VSM_LOG(1, "Container %s names no plain file", inputPath.c_str());
      return "";
    }

    const VsmKdfRecord record =
        getKdfRecord(chatId, outgoing ? "SentKdfs" : "ReceivedKdfs", upToNul(blob.kdfs(0)));
    const VsmKeyNonce metadataKey = deriveMetadataKey(record);
    const std::string containerPoints =
        VsmCrypto().decryptData(blob.splitkeyspts().data(), metadataKey.key, metadataKey.nonce);

    uint64_t secret = 0;
    if (outgoing) {
      VSM_LOG(4, "Decrypt <<- outgoing file");
      getSentSplitKeysTB(chatId, vsmFileName, std::nullopt, std::nullopt, secret);
    } else {
      VSM_LOG(4, "Decrypt ->> incoming file");
      std::string answer;
      std::optional<uint64_t> rebuilt = peerSecret(*this, chatId, vsmFileName, fileHash,
                                                   metadataKey, containerPoints, seqNo, answer);
      if (!rebuilt) return answer;
      secret = *rebuilt;
    }

    const std::string outputPath = fPath + "/" + storedName;
    return openPayload(blob, record, secret, outputPath) ? outputPath : "";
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
    switch (readContainer(path, blob)) {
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
