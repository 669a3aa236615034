/*
 * Checks a container that is about to be forwarded or opened: its ".vsm" extension, that it opens
 * and parses, that it carries a record name, digest and points, that the digest is sound, and that
 * its stored file name is plain. Every refusal is logged at severity 1 and returns false. The
 * record name is the first `kdfs` entry cut at its first NUL.
 */
#include "vsm_forward_container.h"

#include <filesystem>

#include "vsm_container_check.h"
#include "vsm_logging.h"

bool vsmReadForwardedContainer(const SystemInstance& si, const std::string& path, Blob& fields,
                               VsmCiphertext& ciphertext) {
  if (std::filesystem::path(path).extension() != ".vsm") {
    VSM_LOG(1, "Not a Vessomar file format: %s", path.c_str());
    return false;
  }
  switch (vsmReadContainerFields(path, fields, ciphertext)) {
    case ContainerRead::kCannotOpen:
      VSM_LOG(1, "Failed to open file for reading: %s", path.c_str());
      return false;
    case ContainerRead::kCannotParse:
      VSM_LOG(1, "Failed to deserialize blob data");
      return false;
    case ContainerRead::kOk:
      break;
  }
  VSM_LOG(4, "Blob data deserialized successfully");
  // Tested before the digest check, so vsmContainerDigestSound only sees containers that carry a
  // record name, a digest and points.
  if (fields.kdfs_size() == 0 || fields.hash().data().empty() ||
      fields.splitkeyspts().data().empty()) {
    VSM_LOG(1, "Container %s lacks its record name, digest or points", path.c_str());
    return false;
  }
  if (!vsmContainerDigestSound(fields, path)) return false;
  VSM_LOG(4, "Blob KDFs: %s", vsmContainerRecordName(fields).c_str());
  // The stored name becomes a path where the copy is opened.
  if (!si.isPlainFileName(fields.filename())) {
    VSM_LOG(1, "Container %s names no plain file", path.c_str());
    return false;
  }
  return true;
}

std::string vsmContainerRecordName(const Blob& blob) {
  // An empty `kdfs` list gives "" instead of reading an entry that is not there.
  return blob.kdfs_size() == 0 ? std::string() : vsmUpToNul(blob.kdfs(0));
}
