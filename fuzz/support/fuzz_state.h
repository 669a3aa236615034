// The state each input of the request, message and container targets starts
// from, and the means to put it back after the input.
//
// Seeded once per process, in the scratch folder, from the fixture:
//   - chats 7 and 9: protected, each with the fixture's images under its
//     sent/ and received/ folders, the same record in SentKdfs and
//     ReceivedKdfs (both peers hold byte-identical images, so one container
//     opens both as its owner and as its peer), the protected file's
//     SentSplitKeys row and an active ReceivedSplitKeys row holding the
//     owner's encrypted points, a message row and forward rows in all three
//     roles;
//   - chat 11: known and blocked; chat 13 is never set up;
//   - the configuration of a created vault, the state machine waiting;
//   - the folder "files": the protected file, its container and a plain
//     file not yet protected.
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
#include "fuzz_tree.h"
#include "vsm_si.h"

class VsmFuzzState {
 public:
  static constexpr int kChat = 7;
  static constexpr int kOtherChat = 9;
  static constexpr int kBlockedChat = 11;
  static constexpr int kUnknownChat = 13;
  static constexpr const char* kFilesFolder = "files";
  static constexpr const char* kPlainFile = "notes.txt";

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

 private:
  explicit VsmFuzzState(SystemInstance& si);
  void reconnect();
  void seedChat(int chatId);
  void seedForwards();
  void seedFiles();
  void attachSeeded();
  void restoreDatabase();

  SystemInstance& si_;
  VsmFuzzFixture fixture_;
  std::string encryptedOwnerPoints_;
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
