// The owner's road through the methods of two running programs: the owner
// (chat 7 names the peer) protects a file, grants rights and sends the
// points; the peer (chat 12 names the owner) opens the container with them.
// The peer's received record is put in place as its handler would store it.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "VessomarProtocol.pb.h"
#include "core_process.h"
#include "protected_chat.h"
#include "request_lines.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// The response's "result" text, or the member of the object it carries.
std::string resultOf(const std::optional<std::string>& line, const char* member = nullptr) {
  // Returns placeholder text instead of failing, so EXPECT_EQ prints what actually came back: "<no
  // response>" when the call gave no line, "<no result>" when the line has no string result (for
  // example an error object or a notification).
  if (!line) return "<no response>";
  std::string out = "<no result>";
  cJSON* doc = cJSON_Parse(line->c_str());
  const cJSON* result = cJSON_GetObjectItem(doc, "result");
  if (cJSON_IsString(result)) {
    out = result->valuestring;
    if (member != nullptr) {
      // The result is JSON text carried inside a JSON string, like {"version":"0.0.9"} from
      // version, so it is parsed a second time; text that is not an object with that string member
      // gives "<no member>".
      cJSON* inner = cJSON_Parse(out.c_str());
      const cJSON* value = cJSON_GetObjectItem(inner, member);
      out = cJSON_IsString(value) ? value->valuestring : "<no member>";
      cJSON_Delete(inner);
    }
  }
  cJSON_Delete(doc);
  return out;
}

// One notification line; the -1 defaults mark fields that were never filled.
struct Note {
  int code = -1;
  int seqNo = -1;
  std::string pdu;
};

// Each line must carry message_type and seqNo; a line of the form
// {"message_type":23,"seqNo":12,"pdu":[...]} becomes one Note in the same order.
std::vector<Note> notesOf(const std::vector<std::string>& lines) {
  std::vector<Note> notes;
  for (const std::string& line : lines) {
    cJSON* doc = cJSON_Parse(line.c_str());
    Note note;
    note.code = cJSON_GetObjectItem(doc, "message_type")->valueint;
    note.seqNo = cJSON_GetObjectItem(doc, "seqNo")->valueint;
    const cJSON* byte = nullptr;
    // The pdu arrives as a JSON array of byte numbers, and each one becomes one char, so the
    // string holds the raw bytes that ParseFromString needs; a line without "pdu" leaves it empty,
    // as the freshOtsp failure below expects.
    cJSON_ArrayForEach(byte, cJSON_GetObjectItem(doc, "pdu")) {
      note.pdu += static_cast<char>(byte->valueint);
    }
    notes.push_back(note);
    cJSON_Delete(doc);
  }
  return notes;
}

