// Table methods of the three forward tables: ForwardRelaySplitKeys on the
// forwarder, ForwardOwnerSplitKeys on the file's owner and
// ForwardRecipientSplitKeys on the recipient. Each method runs one statement
// through VsmStatement, which logs the prepare and execution failures.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vsm_db.h"
#include "vsm_db_points.h"
#include "vsm_logging.h"
#include "vsm_si.h"

namespace {

// Column positions, in the schema's order.
namespace relay {
// Positions in SELECT * rows of ForwardRelaySplitKeys. A position missing from the enum is a
// column that no method reads by position. Moving a column in the schema requires moving it here
// too.
enum {
  kOwnerChatId = 1,
  kRecipientChatId = 2,
  kRecipientName = 3,
  kFileName = 4,
  kState = 6,
};
}  // namespace relay

namespace owner {
// Positions in SELECT * rows of ForwardOwnerSplitKeys, used by the getters below.
enum {
  kRecipientEmail = 2,
  kRecipientName = 3,
  kFileName = 4,
  kKdfName = 6,
  kMinShare = 7,
  kOwnersSharePoints = 8,
  kState = 9,
  kExpiryTime = 10,
  kCanDownload = 11,
  kCanForward = 12,
  kAccessTime = 13,
};
}  // namespace owner

namespace recipient {
// Positions in SELECT * rows of ForwardRecipientSplitKeys. The upserts below list their columns by
// name instead, so only the readers depend on these numbers.
enum {
  kFileName = 3,
  kKdfName = 5,
  kState = 6,
  kMinShare = 7,
  kOwnersSharePoints = 8,
  kExpiryTime = 9,
};
}  // namespace recipient

}  // namespace

// ---- ForwardRelaySplitKeys ---------------------------------------------------

vsm_status_t SystemInstance::insertForwardRelayTB(int ownerId, int recipientId,
                                                  std::string recipientName,
                                                  std::string fileName, std::string fileHash,
                                                  int state) {
  VsmStatement st(db,
                  "INSERT INTO ForwardRelaySplitKeys (owner_chat_id, recipient_chat_id, "
                  "recipient_name, file_name, file_hash, state) VALUES (?, ?, ?, ?, ?, ?);",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, ownerId);
  st.bindInt(2, recipientId);
  st.bindText(3, recipientName);
  st.bindText(4, fileName);
  st.bindText(5, fileHash);
  // No uniqueness check happens here: whether a second row for the same owner, recipient and hash
  // is accepted depends on the schema.
  st.bindInt(6, state);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "Records created Successfully!");
  return rc;
}

vsm_status_t SystemInstance::updateRecipientForwardRelayStateTB(int ownerId, int recipientId,
                                                                std::string fileHash,
                                                                int state) {
  // A nonzero ownerId selects the owner-keyed statement. Otherwise rows are matched on
  // recipient_chat_id with recipientId, whatever its value.
  bool byOwner = ownerId != 0;
  VsmStatement st(db,
                  byOwner ? "UPDATE ForwardRelaySplitKeys SET state = ? WHERE owner_chat_id = ? "
                            "AND file_hash = ?;"
                          : "UPDATE ForwardRelaySplitKeys SET state = ? WHERE recipient_chat_id "
                            "= ? AND file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, state);
  // The single id binds at position 2 in both variants, so the two statements share one binding
  // sequence.
  st.bindInt(2, byOwner ? ownerId : recipientId);
  st.bindText(3, fileHash);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "TB: Updated in the TB ForwardRequest \n");
  return rc;
}

