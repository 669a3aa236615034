#include "vsm_si.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "vsm_backup_entries.h"
#include "vsm_file_names.h"
#include "vsm_file_output.h"
#include "vsm_fs_helpers.h"
#include "vsm_key_images.h"
#include "vsm_logging.h"
#include "vsm_notify.h"
#include "vsm_protobuf_log.h"
#include "vsm_restore_staging.h"
#include "vsm_temporaries.h"

SystemInstance* SystemInstance::_instance = nullptr;
std::once_flag SystemInstance::initInstanceFlag;

namespace {

// Everything the data directory holds is key material or names it: folders
// and files are for their owner alone.
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool restrictMode(const std::filesystem::path& path, mode_t mode, int& changed) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  if ((st.st_mode & 07777) == mode) return true;
  if (::chmod(path.c_str(), mode) != 0) return false;
  ++changed;
  return true;
}

// A data directory made by an earlier version may be open to every local
// user (0755 folders, 0644 database and images): bring every folder to 0700
// and every file to 0600. Links are left alone, never followed.
//
// This version makes the directory 0700 and writes nothing looser inside it,
// so a directory already 0700 is not walked: a start would otherwise stat
// every image of every chat. The directory itself is tightened last, so a
// start cut short walks again the next time.
void restrictDataDirectory(const std::filesystem::path& home) {
  struct stat st;
  if (::lstat(home.c_str(), &st) == 0 && (st.st_mode & 07777) == kPrivateFolderMode) return;
  int changed = 0;
  bool complete = true;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(home, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::filesystem::file_type type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == std::filesystem::file_type::directory) {
      complete = restrictMode(it->path(), kPrivateFolderMode, changed) && complete;
    } else if (type == std::filesystem::file_type::regular) {
      complete = restrictMode(it->path(), kPrivateFileMode, changed) && complete;
    }
  }
  complete = restrictMode(home, kPrivateFolderMode, changed) && complete;
  if (ec || !complete) {
    VSM_LOG(1, "Unable to restrict access to everything in %s", home.c_str());
  }
  if (changed > 0) {
    VSM_LOG(4, "Access restricted to the owner: %d entries of %s", changed, home.c_str());
  }
}

}  // namespace

SystemInstance& SystemInstance::getInstance() {
  std::call_once(initInstanceFlag, &SystemInstance::initSingleton);
  return *_instance;
}

void SystemInstance::initSingleton() { _instance = new SystemInstance(); }

SystemInstance::SystemInstance() {
  // Before anything parses a message: the library's own complaints must
  // reach our log, never stderr.
  vsm_route_protobuf_log();
  sprinkleSodium();
  VSM_LOG(4, "libsodium is UP !");
  bool ready = false;
  try {
    home = std::filesystem::current_path() / kVsmDataFolderName / "";
    const std::string dbase = home.string() + kVsmDatabaseFolderName + "/";
    databaseName = dbase + kVsmDatabaseFileName;
    const bool existed = std::filesystem::is_directory(dbase);
    ready = existed || createPrivateDirectories(dbase);
    if (ready) {
      restrictDataDirectory(home);
      // What a killed write left in the user's folders, and a killed restore
      // in the data folder, goes before anything new is written.
      vsmKeepTemporaryRecords(vsmTemporaryRecordsFolder(home));
      vsmSweepRestoreStaging(home.string());
      // The chats' folder is there before the first chat, so that a backup
      // of a vault alone finds a data folder to archive.
      if (!createPrivateDirectories(home.string() + kVsmChatsFolderName)) {
        VSM_LOG(1, "Unable to create %s%s", home.c_str(), kVsmChatsFolderName);
      }
      if (existed) {
        VSM_LOG(4, "Directories already exist %s", databaseName.c_str());
      } else {
        VSM_LOG(4, "Directories created %s", databaseName.c_str());
      }
    }
  } catch (const std::exception&) {
    ready = false;
  }
  if (!ready) {
    VSM_LOG(1, "Unable to create %s", databaseName.c_str());
    VSM_LOG(1, "System instance is unable to initialize %d",
            VSM_SYSTEM_FAILED_TO_CREATE_ROOT_DIRECTORY);
    return;
  }
  connectToDatabase();
  initializeDatabaseSchema();
}

// The process's instance is never destroyed; others (tests) hand the
// records of temporaries back as their data folder goes.
SystemInstance::~SystemInstance() { vsmStopTemporaryRecords(vsmTemporaryRecordsFolder(home)); }

void SystemInstance::sprinkleSodium() {
  if (sodium_init() == -1) {
    VSM_LOG(1, "FATAL: libsodium failed to come up");
    std::exit(1);
  }
}

std::string SystemInstance::getHomePath() const { return home.string(); }

std::string SystemInstance::getDatabasePath() const { return databaseName; }

std::string SystemInstance::getEpoch() const { return std::to_string(nowSeconds()); }

// libsodium's generator cannot fail or throw once sodium_init has run, which
// the constructor sees to; a container name must never end a flow.
std::string SystemInstance::genUUID(int n) const {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  static constexpr uint32_t kAlphabetSize = sizeof(kAlphabet) - 1;
  std::string out;
  for (int i = 0; i < n; ++i) out += kAlphabet[randombytes_uniform(kAlphabetSize)];
  return out;
}

int64_t SystemInstance::setExpiryTimer(vsm_timers_t type,
                                       std::optional<uint32_t> minutes) const {
  int64_t now = nowSeconds();
  switch (type) {
    case VSM_TIMER_TYPE_SPLITKEYS_SESSION:
      return now + 900;
    case VSM_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION:
      // Taken in 64 bits: any 32-bit count of minutes, times 60, fits, so
      // no period comes out shorter than asked.
      return minutes ? now + static_cast<int64_t>(*minutes) * 60 : now;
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
  std::string bytes;
  if (!vsmReadKeyImage(path, bytes)) return {};
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string SystemInstance::storedImagePath(const std::string& stored) const {
  return vsmRebaseImagePath(home.string(), stored);
}

bool SystemInstance::saveImageToFile(const std::string& path, const std::string& content) const {
  // Key material: a reader (a backup taken meanwhile) or a crash must never
  // find a cut image, which would derive keys that match nobody's.
  if (!vsmWriteWholeFile(path, content)) {
    VSM_LOG(1, "Error saving image file: %s", path.c_str());
    return false;
  }
  return true;
}

bool SystemInstance::createPrivateDirectories(const std::string& dir) const {
  try {
    std::filesystem::path built;
    for (const std::filesystem::path& part : std::filesystem::path(dir)) {
      built /= part;
      if (part.empty() || std::filesystem::is_directory(built)) continue;
      if (vsmMakePrivateFolder(built.c_str()) == VsmPrivateFolder::kNotMade && errno != EEXIST) {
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
  return vsmIsPlainFileName(name);
}

bool SystemInstance::isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // no overlong forms
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    const unsigned char second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

void SystemInstance::invokeAppMsgCallback(int chatId, int statusCode, int fwdToChatId,
                                          const std::string& serializedPDU, int seqNo) {
  invokeMsgCallback(chatId, statusCode, fwdToChatId, serializedPDU, seqNo);
}

void SystemInstance::invokeMsgCallback(int chatId, int statusCode, int fwdToChatId,
                                       const std::string& serializedPDU, int seqNo) {
  send_async_notifications(chatId, statusCode, fwdToChatId, serializedPDU, seqNo);
}
