// Table methods of SentSplitKeys (the owner's record of each file it
// protected for a chat) and ReceivedSplitKeys (the points received for each
// file of a chat). Each method runs one statement through VsmStatement,
// which logs the prepare and execution failures.
#include <cstdint>
#include <string>
#include <utility>

#include "vsm_db.h"
#include "vsm_db_points.h"
#include "vsm_logging.h"
#include "vsm_si.h"

namespace {

// Column positions, in the schema's order.
namespace sent {
enum {
  kFileName = 2,
  kFileHash = 3,
  kKdfName = 4,
  kTopSecret = 5,
  kMySharePoints = 6,
  kAllSharePoints = 7,
  kExpiryTime = 8,
  kRevoked = 9,
  kCanDownload = 10,
  kCanForward = 11,
  kAccessTime = 12,
};
}  // namespace sent

namespace received {
enum {
  kFileName = 2,
  kKdfName = 4,
  kState = 5,
  kMinShare = 6,
  kSendersSharePoints = 7,
  kExpiryTime = 8,
  kCanDownload = 9,
  kCanForward = 10,
  kAccessTime = 11,
};
}  // namespace received

}  // namespace

// ---- SentSplitKeys -----------------------------------------------------------

vsm_status_t SystemInstance::insertSentSplitKeysTB(int chatId, std::string fName,
                                                   std::string fHash, std::string kdfName,
                                                   uint64_t tSecert,
                                                   std::string mySplitKeysPts,
                                                   std::string allSplitKeysPts) {
  VsmStatement st(db,
                  "INSERT INTO SentSplitKeys (file_name, file_hash, kdf_name, top_secret, "
                  "my_share_points, all_share_points, recipient_id) VALUES (?, ?, ?, ?, ?, ?, ?);",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindText(1, fName);
  st.bindText(2, fHash);
  st.bindText(3, kdfName);
  st.bindInt64(4, static_cast<int64_t>(tSecert));
  st.bindText(5, mySplitKeysPts);
  st.bindText(6, allSplitKeysPts);
  st.bindInt(7, chatId);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "Records created Successfully!");
  return rc;
}

vsm_status_t SystemInstance::updateSentSplitKeysRevokedTB(int chatId, std::string fileHash,
                                                          bool revokeEnable) {
  VsmStatement st(db,
                  "UPDATE SentSplitKeys SET revoked = ? WHERE recipient_id = ? AND file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, revokeEnable ? 1 : 0);
  st.bindInt(2, chatId);
  st.bindText(3, fileHash);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "TB: Revoked updated in the TB\n");
  return rc;
}

vsm_status_t SystemInstance::updateSentSplitKeysFileAttributesTB(int chatId,
                                                                 std::string fileName,
                                                                 bool download, bool forward,
                                                                 int32_t accessTime) {
  // The peer names a file by its digest alone, and its requests are
  // answered from the digest's first row: every row of the digest (a
  // protect anew may keep the rows of a container that is gone) takes the
  // rights, in one statement, so whichever row answers holds them.
  VsmStatement st(db,
                  "UPDATE SentSplitKeys SET can_download = ?, can_forward = ?, access_time = ?, "
                  "expiry_time = ? WHERE recipient_id = ? AND file_hash IN (SELECT file_hash "
                  "FROM SentSplitKeys WHERE recipient_id = ? AND file_name = ?);",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, download ? 1 : 0);
  st.bindInt(2, forward ? 1 : 0);
  st.bindInt(3, accessTime);
  st.bindInt64(4, expiryAfter(*this, accessTime));
  st.bindInt(5, chatId);
  st.bindInt(6, chatId);
  st.bindText(7, fileName);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "TB: File attributes updated in the TB\n");
  return rc;
}

