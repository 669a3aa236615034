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
#include <string_view>
#include <vector>

#include "vsm.h"
#include "vsm_db.h"
#include "vsm_db_outputs.h"
#include "vsm_errcode.h"
#include "vsm_file_keys.h"

// Result of a forward: whether the forward request was produced, and the
// path of the forwarded copy (empty on every failure).
struct VsmFileResult {
  bool success = false;
  std::string filepath;
};

class SystemInstance {
 public:
  static SystemInstance& getInstance();

  // Sets up libsodium, the data directory and the database in the current
  // working directory. Never throws for file-system errors (they are
  // logged and leave the connection closed). The data directory is for its
  // owner alone, whatever the umask: folders 0700, files 0600; a directory
  // of an earlier version (one that is not 0700 itself) is tightened here,
  // everything in it first. Routes the protocol buffer library's log output
  // to vsm_log.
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
  // now + 900 s (type 1), now + minutes*60 (type 2, computed in 64 bits:
  // never wraps), now otherwise (logged for an unknown type).
  int64_t setExpiryTimer(vsm_timers_t type,
                         std::optional<uint32_t> minutes = std::nullopt) const;
  // expiry < now; logs the comparison.
  bool isExpired(int64_t expiry) const;
  // Appends the non-empty pieces of text between delimiters to list.
  void splitString(std::vector<std::string>& list, const std::string& text,
                   const std::string& delimiter) const;
  // The whole key image, or empty when it cannot be read: only a regular
  // file of an image's size in a chat's folder of the data folder is read,
  // never through a link (vsmReadKeyImage).
  std::vector<uint8_t> readImageFile(const std::string& path) const;
  // An image path, or a folder of images, as a row stored it, at its place
  // in today's data folder (vsmRebaseImagePath): every getter of an image
  // path answers through it, so a data folder moved or restored elsewhere
  // keeps working.
  std::string storedImagePath(const std::string& stored) const;
  // Creates or truncates the file with mode 0600 (also when it existed) and
  // writes content. False, after the severity-1 line "Error saving image
  // file: %s", when it cannot be opened or written; a cut file is removed.
  bool saveImageToFile(const std::string& path, const std::string& content) const;
  // Creates dir and every missing parent, each new one with mode 0700
  // whatever the umask: they hold key material. Existing components are left
  // as they are. True when dir is a directory afterwards; never throws.
  bool createPrivateDirectories(const std::string& dir) const;
  void deleteDirectoryRecursively(const std::string& path) const;
  void deleteFile(const std::string& path) const;
  bool containsChatVersion(const std::string& header) const;
  bool isErrorCode(const std::string& text) const;
  // True for a bare file name: not empty, no "/", "\" or NUL, not "." or "..",
  // and not starting with the prefix reserved for temporaries
  // (vsm_file_names.h). Names that arrive from a peer or a container must
  // pass it before they become part of a path.
  bool isPlainFileName(const std::string& name) const;
  // Whether text is well-formed UTF-8 (no overlong forms, no surrogates,
  // nothing above U+10FFFF). Texts that reach a JSON line must be.
  static bool isValidUtf8(std::string_view text);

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
  // How long a statement waits for another connection's lock before it
  // fails (VsmDb::setLockWait); a few seconds unless changed.
  void setDatabaseLockWait(int milliseconds);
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
  // Whether the chat is a group this side joined rather than created (type
  // group, administrator flag clear, in its first row); false for a failure
  // too. Only a group's creator holds the material to protect files for it.
  bool isJoinedGroup(int chatId);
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
  // Appends the name of every image row received from the chat whose folder
  // is kgmPath (stored paths read at their place in today's data folder).
  // 24 (logged) when the rows could not all be read.
  vsm_status_t getReceivedKgmNamesTB(int chatId, std::string kgmPath,
                                     std::vector<std::string>& kgmName);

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
  // The number of records sent to the chat.
  vsm_status_t countSentKdfsTB(int chatId, int& count);
  // Appends every record received from the chat, oldest first, its folder
  // at its place in today's data folder. 24 (logged) when the rows could
  // not all be read.
  vsm_status_t getReceivedKdfsForPeerTB(int chatId, std::vector<VsmKdfRecord>& records);
  // One record this side drew for the chat (its images in the chat's own
  // "sent/" folder), picked at random; 1 if none. Records passed on to the
  // chat by a forward are never picked.
  vsm_status_t getRandomKdfsTB(int chatId, std::string& kdfName, std::string& kdfPath,
                               std::string& algo, std::string& ikm, std::string& salt,
                               std::string& info);
  // The first record named kdfName of the chat in `table`, which must be
  // "SentKdfs" or "ReceivedKdfs" (anything else: 23). 20 if none.
  vsm_status_t getaKdfsTB(int chatId, std::string table, std::string kdfName,
                          std::string& kdfPath, std::string& algo, std::string& ikm,
                          std::string& salt, std::string& info);

