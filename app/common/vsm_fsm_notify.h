// What the callbacks of received protocol messages share: the check that an
// event comes from a peer chat, and the notifications they raise on the
// event's chat with its sequence number.
#ifndef VSM_FSM_NOTIFY_H_
#define VSM_FSM_NOTIFY_H_

#include <optional>
#include <string>

#include "VessomarProtocol.pb.h"
#include "vsm.h"
#include "vsm_si.h"

// Callbacks act only for an event of a peer chat (chat id above zero); any
// other is logged under the callback's name and dropped.
bool vsmIsPeerEvent(const EventPayload* payload, const char* callback);
// The same, for a callback that is handed the parsed message.
bool vsmIsPeerMessage(const EventPayload* payload, const VessPDU* pdu, const char* callback);

// Code 1 with an empty message on the event's chat.
void vsmRaiseFailed(SystemInstance& si, const EventPayload& event);

// A record this side could not change must not pass for a handled message:
// unless `done`, logs what failed and raises code 1. Returns `done`.
bool vsmReportUnless(SystemInstance& si, const EventPayload& event, bool done, const char* what);

// The message's bytes. One that cannot be serialized is logged and reported
// with code 1 instead.
std::optional<std::string> vsmSerializeForEvent(SystemInstance& si, const EventPayload& event,
                                                const VessPDU& pdu);

// Raises the message under `code` on the event's chat (for fwdToChatId when
// it is relayed); one that cannot be serialized is reported as a failure
// instead. True when the message went out.
bool vsmRaisePdu(SystemInstance& si, const EventPayload& event, const VessPDU& pdu, int code,
                 int fwdToChatId = 0);

#endif  // VSM_FSM_NOTIFY_H_
