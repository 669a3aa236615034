// The steps that decide a received file's row: each case seeds the rows a
// chat may hold for one content (several containers of it, rows left by an
// earlier chat of the same id, the nameless row of a revocation that came
// first), runs one step for the container "report.vsm" and shows what the
// step answered and every row afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vsm_db_table_fixture.h"
#include "vsm_raw_table.h"

namespace {

constexpr int kChat = 7;
constexpr int kOtherChat = 9;
// Every seeded row and every step share this one digest, so the cases differ only by container
// name, chat and state.
const std::string kHash(64, 'a');
const std::string kName = "report.vsm";
// Points as they arrive: bytes, zero bytes kept. "P" in the tables below.
const std::string kPoints("\x01\x00\xfe", 3);
// Points a row held before the step. "Q" in the tables below.
const std::string kHeld("\x07\x00", 2);

// A row as the tables show it: "<name>:<state>:<points>", the name empty
// for a nameless row, the points "P", "Q" or "-" for none; rows of another
// chat start with "9/". Expired rows run out at 1970 + 1 s, the others an
// hour from now.
struct Row {
  // The row in the tables' notation; seed() parses it and shown() prints the same form, so the
  // expected lists can be written in the notation the rows were seeded in.
  std::string shown;
  // A row counts as run out unless a case passes false here; most rows in the tables are therefore
  // past their expiry.
  bool expired = true;
};

// The fixture turns the tables into rows and back: each case reseeds the whole table through raw_
// and reads it back after the step, so no case sees another's rows.
class ReceivedRows : public DbTableTest {
 protected:
  // Empties the table before inserting, so a case's "before" list is the complete table the step
  // starts from.
  void seed(const std::vector<Row>& rows) {
    raw_.exec("DELETE FROM ReceivedSplitKeys;");
    for (const Row& row : rows) {
      std::string shown = row.shown;
      int chat = kChat;
      // The "9/" prefix moves a row to kOtherChat and is stripped before parsing; shown() adds it
      // back for rows of that chat.
      if (shown.rfind("9/", 0) == 0) {
        chat = kOtherChat;
        shown = shown.substr(2);
      }
      // The first and last colons split the notation, so an empty name still parses. For example,
      // "report.vsm:2:-" gives a = 10 and b = 12, hence name "report.vsm", state "2" and mark "-";
      // ":3:-" gives a = 0 and an empty name.
      const size_t a = shown.find(':'), b = shown.rfind(':');
      const std::string name = shown.substr(0, a);
      const std::string state = shown.substr(a + 1, b - a - 1);
      const std::string mark = shown.substr(b + 1);
      // The hex literals are the bytes of kPoints and kHeld, so the SQL stores the same blobs the
      // steps use. "-" stores an empty blob rather than NULL.
      const std::string points = mark == "P" ? "X'0100FE'" : mark == "Q" ? "X'0700'" : "''";
      // An expiry of 1 second after the epoch has surely passed; the others run out an hour after
      // seeding.
      const int64_t expiry = row.expired ? 1 : rawtable::nowSeconds() + 3600;
      // The state goes in as a bare number and the name as a quoted string, so a nameless row
      // holds '' here. The old kdf, a min share of 4, no rights and an access time of 0 are what a
      // step may overwrite.
      raw_.exec("INSERT INTO ReceivedSplitKeys (sender_id, file_name, file_hash, kdf_name, state, "
                "min_share, senders_share_points, expiry_time, can_download, can_forward, "
                "access_time) VALUES (" +
                std::to_string(chat) + ", '" + name + "', '" + kHash + "', 'kdf-old', " + state +
                ", 4, " + points + ", " + std::to_string(expiry) + ", 0, 0, 0);");
    }
  }