  // ---- Tables: split keys ---------------------------------------------------
  //
  // SentSplitKeys holds, per chat, each file this side protected: its secret,
  // its split-points texts and the rights given to the peer. ReceivedSplitKeys
  // holds, per chat, each file received: the owner's points exactly as they
  // arrived (encrypted bytes, zero bytes kept), their state and the rights.
  //
  // Writes return 0, also when no row matches; getters return 0 on a row and
  // 20 (logged as a warning) on none. 23 means the statement could not be
  // prepared (also when the connection is closed), 24 that it failed to run.
  // Outputs are written only from a row that was found; VsmOptOut outputs
  // only when given (vsm_db_outputs.h). Expiry instants are written as now
  // plus the access time in minutes.

  // Adds a row for a newly protected file; never looks for an existing one.
  vsm_status_t insertSentSplitKeysTB(int chatId, std::string fName, std::string fHash,
                                     std::string kdfName, uint64_t tSecert,
                                     std::string mySplitKeysPts, std::string allSplitKeysPts);
  vsm_status_t updateSentSplitKeysRevokedTB(int chatId, std::string fileHash, bool revokeEnable);
  // Sets the rights and access time and starts the expiry on every row of
  // the chat whose digest is that of a row named fileName (the container),
  // so the rows a file protected anew keeps share what the owner set last.
  // No row of that name: changes nothing, and still VSM_SUCCESS.
  vsm_status_t updateSentSplitKeysFileAttributesTB(int chatId, std::string fileName,
                                                   bool download, bool forward,
                                                   int32_t accessTime);
  // Finds the row by container name or, when fName is empty, by the digest
  // that fHash holds (then an input). An empty name with no fHash is refused
  // with VSM_FAILURE and a log line, before any statement.
  vsm_status_t getSentSplitKeysTB(int chatId, std::string fName,
                                  VsmOptOut<std::string> fHash = std::nullopt,
                                  VsmOptOut<std::string> kdfName = std::nullopt,
                                  VsmOptOut<uint64_t> tSecret = std::nullopt,
                                  VsmOptOut<std::string> mySplitKeysPts = std::nullopt,
                                  VsmOptOut<std::string> allSplitKeysPts = std::nullopt,
                                  VsmOptOut<bool> revoked = std::nullopt,
                                  VsmOptOut<bool> canDownload = std::nullopt,
                                  VsmOptOut<bool> canForward = std::nullopt,
                                  VsmOptOut<int32_t> accessTime = std::nullopt);
  vsm_status_t getSentSplitKeysForFilehashTB(int chatId, std::string fHash,
                                             VsmOptOut<std::string> kdfName = std::nullopt,
                                             VsmOptOut<uint64_t> tSecret = std::nullopt,
                                             VsmOptOut<std::string> mySplitKeysPts = std::nullopt,
                                             VsmOptOut<std::string> allSplitKeysPts = std::nullopt,
                                             VsmOptOut<int64_t> expiryTime = std::nullopt,
                                             VsmOptOut<bool> revoked = std::nullopt,
                                             VsmOptOut<bool> canDownload = std::nullopt,
                                             VsmOptOut<bool> canForward = std::nullopt,
                                             VsmOptOut<int32_t> accessTime = std::nullopt,
                                             VsmOptOut<std::string> fileName = std::nullopt);
  vsm_status_t deleteSentSplitKeysForPeerTB(int chatId);
  vsm_status_t deleteSentSplitKeysForFileTB(int chatId, std::string fileHash);
  // Removes the chat's rows of the digest except the one of container keptName.
  vsm_status_t deleteOtherSentSplitKeysForFileTB(int chatId, std::string fileHash,
                                                 std::string keptName);
  // Removes the chat's rows of the digest that name container `name`.
  vsm_status_t deleteNamedSentSplitKeysForFileTB(int chatId, std::string fileHash,
                                                 std::string name);

