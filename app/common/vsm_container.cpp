// Reading a container file, rebuilding a secret from split points and
// placing an opened file.
#include "vsm_container.h"

#include <google/protobuf/io/coded_stream.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "vsm_crypto.h"
#include "vsm_file_output.h"
#include "vsm_large_buffer.h"
#include "vsm_logging.h"
#include "vsm_run_beside.h"
#include "vsm_splitkeys.h"

namespace {

constexpr uint32_t kPayloadTag = 0x0A;  // field 1, length-delimited
// Two tags and two lengths of at most five bytes each.
constexpr std::uintmax_t kPayloadHeadBytes = 12;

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
  if (in.ReadTag() != kPayloadTag || !in.ReadVarint32(&outer)) return std::nullopt;
  const int payloadStart = in.CurrentPosition();
  if (in.ReadTag() != kPayloadTag || !in.ReadVarint32(&inner)) return std::nullopt;
  const uint32_t innerHeader = 1 + google::protobuf::io::CodedOutputStream::VarintSize32(inner);
  const PayloadSpan span{static_cast<uint32_t>(in.CurrentPosition()), inner};
  // The inner length in more bytes than it needs would put the ciphertext
  // past the end of the payload the outer length gives: the whole parse
  // refuses that, and so must this one.
  if (span.offset != static_cast<uint32_t>(payloadStart) + innerHeader ||
      static_cast<uint64_t>(innerHeader) + inner != outer ||
      static_cast<uint64_t>(span.offset) + inner > fileSize) {
    return std::nullopt;
  }
  return span;
}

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

// The bytes of `fd` from `offset` to `end`, or nothing on a read error.
std::optional<std::string> readSpan(int fd, uint64_t offset, uint64_t end) {
  std::string bytes(static_cast<std::size_t>(end - offset), '\0');
  if (!vsmReadExactly(fd, offset, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size())) {
    return std::nullopt;
  }
  return bytes;
}

ContainerRead readFields(const std::string& path, Blob& fields, VsmCiphertext& ciphertext) {
  struct stat st;
  VsmFd file = vsmOpenRegularFile(path, st);
  if (!file.valid()) return ContainerRead::kCannotOpen;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > static_cast<uint64_t>(INT_MAX)) return ContainerRead::kCannotParse;

  const std::optional<std::string> head =
      readSpan(file.get(), 0, std::min<uint64_t>(size, kPayloadHeadBytes));
  const std::optional<PayloadSpan> span = head ? leadingPayload(*head, size) : std::nullopt;
  if (span) {
    const uint64_t end = static_cast<uint64_t>(span->offset) + span->length;
    const std::optional<std::string> rest = readSpan(file.get(), end, size);
    if (!rest || !fields.ParseFromString(*rest)) return ContainerRead::kCannotParse;
    // A later payload would have replaced the first one: parse it all.
    if (!fields.has_payload()) {
      ciphertext = VsmCiphertext(std::move(file), span->offset, span->length);
      return ContainerRead::kOk;
    }
  }
  std::optional<std::string> whole = readSpan(file.get(), 0, size);
  if (!whole || !fields.ParseFromString(*whole)) return ContainerRead::kCannotParse;
  whole.reset();
  ciphertext = fields.has_payload()
                   ? VsmCiphertext(std::move(*fields.mutable_payload()->mutable_data()))
                   : VsmCiphertext();
  fields.clear_payload();
  return ContainerRead::kOk;
}

}  // namespace

VsmCiphertext::VsmCiphertext(std::string bytes)
    : present_(true), length_(bytes.size()), bytes_(std::move(bytes)) {}

VsmCiphertext::VsmCiphertext(VsmFd file, uint64_t offset, uint64_t length)
    : present_(true), file_(std::move(file)), offset_(offset), length_(length) {}

bool VsmCiphertext::readInto(unsigned char* dest) const {
  if (file_.valid()) return vsmReadInParallel(file_.get(), offset_, dest, length_);
  std::memcpy(dest, bytes_.data(), bytes_.size());
  return true;
}

ContainerRead vsmReadContainerFields(const std::string& path, Blob& fields,
                                     VsmCiphertext& ciphertext) {
  try {
    return readFields(path, fields, ciphertext);
  } catch (const std::exception& e) {  // a container too large for memory
    VSM_LOG(1, "Failed to read %s: %s", path.c_str(), e.what());
    return ContainerRead::kCannotParse;
  }
}

bool vsmContainerHoldsFile(const std::string& path, const std::string& digest) {
  Blob fields;
  VsmCiphertext ciphertext;
  return vsmReadContainerFields(path, fields, ciphertext) == ContainerRead::kOk &&
         ciphertext.present() && fields.hash().data() == digest;
}

std::string vsmUpToNul(const std::string& text) { return std::string(text.c_str()); }

