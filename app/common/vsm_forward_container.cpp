#include "vsm_forward_container.h"

#include <filesystem>

#include "vsm_container.h"
#include "vsm_logging.h"

bool vsmReadForwardedContainer(const SystemInstance& si, const std::string& path, Blob& blob) {
  if (std::filesystem::path(path).extension() != ".vsm") {
    VSM_LOG(1, "Not a Vessomar file format: %s", path.c_str());
    return false;
  }
  switch (vsmReadContainer(path, blob)) {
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
  if (blob.kdfs_size() == 0 || blob.hash().data().empty() || blob.splitkeyspts().data().empty()) {
    VSM_LOG(1, "Container %s lacks its record name, digest or points", path.c_str());
    return false;
  }
  VSM_LOG(4, "Blob KDFs: %s", vsmContainerRecordName(blob).c_str());
  // The stored name becomes a path where the copy is opened.
  if (!si.isPlainFileName(blob.filename())) {
    VSM_LOG(1, "Container %s names no plain file", path.c_str());
    return false;
  }
  return true;
}

std::string vsmContainerRecordName(const Blob& blob) {
  return blob.kdfs_size() == 0 ? std::string() : vsmUpToNul(blob.kdfs(0));
}