  // Every row, oldest first, as the tables show them.
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    // IFNULL makes a NULL name or NULL points written by a step read the same as the empty ones
    // that seed() writes.
    for (const auto& r : raw_.rows("SELECT sender_id, IFNULL(file_name, ''), state, "
                                   "hex(IFNULL(senders_share_points, '')) FROM "
                                   "ReceivedSplitKeys ORDER BY splitkeys_id")) {
      // Empty points print "-" and the two known blobs print "P" and "Q"; any other blob prints as
      // its raw hex, so unexpected points show up in a failure.
      std::string mark = r[3].empty() ? "-" : r[3];
      if (r[3] == "0100FE") mark = "P";
      if (r[3] == "0700") mark = "Q";
      out.push_back((r[0] == std::to_string(kOtherChat) ? "9/" : "") + r[1] + ":" + r[2] + ":" +
                    mark);
    }
    return out;
  }

  // One row of a table: a label for the trace, the rows seeded, the status the step must answer
  // and every row expected afterwards.
  struct Case {
    const char* what;
    std::vector<Row> before;
    vsm_status_t answer;
    std::vector<std::string> after;
  };

  // Runs the step once per case against freshly seeded rows, then checks both the status and the
  // full table, so a step that answers right but touches a wrong row still fails.
  void check(const std::vector<Case>& cases, const std::function<vsm_status_t()>& step) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      seed(c.before);
      EXPECT_EQ(step(), c.answer);
      EXPECT_EQ(shown(), c.after);
    }
  }
};

// The steps report through their status whether any row was written, so callers can choose by it.
constexpr vsm_status_t kChanged = VSM_SUCCESS;
constexpr vsm_status_t kUnchanged = VSM_NATIVE_DB_ZERO_ROW_FOUND;

// The first points of a content fill a row of this name and chat only while it holds no points and
// is waiting or unnamed; a revocation of the digest under any name blocks the insert. A deleted
// row under another name, or a row of another chat, leaves a new row added, and of two waiting
// rows only the first is filled.
TEST_F(ReceivedRows, FirstPointsFillOnlyARowThatHoldsNothing) {
  check(
      {
          {"nothing held", {}, kChanged, {"report.vsm:1:P"}},
          {"asked for by an open before the points", {{"report.vsm:2:-"}}, kChanged,
           {"report.vsm:1:P"}},
          {"restored before any points", {{":1:-"}}, kChanged, {"report.vsm:1:P"}},
          {"revoked before anything else", {{":3:-"}}, kUnchanged, {":3:-"}},
          {"revoked under another container", {{"old.vsm:3:-"}}, kUnchanged, {"old.vsm:3:-"}},
          {"a duplicate", {{"report.vsm:1:Q"}}, kUnchanged, {"report.vsm:1:Q"}},
          {"asked again, points held", {{"report.vsm:2:Q"}}, kUnchanged, {"report.vsm:2:Q"}},
          {"blocked", {{"report.vsm:4:-"}}, kUnchanged, {"report.vsm:4:-"}},
          {"deleted", {{"report.vsm:5:-"}}, kUnchanged, {"report.vsm:5:-"}},
          {"deleted under another container", {{"old.vsm:5:-"}}, kChanged,
           {"old.vsm:5:-", "report.vsm:1:P"}},
          {"asked for under another container", {{"old.vsm:2:-"}}, kChanged,
           {"old.vsm:2:-", "report.vsm:1:P"}},
          {"asked for in another chat", {{"9/report.vsm:2:-"}}, kChanged,
           {"9/report.vsm:2:-", "report.vsm:1:P"}},
          {"two rows of the name from an earlier version", {{"report.vsm:2:-"}, {"report.vsm:2:-"}},
           kChanged, {"report.vsm:1:P", "report.vsm:2:-"}},
      },
      [this] {
        // The arguments are chat, container, digest, kdf, state 1, min share 4, the points,
        // download 1, forward 0 and access 5.
        return si_.insertReceivedSplitKeysTB(kChat, kName, kHash, "kdf-new", 1, 4, kPoints, 1, 0,
                                             5);
      });
  // The row filled holds what the points brought, the access from now.
  seed({{"report.vsm:2:-"}});
  // Taken before the step so that the expiry, an access of 5 minutes, can be checked to lie at
  // least 5 × 60 = 300 s after this instant.
  const int64_t before = rawtable::nowSeconds();
  ASSERT_EQ(si_.insertReceivedSplitKeysTB(kChat, kName, kHash, "kdf-new", 1, 4, kPoints, 1, 0, 5),
            VSM_SUCCESS);
  // The seeded 'kdf-old', min share, rights and access of 0 are all replaced by what the step
  // brought.
  EXPECT_EQ(raw_.rows("SELECT kdf_name, min_share, can_download, can_forward, access_time FROM "
                      "ReceivedSplitKeys"),
            (VsmRows{{"kdf-new", "4", "1", "0", "5"}}));
  EXPECT_GE(std::stoll(raw_.value("SELECT expiry_time FROM ReceivedSplitKeys")), before + 300);
}

