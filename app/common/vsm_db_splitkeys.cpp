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
// Positions as SELECT * returns them, counting from 0: splitkeys_id is 0 and recipient_id is 1,
// which no getter reads. A value here must follow the column's place in the schema's CREATE TABLE.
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
// file_hash at 3 has no name: the getters look rows up by it and never read it back.
// last_splitkeys_updated at 12 is not read either.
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
  // Adds a row on every call, even for a (chat, name) or (chat, digest) already stored, and the
  // getters then answer from the first row of the key. expiry_time and access_time stay NULL, and
  // revoked, can_download and can_forward stay at their default 0, until the attribute and
  // revocation updates below set them.
  VsmStatement st(db,
                  "INSERT INTO SentSplitKeys (file_name, file_hash, kdf_name, top_secret, "
                  "my_share_points, all_share_points, recipient_id) VALUES (?, ?, ?, ?, ?, ?, ?);",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindText(1, fName);
  st.bindText(2, fHash);
  st.bindText(3, kdfName);
  // SQLite holds signed 64-bit integers. A value above INT64_MAX is stored negative, and the
  // getters' cast back to uint64_t restores the same bits: 2^63 is stored as -2^63 and read back
  // as 2^63.
  st.bindInt64(4, static_cast<int64_t>(tSecert));
  st.bindText(5, mySplitKeysPts);
  st.bindText(6, allSplitKeysPts);
  st.bindInt(7, chatId);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "Records created Successfully!");
  return rc;
}

// Sets or clears the flag on every row of the digest for the chat. False writes 0, so here a
// revocation can be lifted again, unlike on ReceivedSplitKeys, where revoking clears the points
// themselves.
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
  // accessTime is in minutes, expiryAfter's unit. One expiry is computed and written to all the
  // digest's rows: 60 gives now plus an hour, while -5 gives now and access_time stores -5 as
  // passed.
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, download ? 1 : 0);
  st.bindInt(2, forward ? 1 : 0);
  st.bindInt(3, accessTime);
  st.bindInt64(4, expiryAfter(*this, accessTime));
  st.bindInt(5, chatId);
  // The chat is bound twice, for the rows updated and for the subquery that finds the name's
  // digests, so a name also used in another chat never widens the update. An unknown name gives an
  // empty subquery and changes no row.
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
  // An empty name switches the lookup to the digest, which then must be given. fHash is then both
  // the key read and an output written back from the row.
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
  // The digest is read through the caller's reference before any output is assigned. When a name
  // is given, the name decides the row, and a non-null fHash is overwritten with that row's
  // digest.
  st.bindText(2, byHash ? fHash->get() : fName);
  // Only the first matching row is read. When there is none, the no-row status goes back to the
  // caller with every output untouched.
  vsm_status_t rc = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (rc == VSM_NATIVE_DB_ZERO_ROW_FOUND) VSM_LOG(2, "TB: [%s] Zero row found\n", __func__);
  if (rc != VSM_SUCCESS) return rc;

  VSM_LOG(4, "TB: Requested KDF exists");
  vsmAssignOut(fHash, st.columnText(sent::kFileHash));
  vsmAssignOut(kdfName, st.columnText(sent::kKdfName));
  vsmAssignOut(tSecret, st.columnInt64(sent::kTopSecret));
  vsmAssignOut(mySplitKeysPts, st.columnText(sent::kMySharePoints));
  vsmAssignOut(allSplitKeysPts, st.columnText(sent::kAllSharePoints));
  // The bool outputs take any nonzero column value as true through vsmAssignOut's cast: a stored 2
  // reads as true.
  vsmAssignOut(revoked, st.columnInt(sent::kRevoked));
  vsmAssignOut(canDownload, st.columnInt(sent::kCanDownload));
  vsmAssignOut(canForward, st.columnInt(sent::kCanForward));
  vsmAssignOut(accessTime, st.columnInt(sent::kAccessTime));
  return VSM_SUCCESS;
}

// The digest lookup, which unlike getSentSplitKeysTB also gives expiry_time and the container name
// stored in the row. It answers from the digest's first row, whose rights
// updateSentSplitKeysFileAttributesTB keeps in step with the digest's other rows.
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

