// Reading a container file, rebuilding a secret from split points and
// placing an opened file.
#include "vsm_container.h"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "vsm_crypto.h"
#include "vsm_logging.h"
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

}  // namespace

ContainerRead vsmReadContainer(const std::string& path, Blob& blob) {
  try {
    return readContainer(path, blob);
  } catch (const std::exception& e) {  // a container too large for memory
    VSM_LOG(1, "Failed to read %s: %s", path.c_str(), e.what());
    return ContainerRead::kCannotParse;
  }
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

std::string vsmOpenPayload(Blob& blob, const VsmKdfRecord& record, uint64_t secret,
                           const std::string& folder, const std::string& storedName) {
  const std::string outputPath = folder + "/" + storedName;
  VsmCrypto crypto;
  {
    VsmKeyNonce fileKey = deriveFileKey(record, secret);
    if (crypto.decryptFile(blob.payload().data(), outputPath, fileKey.key, fileKey.nonce) != 0) {
      VSM_LOG(1, "Incorrect hash match for file %s", outputPath.c_str());
      return "";
    }
  }
  blob.clear_payload();  // the ciphertext is no longer needed
  if (crypto.getFileHash(outputPath) != blob.hash().data()) {
    VSM_LOG(1, "Incorrect hash match for file %s", outputPath.c_str());
    std::error_code ec;
    std::filesystem::remove(outputPath, ec);
    return "";
  }
  VSM_LOG(4, "Hash match for file %s", outputPath.c_str());
  return outputPath;
}
