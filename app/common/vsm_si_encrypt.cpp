// Protecting a file: one container (a serialized Blob) beside the input,
// under a fresh secret whose points 1 to 4 stay with the owner.
#include <google/protobuf/io/zero_copy_stream_impl.h>

#include <climits>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "VessomarBlob.pb.h"
#include "vsm_crypto.h"
#include "vsm_logging.h"
#include "vsm_si.h"
#include "vsm_splitkeys.h"

namespace {

// Large blocks keep a container of hundreds of megabytes from going out in
// tens of thousands of small writes.
constexpr int kWriteBlockBytes = 1 << 20;

struct ContainerNames {
  std::string inputPath;      // what is protected
  std::string newFileName;    // the name an opened copy will bear
  std::string openedPath;     // beside the input, under newFileName
  std::string containerName;  // newFileName + ".vsm"
  std::string containerPath;  // beside the input
};

ContainerNames makeNames(const SystemInstance& si, int chatId, const std::string& fPath,
                         const std::string& inFile) {
  // Directory parts of the file name take no part in the new name, which
  // must stay a plain file name for the open to accept it.
  const std::filesystem::path name(SystemInstance::lastPathComponent(inFile));
  ContainerNames names;
  names.inputPath = fPath + "/" + inFile;
  names.newFileName = name.stem().string() + "_c" + std::to_string(chatId) + si.genUUID(5) +
                      name.extension().string();
  names.openedPath = fPath + "/" + names.newFileName;
  names.containerName = names.newFileName + ".vsm";
  names.containerPath = fPath + "/" + names.containerName;
  return names;
}

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// A file being written under a temporary name; removed unless it was
// renamed into place, whichever way its writer leaves.
class PartialFile {
 public:
  explicit PartialFile(std::string path) : path_(std::move(path)) {}
  ~PartialFile() {
    std::error_code ec;
    if (!committed_) std::filesystem::remove(path_, ec);
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  const std::string& path() const { return path_; }
  bool commitAs(const std::string& finalPath) {
    std::error_code ec;
    std::filesystem::rename(path_, finalPath, ec);
    committed_ = !ec;
    return committed_;
  }

 private:
  std::string path_;
  bool committed_ = false;
};

// Writes the container under a temporary name in its own directory and
// renames it into place, so that no one ever finds a partial container at
// `path`; on any failure nothing is left behind.
bool writeContainer(const Blob& blob, const std::string& path) {
  if (blob.ByteSizeLong() > static_cast<std::size_t>(INT_MAX)) {
    VSM_LOG(1, "Failed to serialize blob.");
    return false;
  }
  PartialFile partial(path + ".part");
  bool written = false;
  {
    std::ofstream out(partial.path(), std::ios::binary | std::ios::trunc);
    if (out) {
      google::protobuf::io::OstreamOutputStream stream(&out, kWriteBlockBytes);
      written = blob.SerializeToZeroCopyStream(&stream);
    }
    out.close();  // the block stream above has flushed into it
    written = written && !out.fail();
  }
  if (!written || !partial.commitAs(path)) {
    VSM_LOG(1, "Failed to write container %s", path.c_str());
    return false;
  }
  return true;
}

// Draws the file's secret and points, writes the container and records the
// file. The SentSplitKeys row follows the container, so a row never claims a
// container that does not exist; without that row the container could never
// be opened, so it is taken back.
std::string protectNewFile(SystemInstance& si, int chatId, const ContainerNames& names,
                           const std::string& fileHash) {
  std::string kdfName;
  VsmKdfRecord record;
  if (si.getRandomKdfsTB(chatId, kdfName, record.path, record.algo, record.ikm, record.salt,
                         record.info) != VSM_SUCCESS) {
    VSM_LOG(1, "No key derivation record for peer %d", chatId);
    return "";
  }
  record.name = kdfName;
  if (!SystemInstance::kdfImagesReadable(record)) {
    VSM_LOG(1, "Key generation images of %s cannot be read", kdfName.c_str());
    return "";
  }

  VsmSplitKeys splitKeys;
  const uint64_t secret = splitKeys.generateRandomTopSecret();
  if (secret == 0) {
    VSM_LOG(1, "No secret could be drawn for %s", names.inputPath.c_str());
    return "";
  }
  SplitShares xs, ys;
  splitKeys.getPeerSplitKeysShares(secret, xs, ys);
  const std::string ownerPoints = splitKeys.makeSplitPointsText(xs, ys, 0, VSM_SPLIT_THRESHOLD);
  const std::string peerPoints =
      splitKeys.makeSplitPointsText(xs, ys, VSM_SPLIT_THRESHOLD, VSM_SPLIT_THRESHOLD);
  const std::string allPoints = splitKeys.makeSplitPointsText(xs, ys, 0, VSM_SPLIT_POINTS);

  VsmKeyNonce metadataKey = deriveMetadataKey(record);
  VsmKeyNonce fileKey = deriveFileKey(record, secret);
  VsmCrypto crypto;
  Blob blob;
  if (crypto.encryptFile(names.inputPath, blob.mutable_payload(), fileKey.key, fileKey.nonce) !=
      0) {
    return "";
  }
  blob.mutable_hash()->set_data(fileHash);
  blob.add_kgms(record.ikm);
  blob.add_kdfs(record.name);
  crypto.encryptData(peerPoints, ENCRYPT_SPLITKEYS_PTS, blob.mutable_splitkeyspts(),
                     metadataKey.key, metadataKey.nonce);
  blob.set_filename(names.newFileName);
  if (!writeContainer(blob, names.containerPath)) return "";
  VSM_LOG(4, "Blob serialized successfully!");

  if (si.insertSentSplitKeysTB(chatId, names.containerName, fileHash, record.name, secret,
                               ownerPoints, allPoints) != VSM_SUCCESS) {
    VSM_LOG(1, "Split keys of %s not recorded; container withdrawn",
            names.containerPath.c_str());
    std::error_code ec;
    std::filesystem::remove(names.containerPath, ec);
    return "";
  }
  si.insertFilesTB(chatId, names.newFileName, fileHash, names.openedPath, names.containerPath, 1);
  return names.containerPath;
}

void removeInput(const std::string& inputPath) {
  std::error_code ec;
  if (std::filesystem::remove(inputPath, ec)) {
    VSM_LOG(4, "Orignal file %s deleted succsessfully", inputPath.c_str());
  } else {
    VSM_LOG(1, "Failed to delete %s", inputPath.c_str());
  }
}

}  // namespace

std::string SystemInstance::vsm_encrypt_a_file(int chatId, std::string fPath, std::string inFile,
                                               bool deleteInputFile) {
  const ContainerNames names = makeNames(*this, chatId, fPath, inFile);
  VSM_LOG(4, "Encrypting -- filepath %s inFilename %s newFilename %s", fPath.c_str(),
          inFile.c_str(), names.newFileName.c_str());
  if (!chatReadyForFiles(chatId, false)) return "";

  const std::string fileHash =
      isRegularFile(names.inputPath) ? VsmCrypto().getFileHash(names.inputPath) : "";
  if (fileHash.empty()) {
    VSM_LOG(1, "Cannot read the file to protect: %s", names.inputPath.c_str());
    return "";
  }

  std::string result;
  if (isFileDuplicateTB(chatId, fileHash)) {
    getFileTB(chatId, fileHash, result);
    revokeMessage(chatId, fileHash, false);
  } else {
    try {
      result = protectNewFile(*this, chatId, names, fileHash);
    } catch (const std::exception& e) {  // a file too large for memory
      VSM_LOG(1, "Failed to protect %s: %s", names.inputPath.c_str(), e.what());
    }
  }
  if (deleteInputFile && !result.empty()) removeInput(names.inputPath);
  return result;
}