bool vsmRebuildSecret(const std::string& leadingPoints, const std::string& containerPoints,
                      int minLeadingPoints, uint64_t& secret) {
  const std::string leading = vsmUpToNul(leadingPoints);
  const std::string points = leading + vsmUpToNul(containerPoints);
  const int total = pointCount(points);
  if (pointCount(leading) < minLeadingPoints || total < static_cast<int>(VSM_SPLIT_THRESHOLD) ||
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

namespace {

enum class Decryption { kDone, kFailed, kRefused };

// Reads the ciphertext into `bytes` and decrypts it there under the file
// key of `record` and `secret`: kRefused (logged "File decryption failed!")
// when it does not authenticate, kFailed (logged) when it cannot be read.
Decryption decryptInMemory(const VsmCiphertext& ciphertext, const VsmKdfRecord& record,
                           uint64_t secret, VsmLargeBuffer& bytes, const std::string& path) {
  const uint64_t length = ciphertext.length();
  if (length < VsmCrypto::tagBytes) {
    VSM_LOG(1, "File decryption failed!");
    return Decryption::kRefused;
  }
  if (!bytes.allocate(length)) return Decryption::kFailed;
  if (!ciphertext.readInto(bytes.data())) {
    VSM_LOG(1, "Failed to read the protected bytes of %s", path.c_str());
    return Decryption::kFailed;
  }
  VsmKeyNonce fileKey = deriveFileKey(record, secret);
  return VsmCrypto().decryptInPlace(bytes.data(), length, fileKey.key, fileKey.nonce)
             ? Decryption::kDone
             : Decryption::kRefused;
}

}  // namespace

std::string vsmOpenCiphertext(const VsmCiphertext& ciphertext, const std::string& digest,
                              const VsmKdfRecord& record, uint64_t secret,
                              const std::string& folder, const std::string& storedName) {
  const std::string outputPath = folder + "/" + storedName;
  const auto mismatch = [&outputPath] {
    VSM_LOG(1, "Incorrect hash match for file %s", outputPath.c_str());
    return std::string();
  };
  // Nothing of the plaintext gets a name before it has proved itself. It is
  // decrypted in memory, where digesting it is fastest, and written into the
  // unnamed file while it is digested; the digest decides whether that file
  // is ever named.
  VsmLargeBuffer bytes;
  switch (decryptInMemory(ciphertext, record, secret, bytes, outputPath)) {
    case Decryption::kDone:
      break;
    case Decryption::kRefused:
      return mismatch();
    case Decryption::kFailed:
      return "";
  }
  VsmNewFile output;
  if (!output.create(folder)) return "";
  const uint64_t plainLength = ciphertext.length() - VsmCrypto::tagBytes;
  VsmDigest plainDigest;
  bool written = false;
  vsmRunBeside([&] { plainDigest.update(bytes.data(), static_cast<std::size_t>(plainLength)); },
               [&] { written = output.writeUncached(bytes.data(), plainLength); });
  if (plainDigest.finalHex() != digest) return mismatch();
  if (!written || !output.finish(plainLength, true)) return "";
  const std::string placed = output.placeBeside(storedName);
  if (placed.empty()) return "";
  const std::string openedPath = folder + "/" + placed;
  VSM_LOG(4, "Hash match for file %s", openedPath.c_str());
  return openedPath;
}

bool vsmCiphertextOpens(const VsmCiphertext& ciphertext, const std::string& digest,
                        const VsmKdfRecord& record, uint64_t secret, const std::string& path) {
  VsmLargeBuffer bytes;
  switch (decryptInMemory(ciphertext, record, secret, bytes, path)) {
    case Decryption::kDone:
      break;
    case Decryption::kRefused:
      VSM_LOG(1, "Container %s is damaged: its content does not authenticate", path.c_str());
      return false;
    case Decryption::kFailed:
      return false;
  }
  VsmDigest plainDigest;
  plainDigest.update(bytes.data(),
                     static_cast<std::size_t>(ciphertext.length() - VsmCrypto::tagBytes));
  if (plainDigest.finalHex() != digest) {
    VSM_LOG(1, "Container %s is damaged: its content is not the file of its digest",
            path.c_str());
    return false;
  }
  return true;
}

std::string vsmPayloadHead(uint64_t ciphertextLength) {
  using google::protobuf::io::CodedOutputStream;
  const uint64_t payloadLength =
      1 + CodedOutputStream::VarintSize64(ciphertextLength) + ciphertextLength;
  uint8_t head[2 + 2 * 10];  // two tags, two varints of at most ten bytes
  uint8_t* end = head;
  *end++ = kPayloadTag;
  end = CodedOutputStream::WriteVarint64ToArray(payloadLength, end);
  *end++ = kPayloadTag;
  end = CodedOutputStream::WriteVarint64ToArray(ciphertextLength, end);
  return std::string(reinterpret_cast<const char*>(head), static_cast<std::size_t>(end - head));
}
