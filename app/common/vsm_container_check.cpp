/*
 * Checks what a container carries beside its ciphertext against what opens it; each failing check
 * logs a severity-1 damage line and answers false or nothing. The names check compares the
 * container's single record and image names with the row's record and this side's copy of it. The
 * points check decrypts the container's own points under the metadata key and rebuilds a secret
 * from them alone, which vsmContainerPointsRebuild then compares with the secret that opened it.
 */
#include "vsm_container_check.h"

#include "vsm_container.h"
#include "vsm_crypto.h"
#include "vsm_logging.h"
#include "vsm_splitkeys.h"

namespace {

// The carried names are not shown: they may hold anything. The line says
// what was expected instead.
bool damaged(const std::string& path, const char* what, const std::string& expected = "") {
  // Always false, so callers can write "return damaged(...)" or "check || damaged(...)".
  VSM_LOG(1, "Container %s is damaged: %s%s", path.c_str(), what, expected.c_str());
  return false;
}

}  // namespace

bool vsmContainerDigestSound(const Blob& fields, const std::string& path) {
  return VsmCrypto::isFileDigest(fields.hash().data()) ||
         damaged(path, "its digest is not 64 lowercase hexadecimal characters");
}

bool vsmContainerNamesMatch(const Blob& fields, const std::string& rowRecordName,
                            const VsmKdfRecord& record, const std::string& path) {
  if (fields.kdfs_size() != 1 || fields.kdfs(0) != rowRecordName) {
    return damaged(path, "it does not name the record that opens it: ", rowRecordName);
  }
  // An empty ikm means the record is not held, so it is refused here before an empty image name
  // could match it.
  if (record.name != rowRecordName || record.ikm.empty()) {
    return damaged(path, "this side holds no record ", rowRecordName);
  }
  if (fields.kgms_size() != 1 || fields.kgms(0) != record.ikm) {
    return damaged(path, "it does not name the key image of its record: ", record.ikm);
  }
  return true;
}

std::optional<uint64_t> vsmContainerPointsSecret(const Blob& fields, const VsmKeyNonce& metadataKey,
                                                 const std::string& path) {
  const std::string points =
      VsmCrypto().decryptData(fields.splitkeyspts().data(), metadataKey.key, metadataKey.nonce);
  if (points.empty()) {
    damaged(path, "its points do not decrypt under its record");
    return std::nullopt;
  }
  uint64_t secret = 0;
  // No leading points and a minimum of zero: the container's points alone must rebuild the secret.
  if (!vsmRebuildSecret("", points, 0, secret)) {
    damaged(path, "its points rebuild no secret");
    return std::nullopt;
  }
  return secret;
}

bool vsmContainerPointsRebuild(const Blob& fields, const VsmKeyNonce& metadataKey, uint64_t secret,
                               const std::string& path) {
  const std::optional<uint64_t> rebuilt = vsmContainerPointsSecret(fields, metadataKey, path);
  if (!rebuilt) return false;
  if (*rebuilt == secret) return true;
  VSM_LOG(1, "Points of container %s rebuild another secret than the one that opens it",
          path.c_str());
  return false;
}