// An open moves a row of this name to waiting only when its access has run out or it is blocked;
// the points it holds stay. A row whose access runs, or one already waiting, revoked or deleted,
// is left alone, and a nameless restored row takes the name as it turns to waiting.
TEST_F(ReceivedRows, AnOpenAsksOnlyForARowWhoseAccessRanOut) {
  check(
      {
          {"nothing held", {}, kChanged, {"report.vsm:2:-"}},
          {"access ran out", {{"report.vsm:1:Q"}}, kChanged, {"report.vsm:2:Q"}},
          {"access runs", {{"report.vsm:1:Q", false}}, kUnchanged, {"report.vsm:1:Q"}},
          {"asked already", {{"report.vsm:2:-"}}, kUnchanged, {"report.vsm:2:-"}},
          {"revoked", {{"report.vsm:3:-"}}, kUnchanged, {"report.vsm:3:-"}},
          {"deleted", {{"report.vsm:5:-"}}, kUnchanged, {"report.vsm:5:-"}},
          {"blocked, run out", {{"report.vsm:4:-"}}, kChanged, {"report.vsm:2:-"}},
          {"revoked before anything else", {{":3:-"}}, kUnchanged, {":3:-"}},
          {"revoked under another container", {{"old.vsm:3:-"}}, kUnchanged, {"old.vsm:3:-"}},
          {"restored before any points", {{":1:-"}}, kChanged, {"report.vsm:2:-"}},
          {"deleted under another container", {{"old.vsm:5:-"}}, kChanged,
           {"old.vsm:5:-", "report.vsm:2:-"}},
      },
      [this] { return si_.requestReceivedSplitKeysTB(kChat, kName, kHash); });
}

// A no-record answer turns only the waiting rows of the container in this chat to deleted and
// keeps their points. A row holding points that nobody asked for stays, and the same container in
// another chat is not touched.
TEST_F(ReceivedRows, NoRecordAnswerClosesOnlyAWaitingRequest) {
  // Builds the step for one container name; the name is captured by copy, so the returned step
  // holds its own string.
  const auto mark = [this](const std::string& name) {
    return [this, name] { return si_.markReceivedSplitKeysDeletedTB(kChat, name, kHash); };
  };
  check(
      {
          {"its request waits", {{"report.vsm:2:-"}}, kChanged, {"report.vsm:5:-"}},
          {"points held, nothing asked", {{"report.vsm:1:P"}}, kUnchanged, {"report.vsm:1:P"}},
          {"points held, asked again", {{"report.vsm:2:Q"}}, kChanged, {"report.vsm:5:Q"}},
          {"another container waits", {{"old.vsm:2:-"}, {"report.vsm:2:-"}}, kChanged,
           {"old.vsm:2:-", "report.vsm:5:-"}},
          {"the same container in another chat", {{"9/report.vsm:2:-"}}, kUnchanged,
           {"9/report.vsm:2:-"}},
      },
      mark(kName));
  // An answer that names no container closes every waiting row of the digest.
  check({{"no name", {{"old.vsm:2:-"}, {"report.vsm:2:-"}, {"new.vsm:1:P"}}, kChanged,
          {"old.vsm:5:-", "report.vsm:5:-", "new.vsm:1:P"}}},
        mark(""));
}