  // A received file is the row of the chat named by its container (the
  // name stored in the container + ".vsm", which the owner's messages carry)
  // and its digest: the same content under another container, or left by an
  // earlier chat of the same id, is another row. A revocation is the
  // digest's: it reaches every row of the digest, and one that arrives
  // before anything else of the file leaves a row of the digest without a
  // name, which stands for each container of the digest until a name
  // arrives. Each step below decides its row in one statement, keyed by the
  // chat, the digest and the container name, so a step of the event loop
  // and an open on the main thread never undo each other. The steps whose
  // outcome their caller chooses by (insert, request, answer, mark deleted)
  // answer VSM_SUCCESS only when they changed a row and 20 (logged) when
  // they changed none.

  // Records the owner's first points of container fName: adds its row, or
  // fills the row of that name (or the digest's nameless row, which takes
  // the name) while it holds no points and is not revoked, blocked or
  // deleted (nothing stored yet, or asked for by an open). Changes nothing
  // for a revoked digest or a row that holds points; then 20 and no
  // "Records created Successfully!". Points are stored as a blob.
  vsm_status_t insertReceivedSplitKeysTB(int chatId, std::string fName, std::string fHash,
                                         std::string kdfName, int state, int minShare,
                                         std::string sendersSharePoints, int allowDownload,
                                         int allowForward, int32_t accessTime);
  // Every row of the digest takes the state. State 3 (revoked) also wipes
  // the points, minimum share count, rights and access time and sets the
  // expiry to now; other states change the state only. 0 also when no row
  // matches.
  vsm_status_t updateReceivedSplitKeysStateTB(int chatId, std::string fileHash, int state);
  // Revokes every row of the digest as state 3 of updateReceivedSplitKeysStateTB
  // does, and records the digest revoked (a row without a name or points)
  // when the chat holds no row of it.
  vsm_status_t revokeReceivedSplitKeysTB(int chatId, std::string fileHash);
  // An open of container fName that found its access run out: marks the
  // container's row (or the digest's nameless row, naming it) asked for,
  // unless it is asked for, revoked or deleted already or its expiry lies
  // ahead; adds the row, asked for and without points, when there is none
  // and the digest is not revoked. 0 when the request may leave, 20 when
  // the row changed since the open read it.
  vsm_status_t requestReceivedSplitKeysTB(int chatId, std::string fName, std::string fHash);
  // The owner's answer to a request for container fName: its rows of the
  // digest take the state, points, record name, rights and access time and
  // a new expiry, unless the digest is revoked. 20 when no row of that name
  // asked (or the digest is revoked).
  vsm_status_t answerReceivedSplitKeysTB(int chatId, std::string fName, std::string fHash,
                                         int state, std::string kdfName,
                                         std::string sendersSharePoints, int allowDownload,
                                         int allowForward, int32_t accessTime);
  // The owner holds no record of the file: its rows of the digest whose
  // request waits (state 2) become deleted (5); with a non-empty fName only
  // the rows of that container. 20 when no request waited.
  vsm_status_t markReceivedSplitKeysDeletedTB(int chatId, std::string fName,
                                              std::string fHash);
  // Gives the chat's rows of the digest that have no container name yet the
  // name fName; named rows keep theirs. 0 also when none was nameless.
  vsm_status_t nameReceivedSplitKeysTB(int chatId, std::string fileHash, std::string fName);
  // Finds the row by container name or, when fName is empty, by the digest
  // fHash (an input only). An empty name with no fHash is refused with
  // VSM_FAILURE and a log line, before any statement.
  vsm_status_t getReceivedSplitKeysTB(int chatId, std::string fName,
                                      std::optional<std::string> fHash = std::nullopt,
                                      VsmOptOut<std::string> kdfName = std::nullopt,
                                      VsmOptOut<int> state = std::nullopt,
                                      VsmOptOut<int64_t> expTime = std::nullopt);
  // The row that decides about container fName of digest fHash: a revoked
  // row of the digest, else the container's row, else the digest's nameless
  // row (storedName then ""). points are the owner's points as stored
  // (empty when there are none).
  vsm_status_t getReceivedSplitKeysForContainerTB(int chatId, std::string fName,
                                                  std::string fHash,
                                                  VsmOptOut<std::string> storedName = std::nullopt,
                                                  VsmOptOut<int> state = std::nullopt,
                                                  VsmOptOut<int64_t> expTime = std::nullopt,
                                                  VsmOptOut<std::string> points = std::nullopt);
  vsm_status_t getReceivedSplitKeysFileAttributesTB(int chatId, std::string fName,
                                                    bool& canDownload, bool& canForward,
                                                    int32_t& accessTime, int64_t& expTime);
  // peerSplitKeysPts receives the stored bytes only when there is at least
  // one; after a revocation it keeps what the caller put in it.
  vsm_status_t getPeerSplitKeysPointsTB(int chatId, std::string fileHash, int& minShare,
                                        std::string& peerSplitKeysPts);
  vsm_status_t deleteReceivedSplitKeysForPeerTB(int chatId);
  vsm_status_t deleteReceivedSplitKeysForFileTB(int chatId, std::string fileHash);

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
  //
  // ForwardRelaySplitKeys (on the forwarder) records each forward of a
  // received file: owner chat, recipient chat and how far the relayed
  // exchange has come. ForwardOwnerSplitKeys (on the owner) holds, per relay
  // chat and recipient, the points sent for the recipient and its rights.
  // ForwardRecipientSplitKeys (on the recipient) holds the owner's points as
  // they came through the relay. Points are blobs; zero bytes are kept.
  //
  // Results and outputs as for the split-key tables above.