vsm_status_t SystemInstance::getForwardRelayTB(int ownerId, int recipientId,
                                               std::string fileHash, VsmOptOut<int> peerId,
                                               VsmOptOut<std::string> recipientName,
                                               VsmOptOut<std::string> fileName,
                                               VsmOptOut<int> state) {
  // Exactly one side must be given: both nonzero is rejected before anything is prepared. Both
  // zero falls through to the recipient-keyed query with id 0.
  if (ownerId != 0 && recipientId != 0) return VSM_ONLY_ONE_PEER_IS_ALLOWED;
  bool byOwner = ownerId != 0;
  VsmStatement st(db,
                  byOwner ? "SELECT * FROM ForwardRelaySplitKeys WHERE owner_chat_id = ? AND "
                            "file_hash = ?;"
                          : "SELECT * FROM ForwardRelaySplitKeys WHERE recipient_chat_id = ? AND "
                            "file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, byOwner ? ownerId : recipientId);
  st.bindText(2, fileHash);
  // No row becomes VSM_NATIVE_DB_ZERO_ROW_FOUND, which is logged below as a warning. A step error
  // returns 24, already logged. Without ORDER BY, the row read when several match is whichever
  // SQLite yields first.
  vsm_status_t rc = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (rc == VSM_NATIVE_DB_ZERO_ROW_FOUND) VSM_LOG(2, "TB: [%s] Zero row found\n", __func__);
  if (rc != VSM_SUCCESS) return rc;

  VSM_LOG(4, "TB: Requested forwarding record exists");
  // The caller knows one side of the forward and asks for the other.
  vsmAssignOut(peerId, st.columnInt(byOwner ? relay::kRecipientChatId : relay::kOwnerChatId));
  vsmAssignOut(recipientName, st.columnText(relay::kRecipientName));
  vsmAssignOut(fileName, st.columnText(relay::kFileName));
  vsmAssignOut(state, st.columnInt(relay::kState));
  return VSM_SUCCESS;
}

vsm_status_t SystemInstance::updateOwnerForwardRelayTB(int ownerId, std::string fileHash,
                                                       int state) {
  // Same as the owner branch of updateRecipientForwardRelayStateTB: every recipient row for this
  // owner and hash gets the new state.
  VsmStatement st(db,
                  "UPDATE ForwardRelaySplitKeys SET state = ? WHERE owner_chat_id = ? AND "
                  "file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, state);
  st.bindInt(2, ownerId);
  st.bindText(3, fileHash);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "TB: Updated in the TB ForwardRequest \n");
  return rc;
}

vsm_status_t SystemInstance::getForwardReceipientIdsTB(int ownerId, std::string fileHash,
                                                       std::vector<int>& ids) {
  // Appends to `ids` without clearing it first. A recipient that appears in several rows is
  // appended once per row.
  VsmStatement st(db,
                  "SELECT * FROM ForwardRelaySplitKeys WHERE owner_chat_id = ? AND file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, ownerId);
  st.bindText(2, fileHash);
  // nextRow ends on errors as on the last row. The method then reports VSM_SUCCESS with a possibly
  // shortened list.
  while (st.nextRow()) {
    int id = st.columnInt(relay::kRecipientChatId);
    ids.push_back(id);
    VSM_LOG(4, "TB: matching chatIds found: [%d]", id);
  }
  return VSM_SUCCESS;
}

vsm_status_t SystemInstance::deleteForwardRelaySplitKeysTB(int chatId) {
  // Keyed on owner_chat_id only, so this step of the chat deletion removes the relay rows in which
  // the deleted chat was the owner.
  VsmStatement st(db, "DELETE FROM ForwardRelaySplitKeys WHERE owner_chat_id = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "TB: Delete peer [%d]\n", chatId);
  return rc;
}

vsm_status_t SystemInstance::updateForwardRelayRequestTB(int recipientId, std::string fileHash,
                                                         std::string recipientEmail, int state) {
  // Records the recipient's email together with the new state. Every row of that recipient for the
  // hash is changed.
  VsmStatement st(db,
                  "UPDATE ForwardRelaySplitKeys SET state = ?, recipient_email = ? WHERE "
                  "recipient_chat_id = ? AND file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, state);
  st.bindText(2, recipientEmail);
  st.bindInt(3, recipientId);
  st.bindText(4, fileHash);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "TB: Updated in the TB ForwardRequest \n");
  return rc;
}

vsm_status_t SystemInstance::getForwardRelayRecipientTB(int ownerId, std::string fileHash,
                                                        std::optional<std::string> recipientEmail,
                                                        int& recipientId) {
  // A row that names no recipient was stored before rows kept one: it may
  // be any recipient's, so it takes an answer whose recipient no row names.
  VsmStatement st(db,
                  recipientEmail ? "SELECT * FROM ForwardRelaySplitKeys WHERE owner_chat_id = ? "
                                   "AND file_hash = ? AND (recipient_email = ? OR "
                                   "IFNULL(recipient_email, '') = '') ORDER BY recipient_email "
                                   "IS NOT ?, state <> ?, splitkeys_id;"
                                 : "SELECT * FROM ForwardRelaySplitKeys WHERE owner_chat_id = ? "
                                   "AND file_hash = ? ORDER BY state <> ?, splitkeys_id;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  // The email variant has four '?' before the state and the other has two. The counter keeps
  // positions right: the state lands on position 5 with an email and on 3 without.
  int next = 1;
  st.bindInt(next++, ownerId);
  st.bindText(next++, fileHash);
  if (recipientEmail) {
    // The same email fills both its equality test and the ORDER BY key. With an email, rows whose
    // email matches exactly sort first (IS NOT gives 0), then unnamed rows.
    st.bindText(next++, *recipientEmail);
    st.bindText(next++, *recipientEmail);
  }
  // Within each email group, rows already in this state sort first (state <> ? is 0), then the
  // lowest splitkeys_id. Example: unnamed row 3 in this state and matching row 5 in another state
  // gives row 5.
  st.bindInt(next, VSM_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_OWNER);
  vsm_status_t rc = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (rc == VSM_NATIVE_DB_ZERO_ROW_FOUND) VSM_LOG(2, "TB: [%s] Zero row found\n", __func__);
  if (rc != VSM_SUCCESS) return rc;

  VSM_LOG(4, "TB: Requested forwarding record exists");
  recipientId = st.columnInt(relay::kRecipientChatId);
  return VSM_SUCCESS;
}

// revoked is true exactly when some row for this recipient and hash is in the revoked state. No
// such row is a normal answer, not an error.
vsm_status_t SystemInstance::isForwardRelayRevokedTB(int recipientId, std::string fileHash,
                                                     bool& revoked) {
  VsmStatement st(db,
                  "SELECT 1 FROM ForwardRelaySplitKeys WHERE recipient_chat_id = ? AND file_hash "
                  "= ? AND state = ? LIMIT 1;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, recipientId);
  st.bindText(2, fileHash);
  st.bindInt(3, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  const vsm_status_t rc = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  // Only a step error or prepare error escapes. In that case `revoked` is not written.
  if (rc != VSM_SUCCESS && rc != VSM_NATIVE_DB_ZERO_ROW_FOUND) return rc;
  revoked = rc == VSM_SUCCESS;
  return VSM_SUCCESS;
}

// ---- ForwardOwnerSplitKeys ---------------------------------------------------

vsm_status_t SystemInstance::insertForwardOwnerTB(int32_t relayId, std::string recipientEmail,
                                                  std::string recipientName,
                                                  std::string fileName, std::string fileHash,
                                                  std::string kdfName, int32_t minShares,
                                                  std::string ownerSk, int state, bool download,
                                                  bool forward, int32_t accessTime) {
  VsmStatement st(db,
                  "INSERT INTO ForwardOwnerSplitKeys (relay_chat_id, recipient_email, "
                  "recipient_name, file_name, file_hash, kdf_name, min_share, "
                  "owners_share_points, state, expiry_time, can_download, can_forward, "
                  "access_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, relayId);
  st.bindText(2, recipientEmail);
  st.bindText(3, recipientName);
  st.bindText(4, fileName);
  st.bindText(5, fileHash);
  st.bindText(6, kdfName);
  st.bindInt(7, minShares);
  // The share points are bound as a blob so their bytes survive intact; binding them as text would
  // stop at the first NUL.
  st.bindBlob(8, ownerSk);
  st.bindInt(9, state);
  // The stored expiry is whatever expiryAfter computes from accessTime; access_time itself is kept
  // alongside it.
  st.bindInt64(10, expiryAfter(*this, accessTime));
  st.bindInt(11, download ? 1 : 0);
  st.bindInt(12, forward ? 1 : 0);
  st.bindInt(13, accessTime);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "Records created Successfully!");
  return rc;
}

vsm_status_t SystemInstance::updateForwardOwnerTB(int32_t relayId, std::string recipientEmail,
                                                  std::string fileHash, std::string kdfName,
                                                  int32_t minShares, std::string ownerSk,
                                                  int32_t state, bool download, bool forward,
                                                  int32_t accessTime) {
  // Keyed on relay, email and hash, and the recipient name and file name are not changed. An
  // update that matches no row still returns VSM_SUCCESS.
  VsmStatement st(db,
                  "UPDATE ForwardOwnerSplitKeys SET kdf_name = ?, min_share = ?, "
                  "owners_share_points = ?, state = ?, expiry_time = ?, can_download = ?, "
                  "can_forward = ?, access_time = ? WHERE relay_chat_id = ? AND recipient_email "
                  "= ? AND file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindText(1, kdfName);
  st.bindInt(2, minShares);
  st.bindBlob(3, ownerSk);
  st.bindInt(4, state);
  st.bindInt64(5, expiryAfter(*this, accessTime));
  st.bindInt(6, download ? 1 : 0);
  st.bindInt(7, forward ? 1 : 0);
  st.bindInt(8, accessTime);
  st.bindInt(9, relayId);
  st.bindText(10, recipientEmail);
  st.bindText(11, fileHash);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "Records created Successfully!");
  return rc;
}

vsm_status_t SystemInstance::isRecipientExistForwardOwnerTB(int relayId,
                                                            std::string recipientEmail,
                                                            std::string fileHash,
                                                            int32_t& state) {
  // Used as an existence test that also returns the row's state; `state` is written only when a
  // row exists.
  VsmStatement st(db,
                  "SELECT * FROM ForwardOwnerSplitKeys WHERE relay_chat_id = ? AND "
                  "recipient_email = ? AND file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, relayId);
  st.bindText(2, recipientEmail);
  st.bindText(3, fileHash);
  vsm_status_t rc = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (rc == VSM_NATIVE_DB_ZERO_ROW_FOUND) VSM_LOG(2, "TB: [%s] Zero row found\n", __func__);
  if (rc != VSM_SUCCESS) return rc;

  VSM_LOG(4, "TB: Func [%s] Requested forwarding record exists", __func__);
  state = st.columnInt(owner::kState);
  return VSM_SUCCESS;
}

vsm_status_t SystemInstance::getForwardOwnerTB(
    int relayId, std::string fileHash, VsmOptOut<std::string> fileName,
    VsmOptOut<std::string> recipientEmail, VsmOptOut<std::string> recipientName,
    VsmOptOut<std::string> kdfName, VsmOptOut<uint32_t> minShares,
    VsmOptOut<std::string> ownerSk, VsmOptOut<int> state, VsmOptOut<int64_t> expTime,
    VsmOptOut<bool> download, VsmOptOut<bool> forward, VsmOptOut<int32_t> accessTime) {
  // Keyed on relay and hash only. When the same file went to several recipients through this
  // relay, the fields come from whichever matching row is stepped first.
  VsmStatement st(db,
                  "SELECT * FROM ForwardOwnerSplitKeys WHERE relay_chat_id = ? AND file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, relayId);
  st.bindText(2, fileHash);
  vsm_status_t rc = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (rc == VSM_NATIVE_DB_ZERO_ROW_FOUND) VSM_LOG(2, "TB: [%s] Zero row found\n", __func__);
  if (rc != VSM_SUCCESS) return rc;

  VSM_LOG(4, "TB: Requested forwarding record exists");
  vsmAssignOut(recipientEmail, st.columnText(owner::kRecipientEmail));
  vsmAssignOut(recipientName, st.columnText(owner::kRecipientName));
  vsmAssignOut(fileName, st.columnText(owner::kFileName));
  vsmAssignOut(kdfName, st.columnText(owner::kKdfName));
  vsmAssignOut(minShares, st.columnInt(owner::kMinShare));
  vsmAssignOut(state, st.columnInt(owner::kState));
  vsmAssignOut(expTime, st.columnInt64(owner::kExpiryTime));
  // The integer flag columns become bools: any nonzero value reads as true.
  vsmAssignOut(download, st.columnInt(owner::kCanDownload));
  vsmAssignOut(forward, st.columnInt(owner::kCanForward));
  vsmAssignOut(accessTime, st.columnInt(owner::kAccessTime));
  // ownerSk is not assigned at all when the blob is empty, so a caller cannot tell an empty blob
  // from its own initial value.
  std::string points = st.columnBlob(owner::kOwnersSharePoints);
  if (!points.empty()) vsmAssignOut(ownerSk, points);
  return VSM_SUCCESS;
}

vsm_status_t SystemInstance::updateForwardOwnerStateTB(int recipientId, std::string fileHash,
                                                       int state) {
  // A revocation also sets expiry_time to expiryAfter(0). The parameter named recipientId is
  // matched against relay_chat_id in both statements.
  bool revoke = state == VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED;
  VsmStatement st(db,
                  revoke ? "UPDATE ForwardOwnerSplitKeys SET state = ?, expiry_time = ? WHERE "
                           "relay_chat_id = ? AND file_hash = ?;"
                         : "UPDATE ForwardOwnerSplitKeys SET state = ? WHERE relay_chat_id = ? "
                           "AND file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, state);
  // The revoke statement has one more parameter before the keys, so the relay id and hash move
  // from positions 2–3 to 3–4.
  if (revoke) {
    st.bindInt64(2, expiryAfter(*this, 0));
    st.bindInt(3, recipientId);
    st.bindText(4, fileHash);
  } else {
    st.bindInt(2, recipientId);
    st.bindText(3, fileHash);
  }
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "TB: Updated in the TB ForwardOwnerSplitKeys \n");
  return rc;
}

vsm_status_t SystemInstance::updateForwardOwnerFileAttributesTB(int relayId,
                                                                std::string recipientEmail,
                                                                std::string fileHash,
                                                                int32_t accessTime,
                                                                bool download, bool forward) {
  // Refreshes the permissions and recomputes the expiry from the new accessTime, leaving state and
  // share points as they are.
  VsmStatement st(db,
                  "UPDATE ForwardOwnerSplitKeys SET expiry_time = ?, can_download = ?, "
                  "can_forward = ?, access_time = ? WHERE relay_chat_id = ? AND recipient_email "
                  "= ? AND file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt64(1, expiryAfter(*this, accessTime));
  st.bindInt(2, download ? 1 : 0);
  st.bindInt(3, forward ? 1 : 0);
  st.bindInt(4, accessTime);
  st.bindInt(5, relayId);
  st.bindText(6, recipientEmail);
  st.bindText(7, fileHash);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "TB: Updated in the TB ForwardOwnerSplitKeys \n");
  return rc;
}

vsm_status_t SystemInstance::deleteForwardOwnerSplitKeysTB(int chatId) {
  // Removes every owner-side record forwarded through the deleted chat, whichever recipient it
  // named.
  VsmStatement st(db, "DELETE FROM ForwardOwnerSplitKeys WHERE relay_chat_id = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "TB: Delete peer [%d]\n", chatId);
  return rc;
}

vsm_status_t SystemInstance::updateForwardOwnerRecipientStateTB(int relayId,
                                                                std::string recipientEmail,
                                                                std::string fileHash, int state) {
  // Unlike updateForwardOwnerStateTB, this one changes only the row of one recipient, and it never
  // touches the expiry even for a revocation.
  VsmStatement st(db,
                  "UPDATE ForwardOwnerSplitKeys SET state = ? WHERE relay_chat_id = ? AND "
                  "recipient_email = ? AND file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, state);
  st.bindInt(2, relayId);
  st.bindText(3, recipientEmail);
  st.bindText(4, fileHash);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "TB: Updated in the TB ForwardOwnerSplitKeys \n");
  return rc;
}

vsm_status_t SystemInstance::getWaitingForwardOwnerTB(int relayId, std::string fileHash,
                                                      std::optional<std::string> recipientEmail,
                                                      std::string& foundEmail,
                                                      std::string& foundName) {
  // Only rows waiting for the owner's action are considered, oldest splitkeys_id first, so
  // repeated calls return the same earliest request until its state changes.
  VsmStatement st(db,
                  recipientEmail ? "SELECT * FROM ForwardOwnerSplitKeys WHERE relay_chat_id = ? "
                                   "AND file_hash = ? AND state = ? AND recipient_email = ? "
                                   "ORDER BY splitkeys_id;"
                                 : "SELECT * FROM ForwardOwnerSplitKeys WHERE relay_chat_id = ? "
                                   "AND file_hash = ? AND state = ? ORDER BY splitkeys_id;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, relayId);
  st.bindText(2, fileHash);
  st.bindInt(3, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION);
  // The email binds position 4 only in the email variant; the other statement has three
  // parameters.
  if (recipientEmail) st.bindText(4, *recipientEmail);
  vsm_status_t rc = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (rc == VSM_NATIVE_DB_ZERO_ROW_FOUND) VSM_LOG(2, "TB: [%s] Zero row found\n", __func__);
  if (rc != VSM_SUCCESS) return rc;

  VSM_LOG(4, "TB: Func [%s] Requested forwarding record exists", __func__);
  foundEmail = st.columnText(owner::kRecipientEmail);
  foundName = st.columnText(owner::kRecipientName);
  return VSM_SUCCESS;
}

// ---- ForwardRecipientSplitKeys -----------------------------------------------

vsm_status_t SystemInstance::insertForwardRecipientTB(int ownerId, int relayId,
                                                      std::string fileName,
                                                      std::string fileHash,
                                                      std::string kdfName, int state,
                                                      int minShares, std::string ownerSk,
                                                      int32_t accessTime, bool allowDownload,
                                                      bool allowForward) {
  // An upsert: the SELECT names the row an open made before the forward
  // (owner chat 0) when there is one, so the insert meets it and gives it
  // the forward's names, keeping its state and whatever answer it holds.
  VsmStatement st(db,
                  "INSERT INTO ForwardRecipientSplitKeys (splitkeys_id, owner_chat_id, "
                  "relay_chat_id, file_name, file_hash, kdf_name, state, min_share, "
                  "owners_share_points, expiry_time, can_download, can_forward, access_time) "
                  "SELECT (SELECT splitkeys_id FROM ForwardRecipientSplitKeys WHERE relay_chat_id "
                  "= ?2 AND file_hash = ?4 AND owner_chat_id = 0 ORDER BY splitkeys_id LIMIT 1), "
                  "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12 WHERE NOT EXISTS (SELECT 1 "
                  "FROM ForwardRecipientSplitKeys WHERE owner_chat_id = ?1 AND relay_chat_id = ?2 "
                  "AND file_name = ?3 AND file_hash = ?4) ON CONFLICT (splitkeys_id) DO UPDATE "
                  "SET owner_chat_id = excluded.owner_chat_id, file_name = excluded.file_name, "
                  "kdf_name = IIF(IFNULL(kdf_name, '') = '', excluded.kdf_name, kdf_name), "
                  "min_share = excluded.min_share;",
                  __func__);
  // Uses numbered parameters so ?2 and ?4 serve both the subquery and the values. Example: an open
  // left relay 7, hash h, owner 0, so the subquery yields that id, the conflict fires, and the row
  // gets owner, file name and min_share, plus kdfName only if its own was empty.
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  // With no such row, the subquery gives NULL. A NULL id meets no ON CONFLICT, so a new row is
  // inserted.
  st.bindInt(1, ownerId);
  st.bindInt(2, relayId);
  st.bindText(3, fileName);
  st.bindText(4, fileHash);
  st.bindText(5, kdfName);
  st.bindInt(6, state);
  st.bindInt(7, minShares);
  st.bindBlob(8, ownerSk);
  st.bindInt64(9, expiryAfter(*this, accessTime));
  st.bindInt(10, allowDownload ? 1 : 0);
  st.bindInt(11, allowForward ? 1 : 0);
  st.bindInt(12, accessTime);
  // When a row with the same owner, relay, file name and hash already exists, NOT EXISTS yields
  // nothing to insert, and execute still reports VSM_SUCCESS.
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "Records created Successfully!");
  return rc;
}

vsm_status_t SystemInstance::requestForwardRecipientTB(int relayId, std::string fileName,
                                                       std::string fileHash,
                                                       std::string kdfName) {
  // The open asks when the record holds no answer (state 0) or its expiry
  // lies behind, as the open read it; one statement, so that an answer or
  // a revocation stored since the open read the record is not overwritten.
  // Without a record, one keyed like the forward's is added for the answer
  // to find. A revoked digest yields nothing to insert or mark.
  VsmStatement st(db,
                  "INSERT INTO ForwardRecipientSplitKeys (splitkeys_id, owner_chat_id, "
                  "relay_chat_id, file_name, file_hash, kdf_name, state, min_share, "
                  "owners_share_points, expiry_time, can_download, can_forward, access_time) "
                  "SELECT (SELECT splitkeys_id FROM ForwardRecipientSplitKeys WHERE relay_chat_id "
                  "= ?1 AND file_hash = ?3 ORDER BY splitkeys_id LIMIT 1), 0, ?1, ?2, ?3, ?4, ?5, "
                  "0, '', ?6, 0, 0, 0 WHERE NOT EXISTS (SELECT 1 FROM ForwardRecipientSplitKeys "
                  "WHERE relay_chat_id = ?1 AND file_hash = ?3 AND state = ?7) ON CONFLICT "
                  "(splitkeys_id) DO UPDATE SET state = excluded.state WHERE IFNULL(state, ?8) = ?8 "
                  "OR (state NOT IN (?5, ?7, ?9, ?10) AND IFNULL(expiry_time, 0) < "
                  "excluded.expiry_time) RETURNING splitkeys_id;",
                  __func__);
  // Parameters: ?5 is the request state written, ?7 revoked, ?8 none, and ?9 and ?10 blocked and
  // deleted. A NULL or none state is always taken over; blocked or deleted is never taken over.
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, relayId);
  st.bindText(2, fileName);
  st.bindText(3, fileHash);
  st.bindText(4, kdfName);
  st.bindInt(5, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST);
  // The expiry of a new or re-requested row is expiryAfter(0). An existing row outside the four
  // excluded states is re-marked only if its stored expiry, NULL counting as 0, is earlier than
  // this value.
  st.bindInt64(6, expiryAfter(*this, 0));
  st.bindInt(7, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  st.bindInt(8, VSM_SPLITKEYS_STATE_TYPE_NONE);
  st.bindInt(9, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED);
  st.bindInt(10, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED);
  int changed = 0;
  // RETURNING yields one row per inserted or updated row, and none when the DO UPDATE condition
  // fails. Counting them all through readAllRows also separates a step error from "nothing
  // changed".
  const vsm_status_t rc = st.readAllRows([&changed] { ++changed; });
  if (rc != VSM_SUCCESS) return rc;
  // Example: a record already in the request state, or any revoked record for this relay and hash,
  // changes nothing and gives VSM_NATIVE_DB_ZERO_ROW_FOUND.
  if (changed == 0) {
    VSM_LOG(4, "TB: [%s] No row changed\n", __func__);
    return VSM_NATIVE_DB_ZERO_ROW_FOUND;
  }
  VSM_LOG(4, "TB: [%s] File [%s] peer [%d] requested\n", __func__, fileHash.c_str(), relayId);
  return VSM_SUCCESS;
}

vsm_status_t SystemInstance::updateForwardRecipientSplitKeysStateTB(int relayId,
                                                                    std::string fileHash,
                                                                    int state) {
  bool revoke = state == VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED;
  VsmStatement st(db,
                  revoke ? "UPDATE ForwardRecipientSplitKeys SET state = ?, min_share = ?, "
                           "owners_share_points = ?, expiry_time = ?, can_download = ?, "
                           "can_forward = ?, access_time = ? WHERE relay_chat_id = ? AND "
                           "file_hash = ?;"
                         : "UPDATE ForwardRecipientSplitKeys SET state = ? WHERE relay_chat_id = "
                           "? AND file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  // bindPointsStateUpdate must bind the parameters of whichever statement was chosen: nine for the
  // revoke variant and three otherwise.
  bindPointsStateUpdate(st, *this, state, relayId, fileHash);
  return st.execute();
}

vsm_status_t SystemInstance::updateUnrevokedForwardRecipientStateTB(int relayId,
                                                                    std::string fileHash,
                                                                    int state) {
  // Rows already revoked keep that state, so no later state change undoes a revocation through
  // this method.
  VsmStatement st(db,
                  "UPDATE ForwardRecipientSplitKeys SET state = ? WHERE relay_chat_id = ? AND "
                  "file_hash = ? AND state <> ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, state);
  st.bindInt(2, relayId);
  st.bindText(3, fileHash);
  st.bindInt(4, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  return st.execute();
}

vsm_status_t SystemInstance::revokeForwardRecipientTB(int relayId, std::string fileHash,
                                                      std::string kdfName) {
  const vsm_status_t revoked =
      updateForwardRecipientSplitKeysStateTB(relayId, fileHash,
                                             VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  // An empty hash, or a failed first update, ends here. Both later statements run only for a named
  // file.
  if (revoked != VSM_SUCCESS || fileHash.empty()) return revoked;
  // Revocations naming two records, or one naming none, before the forward:
  // one of them may be this chat's, so the row revokes whichever comes.
  VsmStatement unnamed(db,
                       "UPDATE ForwardRecipientSplitKeys SET kdf_name = '' WHERE relay_chat_id = "
                       "? AND file_hash = ? AND owner_chat_id = 0 AND file_name = '' AND "
                       "kdf_name <> ?;",
                       __func__);
  if (!unnamed.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  unnamed.bindInt(1, relayId);
  unnamed.bindText(2, fileHash);
  unnamed.bindText(3, kdfName);
  const vsm_status_t cleared = unnamed.execute();
  if (cleared != VSM_SUCCESS) return cleared;
  // The row a revocation leaves, with nothing that could open the file.
  VsmStatement st(db,
                  "INSERT INTO ForwardRecipientSplitKeys (owner_chat_id, relay_chat_id, "
                  "file_name, file_hash, kdf_name, state, min_share, owners_share_points, "
                  "expiry_time, can_download, can_forward, access_time) SELECT 0, ?1, '', ?2, "
                  "?3, ?4, 0, '', ?5, 0, 0, 0 WHERE NOT EXISTS (SELECT 1 FROM "
                  "ForwardRecipientSplitKeys WHERE relay_chat_id = ?1 AND file_hash = ?2) AND NOT "
                  "EXISTS (SELECT 1 FROM ForwardRelaySplitKeys WHERE owner_chat_id = ?1 AND "
                  "file_hash = ?2);",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, relayId);
  st.bindText(2, fileHash);
  st.bindText(3, kdfName);
  st.bindInt(4, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  // The new row keeps kdfName and expiry expiryAfter(0); its owner is 0, its file name empty and
  // it has no points or permissions.
  st.bindInt64(5, expiryAfter(*this, 0));
  return st.execute();
}

vsm_status_t SystemInstance::deleteOtherRecordRevocationTB(int relayId, std::string fileHash,
                                                           std::string kdfName) {
  // Deletes only unnamed, owner-0 revocations that name a kdf other than the given one. An empty
  // kdfName deletes nothing, because ?4 <> '' is false.
  VsmStatement st(db,
                  "DELETE FROM ForwardRecipientSplitKeys WHERE relay_chat_id = ? AND file_hash = "
                  "? AND owner_chat_id = 0 AND file_name = '' AND state = ? AND kdf_name <> '' "
                  "AND ?4 <> '' AND kdf_name <> ?4 RETURNING splitkeys_id;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, relayId);
  st.bindText(2, fileHash);
  st.bindInt(3, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  st.bindText(4, kdfName);
  int removed = 0;
  const vsm_status_t rc = st.readAllRows([&removed] { ++removed; });
  if (rc != VSM_SUCCESS) return rc;
  // The RETURNING rows counted above tell whether anything was removed: none gives
  // VSM_NATIVE_DB_ZERO_ROW_FOUND, and one or more gives VSM_SUCCESS.
  return removed == 0 ? VSM_NATIVE_DB_ZERO_ROW_FOUND : VSM_SUCCESS;
}

vsm_status_t SystemInstance::getForwardRecipientSplitKeysTB(int relayId, std::string filehash,
                                                            VsmOptOut<std::string> kdfName,
                                                            VsmOptOut<int> state,
                                                            VsmOptOut<int64_t> expTime,
                                                            VsmOptOut<std::string> fileName) {
  VSM_LOG(4, "TB: Func [%s] relayId %d Filename: %s\n", __func__, relayId, filehash.c_str());
  VsmStatement st(db,
                  "SELECT * FROM ForwardRecipientSplitKeys WHERE relay_chat_id = ? AND file_hash "
                  "= ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, relayId);
  st.bindText(2, filehash);
  // Several rows can match the same relay and hash. The outputs then come from the first one
  // stepped.
  vsm_status_t rc = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (rc == VSM_NATIVE_DB_ZERO_ROW_FOUND) VSM_LOG(2, "TB: [%s] Zero row found\n", __func__);
  if (rc != VSM_SUCCESS) return rc;

  VSM_LOG(4, "TB: Requested hash exists");
  vsmAssignOut(kdfName, st.columnText(recipient::kKdfName));
  vsmAssignOut(state, st.columnInt(recipient::kState));
  vsmAssignOut(expTime, st.columnInt64(recipient::kExpiryTime));
  vsmAssignOut(fileName, st.columnText(recipient::kFileName));
  return VSM_SUCCESS;
}

vsm_status_t SystemInstance::updateForwardRecipientSplitKeysFileAttributesTB(
    int relayId, std::string fileHash, int allowDownload, int allowForward, int32_t accessTime,
    std::string kdfName, std::string ownersSharePoints) {
  VsmStatement st(db,
                  "UPDATE ForwardRecipientSplitKeys SET can_download = ?, can_forward = ?, "
                  "access_time = ?, expiry_time = ?, kdf_name = ?, owners_share_points = ? WHERE "
                  "relay_chat_id = ? AND file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  // These integers are stored as passed, not normalized to 0/1, unlike the bool flags of the owner
  // table.
  st.bindInt(1, allowDownload);
  st.bindInt(2, allowForward);
  st.bindInt(3, accessTime);
  st.bindInt64(4, expiryAfter(*this, accessTime));
  st.bindText(5, kdfName);
  // Binding as a blob keeps every byte of the points. Every row for this relay and hash receives
  // the same attributes.
  st.bindBlob(6, ownersSharePoints);
  st.bindInt(7, relayId);
  st.bindText(8, fileHash);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "TB: [%s] Updated in the TB ForwardRecipientSplitKeys", __func__);
  return rc;
}

vsm_status_t SystemInstance::getOwnersForwardRecipientSplitKeysPointsTB(
    int relayId, std::string filehash, int& minShare, std::string& ownersSplitKeysPts) {
  VsmStatement st(db,
                  "SELECT * FROM ForwardRecipientSplitKeys WHERE relay_chat_id = ? and file_hash "
                  "= ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, relayId);
  st.bindText(2, filehash);
  vsm_status_t rc = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (rc == VSM_NATIVE_DB_ZERO_ROW_FOUND) VSM_LOG(2, "TB: [%s] Zero row found\n", __func__);
  if (rc != VSM_SUCCESS) return rc;

  VSM_LOG(4, "TB: Requested SplitKeys points exists");
  // minShare is always written when a row exists. The points are moved in only when the blob is
  // non-empty, otherwise the caller's string is kept.
  minShare = st.columnInt(recipient::kMinShare);
  std::string points = st.columnBlob(recipient::kOwnersSharePoints);
  if (!points.empty()) ownersSplitKeysPts = std::move(points);
  return VSM_SUCCESS;
}

vsm_status_t SystemInstance::deleteForwardRecipientSplitKeysForPeerTB(int relayId) {
  // The chat-deletion step: it removes every recipient-side record received through this relay
  // chat, for all files.
  VsmStatement st(db, "DELETE FROM ForwardRecipientSplitKeys WHERE relay_chat_id = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, relayId);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) VSM_LOG(4, "TB: Delete peer [%d]\n", relayId);
  return rc;
}

vsm_status_t SystemInstance::deleteForwardRecipientSplitKeysForFileTB(int relayId,
                                                                      std::string fileHash) {
  // Removes every record of one file for this relay chat, whatever its owner or state, revocations
  // included.
  VsmStatement st(db,
                  "DELETE FROM ForwardRecipientSplitKeys WHERE relay_chat_id = ? AND file_hash = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, relayId);
  st.bindText(2, fileHash);
  vsm_status_t rc = st.execute();
  if (rc == VSM_SUCCESS) {
    VSM_LOG(4, "TB: [%s] Delete file [%s] peer [%d]\n", __func__, fileHash.c_str(), relayId);
  }
  return rc;
}
