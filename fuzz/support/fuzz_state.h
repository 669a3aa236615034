// The state each input of the request, message and container targets starts
// from, and the means to put it back after the input.
//
// Seeded once per process, in the scratch folder, as fuzz_seeding.h says.
// The data folder and "files" live on tmpfs, inside the confinement of
// fuzz_sandbox.h.
#ifndef VSM_FUZZ_STATE_H_
#define VSM_FUZZ_STATE_H_

#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_db.h"
#include "fuzz_fixture.h"
#include "fuzz_seeding.h"
#include "fuzz_tree.h"
#include "vsm_si.h"

class VsmFuzzState {
 public:
  static constexpr int kChat = vsmfuzz::kChat;
  static constexpr int kOtherChat = vsmfuzz::kOtherChat;
  static constexpr int kBlockedChat = vsmfuzz::kBlockedChat;
  static constexpr int kUnknownChat = vsmfuzz::kUnknownChat;
  static constexpr const char* kFilesFolder = "files";

  // Confines the process, watches its output, fills the state machine's
  // table and seeds the process-wide instance; the first call does it,
  // later calls return the same state.
  static VsmFuzzState& setUp();

  SystemInstance& si() { return si_; }
  // The absolute path of "files".
  std::string filesFolder() const;

  // Puts the database, the data folder and "files" back as seeded, reopens
  // the connection if an input closed it, and leaves the state machine in
  // VSM_STATE_INIT so that the next event reloads the stored state.
  void restore();

  // Every row of every table that names no chat `chatId` in its chat
  // columns, as text, now and as seeded. Chat 0 names no chat: all rows.
  std::string rowsOutsideChat(int chatId);
  const std::string& seededRowsOutsideChat(int chatId);

  // Paths, relative to the scratch folder, that differ from the seeded data
  // folder (database excluded) and "files".
  std::vector<std::string> changedPaths() const { return tree_.changes(); }
  bool wasSeeded(const std::string& path) const { return tree_.holds(path); }

  // Ends the process when a path the input added is anything but a
  // private file (0600) or folder (0700): what the program makes holds
  // keys and plaintexts.
  void checkNewPathsPrivate(const char* who) const;

 private:
  explicit VsmFuzzState(SystemInstance& si);
  void reconnect();
  void attachSeeded();
  void restoreDatabase();

  SystemInstance& si_;
  VsmFuzzTree tree_;
  sqlite3* live_ = nullptr;    // the harness's own connection to the database
  sqlite3* seeded_ = nullptr;  // an in-memory copy of the seeded database
  std::unique_ptr<VsmStatements> restoreRows_;  // rewrites live_'s tables from the copy
  ino_t liveInode_ = 0;
  int liveVersion_ = 0;
  std::unique_ptr<VsmRowDump> liveRows_;
  std::unique_ptr<VsmRowDump> seededRowsDump_;
  std::map<int, std::string> seededRows_;
};

#endif  // VSM_FUZZ_STATE_H_
