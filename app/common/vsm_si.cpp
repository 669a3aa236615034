#include "vsm_si.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <random>

#include "vsm_logging.h"
#include "vsm_notify.h"

SystemInstance* SystemInstance::_instance = nullptr;
std::once_flag SystemInstance::initInstanceFlag;

namespace {

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SystemInstance& SystemInstance::getInstance() {
  std::call_once(initInstanceFlag, &SystemInstance::initSingleton);
  return *_instance;
}

void SystemInstance::initSingleton() { _instance = new SystemInstance(); }

SystemInstance::SystemInstance() {
  sprinkleSodium();
  VSM_LOG(4, "libsodium is UP !");
  try {
    home = std::filesystem::current_path() / ".vessomar/";
    databaseName = home.string() + "dbase/vsmchat.db";
    bool created = std::filesystem::create_directories(home.string() + "dbase/");
    if (created) {
      VSM_LOG(4, "Directories created %s", databaseName.c_str());
    } else {
      VSM_LOG(4, "Directories already exist %s", databaseName.c_str());
    }
  } catch (const std::exception&) {
    VSM_LOG(1, "Unable to create %s", databaseName.c_str());
    VSM_LOG(1, "System instance is unable to initialize %d",
            VSM_SYSTEM_FAILED_TO_CREATE_ROOT_DIRECTORY);
    return;
  }
  connectToDatabase();
  initializeDatabaseSchema();
}

SystemInstance::~SystemInstance() = default;

void SystemInstance::sprinkleSodium() {
  if (sodium_init() == -1) {
    VSM_LOG(1, "FATAL: libsodium failed to come up");
    std::exit(1);
  }
}

std::string SystemInstance::getHomePath() const { return home.string(); }

std::string SystemInstance::getDatabasePath() const { return databaseName; }

std::string SystemInstance::getEpoch() const { return std::to_string(nowSeconds()); }

std::string SystemInstance::genUUID(int n) const {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> pick(0, 61);
  std::string out;
  for (int i = 0; i < n; ++i) out += kAlphabet[pick(generator)];
  return out;
}

int64_t SystemInstance::setExpiryTimer(vsm_timers_t type,
                                       std::optional<uint32_t> minutes) const {
  int64_t now = nowSeconds();
  switch (type) {
    case VSM_TIMER_TYPE_SPLITKEYS_SESSION:
      return now + 900;
    case VSM_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION:
      // The product wraps as a 32-bit unsigned value, as stored expiries
      // have always been computed.
      return minutes ? now + static_cast<uint32_t>(*minutes * 60u) : now;
    default:
      VSM_LOG(1, "Invalid timer type");
      return now;
  }
}

bool SystemInstance::isExpired(int64_t expiry) const {
  int64_t now = nowSeconds();
  bool expired = expiry < now;
  VSM_LOG(4, "Now: %lld expiry_time %lld expired %d", static_cast<long long>(now),
          static_cast<long long>(expiry), expired ? 1 : 0);
  return expired;
}

void SystemInstance::splitString(std::vector<std::string>& list, const std::string& text,
                                 const std::string& delimiter) const {
  if (delimiter.empty()) {
    if (!text.empty()) list.push_back(text);
    return;
  }
  size_t start = 0;
  size_t found;
  while ((found = text.find(delimiter, start)) != std::string::npos) {
    if (found > start) list.push_back(text.substr(start, found - start));
    start = found + delimiter.size();
  }
  if (start < text.size()) list.push_back(text.substr(start));
}

std::vector<uint8_t> SystemInstance::readImageFile(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                              std::istreambuf_iterator<char>());
}

void SystemInstance::saveImageToFile(const std::string& path,
                                     const std::string& content) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    VSM_LOG(1, "Error saving image file: %s", path.c_str());
    return;
  }
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool SystemInstance::createPrivateDirectories(const std::string& dir) const {
  try {
    std::filesystem::path built;
    for (const std::filesystem::path& part : std::filesystem::path(dir)) {
      built /= part;
      if (part.empty() || std::filesystem::is_directory(built)) continue;
      // mkdir's mode passes through the umask; chmod sets it exactly.
      if (::mkdir(built.c_str(), 0700) == 0) {
        ::chmod(built.c_str(), 0700);
      } else if (errno != EEXIST) {
        return false;
      }
    }
    return std::filesystem::is_directory(dir);
  } catch (const std::exception& e) {
    VSM_LOG(1, "Unable to create %s: %s", dir.c_str(), e.what());
    return false;
  }
}

void SystemInstance::deleteDirectoryRecursively(const std::string& path) const {
  try {
    if (std::filesystem::exists(path)) {
      uintmax_t removed = std::filesystem::remove_all(path);
      VSM_LOG(4, "Successfully deleted: %ju items from: %s", removed, path.c_str());
    } else {
      VSM_LOG(1, "Directory does not exist: %s", path.c_str());
    }
  } catch (const std::filesystem::filesystem_error& e) {
    VSM_LOG(1, "Filesystem error: %s", e.what());
  } catch (const std::exception& e) {
    VSM_LOG(1, "Exception: %s", e.what());
  }
}

void SystemInstance::deleteFile(const std::string& path) const {
  try {
    if (!std::filesystem::exists(path)) {
      VSM_LOG(1, "File does not exist: %s", path.c_str());
    } else if (!std::filesystem::is_regular_file(path)) {
      VSM_LOG(1, "Path is not a file: %s", path.c_str());
    } else if (std::filesystem::remove(path)) {
      VSM_LOG(4, "Successfully deleted file: %s", path.c_str());
    } else {
      VSM_LOG(1, "Failed to delete file: %s", path.c_str());
    }
  } catch (const std::filesystem::filesystem_error& e) {
    VSM_LOG(1, "Filesystem error: %s", e.what());
  } catch (const std::exception& e) {
    VSM_LOG(1, "Exception: %s", e.what());
  }
}

bool SystemInstance::containsChatVersion(const std::string& header) const {
  return header.find("Chat-Version: 1.0") != std::string::npos;
}

bool SystemInstance::isErrorCode(const std::string& text) const {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool SystemInstance::isPlainFileName(const std::string& name) const {
  // A NUL ends the name the file system sees, so the file would be another.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

void SystemInstance::invokeAppMsgCallback(int chatId, int statusCode, int fwdToChatId,
                                          const std::string& serializedPDU, int seqNo) {
  invokeMsgCallback(chatId, statusCode, fwdToChatId, serializedPDU, seqNo);
}

void SystemInstance::invokeMsgCallback(int chatId, int statusCode, int fwdToChatId,
                                       const std::string& serializedPDU, int seqNo) {
  send_async_notifications(chatId, statusCode, fwdToChatId, serializedPDU, seqNo);
}
