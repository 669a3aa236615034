// Table methods of `Files` and of the key material exchanged with each peer:
// the key-generation images (`SentKgms`, `ReceivedKgms`) and the
// key-derivation records (`SentKdfs`, `ReceivedKdfs`).
#include <string>
#include <vector>

#include "vsm_db.h"
#include "vsm_logging.h"
#include "vsm_si.h"

// ---- Files -----------------------------------------------------------------

vsm_status_t SystemInstance::insertFilesTB(int chatId, std::string fName, std::string fHash,
                                           std::string fPath, std::string vsmFilePath,
                                           int dir) {
  // file_name is unique over the whole table; a name already on record keeps
  // its row and the insert quietly does nothing.
  VsmStatement st(db,
                  "INSERT OR IGNORE INTO Files (file_name, file_hash, file_path, vsm_file_path, "
                  "direction, recipient_id) VALUES (?, ?, ?, ?, ?, ?);",
                  __func__);
  // A failed prepare returns at once, so nothing is bound or executed and the row is not written.
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindText(1, fName);
  st.bindText(2, fHash);
  st.bindText(3, fPath);
  st.bindText(4, vsmFilePath);
  // Any nonzero direction is stored as 1 and zero as 0, so the column only ever holds these two
  // values; for example, dir 2 is stored as 1.
  st.bindInt(5, dir != 0 ? 1 : 0);
  st.bindInt(6, chatId);
  // The status of the write itself is passed back unchanged, and only success is logged.
  vsm_status_t status = st.execute();
  if (status == VSM_SUCCESS) VSM_LOG(4, "Records created Successfully!");
  return status;
}

