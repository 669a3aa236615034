#include "vsm_notify.h"

#include <cjson/cJSON.h>

#include "vsm_json.h"
#include "vsm_stdout.h"

std::string formatNotification(int chatId, int statusCode, int fwdToChatId,
                               const std::string& serializedPDU, int seqNo) {
  JsonDoc doc(cJSON_CreateObject());
  cJSON_AddStringToObject(doc.get(), "jsonrpc", "2.0");
  cJSON_AddNumberToObject(doc.get(), "message_type", statusCode);
  cJSON_AddNumberToObject(doc.get(), "chatId", chatId);
  if (fwdToChatId != 0) cJSON_AddNumberToObject(doc.get(), "fwdToChatId", fwdToChatId);
  cJSON_AddNumberToObject(doc.get(), "seqNo", seqNo);
  std::string line = printCompact(doc.get());
  if (line.empty()) return line;
  // "pdu" is written as the library would print it, but without a JSON node
  // per byte, which would cost some 80 times the message.
  line.pop_back();  // the object's closing brace
  line.reserve(line.size() + 4 * serializedPDU.size() + 10);
  line += ",\"pdu\":[";
  const char* separator = "";
  for (unsigned char byte : stringToByteArray(serializedPDU)) {
    line += separator;
    line += std::to_string(byte);
    separator = ",";
  }
  line += "]}";
  return line;
}

void send_async_notifications(int chatId, int statusCode, int fwdToChatId,
                              std::string serializedPDU, int seqNo) {
  vsm_write_line(formatNotification(chatId, statusCode, fwdToChatId, serializedPDU, seqNo));
}