// Opens the database the running core created under dir, beside the live process; each temporary
// Db opens and closes the file around a single use.
class Db {
 public:
  explicit Db(const fs::path& dir) {
    sqlite3_open((dir / ".vessomar/dbase/vsmchat.db").c_str(), &db_);
  }
  ~Db() { sqlite3_close(db_); }
  // A failing statement fails the test and shows the SQL.
  void exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  // First column of the first row as text, or an empty string when there is no row or the value is
  // NULL; at 707 "30" || "1" reads "301".
  std::string value(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }
  // The first points as the peer's handler stores them: the bytes as sent.
  void receivePoints(int chatId, const PeerSplitKeysPtsResponse& r, int64_t expiry) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_,
                       "INSERT INTO ReceivedSplitKeys (sender_id, file_name, file_hash, kdf_name, "
                       "state, min_share, senders_share_points, expiry_time, can_download, "
                       "can_forward, access_time) VALUES (?, ?, ?, ?, 1, 4, ?, ?, ?, ?, ?);",
                       -1, &st, nullptr);
    sqlite3_bind_int(st, 1, chatId);
    sqlite3_bind_text(st, 2, r.filename().c_str(), -1, SQLITE_TRANSIENT);
    // Hash and kdf name are bound as C strings, ending at the first zero byte; the points are
    // bound as a blob so binary bytes stay whole.
    sqlite3_bind_text(st, 3, r.hash().data().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, r.kdfs().c_str(), -1, SQLITE_TRANSIENT);
    const std::string& points = r.splitkeyspts().data();
    sqlite3_bind_blob(st, 5, points.data(), static_cast<int>(points.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 6, expiry);
    sqlite3_bind_int(st, 7, r.allowdownload());
    sqlite3_bind_int(st, 8, r.allowforward());
    sqlite3_bind_int(st, 9, r.accesstime());
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A running program whose chat is protected with record "kdf_1", its images
// in `kind` ("sent" for the owner, "received" for the peer).
struct Side {
  // dir is declared before core, so it is built first and dir.path() is valid when the process
  // starts; swapping the two members would break this. The version call waits for an answer, so
  // the core has made its database before addProtectedChat writes into it.
  Side(int chatId, const std::string& kind) : dir(false), core(dir.path()) {
    EXPECT_TRUE(core.call(requestLine("version", "{}", 1), 1));  // the database is there
    addProtectedChat(dir.path(), chatId, kind);
    fs::create_directories(files());
  }
  // The folder that holds the plain files and the containers of this side.
  std::string files() const { return (dir.path() / "files").string(); }

  ScratchDir dir;
  CoreProcess core;
};

// Wall-clock seconds since the epoch, the unit of expiry_time.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ProtectOpen, OwnerProtectsGrantsAndRevokesThePeerOpens) {
  Side owner(7, "sent");
  Side peer(12, "received");
  const std::string content = "minutes of the meeting\n";
  writeFile(owner.files() + "/minutes.txt", content);

  // Protect.
  const std::string encrypt = requestLine(
      "encryptFile",
      R"({"chatId":7,"filePath":)" + jsonQuoted(owner.files()) +
          R"(,"fileName":"minutes.txt","deleteInputFile":false})",
      10);
  // The container comes back as a full path; stored drops the last four characters of its file
  // name and is the name the opened file is expected under at 647.
  const std::string container = resultOf(owner.core.call(encrypt, 10), "encryptedFile");
  const std::string name = fs::path(container).filename().string();
  ASSERT_TRUE(fs::exists(container)) << container;
  const std::string stored = name.substr(0, name.size() - 4);

  // Grant, then send the points: no response line, one notification.
  EXPECT_EQ(resultOf(owner.core.call(
                requestLine("setFileAttributes",
                        R"({"chatId":7,"vsmFilename":)" + jsonQuoted(container) +
                            R"(,"outgoing":1,"allowDownload":1,"allowForward":0,"accessTime":30})",
                        11),
                11)),
            "File attributes assigned");
  // freshOtsp sends no response line, so the version call that follows marks a point: once its
  // answer is in, the notification for seqno 12 has been read and is among the lines takeSkipped
  // returns.
  owner.core.send(requestLine("freshOtsp", R"({"chatId":7,"filePath":)" + jsonQuoted(container) + "}", 12));
  EXPECT_EQ(resultOf(owner.core.call(requestLine("version", "{}", 13), 13), "version"), "0.0.9");
  std::vector<Note> notes = notesOf(owner.core.takeSkipped());
  ASSERT_EQ(notes.size(), 1u);
  // Code 23 carries a VessPDU whose splitkeysresp holds the rights granted at seqno 11, access
  // time 30 and download allowed.
  EXPECT_EQ(notes[0].code, 23);
  EXPECT_EQ(notes[0].seqNo, 12);
  VessPDU points;
  ASSERT_TRUE(points.ParseFromString(notes[0].pdu));
  EXPECT_EQ(points.splitkeysresp().accesstime(), 30);
  EXPECT_TRUE(points.splitkeysresp().allowdownload());

  // The peer opens its copy with the points; the owner opens its own.
  fs::copy_file(container, peer.files() + "/" + name);
  // The record gets an expiry 1800 seconds ahead, so the open below comes well before it runs out.
  Db(peer.dir.path()).receivePoints(12, points.splitkeysresp(), now() + 1800);
  // The peer opens with direction 0 and the owner its own container with direction 1; both write
  // the plain file beside the container under stored.
  const auto decrypt = [&](Side& side, int chatId, int direction, int seqno) {
    return resultOf(side.core.call(
                        requestLine("decryptFile",
                                R"({"chatId":)" + std::to_string(chatId) + R"(,"filePath":)" +
                                    jsonQuoted(side.files()) + R"(,"fileName":)" + jsonQuoted(name) +
                                    R"(,"direction":)" + std::to_string(direction) + "}",
                                seqno),
                        seqno),
                    "decryptedFile");
  };
  EXPECT_EQ(decrypt(peer, 12, 0, 20), peer.files() + "/" + stored);
  EXPECT_EQ(readFile(peer.files() + "/" + stored), content);
  EXPECT_EQ(decrypt(owner, 7, 1, 14), owner.files() + "/" + stored);
  EXPECT_EQ(readFile(owner.files() + "/" + stored), content);

  // Access states on both sides.
  const auto access = [&](Side& side, int chatId, const std::string& fileName, int outgoing,
                          int seqno) {
    return resultOf(side.core.call(requestLine("getFileAccessState",
                                           R"({"chatId":)" + std::to_string(chatId) +
                                               R"(,"fileName":)" + jsonQuoted(fileName) +
                                               R"(,"outgoing":)" + std::to_string(outgoing) + "}",
                                           seqno),
                                   seqno),
                    "fileAccessState");
  };
  // Only these pairings give "active"; the other outgoing value, an empty name or the full path
  // give "invalid state".
  EXPECT_EQ(access(owner, 7, name, 0, 15), "active");
  EXPECT_EQ(access(peer, 12, name, 1, 21), "active");
  EXPECT_EQ(access(peer, 12, name, 0, 22), "invalid state");
  EXPECT_EQ(access(owner, 7, "", 0, 16), "invalid state");
  EXPECT_EQ(access(owner, 7, container, 0, 17), "invalid state");  // names are compared whole

  // Revoke by the container's path: the peer is told before the answer.
  const auto revoke = [&](const std::string& fileName, int seqno) {
    std::string answer = resultOf(owner.core.call(
        requestLine("revokeMsg", R"({"chatId":7,"fileName":)" + jsonQuoted(fileName) + "}", seqno),
        seqno));
    return answer;
  };
  // Revoking by full path answers "true" and raises code 22 with seqNo 0, not the request's seqno;
  // an unknown name answers "false" and raises nothing.
  EXPECT_EQ(revoke(container, 18), "true");
  notes = notesOf(owner.core.takeSkipped());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].code, 22);
  EXPECT_EQ(notes[0].seqNo, 0);
  EXPECT_EQ(access(owner, 7, name, 0, 19), "revoked");
  EXPECT_EQ(revoke("unknown.vsm", 30), "false");
  EXPECT_TRUE(owner.core.takeSkipped().empty());

  // Protecting the same content again restores access.
  writeFile(owner.files() + "/copy.txt", content);
  // The same content under another name maps to the same container path and raises code 33;
  // deleteInputFile true removes copy.txt, and the state is "active" again.
  const std::string again =
      requestLine("encryptFile",
              R"({"chatId":7,"filePath":)" + jsonQuoted(owner.files()) +
                  R"(,"fileName":"copy.txt","deleteInputFile":true})",
              31);
  EXPECT_EQ(resultOf(owner.core.call(again, 31), "encryptedFile"), container);
  notes = notesOf(owner.core.takeSkipped());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].code, 33);
  EXPECT_FALSE(fs::exists(owner.files() + "/copy.txt"));
  EXPECT_EQ(access(owner, 7, name, 0, 32), "active");

  // Attributes for an incoming file change nothing.
  EXPECT_EQ(resultOf(owner.core.call(
                requestLine("setFileAttributes",
                        R"({"chatId":7,"vsmFilename":)" + jsonQuoted(name) +
                            R"(,"outgoing":0,"allowDownload":0,"allowForward":1,"accessTime":1})",
                        33),
                33)),
            "File attributes assigned");
  // setFileAttributes with outgoing 0 still answers "File attributes assigned", yet the sent
  // record keeps access time 30 and download 1.
  EXPECT_EQ(Db(owner.dir.path()).value("SELECT access_time || can_download FROM SentSplitKeys;"),
            "301");

  // The peer's access time runs out: one renewal request, then it waits.
  Db(peer.dir.path()).exec("UPDATE ReceivedSplitKeys SET expiry_time = 1000;");
  EXPECT_EQ(decrypt(peer, 12, 0, 23), "SPLITKEYS_EXPIRED");
  notes = notesOf(peer.core.takeSkipped());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].code, 20);
  EXPECT_EQ(notes[0].seqNo, 0);
  EXPECT_EQ(decrypt(peer, 12, 0, 24), "SPLITKEYS_REQUESTED");
  EXPECT_EQ(access(peer, 12, name, 1, 25), "requested");
  EXPECT_TRUE(peer.core.takeSkipped().empty());

  // Closing input is the end of input for each program, which then exits with 0.
  owner.core.closeInput();
  peer.core.closeInput();
  EXPECT_EQ(owner.core.wait(), 0);
  EXPECT_EQ(peer.core.wait(), 0);
}

