// No statement of the table methods reads a whole table that grows with the
// chats and files stored: each one finds its rows through an index, so a
// request costs the same at any number of files. The statements checked are
// those the methods actually run, caught as they start on the instance's
// connection, so a changed SQL text is checked as it now reads. A new table
// method belongs in kCalls.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scratch_dir.h"
#include "vsm_db_table_fixture.h"
#include "vsm_si.h"

namespace {

// The statements started on every connection opened while it watches.
class StatementCatcher {
 public:
  // Registers watch for each connection opened from here on. current_ points at this catcher
  // because the trace callback is given no pointer back to it.
  StatementCatcher() {
    current_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&watch));
  }
  // Unregisters the callback and clears current_. Traces that still fire on connections opened
  // earlier are then dropped instead of reaching a destroyed object.
  ~StatementCatcher() {
    stopWatchingNewConnections();
    current_ = nullptr;
  }
  StatementCatcher(const StatementCatcher&) = delete;
  StatementCatcher& operator=(const StatementCatcher&) = delete;

  // Connections opened from now on are not watched; those open stay so.
  void stopWatchingNewConnections() {
    // This removes only the registration. Connections opened before keep the trace that
    // sqlite3_trace_v2 set on each of them.
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(&watch));
  }

  // The SQL texts started since the last call.
  std::vector<std::string> take() { return std::exchange(started_, {}); }

 private:
  // SQLite runs this as it opens each new connection. Returning SQLITE_OK lets the open go on,
  // because an error from an auto extension makes the open itself fail.
  static int watch(sqlite3* db, const char**, const sqlite3_api_routines*) {
    // SQLITE_TRACE_STMT calls started as each statement begins to run, with the statement handle
    // as the third argument. The context argument is nullptr, which is why started reaches the
    // catcher through the static current_.
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &started, nullptr);
    return SQLITE_OK;
  }
  // The return value of a statement trace callback is expected to be zero. Traces arriving while
  // no catcher is current are ignored.
  static int started(unsigned, void*, void* statement, void*) {
    if (current_ != nullptr) {
      // sqlite3_sql gives the SQL text the statement was prepared from, with parameters still as
      // placeholders. That text can be run again under EXPLAIN QUERY PLAN without binding values.
      current_->started_.push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
    }
    return 0;
  }

  // Shared by the static callbacks; a second catcher built meanwhile would replace this one.
  static inline StatementCatcher* current_ = nullptr;
  std::vector<std::string> started_;
};

// Each byte goes through unsigned char, because std::tolower needs a non-negative value for chars
// above 127.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The lines of the statement's plan that read a whole table of the schema,
// other than the few that never grow: the state row, the settings and the
// unused contacts.
std::vector<std::string> wholeTableReads(RawDb& raw, const std::string& sql) {
  std::vector<std::string> found;
  for (const auto& row : raw.rows("EXPLAIN QUERY PLAN " + sql)) {
    // Column 3 of an EXPLAIN QUERY PLAN row holds the detail text, such as a SCAN or SEARCH line.
    const std::string& detail = row[3];
    // Only SCAN lines walk every row. SEARCH lines find rows through an index or key and are
    // accepted.
    if (detail.rfind("SCAN ", 0) != 0) continue;
    // Takes the word after "SCAN ". For "SCAN Files", find returns npos, so substr runs to the end
    // and gives "files". For "SCAN Files USING INDEX x" it stops at the next space.
    const std::string target = lower(detail.substr(5, detail.find(' ', 5) - 5));
    // The word is compared case-insensitively with the schema's table names. Scans of a subquery
    // or a constant row name no table and are ignored.
    const std::string tableQuery =
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND lower(name) = '" + target + "'";
    const bool isTable = !raw.rows(tableQuery).empty();
    if (isTable && target != "vsmstate" && target != "config" && target != "contacts") {
      found.push_back(detail);
    }
  }
  return found;
}

// Forward and sent rows use kHash, while received rows use kOtherHash, so each lookup meets rows
// of its own side.
const std::string kHash(64, 'a');
const std::string kOtherHash(64, 'b');
// Built with an explicit length so that none of its three bytes is dropped at the embedded zero.
const std::string kPoints("\x01\x00\x02", 3);
// Entries that exist in a plain and a "revoked" form pass these two values, so a state update is
// traced with each.
constexpr int kRevoked = VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED;
constexpr int kActive = VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE;

// One call of a table method about chat c (and, in a forward, chat c + 1).
struct Call {
  // The label printed on failure. A method listed more than once carries a suffix naming the
  // statement that entry reaches.
  const char* method;
  std::function<void(SystemInstance& si, int c)> run;
  // Only calls marked here run for the background chats, so lookups and deletes never seed rows.
  bool writesRow = false;
};