// Drops every sent record of the chat, whatever the file.
vsm_status_t SystemInstance::deleteSentSplitKeysForPeerTB(int chatId) {
  VsmStatement st(db, "DELETE FROM SentSplitKeys WHERE recipient_id = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "TB: Delete peer [%d]\n", chatId);
  return rc;
}

// Drops every container row of the digest for the chat; the two methods below keep or pick rows by
// name instead.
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

// Keeps the rows named keptName. For example, rows a.vsm and b.vsm of one digest with keptName
// a.vsm leave only a.vsm. A row whose file_name is NULL is kept too, because NULL <> ? is never
// true.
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

// Removes the rows of the digest that carry exactly this name; a row with a NULL name never
// matches.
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

// The statements below name the states they test by number.
static_assert(VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST == 2 &&
              VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED == 3 &&
              VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED == 5);

// Runs a statement that returns a row for each row it changed: 0 when it
// changed one at least, 20 (logged) when none, 24 when it failed.
vsm_status_t changedRows(VsmStatement& st, const char* method) {
  // RETURNING yields one row for each row inserted or updated, so counting the rows the callback
  // sees counts changes. An upsert whose DO UPDATE WHERE fails, or an INSERT ... SELECT that
  // selects nothing, yields no row and so counts as no change.
  int changed = 0;
  const vsm_status_t rc = st.readAllRows([&changed] { ++changed; });
  // A failure while stepping is returned even when some rows were already counted.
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
  // An upsert on the row key: the SELECT names the container's row (or the
  // digest's nameless one) when there is one, so the insert meets it and
  // fills it only where nothing is stored yet; without one it adds the row.
  // A revoked digest yields nothing to insert or fill.
  VsmStatement st(db,
                  "INSERT INTO ReceivedSplitKeys (splitkeys_id, sender_id, file_name, file_hash, "
                  "kdf_name, state, min_share, senders_share_points, expiry_time, can_download, "
                  "can_forward, access_time) SELECT (SELECT splitkeys_id FROM ReceivedSplitKeys "
                  "WHERE sender_id = ?1 AND file_hash = ?3 AND IFNULL(file_name, '') IN (?2, '') "
                  "ORDER BY IFNULL(file_name, '') = '', splitkeys_id LIMIT 1), ?1, ?2, ?3, ?4, ?5, "
                  "?6, ?7, ?8, ?9, ?10, ?11 WHERE NOT EXISTS (SELECT 1 FROM ReceivedSplitKeys "
                  "WHERE sender_id = ?1 AND file_hash = ?3 AND state = 3) ON CONFLICT "
                  "(splitkeys_id) DO UPDATE SET file_name = excluded.file_name, kdf_name = "
                  "excluded.kdf_name, state = excluded.state, min_share = excluded.min_share, "
                  "senders_share_points = excluded.senders_share_points, expiry_time = "
                  "excluded.expiry_time, can_download = excluded.can_download, can_forward = "
                  "excluded.can_forward, access_time = excluded.access_time WHERE IFNULL(state, 0) "
                  "IN (0, 1, 2) AND IFNULL(length(senders_share_points), 0) = 0 RETURNING "
                  "splitkeys_id;",
                  __func__);
  // The row is picked in this order: the container's own row, then the nameless row, then the
  // lowest id. Take chat 7 with digest D holding row 4 (nameless) and row 9 named c. Inserting c
  // fills row 9. Inserting d fills row 4 and names it d. With no row, the subquery gives NULL and
  // a new id is assigned. The DO UPDATE WHERE leaves alone any row already holding points, or in
  // state 3 or 5, and such a call returns the no-row status.
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fName);
  st.bindText(3, fHash);
  st.bindText(4, kdfName);
  st.bindInt(5, state);
  st.bindInt(6, minShare);
  // The points are bound as a blob, so any bytes survive. The upsert's length() test counts a row
  // as holding points once it stores one byte or more.
  st.bindBlob(7, sendersSharePoints);
  st.bindInt64(8, expiryAfter(*this, accessTime));
  st.bindInt(9, allowDownload);
  st.bindInt(10, allowForward);
  st.bindInt(11, accessTime);
  // A success here means a row was added or filled; a call that met a row it must keep returns the
  // no-row status instead.
  vsm_status_t rc = changedRows(st, __func__);
  if (rc == VSM_SUCCESS) VSM_LOG(4, "Records created Successfully!");
  return rc;
}

