#include "fuzz_state.h"

#include <sys/stat.h>

#include <filesystem>

#include "fuzz_checks.h"
#include "fuzz_db.h"
#include "fuzz_io.h"
#include "fuzz_sandbox.h"
#include "vsm_backup_entries.h"
#include "vsm_fsm.h"
#include "vsm_temporaries.h"

namespace {

constexpr const char* kDataFolder = kVsmDataFolderName;
// The seeded database, in memory, shared by the harness's two connections.
constexpr const char* kSeededUri = "file:vsm-fuzz-seeded?mode=memory&cache=shared";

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

VsmFuzzState::VsmFuzzState(SystemInstance& si) : si_(si) {
  reconnect();
  vsmSeedFuzzState(si_, vsmLoadFuzzFixture(vsmFuzzFixtureFolder()), filesFolder());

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

// The instance opened its database, and made the folder where it records
// its temporaries, before the data folder became a tmpfs.
void VsmFuzzState::reconnect() {
  si_.closeDatabase();
  if (!si_.createPrivateDirectories(si_.getHomePath() + kVsmDatabaseFolderName + "/") ||
      !vsmKeepTemporaryRecords(si_.getHomePath() + "temporaries") ||
      si_.connectToDatabase() != VSM_SUCCESS) {
    vsmFuzzFail("cannot open the database or record temporaries in %s", si_.getHomePath().c_str());
  }
  si_.initializeDatabaseSchema();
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

void VsmFuzzState::checkNewPathsPrivate(const char* who) const {
  for (const std::string& path : changedPaths()) {
    if (wasSeeded(path)) continue;
    struct stat st {};
    if (::lstat((vsmFuzzScratch() + "/" + path).c_str(), &st) != 0) continue;
    if (!vsmFuzzIsPrivate(st.st_mode)) {
      vsmFuzzFail("%s made %s with mode %o", who, path.c_str(),
                  static_cast<unsigned>(st.st_mode));
    }
  }
}

std::string VsmFuzzState::rowsOutsideChat(int chatId) { return liveRows_->rowsOutsideChat(chatId); }

const std::string& VsmFuzzState::seededRowsOutsideChat(int chatId) {
  auto it = seededRows_.find(chatId);
  if (it == seededRows_.end()) {
    it = seededRows_.emplace(chatId, seededRowsDump_->rowsOutsideChat(chatId)).first;
  }
  return it->second;
}