// Every table method, each way it picks its statement: the writes that add
// rows first, so that the lookups find rows, and the deletes last.
const std::vector<Call> kCalls = {
    {"setConfig", [](SystemInstance& si, int) { si.setConfig("user_id", "u"); }},
    {"getConfig",
     [](SystemInstance& si, int) {
       std::string v;
       si.getConfig("user_id", v);
     }},
    {"hasConfig", [](SystemInstance& si, int) { si.hasConfig("username"); }},
    {"setChat", [](SystemInstance& si, int c) { si.setChat(c, VSM_CHAT_TYPE_SINGLE, "Bob"); },
     true},
    {"setGroupChat",
     [](SystemInstance& si, int c) { si.setGroupChat(c + 1, VSM_CHAT_TYPE_GROUP, "Team", true); },
     true},
    {"chatExist", [](SystemInstance& si, int c) { si.chatExist(c); }},
    {"getChatStatus",
     [](SystemInstance& si, int c) {
       int r = 0, b = 0;
       si.getChatStatus(c, r, b);
     }},
    {"updateChatProtection", [](SystemInstance& si, int c) { si.updateChatProtection(c, 1); }},
    {"updateChatBlocking", [](SystemInstance& si, int c) { si.updateChatBlocking(c, 0); }},
    {"updateVsmStateTB", [](SystemInstance& si, int) { si.updateVsmStateTB(1); }},
    {"getGetVsmStateTB",
     [](SystemInstance& si, int) {
       int s = 0;
       si.getGetVsmStateTB(s);
     }},

    {"insertFilesTB",
     [](SystemInstance& si, int c) {
       // Each chat gets its own name, since a file name already on record is not written again.
       // getFilePathDirectionTB below builds the same name for chat 7.
       const std::string name = "f_c" + std::to_string(c) + ".txt";
       si.insertFilesTB(c, name, kHash, "/d/" + name, "/d/" + name + ".vsm", 1);
     },
     true},
    {"isFileDuplicateTB", [](SystemInstance& si, int c) { si.isFileDuplicateTB(c, kHash); }},
    {"getFileTB",
     [](SystemInstance& si, int c) {
       std::string p;
       si.getFileTB(c, kHash, p);
     }},
    {"getFilePathDirectionTB",
     [](SystemInstance& si, int c) {
       std::string a, v;
       int d = 0;
       si.getFilePathDirectionTB(c, "f_c" + std::to_string(c) + ".txt", a, v, d);
     }},

    {"insertSentKgmsTB",
     [](SystemInstance& si, int c) { si.insertSentKgmsTB(c, "1_1.png", "/k/1_1.png"); }, true},
    {"insertReceivedKgmsTB",
     [](SystemInstance& si, int c) { si.insertReceivedKgmsTB(c, "2_1.png", "/k/2_1.png"); }, true},
    {"getKgmsForPeerTB",
     [](SystemInstance& si, int c) {
       std::vector<std::string> p;
       si.getKgmsForPeerTB(c, p);
     }},
    {"getRandomKgmsTB",
     [](SystemInstance& si, int c) {
       std::string n, p;
       si.getRandomKgmsTB(c, n, p);
     }},
    {"getReceivedKgmNamesTB",
     [](SystemInstance& si, int c) {
       std::vector<std::string> n;
       si.getReceivedKgmNamesTB(c, "/k/", n);
     }},
    {"insertSentKdfsTB",
     [](SystemInstance& si, int c) {
       si.insertSentKdfsTB(c, "kdf_1", "/k/", "a", "1_1.png", "1_2.png", "i");
     },
     true},
    {"insertReceivedKdfsTB",
     [](SystemInstance& si, int c) {
       si.insertReceivedKdfsTB(c, "kdf_2", "/k/", "a", "2_1.png", "2_2.png", "i");
     },
     true},
    {"getKdfsForPeerTB",
     [](SystemInstance& si, int c) {
       std::vector<std::string> n, a, k, s, i;
       si.getKdfsForPeerTB(c, n, a, k, s, i);
     }},
    {"countSentKdfsTB",
     [](SystemInstance& si, int c) {
       int n = 0;
       si.countSentKdfsTB(c, n);
     }},
    {"getReceivedKdfsForPeerTB",
     [](SystemInstance& si, int c) {
       std::vector<VsmKdfRecord> r;
       si.getReceivedKdfsForPeerTB(c, r);
     }},
    {"getRandomKdfsTB",
     [](SystemInstance& si, int c) {
       std::string n, p, a, k, s, i;
       si.getRandomKdfsTB(c, n, p, a, k, s, i);
     }},
    {"getaKdfsTB SentKdfs",
     [](SystemInstance& si, int c) {
       std::string p, a, k, s, i;
       si.getaKdfsTB(c, "SentKdfs", "kdf_1", p, a, k, s, i);
     }},
    {"getaKdfsTB ReceivedKdfs",
     [](SystemInstance& si, int c) {
       std::string p, a, k, s, i;
       si.getaKdfsTB(c, "ReceivedKdfs", "kdf_2", p, a, k, s, i);
     }},

    {"insertSentSplitKeysTB",
     [](SystemInstance& si, int c) {
       si.insertSentSplitKeysTB(c, "f.vsm", kHash, "kdf_1", 1, "m", "a");
     },
     true},
    {"updateSentSplitKeysRevokedTB",
     [](SystemInstance& si, int c) { si.updateSentSplitKeysRevokedTB(c, kHash, false); }},
    {"updateSentSplitKeysFileAttributesTB",
     [](SystemInstance& si, int c) {
       si.updateSentSplitKeysFileAttributesTB(c, "f.vsm", true, true, 5);
     }},
    {"getSentSplitKeysTB by name",
     [](SystemInstance& si, int c) { si.getSentSplitKeysTB(c, "f.vsm"); }},
    {"getSentSplitKeysTB by digest",
     [](SystemInstance& si, int c) {
       // An empty name with the digest makes this the lookup by digest.
       std::string hash = kHash;
       si.getSentSplitKeysTB(c, "", hash);
     }},
    {"getSentSplitKeysForFilehashTB",
     [](SystemInstance& si, int c) { si.getSentSplitKeysForFilehashTB(c, kHash); }},
    {"insertReceivedSplitKeysTB",
     [](SystemInstance& si, int c) {
       si.insertReceivedSplitKeysTB(c, "g.vsm", kOtherHash, "kdf_2", kActive, 4, kPoints, 1, 1, 5);
     },
     true},
    {"updateReceivedSplitKeysStateTB",
     [](SystemInstance& si, int c) { si.updateReceivedSplitKeysStateTB(c, kOtherHash, kActive); }},
    {"updateReceivedSplitKeysStateTB revoked",
     [](SystemInstance& si, int c) { si.updateReceivedSplitKeysStateTB(c, kOtherHash, kRevoked); }},
    {"getReceivedSplitKeysTB by name",
     [](SystemInstance& si, int c) { si.getReceivedSplitKeysTB(c, "g.vsm"); }},
    {"getReceivedSplitKeysTB by digest",
     [](SystemInstance& si, int c) { si.getReceivedSplitKeysTB(c, "", kOtherHash); }},
    {"getReceivedSplitKeysFileAttributesTB",
     [](SystemInstance& si, int c) {
       bool d = false, f = false;
       int32_t a = 0;
       int64_t e = 0;
       si.getReceivedSplitKeysFileAttributesTB(c, "g.vsm", d, f, a, e);
     }},
    {"getReceivedSplitKeysForContainerTB",
     [](SystemInstance& si, int c) {
       si.getReceivedSplitKeysForContainerTB(c, "g.vsm", kOtherHash);
     }},
    {"requestReceivedSplitKeysTB",
     [](SystemInstance& si, int c) { si.requestReceivedSplitKeysTB(c, "g.vsm", kOtherHash); }},
    {"answerReceivedSplitKeysTB",
     [](SystemInstance& si, int c) {
       si.answerReceivedSplitKeysTB(c, "g.vsm", kOtherHash, kActive, "kdf_2", kPoints, 1, 0, 5);
     }},
    {"markReceivedSplitKeysDeletedTB",
     [](SystemInstance& si, int c) { si.markReceivedSplitKeysDeletedTB(c, "g.vsm", kOtherHash); }},
    {"nameReceivedSplitKeysTB",
     [](SystemInstance& si, int c) { si.nameReceivedSplitKeysTB(c, kOtherHash, "g.vsm"); }},
    {"revokeReceivedSplitKeysTB",
     [](SystemInstance& si, int c) { si.revokeReceivedSplitKeysTB(c, kOtherHash); }},
    {"getPeerSplitKeysPointsTB",
     [](SystemInstance& si, int c) {
       int m = 0;
       std::string p;
       si.getPeerSplitKeysPointsTB(c, kOtherHash, m, p);
     }},

    {"insertMessagesTB",
     [](SystemInstance& si, int c) {
       // Every chat stores message 40, and sentMessageProtectedTB below asks for that id.
       si.insertMessagesTB(40, c, 1, "t", "file", "/m", "f", 0, 1, 1, 0, "", 1);
     },
     true},
    {"sentMessageProtectedTB", [](SystemInstance& si, int c) { si.sentMessageProtectedTB(c, 40); }},

    {"insertForwardRelayTB",
     [](SystemInstance& si, int c) {
       // This also writes about chat c + 1. Background chats step by two, so c + 1 never lands on
       // another background chat.
       si.insertForwardRelayTB(c, c + 1, "Carol", "f.vsm", kHash, 1);
     },
     true},
    {"updateRecipientForwardRelayStateTB by owner",
     [](SystemInstance& si, int c) { si.updateRecipientForwardRelayStateTB(c, 0, kHash, 2); }},
    {"updateRecipientForwardRelayStateTB by recipient",
     [](SystemInstance& si, int c) { si.updateRecipientForwardRelayStateTB(0, c + 1, kHash, 2); }},
    {"getForwardRelayTB by owner",
     [](SystemInstance& si, int c) { si.getForwardRelayTB(c, 0, kHash); }},
    {"getForwardRelayTB by recipient",
     [](SystemInstance& si, int c) { si.getForwardRelayTB(0, c + 1, kHash); }},
    {"updateOwnerForwardRelayTB",
     [](SystemInstance& si, int c) { si.updateOwnerForwardRelayTB(c, kHash, 3); }},
    {"getForwardReceipientIdsTB",
     [](SystemInstance& si, int c) {
       std::vector<int> ids;
       si.getForwardReceipientIdsTB(c, kHash, ids);
     }},
    {"updateForwardRelayRequestTB",
     [](SystemInstance& si, int c) { si.updateForwardRelayRequestTB(c + 1, kHash, "carol", 6); }},
    {"getForwardRelayRecipientTB of a recipient",
     [](SystemInstance& si, int c) {
       int r = 0;
       si.getForwardRelayRecipientTB(c, kHash, "carol", r);
     }},
    {"getForwardRelayRecipientTB of anyone",
     [](SystemInstance& si, int c) {
       int r = 0;
       // std::nullopt for the recipient traces the statement that matches any recipient.
       si.getForwardRelayRecipientTB(c, kHash, std::nullopt, r);
     }},
    {"insertForwardOwnerTB",
     [](SystemInstance& si, int c) {
       si.insertForwardOwnerTB(c, "carol", "Carol", "f.vsm", kHash, "kdf_1", 4, kPoints, 1, true,
                               false, 5);
     },
     true},
    {"updateForwardOwnerTB",
     [](SystemInstance& si, int c) {
       si.updateForwardOwnerTB(c, "carol", kHash, "kdf_1", 4, kPoints, 1, true, true, 5);
     }},
    {"isRecipientExistForwardOwnerTB",
     [](SystemInstance& si, int c) {
       int32_t s = 0;
       si.isRecipientExistForwardOwnerTB(c, "carol", kHash, s);
     }},
    {"getForwardOwnerTB", [](SystemInstance& si, int c) { si.getForwardOwnerTB(c, kHash); }},
    {"updateForwardOwnerStateTB",
     [](SystemInstance& si, int c) { si.updateForwardOwnerStateTB(c, kHash, kActive); }},
    {"updateForwardOwnerStateTB revoked",
     [](SystemInstance& si, int c) { si.updateForwardOwnerStateTB(c, kHash, kRevoked); }},
    {"updateForwardOwnerFileAttributesTB",
     [](SystemInstance& si, int c) {
       si.updateForwardOwnerFileAttributesTB(c, "carol", kHash, 5, true, true);
     }},
    {"updateForwardOwnerRecipientStateTB",
     [](SystemInstance& si, int c) {
       si.updateForwardOwnerRecipientStateTB(c, "carol", kHash, kActive);
     }},
    {"getWaitingForwardOwnerTB of a recipient",
     [](SystemInstance& si, int c) {
       std::string e, n;
       si.getWaitingForwardOwnerTB(c, kHash, "carol", e, n);
     }},
    {"getWaitingForwardOwnerTB of anyone",
     [](SystemInstance& si, int c) {
       std::string e, n;
       si.getWaitingForwardOwnerTB(c, kHash, std::nullopt, e, n);
     }},
    {"insertForwardRecipientTB",
     [](SystemInstance& si, int c) {
       si.insertForwardRecipientTB(c + 1, c, "f.vsm", kHash, "kdf_1", kActive, 4, kPoints, 5, true,
                                   true);
     },
     true},
    {"requestForwardRecipientTB",
     [](SystemInstance& si, int c) {
       si.requestForwardRecipientTB(c, "g.vsm", kOtherHash, "kdf_1");
     }},
    {"updateForwardRecipientSplitKeysStateTB",
     [](SystemInstance& si, int c) {
       si.updateForwardRecipientSplitKeysStateTB(c, kHash, kActive);
     }},
    {"updateForwardRecipientSplitKeysStateTB revoked",
     [](SystemInstance& si, int c) {
       si.updateForwardRecipientSplitKeysStateTB(c, kHash, kRevoked);
     }},
    {"getForwardRecipientSplitKeysTB",
     [](SystemInstance& si, int c) { si.getForwardRecipientSplitKeysTB(c, kHash); }},
    {"revokeForwardRecipientTB",
     [](SystemInstance& si, int c) { si.revokeForwardRecipientTB(c, kHash, "kdf_1"); }},
    {"deleteOtherRecordRevocationTB",
     [](SystemInstance& si, int c) { si.deleteOtherRecordRevocationTB(c, kHash, "kdf_1"); }},
    {"updateForwardRecipientSplitKeysFileAttributesTB",
     [](SystemInstance& si, int c) {
       si.updateForwardRecipientSplitKeysFileAttributesTB(c, kHash, 1, 1, 5, "kdf_1", kPoints);
     }},
    {"getOwnersForwardRecipientSplitKeysPointsTB",
     [](SystemInstance& si, int c) {
       int m = 0;
       std::string p;
       si.getOwnersForwardRecipientSplitKeysPointsTB(c, kHash, m, p);
     }},

    {"deleteOtherSentSplitKeysForFileTB",
     [](SystemInstance& si, int c) { si.deleteOtherSentSplitKeysForFileTB(c, kHash, "f.vsm"); }},
    {"deleteSentSplitKeysForFileTB",
     [](SystemInstance& si, int c) { si.deleteSentSplitKeysForFileTB(c, kHash); }},
    {"deleteNamedSentSplitKeysForFileTB",
     [](SystemInstance& si, int c) { si.deleteNamedSentSplitKeysForFileTB(c, kHash, "f.vsm"); }},
    {"deleteReceivedSplitKeysForFileTB",
     [](SystemInstance& si, int c) { si.deleteReceivedSplitKeysForFileTB(c, kOtherHash); }},
    {"deleteFileFormFileTB", [](SystemInstance& si, int c) { si.deleteFileFormFileTB(c, kHash); }},
    {"deleteForwardRecipientSplitKeysForFileTB",
     [](SystemInstance& si, int c) { si.deleteForwardRecipientSplitKeysForFileTB(c, kHash); }},
    // Chat deletion runs every per-chat delete of the tables.
    {"deleteChatRoom", [](SystemInstance& si, int c) { si.deleteChatRoom(c); }},
};