// Applies to every row of the digest for the chat, whatever its name. Unlike
// revokeReceivedSplitKeysTB it adds no row when there is none, and unlike the upserts it does not
// count changed rows.
vsm_status_t SystemInstance::updateReceivedSplitKeysStateTB(int chatId, std::string fileHash,
                                                            int state) {
  // The state picks both the statement text and, in bindPointsStateUpdate, the parameter layout.
  // The two must agree: a revocation binds nine parameters, any other state three.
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
  VsmStatement st(db,
                  "INSERT INTO ReceivedSplitKeys (splitkeys_id, sender_id, file_name, file_hash, "
                  "kdf_name, state, min_share, senders_share_points, expiry_time, can_download, "
                  "can_forward, access_time) SELECT id, ?1, '', ?2, '', 3, 0, '', ?3, 0, 0, 0 "
                  "FROM (SELECT splitkeys_id AS id FROM ReceivedSplitKeys WHERE sender_id = ?1 AND "
                  "file_hash = ?2 UNION ALL SELECT NULL WHERE NOT EXISTS (SELECT 1 FROM "
                  "ReceivedSplitKeys WHERE sender_id = ?1 AND file_hash = ?2)) WHERE true ON "
                  "CONFLICT (splitkeys_id) DO UPDATE SET state = excluded.state, min_share = "
                  "excluded.min_share, senders_share_points = excluded.senders_share_points, "
                  "expiry_time = excluded.expiry_time, can_download = excluded.can_download, "
                  "can_forward = excluded.can_forward, access_time = excluded.access_time;",
                  __func__);
  // The WHERE true is needed by SQLite's grammar: without a WHERE, the ON that follows the SELECT
  // would parse as a join constraint and the upsert would not prepare.
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  // With rows 4 and 9 of the digest, the SELECT yields 4 and 9; both conflict and are revoked in
  // place, keeping their names. With no row, it yields one NULL, which adds a nameless row in
  // state 3 that blocks the later inserts, requests and answers of the digest.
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
  // The same upsert on the row key as the first points; the row is marked
  // only while its expiry (now, for a row added here) lies behind.
  VsmStatement st(db,
                  "INSERT INTO ReceivedSplitKeys (splitkeys_id, sender_id, file_name, file_hash, "
                  "kdf_name, state, min_share, senders_share_points, expiry_time, can_download, "
                  "can_forward, access_time) SELECT (SELECT splitkeys_id FROM ReceivedSplitKeys "
                  "WHERE sender_id = ?1 AND file_hash = ?3 AND IFNULL(file_name, '') IN (?2, '') "
                  "ORDER BY IFNULL(file_name, '') = '', splitkeys_id LIMIT 1), ?1, ?2, ?3, '', 2, "
                  "0, '', ?4, 0, 0, 0 WHERE NOT EXISTS (SELECT 1 FROM ReceivedSplitKeys WHERE "
                  "sender_id = ?1 AND file_hash = ?3 AND state = 3) ON CONFLICT (splitkeys_id) DO "
                  "UPDATE SET file_name = excluded.file_name, state = excluded.state WHERE "
                  "IFNULL(state, 0) NOT IN (2, 3, 5) AND IFNULL(expiry_time, 0) < "
                  "excluded.expiry_time RETURNING splitkeys_id;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  // Examples of the upsert: a row in state 0 or 1 whose expiry is still ahead is left, and the
  // caller gets the no-row status and sends no request while access lasts. A row in state 2, 3 or
  // 5 is also left. A row whose expiry has passed, or is NULL, takes state 2 and the new name. Its
  // kdf_name and points stay until an answer overwrites them.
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
  // Numbered parameters let the chat (?8) and the digest (?9) serve both the row key and the
  // revocation test without binding them twice.
  VsmStatement st(db,
                  "UPDATE ReceivedSplitKeys SET state = ?1, kdf_name = ?2, senders_share_points = "
                  "?3, expiry_time = ?4, can_download = ?5, can_forward = ?6, access_time = ?7 "
                  "WHERE sender_id = ?8 AND file_hash = ?9 AND file_name = ?10 AND NOT EXISTS "
                  "(SELECT 1 FROM ReceivedSplitKeys WHERE sender_id = ?8 AND file_hash = ?9 AND "
                  "state = 3) RETURNING splitkeys_id;",
                  __func__);
  // Only the row named exactly fName is filled, so a nameless row never takes an answer; the
  // request's upsert or nameReceivedSplitKeysTB gives it the name first. The row's present state
  // is not tested: only a revoked row of the digest blocks the answer.
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, state);
  st.bindText(2, kdfName);
  st.bindBlob(3, sendersSharePoints);
  st.bindInt64(4, expiryAfter(*this, accessTime));
  st.bindInt(5, allowDownload);
  st.bindInt(6, allowForward);
  st.bindInt(7, accessTime);
  st.bindInt(8, chatId);
  st.bindText(9, fHash);
  st.bindText(10, fName);
  return changedRows(st, __func__);
}