TEST(ProtectOpen, FailuresAnswerEmptyOrFalse) {
  Side owner(7, "sent");
  // Chat 9 exists but is not protected, the case in which revokeMsg answers "false".
  Db(owner.dir.path()).exec("INSERT INTO chats (chat_id, is_vessmar_protected) VALUES (9, 0);");
  // Each case is one request and the exact answer expected: an absent plain file, chat 0, an
  // absent container, the unprotected chat, and outgoing given as a string.
  struct Case {
    std::string method, params, member, answer;
  } cases[] = {
      {"encryptFile",
       R"({"chatId":7,"filePath":)" + jsonQuoted(owner.files()) +
           R"(,"fileName":"absent.txt","deleteInputFile":false})",
       "encryptedFile", ""},
      {"encryptFile",
       R"({"chatId":0,"filePath":)" + jsonQuoted(owner.files()) +
           R"(,"fileName":"absent.txt","deleteInputFile":false})",
       "encryptedFile", ""},
      {"decryptFile",
       R"({"chatId":7,"filePath":)" + jsonQuoted(owner.files()) +
           R"(,"fileName":"absent.vsm","direction":1})",
       "decryptedFile", ""},
      {"revokeMsg", R"({"chatId":9,"fileName":"x.vsm"})", "", "false"},
      {"getFileForwardAccessState", R"({"chatId":7,"fileName":"x.vsm","outgoing":"1"})",
       "fileAccessState", "invalid state"},
  };
  // Seqnos 40 to 44, one per case, so each call matches its own answer.
  int seqno = 40;
  for (const Case& c : cases) {
    const std::optional<std::string> line = owner.core.call(requestLine(c.method, c.params, seqno), seqno);
    EXPECT_EQ(resultOf(line, c.member.empty() ? nullptr : c.member.c_str()), c.answer)
        << c.method << " " << c.params;
    ++seqno;
  }
  // A freshOtsp without a sent record reports a failure, still without a response.
  owner.core.send(requestLine("freshOtsp", R"({"chatId":7,"filePath":"/x/none.vsm"})", 60));
  EXPECT_TRUE(owner.core.call(requestLine("version", "{}", 61), 61));
  const std::vector<Note> notes = notesOf(owner.core.takeSkipped());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].code, 1);
  EXPECT_EQ(notes[0].seqNo, 60);
  EXPECT_TRUE(notes[0].pdu.empty());
  EXPECT_TRUE(owner.core.takeSkipped().empty());
}

}  // namespace