vsm_status_t SystemInstance::getSentSplitKeysTB(
    int chatId, std::string fName, VsmOptOut<std::string> fHash,
    VsmOptOut<std::string> kdfName, VsmOptOut<uint64_t> tSecret,
    VsmOptOut<std::string> mySplitKeysPts, VsmOptOut<std::string> allSplitKeysPts,
    VsmOptOut<bool> revoked, VsmOptOut<bool> canDownload, VsmOptOut<bool> canForward,
    VsmOptOut<int32_t> accessTime) {
  bool byHash = fName.empty();
  if (byHash && !fHash) {
    VSM_LOG(1, "TB: [%s] Neither a file name nor a file hash to look up\n", __func__);
    return VSM_FAILURE;
  }
  const char* sql = byHash ? "SELECT * FROM SentSplitKeys WHERE recipient_id = ? AND file_hash = ?;"
                           : "SELECT * FROM SentSplitKeys WHERE recipient_id = ? AND file_name = ?;";
  VSM_LOG(4, "%s SQL: %s\n", __func__, sql);
  VsmStatement st(db, sql, __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, byHash ? fHash->get() : fName);
  vsm_status_t rc = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (rc == VSM_NATIVE_DB_ZERO_ROW_FOUND) VSM_LOG(2, "TB: [%s] Zero row found\n", __func__);
  if (rc != VSM_SUCCESS) return rc;

  VSM_LOG(4, "TB: Requested KDF exists");
  vsmAssignOut(fHash, st.columnText(sent::kFileHash));
  vsmAssignOut(kdfName, st.columnText(sent::kKdfName));
  vsmAssignOut(tSecret, st.columnInt64(sent::kTopSecret));
  vsmAssignOut(mySplitKeysPts, st.columnText(sent::kMySharePoints));
  vsmAssignOut(allSplitKeysPts, st.columnText(sent::kAllSharePoints));
  vsmAssignOut(revoked, st.columnInt(sent::kRevoked));
  vsmAssignOut(canDownload, st.columnInt(sent::kCanDownload));
  vsmAssignOut(canForward, st.columnInt(sent::kCanForward));
  vsmAssignOut(accessTime, st.columnInt(sent::kAccessTime));
  return VSM_SUCCESS;
}