vsm_status_t SystemInstance::markReceivedSplitKeysDeletedTB(int chatId, std::string fName,
                                                            std::string fHash) {
  // Only rows awaiting an answer (state 2) move to 5, and the request upsert then leaves them.
  // Take rows a (2), b (2) and c (0): an empty fName marks a and b, while fName a marks a alone.
  VsmStatement st(db,
                  "UPDATE ReceivedSplitKeys SET state = 5 WHERE sender_id = ?1 AND file_hash = ?2 "
                  "AND state = 2 AND (?3 = '' OR file_name = ?3) RETURNING splitkeys_id;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fHash);
  st.bindText(3, fName);
  vsm_status_t rc = changedRows(st, __func__);
  if (rc == VSM_SUCCESS) VSM_LOG(4, "[%s] State updated successfully", __func__);
  return rc;
}

vsm_status_t SystemInstance::nameReceivedSplitKeysTB(int chatId, std::string fileHash,
                                                     std::string fName) {
  // IFNULL counts both NULL and '' as nameless. Every nameless row of the digest takes the name,
  // while named rows and other chats' rows stay. No change count is kept, so success does not mean
  // a row was named.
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
  // Here fHash is an input only, a plain optional, so unlike the sent getter's it is never written
  // back.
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
  // A lookup by name matches that exact name from any digest of the chat, and never matches a
  // nameless row; the first matching row answers.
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
  // One query picks the container's row: a revoked row of the digest first, so a revocation
  // answers every container, then the row named fName, then the nameless row, with ties going to
  // the lowest id. With rows 4 (nameless) and 9 named c: c reads 9, while d reads 4 with
  // storedName ''. An empty fName reaches only revoked or nameless rows.
  VsmStatement st(db,
                  "SELECT * FROM ReceivedSplitKeys WHERE sender_id = ?1 AND file_hash = ?2 AND "
                  "(state = 3 OR IFNULL(file_name, '') IN (?3, '')) ORDER BY state = 3 DESC, "
                  "IFNULL(file_name, '') = '', splitkeys_id LIMIT 1;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fHash);
  st.bindText(3, fName);
  vsm_status_t rc = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (rc == VSM_NATIVE_DB_ZERO_ROW_FOUND) VSM_LOG(2, "TB: [%s] Zero row found\n", __func__);
  if (rc != VSM_SUCCESS) return rc;

  VSM_LOG(4, "TB: Requested hash exists");
  vsmAssignOut(storedName, st.columnText(received::kFileName));
  vsmAssignOut(state, st.columnInt(received::kState));
  vsmAssignOut(expTime, st.columnInt64(received::kExpiryTime));
  // Points come back as a blob, the way both upserts and the answer bind them.
  vsmAssignOut(points, st.columnBlob(received::kSendersSharePoints));
  return VSM_SUCCESS;
}

vsm_status_t SystemInstance::getReceivedSplitKeysFileAttributesTB(int chatId,
                                                                  std::string fName,
                                                                  bool& canDownload,
                                                                  bool& canForward,
                                                                  int32_t& accessTime,
                                                                  int64_t& expTime) {
  // All four outputs are plain references and are written only when a row is found, so on any
  // other status they keep the caller's values. The lookup is by name alone, so a nameless row
  // never answers.
  VsmStatement st(db, "SELECT * FROM ReceivedSplitKeys WHERE sender_id = ? AND file_name = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fName);
  vsm_status_t rc = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (rc == VSM_NATIVE_DB_ZERO_ROW_FOUND) VSM_LOG(2, "TB: [%s] Zero row found\n", __func__);
  if (rc != VSM_SUCCESS) return rc;

  VSM_LOG(4, "TB: Requested hash exists");
  // The stored flags count as true when nonzero, as in the setters, which store whatever the
  // caller passed.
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
  // minShare is overwritten whenever a row is found: a revoked row, or one added by a request,
  // gives 0.
  minShare = st.columnInt(received::kMinShare);
  std::string points = st.columnBlob(received::kSendersSharePoints);
  // Empty points, as in a row that is only requested or is revoked, leave the caller's string as
  // it was.
  if (!points.empty()) peerSplitKeysPts = std::move(points);
  return VSM_SUCCESS;
}

// Removes every received row of the chat, revoked ones included, after which an insert for a
// digest revoked before is accepted again.
vsm_status_t SystemInstance::deleteReceivedSplitKeysForPeerTB(int chatId) {
  VsmStatement st(db, "DELETE FROM ReceivedSplitKeys WHERE sender_id = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "TB: Delete peer [%d]\n", chatId);
  return rc;
}

// Removes every row of the digest for the chat, its revoked row included, so the digest's next
// insert or request adds a fresh row.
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