// An answer fills the row of the named container when it is waiting or blocked, and leaves other
// containers' rows as they were. It changes nothing when no row of that name exists or when any
// row of the digest is revoked.
TEST_F(ReceivedRows, AnAnswerReachesTheContainerItsRequestNamed) {
  check(
      {
          {"asked for", {{"report.vsm:2:-"}}, kChanged, {"report.vsm:1:P"}},
          {"held before", {{"report.vsm:4:-"}}, kChanged, {"report.vsm:1:P"}},
          {"another container of the content", {{"old.vsm:2:-"}, {"report.vsm:2:Q"}}, kChanged,
           {"old.vsm:2:-", "report.vsm:1:P"}},
          {"nobody asked under that name", {{"old.vsm:2:-"}}, kUnchanged, {"old.vsm:2:-"}},
          {"revoked under another container", {{"report.vsm:2:-"}, {"old.vsm:3:-"}}, kUnchanged,
           {"report.vsm:2:-", "old.vsm:3:-"}},
      },
      [this] {
        // The arguments are chat, container, digest, state 1, kdf, the points, download 1, forward
        // 1 and access 5.
        return si_.answerReceivedSplitKeysTB(kChat, kName, kHash, 1, "kdf-new", kPoints, 1, 1, 5);
      });
}

// A revocation sets every row of the digest in this chat to state 3 and clears its points whatever
// the container. With no row held, it leaves one nameless row; rows of another chat keep their
// state and points.
TEST_F(ReceivedRows, ARevocationReachesEveryRowOfTheDigest) {
  check(
      {
          {"nothing held", {}, kChanged, {":3:-"}},
          {"two containers", {{"report.vsm:1:P"}, {"old.vsm:5:-"}}, kChanged,
           {"report.vsm:3:-", "old.vsm:3:-"}},
          {"another chat's row stays", {{"9/report.vsm:1:P"}}, kChanged,
           {"9/report.vsm:1:P", ":3:-"}},
      },
      [this] { return si_.revokeReceivedSplitKeysTB(kChat, kHash); });
}

// The lookup an open decides by: a revoked row of the digest wins under any name, the container's
// own row comes next, and the nameless row counts only when neither exists. Another container's
// live row alone finds nothing.
TEST_F(ReceivedRows, TheRowThatDecidesAnOpen) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    vsm_status_t found;
    std::string decides;  // "<name>:<state>"
  } cases[] = {
      {"nothing held", {}, VSM_NATIVE_DB_ZERO_ROW_FOUND, ""},
      {"another container only", {{"old.vsm:1:P"}}, VSM_NATIVE_DB_ZERO_ROW_FOUND, ""},
      {"its own, beside an earlier deleted one", {{"old.vsm:5:-"}, {"report.vsm:1:P"}}, VSM_SUCCESS,
       "report.vsm:1"},
      {"a revocation under any name", {{"report.vsm:1:P"}, {"old.vsm:3:-"}}, VSM_SUCCESS,
       "old.vsm:3"},
      {"the digest's nameless row", {{"old.vsm:1:P"}, {":3:-"}}, VSM_SUCCESS, ":3"},
      {"its own before the nameless one", {{":1:-"}, {"report.vsm:2:-"}}, VSM_SUCCESS,
       "report.vsm:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seed(c.rows);
    // The outputs start preset, but they are compared only when a row was found, since on a miss
    // the expected text is empty.
    std::string name = "preset";
    int state = -1;
    EXPECT_EQ(si_.getReceivedSplitKeysForContainerTB(kChat, kName, kHash, name, state), c.found);
    EXPECT_EQ(c.found == VSM_SUCCESS ? name + ":" + std::to_string(state) : "", c.decides);
  }
}

}  // namespace
