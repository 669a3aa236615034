// Forward table methods (relay, owner and recipient sides), each test on a
// fresh state database in its own scratch directory.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "scratch_dir.h"
#include "vsm_raw_table.h"
#include "vsm_si.h"

namespace {

// These are two distinct 64-character digests; kOtherHash is the digest that no seeded row
// carries.
const std::string kHash(64, 'c');
const std::string kOtherHash(64, 'd');
// Encrypted points are bytes; zero bytes must survive.
const std::string kPoints("\x00\x01\x00\xff\x00", 5);
// Replacement points, also holding zero bytes, show that an update rewrites the blob whole.
const std::string kNewPoints("\x7f\x00\x00\x00", 4);

// The one text the query answers, "" for NULL.
std::string textValue(const std::string& sql) {
  // Each call opens its own connection and reads column 0 of the first row; a query with no row
  // fails the EXPECT.
  rawtable::Connection db = rawtable::open();
  rawtable::Statement st = rawtable::prepare(db.get(), sql);
  EXPECT_EQ(sqlite3_step(st.get()), SQLITE_ROW) << sql;
  const unsigned char* text = sqlite3_column_text(st.get(), 0);
  // sqlite3_column_text returns null for a NULL column, which is mapped to "".
  return text == nullptr ? "" : reinterpret_cast<const char*>(text);
}

// Runs SQL from a connection of the test's own.
void execSql(const std::string& sql) {
  rawtable::Connection db = rawtable::open();
  // No callback is given, and a failure is reported as a test failure naming the SQL.
  EXPECT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

// Each test gets a fresh ScratchDir, LogCapture and SystemInstance; members are built in declared
// order, dir and log before si, and destroyed in reverse.
class ForwardTables : public ::testing::Test {
 protected:
  // The relay state of the row that the recipient chat's lookup finds.
  int relayStateOf(int recipientId, const std::string& hash = kHash) {
    // The preset -1 shows through if the getter leaves the state unwritten.
    int state = -1;
    // Owner 0 selects the lookup by recipient chat, and the three nullopt skip peer, name and
    // file.
    EXPECT_EQ(si.getForwardRelayTB(0, recipientId, hash, std::nullopt, std::nullopt,
                                   std::nullopt, state),
              VSM_SUCCESS);
    return state;
  }

  // One row in each forward table, all for digest kHash.
  void seedOneRowPerTable() {
    // This seeds relay owner 5 to recipient 11, an owner record for chat 21 with email "bob", and
    // a recipient record from owner 5 through relay 21.
    ASSERT_EQ(si.insertForwardRelayTB(5, 11, "Bob", "f.vsm", kHash, 1), VSM_SUCCESS);
    ASSERT_EQ(si.insertForwardOwnerTB(21, "bob", "Bob", "f.vsm", kHash, "kdf", 4, kPoints, 1,
                                      true, true, 5),
              VSM_SUCCESS);
    ASSERT_EQ(si.insertForwardRecipientTB(5, 21, "f.vsm", kHash, "kdf", 1, 4, kPoints, 5, true,
                                          true),
              VSM_SUCCESS);
  }

  ScratchDir dir;
  LogCapture log;
  SystemInstance si;
};

// Relay rows are looked up by owner or by recipient, listed per owner, state-updated by owner or
// recipient, and deleted by owning chat only.
TEST_F(ForwardTables, RelayRowsAreFoundFromEitherSideAndListedPerOwner) {
  // The seed is owner 5 to recipients 11, 12 and 13 on "f.vsm" and owner 6 to 14 on "g.vsm", all
  // with kHash in state 0.
  ASSERT_EQ(si.insertForwardRelayTB(5, 11, "Bob", "f.vsm", kHash, 0), VSM_SUCCESS);
  ASSERT_EQ(si.insertForwardRelayTB(5, 12, "Carol", "f.vsm", kHash, 0), VSM_SUCCESS);
  ASSERT_EQ(si.insertForwardRelayTB(5, 13, "Dan", "f.vsm", kHash, 0), VSM_SUCCESS);
  ASSERT_EQ(si.insertForwardRelayTB(6, 14, "Eve", "g.vsm", kHash, 0), VSM_SUCCESS);

  int peer = 0, state = -1;
  std::string name, file;
  // Owner 5 matches three rows, and the first inserted, recipient 11, is returned.
  ASSERT_EQ(si.getForwardRelayTB(5, 0, kHash, peer, name, file, state), VSM_SUCCESS);
  EXPECT_EQ(peer, 11);  // by owner: the first recipient
  EXPECT_EQ(name, "Bob");
  EXPECT_EQ(file, "f.vsm");
  EXPECT_EQ(state, 0);
  // The five-argument form omits file and state.
  ASSERT_EQ(si.getForwardRelayTB(0, 12, kHash, peer, name), VSM_SUCCESS);
  EXPECT_EQ(peer, 5);  // by recipient: the owner
  EXPECT_EQ(name, "Carol");

  // The preset 99 shows that the call appends to the vector rather than replacing it.
  std::vector<int> ids = {99};
  ASSERT_EQ(si.getForwardReceipientIdsTB(5, kHash, ids), VSM_SUCCESS);
  EXPECT_EQ(ids, (std::vector<int>{99, 11, 12, 13}));
  // log.contains matches part of a line; the entry naming 13, the last id appended, is the one
  // checked.
  EXPECT_TRUE(log.contains("TB: matching chatIds found: [13]"));
  // No row of owner 5 has kOtherHash, so the call succeeds and the vector keeps its four entries.
  ASSERT_EQ(si.getForwardReceipientIdsTB(5, kOtherHash, ids), VSM_SUCCESS);
  EXPECT_EQ(ids.size(), 4u);

  // A non-zero owner wins over the recipient given with it.
  ASSERT_EQ(si.updateRecipientForwardRelayStateTB(5, 12, kHash,
                                                  VSM_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_OWNER),
            VSM_SUCCESS);
  // Since owner 5 was given, recipient 12 is ignored: all three of owner 5's rows read back the
  // new state, 6, while owner 6's row for 14 stays 0.
  EXPECT_TRUE(log.contains("TB: Updated in the TB ForwardRequest \n"));
  for (int recipient : {11, 12, 13}) EXPECT_EQ(relayStateOf(recipient), 6) << recipient;
  EXPECT_EQ(relayStateOf(14), 0);
  // Owner 0 switches to matching by recipient, so only the row for 12 changes, to 7, and 13 keeps
  // 6.
  ASSERT_EQ(si.updateRecipientForwardRelayStateTB(
                0, 12, kHash, VSM_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_RECIPIENT),
            VSM_SUCCESS);
  EXPECT_EQ(relayStateOf(12), 7);
  EXPECT_EQ(relayStateOf(13), 6);
  // Only owner 6's row changes, with 14 reading 3; owner 5's rows keep 6.
  ASSERT_EQ(si.updateOwnerForwardRelayTB(6, kHash, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED),
            VSM_SUCCESS);
  EXPECT_EQ(relayStateOf(14), 3);
  EXPECT_EQ(relayStateOf(11), 6);

  // Deleting a chat removes the forwards it owns, not those it received.
  ASSERT_EQ(si.deleteForwardRelaySplitKeysTB(12), VSM_SUCCESS);
  // Chat 12 is only a recipient, so all four rows remain.
  EXPECT_EQ(rawtable::intValue("SELECT count(*) FROM ForwardRelaySplitKeys"), 4);
  ASSERT_EQ(si.deleteForwardRelaySplitKeysTB(5), VSM_SUCCESS);
  EXPECT_TRUE(log.contains("TB: Delete peer [5]"));
  // Owner 5's three rows are gone and only owner 6's row is left.
  EXPECT_EQ(rawtable::intValue("SELECT count(*) FROM ForwardRelaySplitKeys"), 1);
}

// Exactly one of owner and recipient may be non-zero: both zero falls to the recipient lookup, and
// both set is refused.
TEST_F(ForwardTables, RelayLookupTakesExactlyOneSide) {
  // This row's recipient is 0, so the both-zero lookup below can find it.
  ASSERT_EQ(si.insertForwardRelayTB(5, 0, "Nobody", "z.vsm", kHash, 2), VSM_SUCCESS);

  // Both zero: looked up as recipient chat 0.
  int peer = -1;
  std::string file;
  // Name is skipped with nullopt; peer and file are filled from the row.
  ASSERT_EQ(si.getForwardRelayTB(0, 0, kHash, peer, std::nullopt, file), VSM_SUCCESS);
  EXPECT_EQ(peer, 5);
  EXPECT_EQ(file, "z.vsm");

  // Both non-zero: refused before any statement, even on a closed connection.
  si.closeDatabase();
  log.clear();
  peer = -1;
  std::string name = "preset";
  int state = -1;
  // The call is refused with VSM_ONLY_ONE_PEER_IS_ALLOWED before any statement: no output changes
  // and nothing is logged, although the connection is closed.
  EXPECT_EQ(si.getForwardRelayTB(5, 12, kHash, peer, name, file, state),
            VSM_ONLY_ONE_PEER_IS_ALLOWED);
  EXPECT_EQ(peer, -1);
  EXPECT_EQ(name, "preset");
  EXPECT_EQ(file, "z.vsm");
  EXPECT_EQ(state, -1);
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(ForwardTables, OwnerRecordLivesThroughRequestAnswerAndRevocation) {
  // The clock is read around each write to bracket the expiry, which is computed from the time
  // inside the call.
  int64_t before = rawtable::nowSeconds();
  // Access time 15 works out to an expiry 15*60 seconds after the insert, as the bounds below
  // check.
  ASSERT_EQ(si.insertForwardOwnerTB(21, "bob@example.org", "Bob", "f.vsm", kHash, "kdf-1", 4,
                                    kPoints, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION,
                                    true, false, 15),
            VSM_SUCCESS);
  int64_t after = rawtable::nowSeconds();

  int32_t state = 0;
  ASSERT_EQ(si.isRecipientExistForwardOwnerTB(21, "bob@example.org", kHash, state), VSM_SUCCESS);
  EXPECT_EQ(state, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION);
  EXPECT_TRUE(
      log.contains("TB: Func [isRecipientExistForwardOwnerTB] Requested forwarding record exists"));
  state = -1;
  // An unknown email gives VSM_NATIVE_DB_ZERO_ROW_FOUND, and state keeps its -1.
  EXPECT_EQ(si.isRecipientExistForwardOwnerTB(21, "eve@example.org", kHash, state),
            VSM_NATIVE_DB_ZERO_ROW_FOUND);
  EXPECT_EQ(state, -1);

  std::string file, email, name, kdf, points;
  uint32_t minShares = 0;
  int rowState = 0;
  int64_t expiry = 0;
  bool download = false, forward = true;
  int32_t access = 0;
  // This reads every column of the chat-21 kHash record into the locals, and is reused after each
  // write.
  auto readAll = [&] {
    return si.getForwardOwnerTB(21, kHash, file, email, name, kdf, minShares, points, rowState,
                                expiry, download, forward, access);
  };
  ASSERT_EQ(readAll(), VSM_SUCCESS);
  EXPECT_EQ(file, "f.vsm");
  EXPECT_EQ(email, "bob@example.org");
  EXPECT_EQ(name, "Bob");
  EXPECT_EQ(kdf, "kdf-1");
  EXPECT_EQ(minShares, 4u);
  // The five-byte blob with zero bytes round-trips intact.
  EXPECT_EQ(points, kPoints);
  EXPECT_EQ(rowState, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION);
  EXPECT_GE(expiry, before + 15 * 60);
  EXPECT_LE(expiry, after + 15 * 60);
  EXPECT_TRUE(download);
  EXPECT_FALSE(forward);
  EXPECT_EQ(access, 15);

  // The owner answers: every value of the record is rewritten.
  before = rawtable::nowSeconds();
  // Access time 0 puts the expiry at the moment of the update, between before and after.
  ASSERT_EQ(si.updateForwardOwnerTB(21, "bob@example.org", kHash, "kdf-2", 4, kNewPoints,
                                    VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, false, true, 0),
            VSM_SUCCESS);
  after = rawtable::nowSeconds();
  ASSERT_EQ(readAll(), VSM_SUCCESS);
  EXPECT_EQ(kdf, "kdf-2");
  EXPECT_EQ(points, kNewPoints);
  EXPECT_EQ(rowState, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE);
  EXPECT_GE(expiry, before);
  EXPECT_LE(expiry, after);
  EXPECT_FALSE(download);
  EXPECT_TRUE(forward);
  EXPECT_EQ(access, 0);

  before = rawtable::nowSeconds();
  // 60 gives an expiry 3600 seconds ahead, and the download, forward and access values are
  // replaced.
  ASSERT_EQ(si.updateForwardOwnerFileAttributesTB(21, "bob@example.org", kHash, 60, true, true),
            VSM_SUCCESS);
  after = rawtable::nowSeconds();
  ASSERT_EQ(readAll(), VSM_SUCCESS);
  EXPECT_GE(expiry, before + 3600);
  EXPECT_LE(expiry, after + 3600);
  EXPECT_TRUE(download);
  EXPECT_TRUE(forward);
  EXPECT_EQ(access, 60);

  // Revoked: state and expiry only; points and rights stay.
  before = rawtable::nowSeconds();
  // Revocation sets the state and moves the expiry to now; points, min shares, rights and access
  // keep their values.
  ASSERT_EQ(si.updateForwardOwnerStateTB(21, kHash, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED),
            VSM_SUCCESS);
  after = rawtable::nowSeconds();
  EXPECT_TRUE(log.contains("TB: Updated in the TB ForwardOwnerSplitKeys \n"));
  ASSERT_EQ(readAll(), VSM_SUCCESS);
  EXPECT_EQ(rowState, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  EXPECT_GE(expiry, before);
  EXPECT_LE(expiry, after);
  EXPECT_EQ(points, kNewPoints);
  EXPECT_EQ(minShares, 4u);
  EXPECT_TRUE(download);
  EXPECT_EQ(access, 60);

  // Other states change the state alone.
  const int64_t revokedAt = expiry;
  // A state other than revoked changes the state only, so the expiry stays at the revocation time.
  ASSERT_EQ(si.updateForwardOwnerStateTB(
                21, kHash, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION),
            VSM_SUCCESS);
  ASSERT_EQ(readAll(), VSM_SUCCESS);
  EXPECT_EQ(rowState, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION);
  EXPECT_EQ(expiry, revokedAt);

  // This deletes by chat 21, so the next read finds no row.
  ASSERT_EQ(si.deleteForwardOwnerSplitKeysTB(21), VSM_SUCCESS);
  EXPECT_EQ(readAll(), VSM_NATIVE_DB_ZERO_ROW_FOUND);
}

// With empty points stored, the getter leaves the points output as passed but still writes
// minShares.
TEST_F(ForwardTables, OwnerRecordWithoutPointsLeavesThePointsOutputAsPassed) {
  ASSERT_EQ(si.insertForwardOwnerTB(21, "bob@example.org", "Bob", "f.vsm", kHash, "kdf", 4, "",
                                    VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED, false, false, 0),
            VSM_SUCCESS);
  std::string points = "caller's";
  uint32_t minShares = 0;
  // Nullopt skips file, email, name and kdf; the outputs after points are omitted.
  ASSERT_EQ(si.getForwardOwnerTB(21, kHash, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, minShares, points),
            VSM_SUCCESS);
  EXPECT_EQ(minShares, 4u);
  EXPECT_EQ(points, "caller's");
}

// One recipient record for relay 21 is followed through arrival, a duplicate forward, the owner's
// answer, activation, revocation and deletion.
TEST_F(ForwardTables, RecipientRecordLivesThroughArrivalAnswerAndRevocation) {
  int64_t before = rawtable::nowSeconds();
  // The first arrival has no kdf, state NONE, no points and access 0, so its expiry is the insert
  // time.
  ASSERT_EQ(si.insertForwardRecipientTB(5, 21, "f.vsm", kHash, "", VSM_SPLITKEYS_STATE_TYPE_NONE,
                                        4, "", 0, false, false),
            VSM_SUCCESS);
  int64_t after = rawtable::nowSeconds();
  // The same forward again: nothing changes, still success.
  ASSERT_EQ(si.insertForwardRecipientTB(5, 21, "f.vsm", kHash, "kdf-X", 2, 3, kPoints, 10, true,
                                        true),
            VSM_SUCCESS);
  // The second insert for the same relay and digest also logs creation, yet the table holds one
  // row and the first row's values stand.
  EXPECT_EQ(log.count("Records created Successfully!"), 2);
  EXPECT_EQ(rawtable::intValue("SELECT count(*) FROM ForwardRecipientSplitKeys"), 1);

  int minShare = 0;
  std::string points = "caller's";
  // No points are stored, so the output keeps "caller's" while minShare reads 4.
  ASSERT_EQ(si.getOwnersForwardRecipientSplitKeysPointsTB(21, kHash, minShare, points),
            VSM_SUCCESS);
  EXPECT_EQ(minShare, 4);
  EXPECT_EQ(points, "caller's");
  std::string kdf = "preset";
  int state = -1;
  int64_t expiry = 0;
  ASSERT_EQ(si.getForwardRecipientSplitKeysTB(21, kHash, kdf, state, expiry), VSM_SUCCESS);
  // "preset" is replaced by the stored empty kdf name, unlike the points output above.
  EXPECT_EQ(kdf, "");
  EXPECT_EQ(state, VSM_SPLITKEYS_STATE_TYPE_NONE);
  EXPECT_GE(expiry, before);
  EXPECT_LE(expiry, after);
  EXPECT_TRUE(log.contains("TB: Func [getForwardRecipientSplitKeysTB] relayId 21 Filename: " +
                           kHash));

  // The owner's answer arrives through the relay.
  before = rawtable::nowSeconds();
  // The 1, 0 and 30 land as can_download 1, can_forward 0 and access_time 30, which the query
  // below folds into 101.
  ASSERT_EQ(si.updateForwardRecipientSplitKeysFileAttributesTB(21, kHash, 1, 0, 30, "kdf-1",
                                                               kPoints),
            VSM_SUCCESS);
  after = rawtable::nowSeconds();
  EXPECT_TRUE(log.contains(
      "TB: [updateForwardRecipientSplitKeysFileAttributesTB] Updated in the TB "
      "ForwardRecipientSplitKeys"));
  // The state is set by its own call after the attributes.
  ASSERT_EQ(si.updateForwardRecipientSplitKeysStateTB(21, kHash,
                                                      VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE),
            VSM_SUCCESS);
  ASSERT_EQ(si.getOwnersForwardRecipientSplitKeysPointsTB(21, kHash, minShare, points),
            VSM_SUCCESS);
  EXPECT_EQ(points, kPoints);
  EXPECT_EQ(minShare, 4);
  ASSERT_EQ(si.getForwardRecipientSplitKeysTB(21, kHash, kdf, state, expiry), VSM_SUCCESS);
  EXPECT_EQ(kdf, "kdf-1");
  EXPECT_EQ(state, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE);
  // The expiry is 1800 seconds (30 minutes) past the attributes update.
  EXPECT_GE(expiry, before + 1800);
  EXPECT_LE(expiry, after + 1800);
  EXPECT_EQ(rawtable::intValue("SELECT can_download * 100 + can_forward * 10 + (access_time = 30) "
                   "FROM ForwardRecipientSplitKeys"),
            101);

  // Revoked wipes points, rights and access time and ends the access now.
  before = rawtable::nowSeconds();
  // Revocation zeroes points, rights and access time and sets the expiry to now.
  ASSERT_EQ(si.updateForwardRecipientSplitKeysStateTB(21, kHash,
                                                      VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED),
            VSM_SUCCESS);
  after = rawtable::nowSeconds();
  points = "caller's";
  // With points empty again, the output keeps its preset and minShare reads 0.
  ASSERT_EQ(si.getOwnersForwardRecipientSplitKeysPointsTB(21, kHash, minShare, points),
            VSM_SUCCESS);
  EXPECT_EQ(minShare, 0);
  EXPECT_EQ(points, "caller's");
  // Points length, both rights and access time are checked in one expression that must come to 0.
  EXPECT_EQ(rawtable::intValue("SELECT length(owners_share_points) + can_download + can_forward + "
                   "access_time FROM ForwardRecipientSplitKeys"),
            0);
  ASSERT_EQ(si.getForwardRecipientSplitKeysTB(21, kHash, std::nullopt, state, expiry),
            VSM_SUCCESS);
  EXPECT_EQ(state, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  EXPECT_GE(expiry, before);
  EXPECT_LE(expiry, after);

  // This deletes by relay 21 and digest, which empties the table.
  ASSERT_EQ(si.deleteForwardRecipientSplitKeysForFileTB(21, kHash), VSM_SUCCESS);
  EXPECT_TRUE(log.contains("TB: [deleteForwardRecipientSplitKeysForFileTB] Delete file [" +
                           kHash + "] peer [21]"));
  EXPECT_EQ(rawtable::intValue("SELECT count(*) FROM ForwardRecipientSplitKeys"), 0);
}

// A revocation stands on the recipient whether or not it held a record of
// the file yet; later state changes leave a revoked record as it is.
TEST_F(ForwardTables, RecipientRevocationStandsWithOrWithoutARecord) {
  // Each row is rendered as owner, relay, quoted file, digest match, quoted kdf, state, min share,
  // points length, rights and access time, with rows space-separated in insertion order.
  const std::string rows =
      "SELECT group_concat(owner_chat_id || ',' || relay_chat_id || ',' || quote(file_name) || "
      "',' || (file_hash = '" + kHash + "') || ',' || quote(kdf_name) || ',' || state || ',' || "
      "min_share || ',' || length(owners_share_points) || ',' || can_download || ',' || "
      "can_forward || ',' || access_time, ' ') FROM (SELECT * FROM ForwardRecipientSplitKeys "
      "ORDER BY splitkeys_id);";
  const int64_t before = rawtable::nowSeconds();
  // A record held: revoked and wiped, nothing added.
  ASSERT_EQ(si.insertForwardRecipientTB(5, 21, "f.vsm", kHash, "kdf", 1, 4, kPoints, 5, true,
                                        true),
            VSM_SUCCESS);
  // Relay 21 holds a record: it keeps kdf 'kdf', not the revocation's 'kdf-other', takes state 3,
  // and zeroes min share, points, rights and access.
  ASSERT_EQ(si.revokeForwardRecipientTB(21, kHash, "kdf-other"), VSM_SUCCESS);
  // None held yet, twice: one revoked record of the digest alone, naming
  // the revocation's record; revocations naming two records, or one none,
  // leave it naming none.
  ASSERT_EQ(si.revokeForwardRecipientTB(22, kHash, "kdf-old"), VSM_SUCCESS);
  // The repeat for relay 22 adds no second row; the one row has owner 0, file '' and kdf
  // 'kdf-old'.
  ASSERT_EQ(si.revokeForwardRecipientTB(22, kHash, "kdf-old"), VSM_SUCCESS);
  // Relay 25 is revoked naming two different records, so its row ends with kdf ''.
  ASSERT_EQ(si.revokeForwardRecipientTB(25, kHash, "kdf-old"), VSM_SUCCESS);
  ASSERT_EQ(si.revokeForwardRecipientTB(25, kHash, "kdf-new"), VSM_SUCCESS);
  // For relay 26, the revocation naming none between two naming 'kdf-old' leaves '' after the last
  // one too.
  ASSERT_EQ(si.revokeForwardRecipientTB(26, kHash, "kdf-old"), VSM_SUCCESS);
  ASSERT_EQ(si.revokeForwardRecipientTB(26, kHash, ""), VSM_SUCCESS);
  ASSERT_EQ(si.revokeForwardRecipientTB(26, kHash, "kdf-old"), VSM_SUCCESS);
  // None for the owner chat of a relay of the digest (this side forwarded
  // it), nor for an empty digest.
  ASSERT_EQ(si.insertForwardRelayTB(23, 11, "Bob", "f.vsm", kOtherHash, 7), VSM_SUCCESS);
  // Chat 23 owns a relay row for kOtherHash, so no recipient row is made.
  ASSERT_EQ(si.revokeForwardRecipientTB(23, kOtherHash, "kdf"), VSM_SUCCESS);
  ASSERT_EQ(si.revokeForwardRecipientTB(24, "", "kdf"), VSM_SUCCESS);
  // Four rows result: relay 21's held record and one each for 22, 25 and 26, with none for 23 or
  // 24.
  EXPECT_EQ(textValue(rows),
            "5,21,'f.vsm',1,'kdf',3,0,0,0,0,0 0,22,'',1,'kdf-old',3,0,0,0,0,0 "
            "0,25,'',1,'',3,0,0,0,0,0 0,26,'',1,'',3,0,0,0,0,0");
  // Each revocation put its expiry between the test's start and now.
  EXPECT_GE(rawtable::intValue("SELECT min(expiry_time) FROM ForwardRecipientSplitKeys"), before);
  EXPECT_LE(rawtable::intValue("SELECT max(expiry_time) FROM ForwardRecipientSplitKeys"),
            rawtable::nowSeconds());

  // Another record moves on; the revoked ones stay revoked.
  ASSERT_EQ(si.insertForwardRecipientTB(5, 27, "f.vsm", kHash, "kdf", 1, 4, kPoints, 5, true,
                                        true),
            VSM_SUCCESS);
  // Only the unrevoked relay 27 moves to state 2; 21 and 22 stay 3.
  for (int relay : {21, 22, 27}) {
    ASSERT_EQ(si.updateUnrevokedForwardRecipientStateTB(
                  relay, kHash, VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST),
              VSM_SUCCESS);
  }
  EXPECT_EQ(textValue("SELECT group_concat(relay_chat_id || ':' || state, ' ') FROM (SELECT * "
                      "FROM ForwardRecipientSplitKeys ORDER BY splitkeys_id);"),
            "21:3 22:3 25:3 26:3 27:2");
}

// Only the row a revocation left before any forward, naming a record other
// than the forward's, both named, gives way to the forward.
TEST_F(ForwardTables, ARevocationOfAnotherRecordGivesWayToTheForward) {
  // Revocations come before any forward: relay 21 names 'kdf-old' and relay 22 names none.
  ASSERT_EQ(si.revokeForwardRecipientTB(21, kHash, "kdf-old"), VSM_SUCCESS);
  ASSERT_EQ(si.revokeForwardRecipientTB(22, kHash, ""), VSM_SUCCESS);
  ASSERT_EQ(si.insertForwardRecipientTB(5, 23, "f.vsm", kHash, "kdf-old", 1, 4, kPoints, 5, true,
                                        true),
            VSM_SUCCESS);
  // Relay 23 received a forward before its revocation.
  ASSERT_EQ(si.revokeForwardRecipientTB(23, kHash, "kdf-old"), VSM_SUCCESS);
  // Relay 24 opened a request before its revocation.
  ASSERT_EQ(si.requestForwardRecipientTB(24, "f.vsm", kHash, "kdf-old"), VSM_SUCCESS);
  ASSERT_EQ(si.revokeForwardRecipientTB(24, kHash, "kdf-old"), VSM_SUCCESS);
  const struct {
    int relay;
    const char* forwardRecord;
    vsm_status_t removed;
  } cases[] = {
      {21, "kdf-old", VSM_NATIVE_DB_ZERO_ROW_FOUND},  // the forward's own revocation
      {21, "", VSM_NATIVE_DB_ZERO_ROW_FOUND},         // a forward naming none
      {22, "kdf-new", VSM_NATIVE_DB_ZERO_ROW_FOUND},  // a revocation naming none
      {23, "kdf-new", VSM_NATIVE_DB_ZERO_ROW_FOUND},  // a forward held
      {24, "kdf-new", VSM_NATIVE_DB_ZERO_ROW_FOUND},  // a copy opened early
      {25, "kdf-new", VSM_NATIVE_DB_ZERO_ROW_FOUND},  // nothing held
      {21, "kdf-new", VSM_SUCCESS},
      {21, "kdf-new", VSM_NATIVE_DB_ZERO_ROW_FOUND},  // gone
  };
  // The cases run in order: the earlier misses leave relay 21's row, so the seventh removes it and
  // the eighth finds it gone.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.relay) + " " + c.forwardRecord);
    EXPECT_EQ(si.deleteOtherRecordRevocationTB(c.relay, kHash, c.forwardRecord), c.removed);
  }
  // Only relay 21's row was removed.
  EXPECT_EQ(textValue("SELECT group_concat(relay_chat_id || ':' || state, ' ') FROM (SELECT * "
                      "FROM ForwardRecipientSplitKeys ORDER BY splitkeys_id);"),
            "22:3 23:3 24:3");
}

// An open that asks before the forward was stored keeps a record of the
// digest in state 2: the owner's answer fills it, and the forward completes
// it with its names, in whichever order the two come. The open asks only
// where no answer stands, and never past a revocation.
TEST_F(ForwardTables, AnOpensRequestKeepsARecordForTheAnswerAndTheForward) {
  // Rows are rendered as owner, relay, file, kdf, state, min share and points length; IFNULL turns
  // an empty table into "".
  const auto rows = [] {
    return textValue(
        "SELECT IFNULL(group_concat(owner_chat_id || ',' || relay_chat_id || ',' || file_name || "
        "',' || kdf_name || ',' || state || ',' || min_share || ',' || "
        "length(owners_share_points), ' '), '') FROM (SELECT * FROM ForwardRecipientSplitKeys "
        "ORDER BY splitkeys_id);");
  };
  // Asked before anything arrived: a record of its own, asked once.
  ASSERT_EQ(si.requestForwardRecipientTB(21, "f.vsm", kHash, "kdf"), VSM_SUCCESS);
  // A second request for 21 changes nothing and returns VSM_NATIVE_DB_ZERO_ROW_FOUND.
  EXPECT_EQ(si.requestForwardRecipientTB(21, "f.vsm", kHash, "kdf"), VSM_NATIVE_DB_ZERO_ROW_FOUND);
  // The request's row has owner 0, state 2, and no shares or points.
  EXPECT_EQ(rows(), "0,21,f.vsm,kdf,2,0,0");
  // The answer, then the forward: one record, active, the forward's names.
  ASSERT_EQ(si.updateForwardRecipientSplitKeysFileAttributesTB(21, kHash, 0, 0, 60, "kdf",
                                                               kPoints),
            VSM_SUCCESS);
  ASSERT_EQ(si.updateForwardRecipientSplitKeysStateTB(21, kHash,
                                                      VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE),
            VSM_SUCCESS);
  // Both forwards reach the request's row: it takes owner 5 and min share 4, keeps state 1 and its
  // 5-byte points, and no row is added.
  for (int forward = 0; forward < 2; ++forward) {
    ASSERT_EQ(si.insertForwardRecipientTB(5, 21, "f.vsm", kHash, "kdf", 0, 4, "", 0, false,
                                          false),
              VSM_SUCCESS);
  }
  EXPECT_EQ(rows(), "5,21,f.vsm,kdf,1,4,5");
  // The forward first and then the answer reach the same record too.
  ASSERT_EQ(si.requestForwardRecipientTB(22, "f.vsm", kHash, "kdf"), VSM_SUCCESS);
  // For relay 22 the forward after the request gives owner 5 and min share 4, but the row stays in
  // state 2 without points.
  ASSERT_EQ(si.insertForwardRecipientTB(5, 22, "f.vsm", kHash, "kdf", 0, 4, "", 0, false, false),
            VSM_SUCCESS);
  EXPECT_EQ(rows(), "5,21,f.vsm,kdf,1,4,5 5,22,f.vsm,kdf,2,4,0");

  // A standing answer is asked again only once its expiry lies behind; a
  // forward's record without an answer, at once.
  EXPECT_EQ(si.requestForwardRecipientTB(21, "f.vsm", kHash, "kdf"), VSM_NATIVE_DB_ZERO_ROW_FOUND);
  // Setting the expiry to 1 puts the answer behind the clock, so the next request goes through.
  execSql("UPDATE ForwardRecipientSplitKeys SET expiry_time = 1 WHERE relay_chat_id = 21;");
  EXPECT_EQ(si.requestForwardRecipientTB(21, "f.vsm", kHash, "kdf"), VSM_SUCCESS);
  // Relay 23 has a forward with access 60 but no answer, so its request is accepted at once.
  ASSERT_EQ(si.insertForwardRecipientTB(5, 23, "f.vsm", kHash, "kdf", 0, 4, "", 60, false, false),
            VSM_SUCCESS);
  EXPECT_EQ(si.requestForwardRecipientTB(23, "f.vsm", kHash, "kdf"), VSM_SUCCESS);

  // Refused, deleted or revoked: never asked again; a revocation that came
  // first leaves nothing to ask for.
  const int closed[] = {VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED,
                        VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED,
                        VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED};
  // Each closed state, even with an expired answer, refuses the request and keeps the state as
  // set.
  for (int state : closed) {
    SCOPED_TRACE(state);
    execSql("UPDATE ForwardRecipientSplitKeys SET expiry_time = 1, state = " +
                   std::to_string(state) + " WHERE relay_chat_id = 21;");
    EXPECT_EQ(si.requestForwardRecipientTB(21, "f.vsm", kHash, "kdf"),
              VSM_NATIVE_DB_ZERO_ROW_FOUND);
    EXPECT_EQ(textValue("SELECT state FROM ForwardRecipientSplitKeys WHERE relay_chat_id = 21;"),
              std::to_string(state));
  }
  // Relay 24 is revoked before any record, so its request is refused.
  ASSERT_EQ(si.revokeForwardRecipientTB(24, kHash, "kdf"), VSM_SUCCESS);
  EXPECT_EQ(si.requestForwardRecipientTB(24, "f.vsm", kHash, "kdf"), VSM_NATIVE_DB_ZERO_ROW_FOUND);
  EXPECT_EQ(textValue("SELECT group_concat(relay_chat_id || ':' || state, ' ') FROM (SELECT * "
                      "FROM ForwardRecipientSplitKeys ORDER BY splitkeys_id);"),
            "21:3 22:2 23:2 24:3");
  // The six refusals are two for relay 21 at first, three for the closed states, and one for relay
  // 24.
  EXPECT_EQ(log.count("TB: [requestForwardRecipientTB] No row changed"), 6);
}

// A relay is revoked once any of its rows of the recipient chat and digest
// is, whatever the other rows say.
TEST_F(ForwardTables, RelayIsRevokedByAnyRevokedRow) {
  // Recipient 11 on kHash has rows in states 3 and 0; recipient 12 has 7 on kHash and 3 on
  // kOtherHash.
  ASSERT_EQ(si.insertForwardRelayTB(5, 11, "Bob", "f.vsm", kHash, 3), VSM_SUCCESS);
  ASSERT_EQ(si.insertForwardRelayTB(5, 11, "Bob", "f.vsm", kHash, 0), VSM_SUCCESS);
  ASSERT_EQ(si.insertForwardRelayTB(5, 12, "Carol", "f.vsm", kHash, 7), VSM_SUCCESS);
  ASSERT_EQ(si.insertForwardRelayTB(5, 12, "Carol", "g.vsm", kOtherHash, 3), VSM_SUCCESS);
  // Recipient 13 has no row, and the call still succeeds with false.
  const struct {
    int recipient;
    const std::string& hash;
    bool revoked;
  } cases[] = {{11, kHash, true}, {12, kHash, false}, {12, kOtherHash, true}, {13, kHash, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipient);
    // The output is preset to the opposite of the expected answer, so the check proves it was
    // written.
    bool revoked = !c.revoked;
    EXPECT_EQ(si.isForwardRelayRevokedTB(c.recipient, c.hash, revoked), VSM_SUCCESS);
    EXPECT_EQ(revoked, c.revoked);
  }
}

// Each getter that matches nothing returns VSM_NATIVE_DB_ZERO_ROW_FOUND, logs "Zero row found"
// with its name, and writes none of its outputs.
TEST_F(ForwardTables, GettersThatFindNoRowLeaveEveryOutputAsPassed) {
  seedOneRowPerTable();
  // The relay row names its recipient, as once a request of it was relayed
  // (a row that names nobody takes an answer for anyone).
  ASSERT_EQ(si.updateForwardRelayRequestTB(11, kHash, "bob", 1), VSM_SUCCESS);

  // These presets are shared by every case, and every output is bound to them, so any write would
  // show.
  std::string text = "preset";
  int number = 42;
  uint32_t count = 42;
  int64_t big = 42;
  bool flag = true;
  struct Case {
    const char* method;
    std::function<vsm_status_t()> call;
  };
  // Each case misses on its digest, recipient, email, state or chat; for example, recipient 12 has
  // no relay row.
  const std::vector<Case> cases = {
      {"getForwardRelayTB",
       [&] { return si.getForwardRelayTB(5, 0, kOtherHash, number, text, text, number); }},
      {"getForwardRelayTB",
       [&] { return si.getForwardRelayTB(0, 12, kHash, number, text, text, number); }},
      {"getForwardRelayRecipientTB",
       [&] { return si.getForwardRelayRecipientTB(5, kHash, "eve", number); }},
      {"getForwardRelayRecipientTB",
       [&] { return si.getForwardRelayRecipientTB(5, kOtherHash, std::nullopt, number); }},
      {"isRecipientExistForwardOwnerTB",
       [&] { return si.isRecipientExistForwardOwnerTB(22, "bob", kHash, number); }},
      // The one record is not waiting.
      {"getWaitingForwardOwnerTB",
       [&] { return si.getWaitingForwardOwnerTB(21, kHash, std::nullopt, text, text); }},
      {"getForwardOwnerTB",
       [&] {
         return si.getForwardOwnerTB(22, kHash, text, text, text, text, count, text, number, big,
                                     flag, flag, number);
       }},
      {"getForwardRecipientSplitKeysTB",
       [&] { return si.getForwardRecipientSplitKeysTB(21, kOtherHash, text, number, big); }},
      {"getOwnersForwardRecipientSplitKeysPointsTB",
       [&] { return si.getOwnersForwardRecipientSplitKeysPointsTB(22, kHash, number, text); }},
  };
  // The log is cleared so the "Zero row found" line must come from this call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    log.clear();
    EXPECT_EQ(c.call(), VSM_NATIVE_DB_ZERO_ROW_FOUND);
    EXPECT_TRUE(log.contains(std::string("TB: [") + c.method + "] Zero row found"));
    EXPECT_EQ(text, "preset");
    EXPECT_EQ(number, 42);
    EXPECT_EQ(count, 42u);
    EXPECT_EQ(big, 42);
    EXPECT_TRUE(flag);
  }
}

// Writes whose key matches no seeded row succeed and leave all three forward tables byte-for-byte
// unchanged.
TEST_F(ForwardTables, WritesThatMatchNoRowSucceedAndChangeNothing) {
  seedOneRowPerTable();
  const std::vector<std::string> tables = {"ForwardRelaySplitKeys", "ForwardOwnerSplitKeys",
                                           "ForwardRecipientSplitKeys"};
  std::vector<std::string> dumps;
  // Each table is dumped before the writes; after them each dump must be identical.
  for (const std::string& table : tables) dumps.push_back(rawtable::dump(table));

  // Each write names an owner, recipient, chat, email or digest that no seeded row carries.
  const std::vector<std::function<vsm_status_t()>> writes = {
      [&] { return si.updateRecipientForwardRelayStateTB(6, 11, kHash, 3); },
      [&] { return si.updateRecipientForwardRelayStateTB(0, 11, kOtherHash, 3); },
      [&] { return si.updateOwnerForwardRelayTB(5, kOtherHash, 3); },
      [&] { return si.deleteForwardRelaySplitKeysTB(11); },
      [&] { return si.updateForwardRelayRequestTB(12, kHash, "eve", 6); },
      [&] { return si.updateForwardOwnerTB(21, "eve", kHash, "x", 1, "y", 3, false, false, 0); },
      [&] { return si.updateForwardOwnerStateTB(22, kHash, 3); },
      [&] { return si.updateForwardOwnerRecipientStateTB(21, "eve", kHash, 3); },
      [&] { return si.updateForwardOwnerFileAttributesTB(21, "bob", kOtherHash, 0, false, false); },
      [&] { return si.deleteForwardOwnerSplitKeysTB(5); },
      [&] { return si.updateForwardRecipientSplitKeysStateTB(5, kHash, 3); },
      [&] { return si.updateUnrevokedForwardRecipientStateTB(5, kHash, 2); },
      [&] {
        return si.updateForwardRecipientSplitKeysFileAttributesTB(21, kOtherHash, 0, 0, 0, "x",
                                                                  "y");
      },
      [&] { return si.deleteForwardRecipientSplitKeysForPeerTB(5); },
      [&] { return si.deleteForwardRecipientSplitKeysForFileTB(21, kOtherHash); },
  };
  // Each write must return VSM_SUCCESS although it matches nothing.
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(writes[i](), VSM_SUCCESS);
  }
  for (size_t i = 0; i < tables.size(); ++i) {
    EXPECT_EQ(rawtable::dump(tables[i]), dumps[i]) << tables[i];
  }
}

}  // namespace
