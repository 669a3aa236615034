/*
 * Reads notification lines back into Notification values and builds "produceEvent" request lines.
 * It also lets ChatRelay forward the pdu of a travelling notification to the connected core as an
 * event of type 6. expect() waits on one core for a given code and hands the notification to
 * deliver(). deliver() picks the chat id member by code, finds the other end through peerOf() and
 * writes the event to that core's stdin.
 */
#include "chat_relay.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <memory>

#include "request_lines.h"

namespace {

// This deleter lets Json free the parse tree on every return path of parseNotification().
struct JsonFree {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using Json = std::unique_ptr<cJSON, JsonFree>;

bool travelsToChat(int code) {
  static const int codes[] = {8, 10, 20, 21, 22, 23, 28, 30, 32, 33};
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

bool travelsToForwardChat(int code) { return code == 27 || code == 29 || code == 31 || code == 34; }

int intMember(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  // A member that is missing or not a number reads as 0.
  return cJSON_IsNumber(item) ? item->valueint : 0;
}

}  // namespace

std::optional<Notification> parseNotification(const std::string& line) {
  Json doc(cJSON_Parse(line.c_str()));
  // A line without a numeric "message_type", such as a response or unparsable text, is not a
  // notification.
  if (!doc || !cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(doc.get(), "message_type"))) {
    return std::nullopt;
  }
  Notification note;
  note.code = intMember(doc.get(), "message_type");
  note.chatId = intMember(doc.get(), "chatId");
  note.fwdToChatId = intMember(doc.get(), "fwdToChatId");
  note.seqNo = intMember(doc.get(), "seqNo");
  const cJSON* byte = nullptr;
  // cJSON_ArrayForEach does nothing on a missing "pdu", which leaves pdu empty.
  cJSON_ArrayForEach(byte, cJSON_GetObjectItemCaseSensitive(doc.get(), "pdu")) {
    note.pdu.push_back(static_cast<char>(byte->valueint));
  }
  return note;
}

std::string produceEventRequest(int eventType, int chatId, int seqno, const std::string& mName,
                                const std::string& pdu, const std::string& mID,
                                const std::string& pCode) {
  std::string bytes;
  // Reading the bytes as unsigned char keeps values above 127 positive; the bytes 1 and 200 become
  // "1,200".
  for (unsigned char c : pdu) {
    if (!bytes.empty()) bytes += ",";
    bytes += std::to_string(c);
  }
  return R"({"jsonrpc":"2.0","method":"produceEvent","params":{"eventType":)" +
         std::to_string(eventType) + R"(,"mID":)" + jsonQuoted(mID) + R"(,"mName":)" +
         jsonQuoted(mName) + R"(,"msgId":0,"fromId":0,"chatId":)" + std::to_string(chatId) +
         R"(,"pCode":)" + jsonQuoted(pCode) +
         R"(,"filePath":"","fileName":"","direction":0,"pdu":[)" + bytes + R"(]},"seqno":)" +
         std::to_string(seqno) + "}";
}

void ChatRelay::connect(CoreProcess& a, int chatIdAtA, CoreProcess& b, int chatIdAtB) {
  chats_.push_back({{&a, chatIdAtA}, {&b, chatIdAtB}});
}

std::optional<ChatRelay::End> ChatRelay::peerOf(const CoreProcess& core, int chatId) const {
  // The first connected chat that matches wins, and either end of a chat matches.
  for (const Chat& chat : chats_) {
    if (chat.a.core == &core && chat.a.chatId == chatId) return chat.b;
    if (chat.b.core == &core && chat.b.chatId == chatId) return chat.a;
  }
  return std::nullopt;
}

bool ChatRelay::deliver(CoreProcess& from, const Notification& note) {
  int chatId = 0;
  if (travelsToChat(note.code)) {
    chatId = note.chatId;
  } else if (travelsToForwardChat(note.code)) {
    chatId = note.fwdToChatId;
  } else {
    return false;
  }
  std::optional<End> to = peerOf(from, chatId);
  if (!to) return false;
  // Relayed events take their numbers from nextSeqno_, which counts up from 9000, and not from the
  // note's own seqNo.
  to->core->send(produceEventRequest(6, to->chatId, nextSeqno_++, "", note.pdu));
  return true;
}

std::optional<Notification> ChatRelay::expect(CoreProcess& from, int code,
                                              std::chrono::milliseconds timeout) {
  std::optional<std::string> line = from.waitFor(
      [code](const std::string& l) {
        std::optional<Notification> note = parseNotification(l);
        return note && note->code == code;
      },
      timeout);
  if (!line) return std::nullopt;
  // The line already parsed inside the match, so dereferencing the result here is sound.
  // deliver()'s result is ignored, so codes that do not travel are returned too.
  Notification note = *parseNotification(*line);
  deliver(from, note);
  return note;
}
