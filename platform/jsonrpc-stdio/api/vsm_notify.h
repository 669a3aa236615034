// The notification writer: one line per protocol message or status report
// that the core raises, written while the core is still in the operation.
//
//   {"jsonrpc":"2.0","message_type":C,"chatId":N,["fwdToChatId":F,]"seqNo":S,"pdu":[...]}
//
// "fwdToChatId" is present only when the forward-to chat id is not 0 (the
// relayed messages, codes 27, 29, 31, 34). "pdu" holds one number 0..255 per
// byte of the serialized message, empty for status reports.
#ifndef VSM_NOTIFY_H_
#define VSM_NOTIFY_H_

#include <string>

void send_async_notifications(int chatId, int statusCode, int fwdToChatId,
                              std::string serializedPDU, int seqNo);

// The notification line itself, without the line break.
std::string formatNotification(int chatId, int statusCode, int fwdToChatId,
                               const std::string& serializedPDU, int seqNo);

#endif  // VSM_NOTIFY_H_