  // Adds a row on every call.
  vsm_status_t insertForwardRelayTB(int ownerId, int recipientId, std::string recipientName,
                                    std::string fileName, std::string fileHash, int state);
  // Rows are found by ownerId when it is not 0 (recipientId is then
  // ignored), else by recipientId.
  vsm_status_t updateRecipientForwardRelayStateTB(int ownerId, int recipientId,
                                                  std::string fileHash, int state);
  // Looks a row up by ownerId when it is not 0, else by recipientId; peerId
  // receives the other side's chat. Both non-zero: VSM_ONLY_ONE_PEER_IS_ALLOWED
  // at once, without a log line or a statement.
  vsm_status_t getForwardRelayTB(int ownerId, int recipientId, std::string fileHash,
                                 VsmOptOut<int> peerId = std::nullopt,
                                 VsmOptOut<std::string> recipientName = std::nullopt,
                                 VsmOptOut<std::string> fileName = std::nullopt,
                                 VsmOptOut<int> state = std::nullopt);
  vsm_status_t updateOwnerForwardRelayTB(int ownerId, std::string fileHash, int state);
  // Appends the recipient chat of every matching row to ids (not cleared).
  // Always 0 once prepared: a failing step just ends the list.
  vsm_status_t getForwardReceipientIdsTB(int ownerId, std::string fileHash,
                                         std::vector<int>& ids);
  // Deletes the rows whose owner chat is chatId.
  vsm_status_t deleteForwardRelaySplitKeysTB(int chatId);
  // A recipient's key request passed on to the owner: the rows of the
  // recipient chat and digest take `state` and the recipient's user id as
  // the request names it.
  vsm_status_t updateForwardRelayRequestTB(int recipientId, std::string fileHash,
                                           std::string recipientEmail, int state);
  // The recipient chat an owner's answer about the digest goes to: among the
  // rows of ownerId and the digest, and of recipientEmail when it is given,
  // the first whose request waits for the owner (state 6), else the first.
  // A row that names no recipient (stored before rows named one) counts as
  // any recipient's, after the rows that name recipientEmail.
  vsm_status_t getForwardRelayRecipientTB(int ownerId, std::string fileHash,
                                          std::optional<std::string> recipientEmail,
                                          int& recipientId);
  // Whether the forward of the digest to recipientId was revoked: revoked
  // receives true when any row of that recipient chat and digest is in
  // state 3. A revoked relay passes nothing on for the file any more, and a
  // later forward of the same file to that chat does not reopen it.
  vsm_status_t isForwardRelayRevokedTB(int recipientId, std::string fileHash, bool& revoked);