TEST(StatementPlans, NoTableMethodReadsAWholeGrowingTable) {
  // Created before the instance, so whatever connection opens while it is built is traced.
  StatementCatcher catcher;
  ScratchDir dir;
  SystemInstance si;
  // Stopped before RawDb opens, so its EXPLAIN and schema queries are never caught as the
  // instance's statements.
  catcher.stopWatchingNewConnections();
  RawDb raw(si.getDatabasePath());
  // Other chats' rows in every table, for each lookup to pass over.
  for (int chat = 100; chat < 108; chat += 2) {
    // Chats 100, 102, 104 and 106 get every kind of row. Each lookup for chat 7 then has other
    // chats' rows to pass over.
    for (const Call& call : kCalls) {
      if (call.writesRow) call.run(si, chat);
    }
  }
  // Drops the setup statements, so the first call's list holds only its own.
  catcher.take();

  // Chat 7, and chat 8 for forwards, hold no background rows. The writes early in kCalls give the
  // later lookups chat 7 rows to find, before the deletes at the end remove them.
  for (const Call& call : kCalls) {
    call.run(si, 7);
    const std::vector<std::string> statements = catcher.take();
    // A call that ran nothing would pass the plan check with nothing checked, so it counts as a
    // failure.
    EXPECT_FALSE(statements.empty()) << call.method << " ran no statement";
    for (const std::string& sql : statements) {
      std::string reads;
      for (const std::string& line : wholeTableReads(raw, sql)) reads += "\n  " + line;
      // Every statement of every call must show no SCAN of a growing table. The message gives the
      // statement and each offending plan line.
      EXPECT_TRUE(reads.empty()) << call.method << ": " << sql << reads;
    }
  }
}

}  // namespace
