// SystemInstance: the one core object of the process.
//
// It owns the data directory (".vessomar/" under the working directory) and
// the state database connection, carries the state machine's current state,
// and holds the file-protection flows, the notification entry point and the
// table methods of the state database.
//
// The process reaches it through getInstance(). Tests may build their own
// instance in a scratch working directory; the destructor closes the
// connection.
#ifndef VSM_SI_H_
#define VSM_SI_H_

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vsm.h"
#include "vsm_db.h"
#include "vsm_errcode.h"

class SystemInstance {
 public:
  static SystemInstance& getInstance();

  // Sets up libsodium, the data directory and the database in the current
  // working directory. Never throws for file-system errors (they are
  // logged and leave the connection closed).
  SystemInstance();
  ~SystemInstance();
  SystemInstance(const SystemInstance&) = delete;
  SystemInstance& operator=(const SystemInstance&) = delete;

  // ---- Utilities ----------------------------------------------------------

  // Initialises libsodium; ends the process with status 1 if it cannot.
  void sprinkleSodium();
  std::string getHomePath() const;      // ends with "/"
  std::string getDatabasePath() const;  // home + "dbase/vsmchat.db"
  std::string getEpoch() const;         // seconds since 1970, decimal
  // n characters drawn uniformly from [0-9A-Za-z]; "" for n <= 0.
  std::string genUUID(int n) const;
  // now + 900 s (type 1), now + minutes*60 (type 2, wrapping as uint32),
  // now otherwise (logged for an unknown type).
  int64_t setExpiryTimer(vsm_timers_t type,
                         std::optional<uint32_t> minutes = std::nullopt) const;
  // expiry < now; logs the comparison.
  bool isExpired(int64_t expiry) const;
  // Appends the non-empty pieces of text between delimiters to list.
  void splitString(std::vector<std::string>& list, const std::string& text,
                   const std::string& delimiter) const;
  // The whole file, or empty when it cannot be read.
  std::vector<uint8_t> readImageFile(const std::string& path) const;
  void saveImageToFile(const std::string& path, const std::string& content) const;
  void deleteDirectoryRecursively(const std::string& path) const;
  void deleteFile(const std::string& path) const;
  bool containsChatVersion(const std::string& header) const;
  bool isErrorCode(const std::string& text) const;

  // ---- Notifications ------------------------------------------------------

  // The one exit of protocol messages and status reports: one notification
  // line for chatId. fwdToChatId names the chat a relayed message is for
  // (codes 27, 29, 31, 34), 0 otherwise.
  void invokeAppMsgCallback(int chatId, int statusCode, int fwdToChatId,
                            const std::string& serializedPDU, int seqNo);
  void invokeMsgCallback(int chatId, int statusCode, int fwdToChatId,
                         const std::string& serializedPDU, int seqNo);

  // ---- State database: connection -----------------------------------------

  vsm_status_t connectToDatabase();
  void initializeDatabaseSchema();
  void closeDatabase();
  // The path without a final ".vsm" extension.
  std::string removeVsmExtensionIfPresent(const std::filesystem::path& file) const;

  // ---- Tables: configuration, chats, machine state ------------------------

  // ---- Tables: files and key material -------------------------------------

  // ---- Tables: split keys ---------------------------------------------------

  // ---- Tables: messages -----------------------------------------------------

  // ---- Tables: forwards -----------------------------------------------------

  // ---- Chat deletion --------------------------------------------------------

  // ---- File keys and file-protection flows ---------------------------------

  // ---- State machine --------------------------------------------------------

  vsm_states_t current_state = VSM_STATE_INIT;
  vsm_events_t requested_event = VSM_EVENT_CREATE_NONE;

 private:
  static void initSingleton();

  std::string mid;
  std::filesystem::path home;
  VsmDb db;
  std::string databaseName;

  static SystemInstance* _instance;
  static std::once_flag initInstanceFlag;
};

#endif  // VSM_SI_H_
