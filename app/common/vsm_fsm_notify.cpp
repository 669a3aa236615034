/*
 * Shared checks and notifications for the callbacks of received messages. A callback first passes
 * vsmIsPeerEvent or vsmIsPeerMessage. Every report then goes to the event's chat under its
 * sequence number, and every failure becomes one VSM_APP_STATUS_FAILED notice with an empty
 * message.
 */
#include "vsm_fsm_notify.h"

#include "vsm_logging.h"

bool vsmIsPeerEvent(const EventPayload* payload, const char* callback) {
  if (payload == nullptr) {
    VSM_LOG(1, "%s: no event to handle", callback);
    return false;
  }
  // The payload is known to be non-null here. A chat id of 0 or below, -3 say, is dropped with
  // only a log line.
  if (payload->chatId <= 0) {
    VSM_LOG(1, "%s: chat id %d names no peer chat, event dropped", callback, payload->chatId);
    return false;
  }
  return true;
}

bool vsmIsPeerMessage(const EventPayload* payload, const VessPDU* pdu, const char* callback) {
  if (!vsmIsPeerEvent(payload, callback)) return false;
  // The payload check ran first, so logging payload->chatId cannot dereference null.
  if (pdu == nullptr) {
    VSM_LOG(1, "%s: no message to handle from peer %d", callback, payload->chatId);
    return false;
  }
  return true;
}

void vsmRaiseFailed(SystemInstance& si, const EventPayload& event) {
  si.invokeAppMsgCallback(event.chatId, VSM_APP_STATUS_FAILED, 0, std::string(),
                          event.seqno);
}

bool vsmReportUnless(SystemInstance& si, const EventPayload& event, bool done, const char* what) {
  if (done) return true;
  VSM_LOG(1, "Message of peer %d not applied: %s failed", event.chatId, what);
  vsmRaiseFailed(si, event);
  return false;
}

std::optional<std::string> vsmSerializeForEvent(SystemInstance& si, const EventPayload& event,
                                                const VessPDU& pdu) {
  std::string bytes;
  if (!pdu.SerializeToString(&bytes)) {
    VSM_LOG(1, "Failed to serialize PDU to byte stream.");
    vsmRaiseFailed(si, event);
    return std::nullopt;
  }
  return bytes;
}

bool vsmRaisePdu(SystemInstance& si, const EventPayload& event, const VessPDU& pdu, int code,
                 int fwdToChatId) {
  // A failed serialization has already raised the failure notice, so returning false adds no
  // second report.
  std::optional<std::string> bytes = vsmSerializeForEvent(si, event, pdu);
  if (!bytes) return false;
  si.invokeAppMsgCallback(event.chatId, code, fwdToChatId, *bytes, event.seqno);
  return true;
}