  // Adds a row on every call.
  vsm_status_t insertForwardOwnerTB(int32_t relayId, std::string recipientEmail,
                                    std::string recipientName, std::string fileName,
                                    std::string fileHash, std::string kdfName, int32_t minShares,
                                    std::string ownerSk, int state, bool download, bool forward,
                                    int32_t accessTime);
  vsm_status_t updateForwardOwnerTB(int32_t relayId, std::string recipientEmail,
                                    std::string fileHash, std::string kdfName, int32_t minShares,
                                    std::string ownerSk, int32_t state, bool download,
                                    bool forward, int32_t accessTime);
  // 0 and the row's state when the recipient's record exists, else 20.
  vsm_status_t isRecipientExistForwardOwnerTB(int relayId, std::string recipientEmail,
                                              std::string fileHash, int32_t& state);
  // ownerSk receives the stored points only when there is at least one byte.
  vsm_status_t getForwardOwnerTB(int relayId, std::string fileHash,
                                 VsmOptOut<std::string> fileName = std::nullopt,
                                 VsmOptOut<std::string> recipientEmail = std::nullopt,
                                 VsmOptOut<std::string> recipientName = std::nullopt,
                                 VsmOptOut<std::string> kdfName = std::nullopt,
                                 VsmOptOut<uint32_t> minShares = std::nullopt,
                                 VsmOptOut<std::string> ownerSk = std::nullopt,
                                 VsmOptOut<int> state = std::nullopt,
                                 VsmOptOut<int64_t> expTime = std::nullopt,
                                 VsmOptOut<bool> download = std::nullopt,
                                 VsmOptOut<bool> forward = std::nullopt,
                                 VsmOptOut<int32_t> accessTime = std::nullopt);
  // recipientId is the relay chat. State 3 (revoked) also sets the expiry to
  // now; points and rights stay.
  vsm_status_t updateForwardOwnerStateTB(int recipientId, std::string fileHash, int state);
  // Replaces the rights and access time and starts a new expiry.
  vsm_status_t updateForwardOwnerFileAttributesTB(int relayId, std::string recipientEmail,
                                                  std::string fileHash, int32_t accessTime,
                                                  bool download, bool forward);
  // Deletes the rows whose relay chat is chatId.
  vsm_status_t deleteForwardOwnerSplitKeysTB(int chatId);
  // Sets the state of one recipient's records of the file.
  vsm_status_t updateForwardOwnerRecipientStateTB(int relayId, std::string recipientEmail,
                                                  std::string fileHash, int state);
  // The oldest record of the relay chat and digest that waits for the
  // user's decision (state 8), of recipientEmail when it is given: its
  // recipient's user id and name. 20 when none waits.
  vsm_status_t getWaitingForwardOwnerTB(int relayId, std::string fileHash,
                                        std::optional<std::string> recipientEmail,
                                        std::string& foundEmail, std::string& foundName);

  // Adds the row unless one with the same owner, relay, name and digest
  // exists (that one keeps its values); 0 either way. A row of the relay
  // chat and digest that an open made before the forward arrived (owner
  // chat 0) takes the owner chat, file name and minimum share count instead
  // (and the record name, when it has none), keeping its state and the
  // answer it may hold.
  vsm_status_t insertForwardRecipientTB(int ownerId, int relayId, std::string fileName,
                                        std::string fileHash, std::string kdfName, int state,
                                        int minShares, std::string ownerSk, int32_t accessTime,
                                        bool allowDownload, bool allowForward);
  // State 3 (revoked) also wipes the points, minimum share count, rights and
  // access time and sets the expiry to now; other states change the state only.
  vsm_status_t updateForwardRecipientSplitKeysStateTB(int relayId, std::string fileHash,
                                                      int state);
  // The same for a state other than 3, on the rows not revoked: a
  // recipient's revoked record stays revoked whatever comes after.
  vsm_status_t updateUnrevokedForwardRecipientStateTB(int relayId, std::string fileHash,
                                                      int state);
  // An open's request for access, marked before the request leaves: the
  // first row of the relay chat and digest goes to state 2 when it holds no
  // answer (state 0) or, outside states 2 to 5, its expiry lies behind.
  // Without a row, one in state 2 is added (owner chat 0, the container's
  // file name and record name, no points), which the owner's answer and the
  // forward arriving later find. 0 when a row was marked or added; 20 when
  // none was (a revoked digest, or a row that moved on since it was read).
  vsm_status_t requestForwardRecipientTB(int relayId, std::string fileName, std::string fileHash,
                                         std::string kdfName);
  // The revocation of the digest received through relayId, naming the key
  // record kdfName ("" from an earlier version): every row of it is revoked
  // as with state 3 above. When there is none yet, a revoked row of the
  // digest alone (owner chat 0, no file name, no points, record kdfName) is
  // added, so that the forward arriving later finds the file revoked. Such
  // a row met by a revocation naming another record, or none, keeps no name
  // (it then revokes whatever forward comes). No row is added for an empty
  // digest, nor where relayId is the owner chat of a relay row of the
  // digest: there this side forwarded the file, and the message is the
  // owner's "revoked" answer to a relayed request.
  vsm_status_t revokeForwardRecipientTB(int relayId, std::string fileHash, std::string kdfName);
  // Removes the revoked row a revocation left before any forward of the
  // digest (no file name) when it names a record other than kdfName, both
  // named: it revokes another chat's forward, not the one naming kdfName.
  // 0 when a row was removed; 20 when none was.
  vsm_status_t deleteOtherRecordRevocationTB(int relayId, std::string fileHash,
                                             std::string kdfName);
  // The first row of the relay chat and digest; fileName is "" on the row a
  // revocation left before any forward.
  vsm_status_t getForwardRecipientSplitKeysTB(int relayId, std::string filehash,
                                              VsmOptOut<std::string> kdfName = std::nullopt,
                                              VsmOptOut<int> state = std::nullopt,
                                              VsmOptOut<int64_t> expTime = std::nullopt,
                                              VsmOptOut<std::string> fileName = std::nullopt);
  // Stores the owner's relayed answer: rights, access time, a new expiry,
  // the record name and the points.
  vsm_status_t updateForwardRecipientSplitKeysFileAttributesTB(
      int relayId, std::string fileHash, int allowDownload, int allowForward,
      int32_t accessTime, std::string kdfName, std::string ownersSharePoints);
  // ownersSplitKeysPts receives the stored bytes only when there is at least
  // one; after a revocation it keeps what the caller put in it.
  vsm_status_t getOwnersForwardRecipientSplitKeysPointsTB(int relayId, std::string filehash,
                                                          int& minShare,
                                                          std::string& ownersSplitKeysPts);
  vsm_status_t deleteForwardRecipientSplitKeysForPeerTB(int relayId);
  vsm_status_t deleteForwardRecipientSplitKeysForFileTB(int relayId, std::string fileHash);

