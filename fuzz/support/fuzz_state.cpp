#include "fuzz_state.h"

#include <sys/stat.h>

#include <filesystem>

#include "fuzz_checks.h"
#include "fuzz_db.h"
#include "fuzz_io.h"
#include "fuzz_sandbox.h"
#include "vsm_fsm.h"

namespace {

constexpr const char* kDataFolder = ".vessomar";
// The seeded database, in memory, shared by the harness's two connections.
constexpr const char* kSeededUri = "file:vsm-fuzz-seeded?mode=memory&cache=shared";
// Long enough that no received record expires during a run.
constexpr int32_t kAccessMinutes = 60 * 24 * 365;

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

VsmFuzzState& VsmFuzzState::setUp() {
  static VsmFuzzState* state = [] {
    vsmFuzzConfine({kDataFolder, kFilesFolder});
    vsmFuzzWatchOutput();
    // As if the event loop had been started: events find their handlers.
    initialize_transitions();
    return new VsmFuzzState(SystemInstance::getInstance());
  }();
  return *state;
}

VsmFuzzState::VsmFuzzState(SystemInstance& si)
    : si_(si), fixture_(vsmLoadFuzzFixture(vsmFuzzFixtureFolder())) {
  reconnect();
  si_.setConfig("user_id", "fuzz-user");
  si_.setConfig("username", "Fuzz User");
  si_.updateVsmStateTB(VSM_STATE_WAITING_FOR_ACTION);
  seedChat(kChat);
  seedChat(kOtherChat);
  si_.setChat(kBlockedChat, VSM_CHAT_TYPE_SINGLE, "blocked peer");
  si_.updateChatBlocking(kBlockedChat, 1);
  seedForwards();
  seedFiles();

  seeded_ = vsmFuzzOpenDb(kSeededUri);
  live_ = vsmFuzzOpenDb(si_.getDatabasePath());
  vsmFuzzCopyDb(live_, seeded_);
  seededRowsDump_ = std::make_unique<VsmRowDump>(seeded_);
  attachSeeded();
  // The database's own files are put back through SQLite, not as bytes.
  const std::string scratch = vsmFuzzScratch() + "/";
  if (si_.getDatabasePath().rfind(scratch, 0) != 0) {
    vsmFuzzFail("the database %s is not in %s", si_.getDatabasePath().c_str(), scratch.c_str());
  }
  const std::string database = si_.getDatabasePath().substr(scratch.size());
  tree_.capture(vsmFuzzScratch(), {kDataFolder, kFilesFolder},
                {database, database + "-journal", database + "-wal", database + "-shm"});
  si_.current_state = VSM_STATE_INIT;
}

std::string VsmFuzzState::filesFolder() const {
  return vsmFuzzScratch() + "/" + kFilesFolder;
}

// The instance opened its database before the data folder became a tmpfs.
void VsmFuzzState::reconnect() {
  si_.closeDatabase();
  if (!si_.createPrivateDirectories(si_.getHomePath() + "dbase/") ||
      si_.connectToDatabase() != VSM_SUCCESS) {
    vsmFuzzFail("cannot open the database in %s", si_.getHomePath().c_str());
  }
  si_.initializeDatabaseSchema();
}

void VsmFuzzState::seedChat(int chatId) {
  const std::string name = "peer " + std::to_string(chatId);
  si_.setChat(chatId, VSM_CHAT_TYPE_SINGLE, name);
  si_.updateChatProtection(chatId, 1);
  const std::string chat = si_.getHomePath() + "chats/" + std::to_string(chatId);
  VsmKdfRecord record = fixture_.record;
  for (const char* side : {"sent", "received"}) {
    const std::string folder = chat + "/" + side + "/";
    si_.createPrivateDirectories(folder);
    for (const auto& [image, bytes] : fixture_.images) {
      vsmFuzzWriteFile(folder + image, bytes);
      if (std::string(side) == "sent") {
        si_.insertSentKgmsTB(chatId, image, folder + image);
      } else {
        si_.insertReceivedKgmsTB(chatId, image, folder);
      }
    }
    record.path = folder;
  }
  const VsmKdfRecord& r = record;
  si_.insertSentKdfsTB(chatId, r.name, chat + "/sent/", r.algo, r.ikm, r.salt, r.info);
  si_.insertReceivedKdfsTB(chatId, r.name, chat + "/received/", r.algo, r.ikm, r.salt, r.info);
  encryptedOwnerPoints_ = vsmFuzzEncryptedOwnerPoints(fixture_, record);

  const VsmFuzzFixture& f = fixture_;
  si_.insertSentSplitKeysTB(chatId, f.containerName, f.digest, r.name, f.secret, f.ownerPoints,
                            f.allPoints);
  si_.updateSentSplitKeysFileAttributesTB(chatId, f.containerName, true, true, 60);
  si_.insertReceivedSplitKeysTB(chatId, f.containerName, f.digest, r.name,
                                VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, 4,
                                encryptedOwnerPoints_, 1, 1, kAccessMinutes);
  si_.insertMessagesTB(chatId * 100, chatId, chatId, "a protected file", "file",
                       kFilesFolder + std::string("/") + f.containerName, f.containerName, 60, 1,
                       1, 0, "", 1);
}

// This side in each role of a forward of the fixture's file, once for each
// of the two protected chats.
void VsmFuzzState::seedForwards() {
  const VsmFuzzFixture& f = fixture_;
  for (const auto& [chat, other] : {std::pair{kChat, kOtherChat}, std::pair{kOtherChat, kChat}}) {
    const std::string email = "recipient" + std::to_string(chat) + "@example.org";
    si_.insertForwardRelayTB(chat, other, "recipient", f.containerName, f.digest,
                             VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE);
    si_.insertForwardOwnerTB(chat, email, "recipient", f.containerName, f.digest, f.record.name, 4,
                             encryptedOwnerPoints_, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE,
                             true, false, 60);
    si_.insertForwardRecipientTB(other, chat, f.containerName, f.digest, f.record.name,
                                 VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, 4,
                                 encryptedOwnerPoints_, kAccessMinutes, true, false);
  }
}

void VsmFuzzState::seedFiles() {
  const std::string folder = filesFolder();
  const VsmFuzzFixture& f = fixture_;
  const std::string stored = si_.removeVsmExtensionIfPresent(f.containerName);
  if (!vsmFuzzWriteFile(folder + "/" + f.plainName, f.plainBytes) ||
      !vsmFuzzWriteFile(folder + "/" + f.containerName, f.containerBytes) ||
      !vsmFuzzWriteFile(folder + "/" + kPlainFile, "A file no chat has seen yet.\n")) {
    vsmFuzzFail("cannot write into %s", folder.c_str());
  }
  si_.insertFilesTB(kChat, stored, f.digest, folder + "/" + f.plainName,
                    folder + "/" + f.containerName, 1);
}

// Every input's writes are undone by rewriting the rows, which leaves the
// schema alone: no connection has to read it again, as it would after a
// copy of the whole file.
void VsmFuzzState::attachSeeded() {
  vsmFuzzExec(live_, std::string("ATTACH DATABASE '") + kSeededUri + "' AS seeded");
  liveRows_ = std::make_unique<VsmRowDump>(live_);
  std::string script = "BEGIN;";
  for (const std::string& table : vsmFuzzTableNames(seeded_, true)) {
    script += "DELETE FROM main.\"" + table + "\";INSERT INTO main.\"" + table +
              "\" SELECT * FROM seeded.\"" + table + "\";";
  }
  script += "COMMIT;";
  restoreRows_ = std::make_unique<VsmStatements>(live_, script);
  liveInode_ = inodeOf(si_.getDatabasePath());
  liveVersion_ = vsmFuzzDataVersion(live_);
}

void VsmFuzzState::restore() {
  restoreDatabase();
  tree_.restore();
  si_.current_state = VSM_STATE_INIT;
}

void VsmFuzzState::restoreDatabase() {
  const std::string database = si_.getDatabasePath();
  if (inodeOf(database) != liveInode_) {
    // An input removed or replaced the file: start again from a new one.
    si_.closeDatabase();
    liveRows_.reset();
    restoreRows_.reset();
    sqlite3_close(live_);
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      std::filesystem::remove(database + suffix, ec);
    }
    live_ = vsmFuzzOpenDb(database);
    vsmFuzzCopyDb(seeded_, live_);
    attachSeeded();
    reconnect();
  } else if (vsmFuzzDataVersion(live_) != liveVersion_) {
    restoreRows_->run();
    liveVersion_ = vsmFuzzDataVersion(live_);
  }
  // A closed connection (de-initialisation) fails to prepare anything.
  int state = 0;
  if (si_.getGetVsmStateTB(state) == VSM_NATIVE_DB_ERR_PREPARING_STATEMENT) reconnect();
}

std::string VsmFuzzState::rowsOutsideChat(int chatId) { return liveRows_->rowsOutsideChat(chatId); }

const std::string& VsmFuzzState::seededRowsOutsideChat(int chatId) {
  auto it = seededRows_.find(chatId);
  if (it == seededRows_.end()) {
    it = seededRows_.emplace(chatId, seededRowsDump_->rowsOutsideChat(chatId)).first;
  }
  return it->second;
}
