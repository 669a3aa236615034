#include "vsm_key_images.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "vsm_backup_entries.h"
#include "vsm_crypto.h"
#include "vsm_file_input.h"
#include "vsm_fs_helpers.h"
#include "vsm_logging.h"

namespace {

// "/.vessomar/chats/"
constexpr auto kChatsMarkerName = vsmJoinedNames("", kVsmDataFolderName, kVsmChatsFolderName, "");
constexpr const char* kChatsMarker = kChatsMarkerName.data();
constexpr std::size_t kChatsMarkerLength = kChatsMarkerName.size() - 1;
// Where the data folder ends within the marker: after "/.vessomar/".
constexpr std::size_t kDataFolderLength = 1 + (sizeof(kVsmDataFolderName) - 1) + 1;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool refused(const std::string& path, const char* why) {
  VSM_LOG(1, "Key image %s refused: %s", path.c_str(), why);
  return false;
}

// A missing image is no fault of the path; anything else is.
bool unreadable(const std::string& path, int error) {
  if (error == ENOENT) return false;
  return refused(path, vsmErrnoText(error).c_str());
}

// The parts of `rest` between "/"; empty when one of them is empty, "."
// or "..".
std::vector<std::string> plainParts(const std::string& rest) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = rest.find('/', start);
    std::string part = rest.substr(start, end == std::string::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return {};
    parts.push_back(std::move(part));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

bool isChatId(const std::string& part) {
  return part.find_first_not_of("0123456789") == std::string::npos;
}

// Where `path` says an image lies: the end of its data folder (after the
// last "/.vessomar/" that a "chats/" follows) and the components below
// "chats". Why no image is read there, or null.
const char* imageAt(const std::string& path, std::size_t& data_end,
                    std::vector<std::string>& parts) {
  const std::size_t at = path.rfind(kChatsMarker);
  if (path.empty() || path[0] != '/' || at == std::string::npos) {
    return "not in the data folder";
  }
  data_end = at + kDataFolderLength;
  parts = plainParts(path.substr(at + kChatsMarkerLength));
  if (parts.size() < 2 || !isChatId(parts.front())) return "not in a chat's folder";
  return nullptr;
}

}  // namespace

std::string vsmRebaseImagePath(const std::string& home, const std::string& stored) {
  const std::size_t at = stored.rfind(kChatsMarker);
  if (at == std::string::npos) return stored;
  return home + kVsmChatsFolderName + "/" + stored.substr(at + kChatsMarkerLength);
}

std::string vsmKeyImagePlace(const std::string& home, const std::string& path) {
  std::size_t data_end = 0;
  std::vector<std::string> parts;
  if (imageAt(path, data_end, parts) != nullptr || path.substr(0, data_end) != home) return "";
  std::string place = kVsmChatsFolderName;
  for (const std::string& part : parts) place += "/" + part;
  return place;
}

bool vsmReadKeyImage(const std::string& path, std::string& bytes) {
  std::size_t data_end = 0;
  std::vector<std::string> parts;
  if (const char* fault = imageAt(path, data_end, parts)) return refused(path, fault);

  // The data folder is where the user put it; from "chats" on, every step
  // is a real folder.
  VsmFd folder(::open(path.substr(0, data_end).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return unreadable(path, errno);
  std::vector<const char*> steps = {kVsmChatsFolderName};
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) steps.push_back(parts[i].c_str());
  for (const char* step : steps) {
    VsmFd next(::openat(folder.get(), step, kFolderFlags));
    if (!next.valid()) return unreadable(path, errno);
    folder = std::move(next);
  }

  // Looked at before it is opened: opening a device may act on it.
  const char* name = parts.back().c_str();
  struct stat named, opened;
  if (::fstatat(folder.get(), name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return unreadable(path, errno);
  }
  if (S_ISLNK(named.st_mode)) return refused(path, "a symbolic link");
  if (!S_ISREG(named.st_mode)) return refused(path, "not a regular file");
  VsmFd file(::openat(folder.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                              O_CLOEXEC));
  if (!file.valid()) return unreadable(path, errno);
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    return refused(path, "not a regular file");
  }
  if (static_cast<uint64_t>(opened.st_size) > kVsmMaxImageBytes) {
    return refused(path, "larger than an image can be");
  }
  std::string content(static_cast<std::size_t>(opened.st_size), '\0');
  if (!vsmReadExactly(file.get(), 0, reinterpret_cast<unsigned char*>(content.data()),
                      content.size())) {
    return refused(path, "it cannot be read whole");
  }
  bytes = std::move(content);
  return true;
}

std::string vsmKeyImageDigest(const std::string& path) {
  std::string bytes;
  if (!vsmReadKeyImage(path, bytes)) return "";
  VsmDigest digest;
  digest.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest.finalHex();
}
