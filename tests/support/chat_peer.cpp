/*
 * Drives one running core as a chat peer. Each request takes the next sequence number from seq_
 * and goes out through the CoreProcess. Every line read in the meantime passes through keep(): the
 * skipped notifications first, then the response itself. keep() checks each line and files
 * notifications into notes_. settle() queues a barrier event and waits for its failure line, so
 * that a later take() holds everything the earlier events produced. kill() and restart() replace
 * the process in the same scratch directory and keep seq_ and the collected notifications.
 */
#include "chat_peer.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>

#include "state_files.h"

ChatPeer::ChatPeer(int chat, int firstSeqno, const std::string& binary)
    : dir_(false),
      binary_(binary),
      core_(std::make_unique<CoreProcess>(dir_.path(), binary_)),
      chat_(chat),
      seq_(firstSeqno) {}

std::string ChatPeer::call(const std::string& method, const std::string& params) {
  // The counter is incremented before use, so with firstSeqno 100 the first request carries 101
  // and lastSeqno() then reports 101.
  const int seq = ++seq_;
  std::optional<std::string> line = core_->call(requestLine(method, params, seq), seq);
  // The lines skipped before the response are kept before the response itself, so notes_ stays in
  // output order.
  keep(core_->takeSkipped());
  if (!line) {
    ADD_FAILURE() << "no answer to " << method << " " << params;
    return std::string();
  }
  // The response goes through keep() only for its JSON-object check: call()'s match rules out
  // lines with "message_type", so it never becomes a notification.
  keep({*line});
  cJSON* root = cJSON_Parse(line->c_str());
  const cJSON* result = cJSON_GetObjectItem(root, "result");
  // An error response, or a result that is not a string, reads as "<error>"; structured results
  // arrive as JSON text inside this string, and member() parses them a second time.
  std::string text = cJSON_IsString(result) ? result->valuestring : "<error>";
  cJSON_Delete(root);
  return text;
}

std::string ChatPeer::member(const std::string& method, const std::string& params,
                             const char* name) {
  // A result that does not parse, such as "<error>", leaves root null; cJSON_GetObjectItem then
  // finds nothing and the answer is "<missing>".
  cJSON* root = cJSON_Parse(call(method, params).c_str());
  const cJSON* item = cJSON_GetObjectItem(root, name);
  std::string text = cJSON_IsString(item) ? item->valuestring : "<missing>";
  cJSON_Delete(root);
  return text;
}

// Nothing is read here; the response is read later by some waitFor() and passes through keep()
// like any other skipped line.
int ChatPeer::send(const std::string& method, const std::string& params) {
  const int seq = ++seq_;
  core_->send(requestLine(method, params, seq));
  return seq;
}

int ChatPeer::event(int type, int chat, const std::string& pdu, const std::string& mName,
                    const std::string& mID) {
  const int seq = ++seq_;
  // produceEventRequest takes mName before pdu, the reverse of this method's parameter order; the
  // pass code is always the same fixed text.
  core_->send(produceEventRequest(type, chat, seq, mName, pdu, mID, "pass code"));
  return seq;
}

Notification ChatPeer::grantPoints(int chatId, const std::string& container,
                                   const std::string& rights) {
  // The prefix stays open so each request appends its own members; `rights` must be member text
  // without a leading comma, because the closing brace is added after it.
  const std::string chat = R"({"chatId":)" + std::to_string(chatId);
  EXPECT_EQ(call("setFileAttributes",
                 chat + R"(,"vsmFilename":)" + jsonQuoted(container) + R"(,"outgoing":1,)" + rights + "}"),
            "File attributes assigned");
  const int seq = send("freshOtsp", chat + R"(,"filePath":)" + jsonQuoted(container) + "}");
  // settle() returns only after every earlier request and event has been handled, so exactly one
  // code 23 notification must have arrived by then.
  const Notification points = onlyNote(settle(), 23);
  EXPECT_EQ(points.seqNo, seq);
  return points;
}

std::vector<Notification> ChatPeer::settle() {
  // The barrier is the unparsable message described in the header; its own sequence number
  // identifies the failure line that ends the wait.
  const int barrier = event(6, chat_, "\x08");
  std::optional<std::string> line = core_->waitFor([barrier](const std::string& l) {
    std::optional<Notification> note = parseNotification(l);
    // The matching barrier line is returned rather than skipped, so it never reaches keep() and
    // cannot set sawFailure_.
    return note && note->code == 1 && note->seqNo == barrier;
  });
  EXPECT_TRUE(line) << "event " << barrier << " was not handled";
  keep(core_->takeSkipped());
  return take();
}

std::string ChatPeer::openReceived(int chatId, const std::filesystem::path& container) {
  // A second call for the same container reuses the copy already in the inbox, because copy_file
  // would fail on an existing target.
  const std::filesystem::path copy = dir() / "inbox" / container.filename();
  std::filesystem::create_directories(copy.parent_path());
  if (!std::filesystem::exists(copy)) std::filesystem::copy_file(container, copy);
  return member("decryptFile",
                R"({"chatId":)" + std::to_string(chatId) + R"(,"filePath":)" +
                    jsonQuoted(copy.parent_path().string()) + R"(,"fileName":)" +
                    jsonQuoted(copy.filename().string()) + R"(,"direction":0})",
                "decryptedFile");
}

void ChatPeer::kill() {
  ::kill(core_->pid(), SIGKILL);
  core_->wait();
}

void ChatPeer::restart() {
  // The old process is reset first, so it has ended before a new one starts in the same folder.
  core_.reset();
  core_ = std::make_unique<CoreProcess>(dir_.path(), binary_);
}

std::vector<Notification> ChatPeer::take() {
  std::vector<Notification> out;
  // Swapping leaves notes_ empty, so each notification is returned by exactly one take().
  out.swap(notes_);
  return out;
}

void ChatPeer::exec(const std::string& sql) {
  dbExec(dir() / ".vessomar/dbase/vsmchat.db", sql);
}

// Every line is one whole JSON object: lines of the two threads never mix.
void ChatPeer::keep(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    cJSON* root = cJSON_Parse(line.c_str());
    EXPECT_TRUE(cJSON_IsObject(root)) << "broken line: " << line;
    cJSON_Delete(root);
    std::optional<Notification> note = parseNotification(line);
    if (!note) continue;
    // The flag is never cleared, not even by take(), so it reports any failure since the peer was
    // built.
    if (note->code == 1) sawFailure_ = true;
    notes_.push_back(*note);
  }
}

// A count other than one is reported as a test failure. An empty list still returns a default
// Notification (code 0), and a longer list returns its first entry.
Notification onlyNote(const std::vector<Notification>& notes, int code) {
  EXPECT_EQ(notes.size(), 1u);
  if (notes.empty()) return Notification();
  EXPECT_EQ(notes[0].code, code);
  return notes[0];
}