// Every Files row whose recipient_id is this chat is removed at once; rows of other chats are
// untouched.
vsm_status_t SystemInstance::deleteFilesForPeerTB(int chatId) {
  VsmStatement st(db, "DELETE FROM Files WHERE recipient_id = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  vsm_status_t status = st.execute();
  if (status == VSM_SUCCESS) {
    VSM_LOG(4, "TB: [%s] Delete all files for peer [%d]\n", __func__, chatId);
  }
  return status;
}

// Both conditions must match, so the same hash recorded under another chat keeps its row.
vsm_status_t SystemInstance::deleteFileFormFileTB(int chatId, std::string fileHash) {
  VsmStatement st(db, "DELETE FROM Files WHERE recipient_id = ? AND file_hash = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fileHash);
  vsm_status_t status = st.execute();
  if (status == VSM_SUCCESS) {
    VSM_LOG(4, "TB: [%s] Delete file [%s] for peer [%d]\n", __func__, fileHash.c_str(), chatId);
  }
  return status;
}

// The answer folds every outcome into a bool: a failed prepare, no matching row and any step error
// all give false, and only a row that is actually found gives true.
bool SystemInstance::isFileDuplicateTB(int chatId, std::string fHash) {
  VsmStatement st(db, "SELECT * FROM Files WHERE recipient_id = ? AND file_hash = ?;", __func__);
  if (!st.ok()) return false;
  st.bindInt(1, chatId);
  st.bindText(2, fHash);
  // The argument is the status handed back when the query yields no row; passing the zero-row code
  // lets the log below tell absence apart from other errors.
  vsm_status_t status = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (status == VSM_SUCCESS) {
    VSM_LOG(4, "TB: requested file exists");
    return true;
  }
  if (status == VSM_NATIVE_DB_ZERO_ROW_FOUND) VSM_LOG(2, "TB: [%s] Zero row found\n", __func__);
  return false;
}

// Only the first matching row is read, and vsmFilepath is written only on success; a missing row
// comes back as VSM_FAILURE.
vsm_status_t SystemInstance::getFileTB(int chatId, std::string fHash, std::string& vsmFilepath) {
  VsmStatement st(db, "SELECT * FROM Files WHERE recipient_id = ? AND file_hash = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, fHash);
  vsm_status_t status = st.stepRow(VSM_FAILURE);
  if (status != VSM_SUCCESS) return status;
  // Indexes into SELECT * follow the table's own column order, so adding or reordering columns in
  // the schema shifts every index read here.
  vsmFilepath = st.columnText(5);  // vsm_file_path
  return VSM_SUCCESS;
}

// Unlike the hash lookups, this one matches on file_name and returns three columns of the first
// matching row; the outputs stay untouched unless it succeeds.
vsm_status_t SystemInstance::getFilePathDirectionTB(int chatId, std::string filename,
                                                    std::string& appPath, std::string& vsmPath,
                                                    int& direction) {
  VsmStatement st(db, "SELECT * FROM Files WHERE recipient_id = ? AND file_name = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  st.bindText(2, filename);
  vsm_status_t status = st.stepRow(VSM_FAILURE);
  if (status != VSM_SUCCESS) return status;
  // These three indexes rest on the same schema order as the vsm_file_path read in getFileTB.
  appPath = st.columnText(4);    // file_path
  vsmPath = st.columnText(5);    // vsm_file_path
  direction = st.columnInt(6);   // direction
  VSM_LOG(4, "TB: [%s] get path for file [%s] peer [%d]\n", __func__, filename.c_str(), chatId);
  return VSM_SUCCESS;
}

// ---- Key-generation images -------------------------------------------------

vsm_status_t SystemInstance::insertSentKgmsTB(int chatId, std::string kgmName,
                                              std::string kgmPath) {
  // Unlike the Files insert, there is no OR IGNORE here, so any constraint the table enforces
  // makes execute report an error instead of skipping the row.
  VsmStatement st(db, "INSERT INTO SentKgms (kgm_name, kgm_path, recipient_id) VALUES (?, ?, ?);",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindText(1, kgmName);
  st.bindText(2, kgmPath);
  st.bindInt(3, chatId);
  vsm_status_t status = st.execute();
  if (status == VSM_SUCCESS) VSM_LOG(4, "Records created Successfully!");
  return status;
}

// Received images are keyed by sender_id where sent images use recipient_id, and every
// peer-filtered query on this table must use that column.
vsm_status_t SystemInstance::insertReceivedKgmsTB(int chatId, std::string kgmName,
                                                  std::string kgmPath) {
  VsmStatement st(db,
                  "INSERT INTO ReceivedKgms (kgm_name, kgm_path, sender_id) VALUES (?, ?, ?);",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindText(1, kgmName);
  st.bindText(2, kgmPath);
  st.bindInt(3, chatId);
  vsm_status_t status = st.execute();
  if (status == VSM_SUCCESS) VSM_LOG(4, "Records created Successfully!");
  return status;
}

// Clears every image sent to this chat; the matching received images are removed separately by
// deleteReceivedKgmsForPeerTB.
vsm_status_t SystemInstance::deleteSentKgmsToPeerTB(int chatId) {
  VsmStatement st(db, "DELETE FROM SentKgms WHERE recipient_id = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  vsm_status_t status = st.execute();
  if (status == VSM_SUCCESS) VSM_LOG(4, "TB: Delete peer [%d]\n", chatId);
  return status;
}

vsm_status_t SystemInstance::deleteReceivedKgmsForPeerTB(int chatId) {
  VsmStatement st(db, "DELETE FROM ReceivedKgms WHERE sender_id = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  vsm_status_t status = st.execute();
  if (status == VSM_SUCCESS) VSM_LOG(4, "TB: Delete peer [%d]\n", chatId);
  return status;
}

// Paths are appended to whatever kgmPath already holds, and each stored path is passed through
// storedImagePath first; the result is success whatever the loop finds, including no rows.
vsm_status_t SystemInstance::getKgmsForPeerTB(int chatId, std::vector<std::string>& kgmPath) {
  VsmStatement st(db, "SELECT * FROM SentKgms WHERE recipient_id = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  while (st.nextRow()) kgmPath.push_back(storedImagePath(st.columnText(3)));  // kgm_path
  return VSM_SUCCESS;
}

// ORDER BY RANDOM() LIMIT 1 draws one of this chat's sent images per call; with none on record the
// step returns VSM_FAILURE and both outputs stay as they were.
vsm_status_t SystemInstance::getRandomKgmsTB(int chatId, std::string& kgmName,
                                             std::string& kgmPath) {
  VsmStatement st(db, "SELECT * FROM SentKgms WHERE recipient_id = ? ORDER BY RANDOM() LIMIT 1;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  vsm_status_t status = st.stepRow(VSM_FAILURE);
  if (status != VSM_SUCCESS) return status;
  VSM_LOG(4, "TB: Requested user exists %d\n", chatId);
  // Column 2 is kgm_name and column 3 kgm_path in SentKgms, and only the path is rewritten through
  // storedImagePath.
  kgmName = st.columnText(2);
  kgmPath = storedImagePath(st.columnText(3));
  return VSM_SUCCESS;
}

vsm_status_t SystemInstance::getReceivedKgmNamesTB(int chatId, std::string kgmPath,
                                                   std::vector<std::string>& kgmName) {
  // Stored paths name the folder where it was when the row was written, so
  // they are compared at their place today.
  VsmStatement st(db, "SELECT kgm_name, kgm_path FROM ReceivedKgms WHERE sender_id = ?;",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  // The caller's path is converted once, in the same way as each stored path, so both sides of the
  // comparison are in the same form.
  const std::string wanted = storedImagePath(kgmPath);
  // Every row of the sender is read and filtered here rather than in SQL; matching names are
  // appended to kgmName, and the status of the full read is returned.
  return st.readAllRows([&] {
    if (storedImagePath(st.columnText(1)) == wanted) kgmName.push_back(st.columnText(0));
  });
}

// ---- Key-derivation records --------------------------------------------------

vsm_status_t SystemInstance::insertSentKdfsTB(int chatId, std::string kdfName,
                                              std::string kgmPath, std::string algo,
                                              std::string ikm, std::string salt,
                                              std::string info) {
  // The image path is stored exactly as passed; the readers convert it through storedImagePath
  // only when they read it back.
  VsmStatement st(db,
                  "INSERT INTO SentKdfs (kdf_name, kgm_path, algo, ikm, salt, info, "
                  "recipient_id) VALUES (?, ?, ?, ?, ?, ?, ?);",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindText(1, kdfName);
  st.bindText(2, kgmPath);
  st.bindText(3, algo);
  st.bindText(4, ikm);
  st.bindText(5, salt);
  st.bindText(6, info);
  st.bindInt(7, chatId);
  vsm_status_t status = st.execute();
  if (status == VSM_SUCCESS) VSM_LOG(4, "Records created Successfully!");
  return status;
}

vsm_status_t SystemInstance::insertReceivedKdfsTB(int chatId, std::string kdfName,
                                                  std::string kgmPath, std::string algo,
                                                  std::string ikm, std::string salt,
                                                  std::string info) {
  // Mirrors insertSentKdfsTB column for column, except that the peer goes into sender_id.
  VsmStatement st(db,
                  "INSERT INTO ReceivedKdfs (kdf_name, kgm_path, algo, ikm, salt, info, "
                  "sender_id) VALUES (?, ?, ?, ?, ?, ?, ?);",
                  __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindText(1, kdfName);
  st.bindText(2, kgmPath);
  st.bindText(3, algo);
  st.bindText(4, ikm);
  st.bindText(5, salt);
  st.bindText(6, info);
  st.bindInt(7, chatId);
  vsm_status_t status = st.execute();
  if (status == VSM_SUCCESS) VSM_LOG(4, "Records created Successfully!");
  return status;
}

// Only this chat's sent records go; records the chat sent to us live in ReceivedKdfs and have
// their own delete.
vsm_status_t SystemInstance::deleteSentKdfsToPeerTB(int chatId) {
  VsmStatement st(db, "DELETE FROM SentKdfs WHERE recipient_id = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  vsm_status_t status = st.execute();
  if (status == VSM_SUCCESS) VSM_LOG(4, "TB: Delete peer [%d]\n", chatId);
  return status;
}

vsm_status_t SystemInstance::deleteReceivedKdfsForPeerTB(int chatId) {
  VsmStatement st(db, "DELETE FROM ReceivedKdfs WHERE sender_id = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  vsm_status_t status = st.execute();
  if (status == VSM_SUCCESS) VSM_LOG(4, "TB: Delete peer [%d]\n", chatId);
  return status;
}

// The five vectors are filled in step, one element per row, so the same index in each refers to
// the same record as long as the caller passes them in equally long.
vsm_status_t SystemInstance::getKdfsForPeerTB(int chatId, std::vector<std::string>& kdfName,
                                              std::vector<std::string>& algo,
                                              std::vector<std::string>& ikm,
                                              std::vector<std::string>& salt,
                                              std::vector<std::string>& info) {
  VsmStatement st(db, "SELECT * FROM SentKdfs WHERE recipient_id = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  while (st.nextRow()) {
    VSM_LOG(4, "TB: Requested user exists %d\n", chatId);
    // Columns 2 and 4 to 7 are kdf_name, algo, ikm, salt and info; the image path in column 3 is
    // not returned by this reader.
    kdfName.push_back(st.columnText(2));
    algo.push_back(st.columnText(4));
    ikm.push_back(st.columnText(5));
    salt.push_back(st.columnText(6));
    info.push_back(st.columnText(7));
  }
  return VSM_SUCCESS;
}

// COUNT(*) always yields exactly one row, so a chat with no records gives count 0 with success;
// count is left untouched on any failure.
vsm_status_t SystemInstance::countSentKdfsTB(int chatId, int& count) {
  VsmStatement st(db, "SELECT COUNT(*) FROM SentKdfs WHERE recipient_id = ?;", __func__);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  const vsm_status_t status = st.stepRow(VSM_FAILURE);
  if (status == VSM_SUCCESS) count = st.columnInt(0);
  return status;
}

vsm_status_t SystemInstance::getReceivedKdfsForPeerTB(int chatId,
                                                      std::vector<VsmKdfRecord>& records) {
  // Oldest first: where a name is on record twice, the first row of it
  // here is the one a lookup by name finds.
  VsmStatement st(db,
                  "SELECT kdf_name, kgm_path, algo, ikm, salt, info FROM ReceivedKdfs "
                  "WHERE sender_id = ? ORDER BY kdf_id;",
                  __func__);
  // Records are appended to the vector, each with its image path already converted through
  // storedImagePath.
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  return st.readAllRows([&] {
    records.push_back(VsmKdfRecord{st.columnText(0), storedImagePath(st.columnText(1)),
                                   st.columnText(2), st.columnText(3), st.columnText(4),
                                   st.columnText(5)});
  });
}

vsm_status_t SystemInstance::getRandomKdfsTB(int chatId, std::string& kdfName,
                                             std::string& kdfPath, std::string& algo,
                                             std::string& ikm, std::string& salt,
                                             std::string& info) {
  // A forward also records as sent to the chat the record of another chat's
  // owner, whose images that owner holds: a file protected under it could be
  // opened by that owner. Only records drawn for this chat, whose images lie
  // in its own "sent/" folder, protect files. Stored paths name that folder
  // where it was when the row was written, so the rows are compared at their
  // place today; a chat holds a handful of records.
  VsmStatement st(db, "SELECT * FROM SentKdfs WHERE recipient_id = ? ORDER BY RANDOM();",
                  __func__, VsmDbMsgStyle::kNoLineFeed);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  st.bindInt(1, chatId);
  // The folder is built from the home path and the chat id; for chat 7 it is getHomePath()
  // followed by "chats/7/sent/".
  const std::string ownFolder = getHomePath() + "chats/" + std::to_string(chatId) + "/sent/";
  vsm_status_t status;
  // Rows are stepped in their shuffled order until one whose converted path equals ownFolder turns
  // up; if none does, the step runs out of rows and returns VSM_FAILURE.
  while ((status = st.stepRow(VSM_FAILURE)) == VSM_SUCCESS &&
         storedImagePath(st.columnText(3)) != ownFolder) {
  }
  // This covers both a step error and running out of rows without a match, and in either case no
  // output is written.
  if (status != VSM_SUCCESS) return status;
  VSM_LOG(4, "TB: Requested user exists %d\n", chatId);
  kdfName = st.columnText(2);
  // The converted path of the chosen row equals ownFolder, so the folder string is handed back in
  // its place.
  kdfPath = ownFolder;
  algo = st.columnText(4);
  ikm = st.columnText(5);
  salt = st.columnText(6);
  info = st.columnText(7);
  return VSM_SUCCESS;
}

vsm_status_t SystemInstance::getaKdfsTB(int chatId, std::string table, std::string kdfName,
                                        std::string& kdfPath, std::string& algo,
                                        std::string& ikm, std::string& salt,
                                        std::string& info) {
  // The table name picks one of two fixed statements; a caller's text never
  // becomes part of the SQL.
  const char* sql;
  // The match is exact and case-sensitive, so only these two spellings are accepted.
  if (table == "SentKdfs") {
    sql = "SELECT * FROM SentKdfs WHERE recipient_id = ? AND kdf_name = ? LIMIT 1;";
  } else if (table == "ReceivedKdfs") {
    sql = "SELECT * FROM ReceivedKdfs WHERE sender_id = ? AND kdf_name = ? LIMIT 1;";
  } else {
    // An unknown table is reported with the same code as a failed prepare, so callers cannot tell
    // these two cases apart.
    VSM_LOG(1, "TB: Failed in %s to prepare statement: unknown table [%s]", __func__,
            table.c_str());
    return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  }
  VsmStatement st(db, sql, __func__, VsmDbMsgStyle::kNoLineFeed);
  if (!st.ok()) return VSM_NATIVE_DB_ERR_PREPARING_STATEMENT;
  // The first bound value is the peer, whichever of recipient_id or sender_id the chosen statement
  // filters on.
  st.bindInt(1, chatId);
  st.bindText(2, kdfName);
  // Passing the zero-row code lets the log below single out a name that is not on record for this
  // peer.
  vsm_status_t status = st.stepRow(VSM_NATIVE_DB_ZERO_ROW_FOUND);
  if (status == VSM_NATIVE_DB_ZERO_ROW_FOUND) {
    VSM_LOG(2, "TB: Func [%s] Select query retuns no result", __func__);
  }
  if (status != VSM_SUCCESS) return status;
  VSM_LOG(4, "TB: Requested KDF exists");
  // Only the converted path and the derivation inputs are returned; the name is already known to
  // the caller.
  kdfPath = storedImagePath(st.columnText(3));
  algo = st.columnText(4);
  ikm = st.columnText(5);
  salt = st.columnText(6);
  info = st.columnText(7);
  return VSM_SUCCESS;
}