  // ---- Chat deletion --------------------------------------------------------

  // Removes the chat's rows from every per-peer table, its chat row and its
  // image directory, step by step whatever each step returns; the status of
  // the last step.
  vsm_status_t deleteChatRoom(int chatId);

  // ---- Group set-up ---------------------------------------------------------

  // Creates the group chatId (named chatName) with this side as its
  // administrator: draws 2 to 5 images under chats/<id>/sent/ and two
  // key-derivation records carrying the name, stores them as sent, marks the
  // chat protected and returns the serialized type-10 message for the caller
  // to deliver (no notification is raised). Otherwise:
  //   "25"  the chat is already a group (logged, nothing written);
  //   ""    chat id of zero or less, a chat with one peer under that id, a
  //         chat that cannot be looked up, or the chat row cannot be
  //         written (logged, nothing written);
  //   "1"   no vault was created in this data folder ("user_id" is not set,
  //         or cannot be read; logged, nothing written), the sent folder
  //         cannot be made, or the material cannot be drawn,
  //         stored or serialized, or the chat cannot be marked protected
  //         (logged; the chat row and everything stored for the chat are
  //         removed again, so the next call starts anew).
  // The chat is protected only when the message is returned.
  std::string vsm_add_new_group(int chatId, std::string chatName);

  // ---- File keys and file-protection flows ---------------------------------
  //
  // The owner's road of a file: vsm_encrypt_a_file makes the container and
  // records the secret, vsm_send_first_otsp sends the owner's points 1 to 4
  // to the peer, revokeMessage withdraws or restores the peer's access, and
  // vsm_decrypt_a_file opens a container on either side. Every flow acts only
  // for a chat id above zero (anything else: its failure result and a
  // severity-1 log line). Notifications carry seqNo, or 0 when none is given.