vsm_status_t SystemInstance::getSentSplitKeysForFilehashTB(
    int chatId, std::string fHash, VsmOptOut<std::string> kdfName,
    VsmOptOut<uint64_t> tSecret, VsmOptOut<std::string> mySplitKeysPts,
    VsmOptOut<std::string> allSplitKeysPts, VsmOptOut<int64_t> expiryTime,
    VsmOptOut<bool> revoked, VsmOptOut<bool> canDownload, VsmOptOut<bool> canForward,
    VsmOptOut<int32_t> accessTime, VsmOptOut<std::string> fileName) {
  VsmStatement st(db, "SELECT * FROM SentSplitKeys WHERE recipient_id = ? AND file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fHash);
  vsm_status_t rc = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (rc == VSM_NATIVE_DB_ZERO_ROW_FOUND) VSM_LOG(2, "TB: [%s] Zero row found\n", __func__);
  if (rc != VSM_SUCCESS) return rc;

  VSM_LOG(4, "TB: Requested KDF exists");
  vsmAssignOut(kdfName, st.columnText(sent::kKdfName));
  vsmAssignOut(tSecret, st.columnInt64(sent::kTopSecret));
  vsmAssignOut(mySplitKeysPts, st.columnText(sent::kMySharePoints));
  vsmAssignOut(allSplitKeysPts, st.columnText(sent::kAllSharePoints));
  vsmAssignOut(expiryTime, st.columnInt64(sent::kExpiryTime));
  vsmAssignOut(revoked, st.columnInt(sent::kRevoked));
  vsmAssignOut(canDownload, st.columnInt(sent::kCanDownload));
  vsmAssignOut(canForward, st.columnInt(sent::kCanForward));
  vsmAssignOut(accessTime, st.columnInt(sent::kAccessTime));
  vsmAssignOut(fileName, st.columnText(sent::kFileName));
  return VSM_SUCCESS;
}

vsm_status_t SystemInstance::deleteSentSplitKeysForPeerTB(int chatId) {
  VsmStatement st(db, "DELETE FROM SentSplitKeys WHERE recipient_id = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "TB: Delete peer [%d]\n", chatId);
  return rc;
}

vsm_status_t SystemInstance::deleteSentSplitKeysForFileTB(int chatId, std::string fileHash) {
  VsmStatement st(db, "DELETE FROM SentSplitKeys WHERE recipient_id = ? AND file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fileHash);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) {
    VSM_LOG(4, "TB: [%s] Delete file [%s] peer [%d]\n", __func__, fileHash.c_str(), chatId);
  }
  return rc;
}

vsm_status_t SystemInstance::deleteOtherSentSplitKeysForFileTB(int chatId, std::string fileHash,
                                                               std::string keptName) {
  VsmStatement st(db,
                  "DELETE FROM SentSplitKeys WHERE recipient_id = ? AND file_hash = ? "
                  "AND file_name <> ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fileHash);
  st.bindText(3, keptName);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) {
    VSM_LOG(4, "TB: [%s] Delete file [%s] peer [%d] but [%s]\n", __func__, fileHash.c_str(),
            chatId, keptName.c_str());
  }
  return rc;
}

vsm_status_t SystemInstance::deleteNamedSentSplitKeysForFileTB(int chatId, std::string fileHash,
                                                               std::string name) {
  VsmStatement st(db,
                  "DELETE FROM SentSplitKeys WHERE recipient_id = ? AND file_hash = ? "
                  "AND file_name = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fileHash);
  st.bindText(3, name);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) {
    VSM_LOG(4, "TB: [%s] Delete file [%s] peer [%d] named [%s]\n", __func__, fileHash.c_str(),
            chatId, name.c_str());
  }
  return rc;
}

// ---- ReceivedSplitKeys ---------------------------------------------------------

vsm_status_t SystemInstance::insertReceivedSplitKeysTB(int chatId, std::string fName,
                                                       std::string fHash, std::string kdfName,
                                                       int state, int minShare,
                                                       std::string sendersSharePoints,
                                                       int allowDownload, int allowForward,
                                                       int32_t accessTime) {
  VsmStatement st(db,
                  "INSERT INTO ReceivedSplitKeys (sender_id, file_name, file_hash, kdf_name, "
                  "state, min_share, senders_share_points, expiry_time, can_download, "
                  "can_forward, access_time) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE NOT "
                  "EXISTS ( SELECT 1 FROM ReceivedSplitKeys WHERE sender_id = ? AND file_name = ? "
                  "AND file_hash = ?);",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fName);
  st.bindText(3, fHash);
  st.bindText(4, kdfName);
  st.bindInt(5, state);
  st.bindInt(6, minShare);
  st.bindBlob(7, sendersSharePoints);
  st.bindInt64(8, expiryAfter(*this, accessTime));
  st.bindInt(9, allowDownload);
  st.bindInt(10, allowForward);
  st.bindInt(11, accessTime);
  st.bindInt(12, chatId);
  st.bindText(13, fName);
  st.bindText(14, fHash);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "Records created Successfully!");
  return rc;
}

vsm_status_t SystemInstance::updateReceivedSplitKeysStateTB(int chatId, std::string fileHash,
                                                            int state) {
  bool revoke = state == VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED;
  VsmStatement st(db,
                  revoke ? "UPDATE ReceivedSplitKeys SET state = ?, min_share = ?, "
                           "senders_share_points = ?, expiry_time = ?, can_download = ?, "
                           "can_forward = ?, access_time = ? WHERE sender_id = ? AND file_hash = ?;"
                         : "UPDATE ReceivedSplitKeys SET state = ? WHERE sender_id = ? AND "
                           "file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  bindPointsStateUpdate(st, *this, state, chatId, fileHash);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "[%s] State updated successfully", __func__);
  return rc;
}

vsm_status_t SystemInstance::getReceivedSplitKeysTB(int chatId, std::string fName,
                                                    std::optional<std::string> fHash,
                                                    VsmOptOut<std::string> kdfName,
                                                    VsmOptOut<int> state,
                                                    VsmOptOut<int64_t> expTime,
                                                    VsmOptOut<std::string> storedName) {
  bool byHash = fName.empty();
  if (byHash && !fHash) {
    VSM_LOG(1, "TB: [%s] Neither a file name nor a file hash to look up\n", __func__);
    return VSM_FAILURE;
  }
  VsmStatement st(db,
                  byHash ? "SELECT * FROM ReceivedSplitKeys WHERE sender_id = ? AND file_hash = ?;"
                         : "SELECT * FROM ReceivedSplitKeys WHERE sender_id = ? AND file_name = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, byHash ? *fHash : fName);
  vsm_status_t rc = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (rc == VSM_NATIVE_DB_ZERO_ROW_FOUND) VSM_LOG(2, "TB: [%s] Zero row found\n", __func__);
  if (rc != VSM_SUCCESS) return rc;

  VSM_LOG(4, "TB: Requested hash exists");
  vsmAssignOut(kdfName, st.columnText(received::kKdfName));
  vsmAssignOut(state, st.columnInt(received::kState));
  vsmAssignOut(expTime, st.columnInt64(received::kExpiryTime));
  vsmAssignOut(storedName, st.columnText(received::kFileName));
  return VSM_SUCCESS;
}

vsm_status_t SystemInstance::insertReceivedSplitKeysWithoutPointsTB(int chatId, std::string fName,
                                                                    std::string fHash, int state) {
  VsmStatement st(db,
                  "INSERT INTO ReceivedSplitKeys (sender_id, file_name, file_hash, kdf_name, "
                  "state, min_share, senders_share_points, expiry_time, can_download, "
                  "can_forward, access_time) SELECT ?, ?, ?, '', ?, 0, '', ?, 0, 0, 0 WHERE NOT "
                  "EXISTS (SELECT 1 FROM ReceivedSplitKeys WHERE sender_id = ? AND file_hash = ?);",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fName);
  st.bindText(3, fHash);
  st.bindInt(4, state);
  st.bindInt64(5, expiryAfter(*this, 0));
  st.bindInt(6, chatId);
  st.bindText(7, fHash);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) {
    VSM_LOG(4, "TB: [%s] File [%s] state %d\n", __func__, fHash.c_str(), state);
  }
  return rc;
}

vsm_status_t SystemInstance::nameReceivedSplitKeysTB(int chatId, std::string fileHash,
                                                     std::string fName) {
  VsmStatement st(db,
                  "UPDATE ReceivedSplitKeys SET file_name = ? WHERE sender_id = ? AND "
                  "file_hash = ? AND IFNULL(file_name, '') = '';",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindText(1, fName);
  st.bindInt(2, chatId);
  st.bindText(3, fileHash);
  return st.execute();
}

vsm_status_t SystemInstance::getReceivedSplitKeysFileAttributesTB(int chatId,
                                                                  std::string fName,
                                                                  bool& canDownload,
                                                                  bool& canForward,
                                                                  int32_t& accessTime,
                                                                  int64_t& expTime) {
  VsmStatement st(db, "SELECT * FROM ReceivedSplitKeys WHERE sender_id = ? AND file_name = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fName);
  vsm_status_t rc = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (rc == VSM_NATIVE_DB_ZERO_ROW_FOUND) VSM_LOG(2, "TB: [%s] Zero row found\n", __func__);
  if (rc != VSM_SUCCESS) return rc;

  VSM_LOG(4, "TB: Requested hash exists");
  expTime = st.columnInt64(received::kExpiryTime);
  canDownload = st.columnInt(received::kCanDownload) != 0;
  canForward = st.columnInt(received::kCanForward) != 0;
  accessTime = st.columnInt(received::kAccessTime);
  VSM_LOG(4, "TB: Func [%s] Filename: %s download %d forward %d accessTime %d\n", __func__,
          fName.c_str(), canDownload ? 1 : 0, canForward ? 1 : 0, accessTime);
  return VSM_SUCCESS;
}

vsm_status_t SystemInstance::updateReceivedSplitKeysTB(int chatId, std::string fileHash,
                                                       std::string kdfName,
                                                       std::string sendersSharePoints) {
  VsmStatement st(db,
                  "UPDATE ReceivedSplitKeys SET senders_share_points = ?, kdf_name = ? WHERE "
                  "sender_id = ? AND file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindBlob(1, sendersSharePoints);
  st.bindText(2, kdfName);
  st.bindInt(3, chatId);
  st.bindText(4, fileHash);
  return st.execute();
}

vsm_status_t SystemInstance::updateReceivedSplitKeysFileAttributesTB(int chatId,
                                                                     std::string fileHash,
                                                                     int allowDownload,
                                                                     int allowForward,
                                                                     int32_t accessTime) {
  VsmStatement st(db,
                  "UPDATE ReceivedSplitKeys SET can_download = ?, can_forward = ?, access_time = "
                  "?, expiry_time = ? WHERE sender_id = ? AND file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, allowDownload);
  st.bindInt(2, allowForward);
  st.bindInt(3, accessTime);
  st.bindInt64(4, expiryAfter(*this, accessTime));
  st.bindInt(5, chatId);
  st.bindText(6, fileHash);
  return st.execute();
}

vsm_status_t SystemInstance::getPeerSplitKeysPointsTB(int chatId, std::string fileHash,
                                                      int& minShare,
                                                      std::string& peerSplitKeysPts) {
  VsmStatement st(db, "SELECT * FROM ReceivedSplitKeys WHERE sender_id = ? and file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fileHash);
  vsm_status_t rc = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (rc == VSM_NATIVE_DB_ZERO_ROW_FOUND) VSM_LOG(2, "TB: [%s] Zero row found\n", __func__);
  if (rc != VSM_SUCCESS) return rc;

  VSM_LOG(4, "TB: Requested SplitKeys points exists");
  minShare = st.columnInt(received::kMinShare);
  std::string points = st.columnBlob(received::kSendersSharePoints);
  if (!points.empty()) peerSplitKeysPts = std::move(points);
  return VSM_SUCCESS;
}

vsm_status_t SystemInstance::deleteReceivedSplitKeysForPeerTB(int chatId) {
  VsmStatement st(db, "DELETE FROM ReceivedSplitKeys WHERE sender_id = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "TB: Delete peer [%d]\n", chatId);
  return rc;
}

vsm_status_t SystemInstance::deleteReceivedSplitKeysForFileTB(int chatId, std::string fileHash) {
  VsmStatement st(db, "DELETE FROM ReceivedSplitKeys WHERE sender_id = ? AND file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fileHash);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) {
    VSM_LOG(4, "TB: [%s] Delete file [%s] peer [%d]\n", __func__, fileHash.c_str(), chatId);
  }
  return rc;
}
