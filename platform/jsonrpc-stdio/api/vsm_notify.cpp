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
  cJSON* pdu = cJSON_CreateArray();
  for (unsigned char byte : stringToByteArray(serializedPDU)) {
    cJSON_AddItemToArray(pdu, cJSON_CreateNumber(byte));
  }
  cJSON_AddItemToObject(doc.get(), "pdu", pdu);
  return printCompact(doc.get());
}

void send_async_notifications(int chatId, int statusCode, int fwdToChatId,
                              std::string serializedPDU, int seqNo) {
  vsm_write_line(formatNotification(chatId, statusCode, fwdToChatId, serializedPDU, seqNo));
}
