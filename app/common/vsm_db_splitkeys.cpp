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
#include "vsm_sql_text.h"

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
//
// A received file's row is keyed by the chat, the digest and the container
// name; a row without a name stands for the digest's containers until one
// arrives. Every step that decides a row does so in one statement: the
// event loop's handlers and the main thread's opens share the connection,
// and a decision read in one statement and written in another could be
// undone in between. The steps a caller chooses by return the rows they
// changed, so one that changed nothing never answers success.

namespace {

// The row states the statements test and write.
constexpr auto kNone = vsmSqlNumber<VSM_SPLITKEYS_STATE_TYPE_NONE>();
constexpr auto kActive = vsmSqlNumber<VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE>();
constexpr auto kRequested = vsmSqlNumber<VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST>();
constexpr auto kRevoked = vsmSqlNumber<VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED>();
constexpr auto kDeleted = vsmSqlNumber<VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED>();

// The statements about one container share its parameters: ?1 the chat,
// ?2 the container's name, ?3 the digest.
//
// Which row is the container's: the chat's row of the digest named after
// the container, else the digest's nameless row, the oldest when an
// earlier version left several; NULL when there is none.
constexpr VsmSqlText kContainerRowId(
    "(SELECT splitkeys_id FROM ReceivedSplitKeys WHERE sender_id = ?1 AND file_hash = ?3 AND "
    "IFNULL(file_name, '') IN (?2, '') ORDER BY IFNULL(file_name, '') = '', splitkeys_id "
    "LIMIT 1)");

// Whether the chat revoked the digest: a revocation holds for every
// container of it, and a row of any of them shows it.
constexpr auto kDigestRevoked =
    "EXISTS (SELECT 1 FROM ReceivedSplitKeys WHERE sender_id = ?1 AND file_hash = ?3 AND "
    "state = " + kRevoked + ")";

// Runs a statement that returns a row for each row it changed: 0 when it
// changed one at least, 20 (logged) when none, 24 when it failed.
vsm_status_t changedRows(VsmStatement& st, const char* method) {
  int changed = 0;
  const vsm_status_t rc = st.readAllRows([&changed] { ++changed; });
  if (rc != VSM_SUCCESS) return rc;
  if (changed > 0) return VSM_SUCCESS;
  VSM_LOG(4, "TB: [%s] No row changed\n", method);
  return VSM_NATIVE_DB_ZERO_ROW_FOUND;
}

}  // namespace

vsm_status_t SystemInstance::insertReceivedSplitKeysTB(int chatId, std::string fName,
                                                       std::string fHash, std::string kdfName,
                                                       int state, int minShare,
                                                       std::string sendersSharePoints,
                                                       int allowDownload, int allowForward,
                                                       int32_t accessTime) {
  // An upsert on the container's row: the insert meets that row when there
  // is one and fills it only where nothing is stored yet; without one it
  // adds the row. A revoked digest yields nothing to insert or fill.
  static constexpr auto kSql =
      "INSERT INTO ReceivedSplitKeys (splitkeys_id, sender_id, file_name, file_hash, kdf_name, "
      "state, min_share, senders_share_points, expiry_time, can_download, can_forward, "
      "access_time) SELECT " + kContainerRowId +
      ", ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11 WHERE NOT " + kDigestRevoked +
      " ON CONFLICT (splitkeys_id) DO UPDATE SET file_name = excluded.file_name, kdf_name = "
      "excluded.kdf_name, state = excluded.state, min_share = excluded.min_share, "
      "senders_share_points = excluded.senders_share_points, expiry_time = "
      "excluded.expiry_time, can_download = excluded.can_download, can_forward = "
      "excluded.can_forward, access_time = excluded.access_time WHERE IFNULL(state, " + kNone +
      ") IN (" + kNone + ", " + kActive + ", " + kRequested +
      ") AND IFNULL(length(senders_share_points), 0) = 0 RETURNING splitkeys_id;";
  VsmStatement st(db, kSql.c_str(), __func__);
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
  vsm_status_t rc = changedRows(st, __func__);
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

vsm_status_t SystemInstance::revokeReceivedSplitKeysTB(int chatId, std::string fileHash) {
  // One upsert over every row of the digest, or over a new nameless row
  // when there is none: an open adding a row meanwhile cannot slip between
  // revoking the rows and recording the digest.
  static constexpr auto kSql =
      "INSERT INTO ReceivedSplitKeys (splitkeys_id, sender_id, file_name, file_hash, kdf_name, "
      "state, min_share, senders_share_points, expiry_time, can_download, can_forward, "
      "access_time) SELECT id, ?1, '', ?2, '', " + kRevoked +
      ", 0, '', ?3, 0, 0, 0 FROM (SELECT splitkeys_id AS id FROM ReceivedSplitKeys WHERE "
      "sender_id = ?1 AND file_hash = ?2 UNION ALL SELECT NULL WHERE NOT EXISTS (SELECT 1 FROM "
      "ReceivedSplitKeys WHERE sender_id = ?1 AND file_hash = ?2)) WHERE true ON CONFLICT "
      "(splitkeys_id) DO UPDATE SET state = excluded.state, min_share = excluded.min_share, "
      "senders_share_points = excluded.senders_share_points, expiry_time = "
      "excluded.expiry_time, can_download = excluded.can_download, can_forward = "
      "excluded.can_forward, access_time = excluded.access_time;";
  VsmStatement st(db, kSql.c_str(), __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fileHash);
  st.bindInt64(3, expiryAfter(*this, 0));
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) {
    VSM_LOG(4, "TB: [%s] File [%s] peer [%d] revoked\n", __func__, fileHash.c_str(), chatId);
  }
  return rc;
}

