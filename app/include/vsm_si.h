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
  //
  // Statuses: 0 done or row found, 1 no row (silently), 23 prepare failed,
  // 24 step failed. Outputs are written only from a row the statement
  // returned. Texts are stored up to their first NUL.

  // Inserts the key or replaces its row (the table keeps one row per key).
  vsm_status_t setConfig(std::string key, std::string value);
  // The key's value into `value`; false for a missing key and for a failure
  // alike.
  bool getConfig(std::string key, std::string& value);
  bool hasConfig(std::string key);

  // Whether some row of `chats` has this chat id; `type` and `name` from the
  // first row. False for a failure too.
  bool chatExist(int chatId, int& type, std::string& name);
  bool chatExist(int chatId);
  // ready = is_vessmar_protected, blocked = is_blocked of the first row.
  vsm_status_t getChatStatus(int chatId, int& ready, int& blocked);
  // Set the flag (stored as 0 or 1) on every row of the chat id; no row is
  // no failure.
  vsm_status_t updateChatProtection(int chatId, int isVessmarProtected);
  vsm_status_t updateChatBlocking(int chatId, int blocked);
  // Adds a row on every call; a chat id may end up with several rows.
  vsm_status_t setGroupChat(int chatId, vsm_chat_types_t chatType, std::string chatName,
                            bool admin);
  vsm_status_t setChat(int chatId, vsm_chat_types_t chatType, std::string chatName);
  // Removes every row of the chat id.
  vsm_status_t deleteChat(int chatId);

  // Stores the state machine's state under the key "vessomar" (one row).
  vsm_status_t updateVsmStateTB(int current_state);
  // The stored state; 1 (output untouched) when none is stored yet.
  vsm_status_t getGetVsmStateTB(int& current_state);

  // ---- Tables: files and key material -------------------------------------
  //
  // Same statuses and output rules as above. "Sent" tables key the peer by
  // recipient_id, "Received" tables by sender_id.

  // Records a protected file. A file name already on record (for any chat)
  // leaves the table as it was and still succeeds. Any non-zero `dir` is 1.
  vsm_status_t insertFilesTB(int chatId, std::string fName, std::string fHash,
                             std::string fPath, std::string vsmFilePath, int dir);
  vsm_status_t deleteFilesForPeerTB(int chatId);
  vsm_status_t deleteFileFormFileTB(int chatId, std::string fileHash);
  // Whether the chat has a file with this digest; false for a failure too.
  bool isFileDuplicateTB(int chatId, std::string fHash);
  // The container path of the chat's file with this digest; 1 if none.
  vsm_status_t getFileTB(int chatId, std::string fHash, std::string& vsmFilepath);
  // The recorded paths and direction of the chat's file with this name; 1 if
  // none.
  vsm_status_t getFilePathDirectionTB(int chatId, std::string filename, std::string& appPath,
                                      std::string& vsmPath, int& direction);

  vsm_status_t insertSentKgmsTB(int chatId, std::string kgmName, std::string kgmPath);
  vsm_status_t insertReceivedKgmsTB(int chatId, std::string kgmName, std::string kgmPath);
  vsm_status_t deleteSentKgmsToPeerTB(int chatId);
  vsm_status_t deleteReceivedKgmsForPeerTB(int chatId);
  // Appends the path of every image sent to the chat; the list is not
  // cleared. Always 0 once prepared (a failing step ends the list).
  vsm_status_t getKgmsForPeerTB(int chatId, std::vector<std::string>& kgmPath);
  // One image sent to the chat, picked at random; 1 if none.
  vsm_status_t getRandomKgmsTB(int chatId, std::string& kgmName, std::string& kgmPath);

  vsm_status_t insertSentKdfsTB(int chatId, std::string kdfName, std::string kgmPath,
                                std::string algo, std::string ikm, std::string salt,
                                std::string info);
  vsm_status_t insertReceivedKdfsTB(int chatId, std::string kdfName, std::string kgmPath,
                                    std::string algo, std::string ikm, std::string salt,
                                    std::string info);
  vsm_status_t deleteSentKdfsToPeerTB(int chatId);
  vsm_status_t deleteReceivedKdfsForPeerTB(int chatId);
  // Appends the fields of every record sent to the chat, element i of the
  // five lists belonging to one record. Always 0 once prepared.
  vsm_status_t getKdfsForPeerTB(int chatId, std::vector<std::string>& kdfName,
                                std::vector<std::string>& algo, std::vector<std::string>& ikm,
                                std::vector<std::string>& salt,
                                std::vector<std::string>& info);
  // One record sent to the chat, picked at random; 1 if none.
  vsm_status_t getRandomKdfsTB(int chatId, std::string& kdfName, std::string& kdfPath,
                               std::string& algo, std::string& ikm, std::string& salt,
                               std::string& info);
  // The first record named kdfName of the chat in `table`, which must be
  // "SentKdfs" or "ReceivedKdfs" (anything else: 23). 20 if none.
  vsm_status_t getaKdfsTB(int chatId, std::string table, std::string kdfName,
                          std::string& kdfPath, std::string& algo, std::string& ikm,
                          std::string& salt, std::string& info);

  // ---- Tables: split keys ---------------------------------------------------

  // ---- Tables: messages -----------------------------------------------------

  // Records a message the chat client reported; each call adds a row. The
  // three flags are stored as 0 or 1.
  vsm_status_t insertMessagesTB(int msgId, int chatId, int fromId, std::string msgText,
                                std::string msgType, std::string mediaPath,
                                std::string filename, int fileSessionTimeout, int canDownload,
                                int canForward, int numPeerSplitKeysRequest,
                                std::string forwardedTo, int sentVessomarProtected);
  // Whether the first recorded row of the message was sent protected; false
  // for an unknown message and for a failure alike.
  bool sentMessageProtectedTB(int chatId, int msgId);
  // Removes every message of the chat.
  vsm_status_t deletePeerMessagesTB(int chatId);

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