  // Protects fPath + "/" + inFile for the chat. The container is written
  // beside the input as <stem>_c<chatId><5 random characters><ext>.vsm and
  // its path returned. The input is read once: its digest and the encrypted
  // bytes are the same bytes. A file of the same content already protected
  // for the chat returns the recorded container and restores the peer's
  // access (code 33, sequence number 0) instead, as long as that container
  // still exists and parses with the digest; otherwise the file is protected
  // anew and the chat's Files and SentSplitKeys rows of the digest are
  // replaced. A file protected anew, or one whose SentSplitKeys row a killed
  // protect left, keeps the secret, points and record of that row while they
  // are usable (the peer finds points by the digest alone, so both
  // containers then open with any answer).
  //
  // "" on every failure, with nothing written and the input kept: unknown,
  // unprotected or blocked chat; a file name that is not valid UTF-8;
  // unreadable input, or one that changed while it was read; no
  // key-derivation record for the chat or an unreadable image of it; the
  // earlier container's split keys unreadable (a file protected anew); a
  // container that cannot be written, recorded or named (its name taken);
  // the rows written for it are taken back then (rows of a container that
  // is gone, removed on the way, stay removed). The container is named,
  // never replacing anything, only once complete and recorded (its
  // SentSplitKeys row, then its Files row), so a protect killed at any
  // moment leaves either no container, and at most rows the next protect of
  // the same file recovers from, or a container that opens for the owner
  // and the peer. The input is removed, when asked, only after the answered
  // container is complete, flushed to disk with its folder, and in place.
  std::string vsm_encrypt_a_file(int chatId, std::string fPath, std::string inFile,
                                 bool deleteInputFile);

  // Opens the container fPath + "/" + fileName into its directory, under the
  // file name stored in it, and returns that path. `outgoing` (a container
  // this side protected) takes the recorded secret; otherwise the secret is
  // rebuilt from the owner's points 1 to 4 (as received) followed by the
  // container's points, and the received record decides first:
  //   state 2 -> "SPLITKEYS_REQUESTED", 3 -> "SPLITKEYS_REVOKED",
  //   5 -> "SPLITKEYS_DELETED"; an expiry passed (or no record) -> state 2 is
  //   written, a renewal request (type 5, code 20) is sent, and the answer is
  //   "SPLITKEYS_EXPIRED".
  // The plaintext is authenticated and checked against the container's
  // digest before anything is named in the folder, and never replaces what
  // is there: a regular file of the stored name holding exactly the
  // plaintext is answered as it is; anything else under that name sends the
  // plaintext to "<stem> (2)<ext>", "<stem> (3)<ext>"..., whose path is
  // answered (see vsm_container.h).
  // "" on every failure, the folder left as it was: chat checks, not a
  // ".vsm" name, unreadable or unparsable container, a container without
  // record name, digest or points or whose stored name is not a plain file
  // name, missing or undecryptable owner's points, malformed points, a
  // rebuilt secret that is no valid secret, failed authentication, decrypted
  // content that does not match the digest, or a plaintext that cannot be
  // written.
  std::string vsm_decrypt_a_file(int chatId, std::string fPath, std::string fileName,
                                 bool outgoing, std::optional<uint32_t> seqNo = std::nullopt);

  // Reads a container's digest and stored file name without opening the
  // file inside it. Outputs are assigned only when given and the container
  // parses; a path that does not end in ".vsm" is refused (logged).
  void getMetadataFromVsmfile(const std::string& path,
                              VsmOptOut<std::string> fileHash = std::nullopt,
                              VsmOptOut<std::string> fileName = std::nullopt);

  // Sends the owner's points 1 to 4 of the container at fPath, with the
  // rights and access time recorded for it, to the chat's peer (type 8,
  // code 23). Nothing is sent for an unknown chat. No sent record for the
  // container's name, or no readable images of its key-derivation record: a
  // severity-1 line and a code 1 notification with an empty message.
  void vsm_send_first_otsp(int chatId, std::string fPath,
                           std::optional<uint32_t> seqNo = std::nullopt);

  // Marks the chat's sent records of the digest revoked (revokeEnable) or
  // not, moves the forward owner records to revoked (3) or active (1), and
  // tells the peer: type 7 with code 22, or type 23 with code 33, carrying
  // the digest and the key-derivation record its sent record names (none
  // without a sent record), by which the peer refuses a message of an
  // earlier chat of the same id. True when
  // the message was handed on; false, with nothing sent, when the sent
  // records cannot be updated. A digest with no record is no failure.
  bool revokeMessage(int chatId, std::string fileHash, bool revokeEnable,
                     std::optional<uint32_t> seqNo = std::nullopt);

  // ---- Forwarding a received file through this side ------------------------
  //
  // The forwarder got a container from the owner (owner chat) and hands it
  // on to another of its chats (recipient chat); owner and recipient share
  // no chat, so the forwarder relays the recipient's key requests to the
  // owner and the owner's answers back (vsm_fsm.h).