vsm_status_t SystemInstance::requestReceivedSplitKeysTB(int chatId, std::string fName,
                                                        std::string fHash) {
  // The same upsert on the container's row as the first points; the row is
  // marked only while its expiry (now, for a row added here) lies behind.
  static constexpr auto kSql =
      "INSERT INTO ReceivedSplitKeys (splitkeys_id, sender_id, file_name, file_hash, kdf_name, "
      "state, min_share, senders_share_points, expiry_time, can_download, can_forward, "
      "access_time) SELECT " + kContainerRowId + ", ?1, ?2, ?3, '', " + kRequested +
      ", 0, '', ?4, 0, 0, 0 WHERE NOT " + kDigestRevoked +
      " ON CONFLICT (splitkeys_id) DO UPDATE SET file_name = excluded.file_name, state = "
      "excluded.state WHERE IFNULL(state, " + kNone + ") NOT IN (" + kRequested + ", " +
      kRevoked + ", " + kDeleted +
      ") AND IFNULL(expiry_time, 0) < excluded.expiry_time RETURNING splitkeys_id;";
  VsmStatement st(db, kSql.c_str(), __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fName);
  st.bindText(3, fHash);
  st.bindInt64(4, expiryAfter(*this, 0));
  vsm_status_t rc = changedRows(st, __func__);
  if (rc == VSM_SUCCESS) {
    VSM_LOG(4, "TB: [%s] File [%s] named [%s] peer [%d] requested\n", __func__, fHash.c_str(),
            fName.c_str(), chatId);
  }
  return rc;
}

vsm_status_t SystemInstance::answerReceivedSplitKeysTB(int chatId, std::string fName,
                                                       std::string fHash, int state,
                                                       std::string kdfName,
                                                       std::string sendersSharePoints,
                                                       int allowDownload, int allowForward,
                                                       int32_t accessTime) {
  static constexpr auto kSql =
      "UPDATE ReceivedSplitKeys SET state = ?4, kdf_name = ?5, senders_share_points = ?6, "
      "expiry_time = ?7, can_download = ?8, can_forward = ?9, access_time = ?10 WHERE "
      "sender_id = ?1 AND file_hash = ?3 AND file_name = ?2 AND NOT " + kDigestRevoked +
      " RETURNING splitkeys_id;";
  VsmStatement st(db, kSql.c_str(), __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fName);
  st.bindText(3, fHash);
  st.bindInt(4, state);
  st.bindText(5, kdfName);
  st.bindBlob(6, sendersSharePoints);
  st.bindInt64(7, expiryAfter(*this, accessTime));
  st.bindInt(8, allowDownload);
  st.bindInt(9, allowForward);
  st.bindInt(10, accessTime);
  return changedRows(st, __func__);
}

vsm_status_t SystemInstance::markReceivedSplitKeysDeletedTB(int chatId, std::string fName,
                                                            std::string fHash) {
  static constexpr auto kSql =
      "UPDATE ReceivedSplitKeys SET state = " + kDeleted +
      " WHERE sender_id = ?1 AND file_hash = ?3 AND state = " + kRequested +
      " AND (?2 = '' OR file_name = ?2) RETURNING splitkeys_id;";
  VsmStatement st(db, kSql.c_str(), __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fName);
  st.bindText(3, fHash);
  vsm_status_t rc = changedRows(st, __func__);
  if (rc == VSM_SUCCESS) VSM_LOG(4, "[%s] State updated successfully", __func__);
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

vsm_status_t SystemInstance::getReceivedSplitKeysTB(int chatId, std::string fName,
                                                    std::optional<std::string> fHash,
                                                    VsmOptOut<std::string> kdfName,
                                                    VsmOptOut<int> state,
                                                    VsmOptOut<int64_t> expTime) {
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
  return VSM_SUCCESS;
}

vsm_status_t SystemInstance::getReceivedSplitKeysForContainerTB(
    int chatId, std::string fName, std::string fHash, VsmOptOut<std::string> storedName,
    VsmOptOut<int> state, VsmOptOut<int64_t> expTime, VsmOptOut<std::string> points) {
  // A revoked row of the digest decides for every container of it, a named
  // one before the nameless one.
  static constexpr auto kSql =
      "SELECT * FROM ReceivedSplitKeys WHERE splitkeys_id = IFNULL((SELECT splitkeys_id FROM "
      "ReceivedSplitKeys WHERE sender_id = ?1 AND file_hash = ?3 AND state = " + kRevoked +
      " ORDER BY IFNULL(file_name, '') = '', splitkeys_id LIMIT 1), " + kContainerRowId + ");";
  VsmStatement st(db, kSql.c_str(), __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fName);
  st.bindText(3, fHash);
  vsm_status_t rc = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (rc == VSM_NATIVE_DB_ZERO_ROW_FOUND) VSM_LOG(2, "TB: [%s] Zero row found\n", __func__);
  if (rc != VSM_SUCCESS) return rc;

  VSM_LOG(4, "TB: Requested hash exists");
  vsmAssignOut(storedName, st.columnText(received::kFileName));
  vsmAssignOut(state, st.columnInt(received::kState));
  vsmAssignOut(expTime, st.columnInt64(received::kExpiryTime));
  vsmAssignOut(points, st.columnBlob(received::kSendersSharePoints));
  return VSM_SUCCESS;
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