  // Forwards the container fPath + "/" + fileName, received on chat
  // SrcChatId, to chat forwardToChatId: a copy named
  // <name up to its first ".">_c<forwardToChatId><5 random characters><rest>
  // is placed beside it, and a type 14 leaves with code 27 on SrcChatId for
  // forwardToChatId, carrying the container's key-derivation record and its
  // images every time (never "already shared": the recipient may not have
  // got an earlier forward's message); the record and images are recorded
  // as sent to the recipient chat once. `outgoing` asks that the owner's
  // rights allow forwarding. A container whose content this side protected
  // for the recipient chat before returns that container and restores
  // access instead.
  //
  // {false, ""} on every failure, with nothing copied, sent or recorded:
  // a chat missing, not forwardable, not a ".vsm" name, an unreadable
  // container or one without record name, digest, points or plain stored
  // name, the owner's record missing or its images unreadable, the
  // recipient chat holding another record of the same name (or what it was
  // sent being unreadable), a copy that cannot be placed (never over an
  // existing file). The relay record is written only once the message is
  // ready to leave.
  VsmFileResult vsm_file_forward_peer_add_request(int SrcChatId, int forwardToChatId,
                                                  std::string forwardToName, std::string fPath,
                                                  std::string fileName, bool outgoing,
                                                  std::optional<uint32_t> seqNo = std::nullopt);

  // Opens a forwarded container fPath + "/" + fileName into its directory,
  // under the file name stored in it, and returns that path.
  //   - Recipient (`outgoing` false, chatId the chat with the forwarder):
  //     the forward-recipient record decides: state 2 ->
  //     "SPLITKEYS_REQUESTED", 3 -> "SPLITKEYS_REVOKED", 5 ->
  //     "SPLITKEYS_DELETED", 4 -> "SPLITKEYS_DENIED"; no answer yet (0) or an
  //     expiry passed -> state 2, a request (type 15, code 28) to the
  //     forwarder and "SPLITKEYS_REQUESTING" or "SPLITKEYS_EXPIRED". Once
  //     granted, the secret comes from the container's points alone.
  //   - Forwarder (`outgoing` true, chatId the recipient chat): the relay
  //     record answers "SPLITKEYS_REVOKED", "SPLITKEYS_DELETED" or
  //     "SPLITKEYS_DENIED"; its own access from the owner having run out,
  //     "FORWARD_DISAPPEARING_MESSAGES"; else the owner's points 1 to 4 come
  //     first.
  // "" on every failure, with the folder as it was: chat checks, not a
  // ".vsm" name, unreadable or unparsable container, one without record
  // name, digest or points or whose stored name is not a plain file name,
  // "user_id" or "username" not set (recipient), owner's points missing,
  // points that rebuild no valid secret, failed authentication or digest.
  std::string vsm_decrypt_a_forwarded_file(int chatId, std::string fPath, std::string fileName,
                                           bool outgoing,
                                           std::optional<uint32_t> seqNo = std::nullopt);

  // The owner's decision on a request of relay chat chatId waiting for it
  // (state 8) for the file with digest fileHash: that of recipient
  // recipientId (the request's forId) when given, else the oldest. `grant`
  // answers type 17 (state 1), otherwise type 19 (state 4), with code 30 on
  // chatId; only that recipient's record changes, and the answer names it.
  // As for an automatic answer, a file with no sent record is answered type
  // 21, a revoked one type 22, one not forwardable type 19. With no such
  // request waiting nothing is sent. True only when a waiting request was
  // answered.
  bool vsm_owner_relay_forward_sk_response(int chatId, std::string fileHash, std::string fileName,
                                           bool grant,
                                           std::optional<uint32_t> seqNo = std::nullopt,
                                           std::optional<std::string> recipientId = std::nullopt);

  // Whether files may be protected or opened for the chat: a known chat id
  // above 0, protected and not blocked. Logs why not; the two flows word the
  // blocked case differently.
  bool chatReadyForFiles(int chatId, bool bracketedBlockedMessage);
  // The chat's key-derivation record kdfName from `table` ("SentKdfs" or
  // "ReceivedKdfs"). Without one, only the name is filled (the lookup logs
  // it): keys derived from it then fail to open anything.
  VsmKdfRecord getKdfRecord(int chatId, const std::string& table, const std::string& kdfName);
  // Whether both images the record names can be read. Keys derived without
  // them no longer depend on the chat's images (without either, on nothing
  // secret at all), and the peer, holding the images, could not use them.
  static bool kdfImagesReadable(const VsmKdfRecord& record);

  // The last component of a path, "/" and "\" both separating; "" for a
  // path that ends in a separator.
  static std::string lastPathComponent(const std::string& path);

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
