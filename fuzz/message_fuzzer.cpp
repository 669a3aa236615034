// One received protocol message through the state machine (event 6) and the
// dispatcher, for every message type, on the seeded state (fuzz_state.h).
//
// Input: byte 0 picks the chat the message comes from (7 and 9 protected,
// 11 blocked, 13 unknown); byte 1, when below 24, sets the message type
// (appended as field 1, whose last value wins), any other value keeps the
// message's own; the rest is the message.
//
// Invariants: no exception leaves step_state and nothing reaches stderr;
// every notification is one line of valid UTF-8 JSON; the rows of other
// chats, and every file outside the sending chat's own folder, are as
// seeded; what it adds there is private (files 0600, folders 0700); nothing
// outside the scratch folder changes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_checks.h"
#include "fuzz_sandbox.h"
#include "fuzz_state.h"
#include "vsm_backup_entries.h"
#include "vsm_fsm.h"

namespace {

constexpr int kChats[] = {VsmFuzzState::kChat, VsmFuzzState::kOtherChat,
                          VsmFuzzState::kBlockedChat, VsmFuzzState::kUnknownChat};

std::string firstDifference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const std::size_t line = a.rfind('\n', at) == std::string::npos ? 0 : a.rfind('\n', at) + 1;
  return "seeded: " + a.substr(line, a.find('\n', line) - line) +
         "\nnow:    " + b.substr(line, b.find('\n', line) - line);
}

void checkOtherChatsUnchanged(VsmFuzzState& state, int chatId) {
  const std::string& seeded = state.seededRowsOutsideChat(chatId);
  const std::string now = state.rowsOutsideChat(chatId);
  if (now != seeded) {
    vsmFuzzFail("a message from chat %d changed rows of other chats\n%s", chatId,
                firstDifference(seeded, now).c_str());
  }
  const std::string own = std::string(kVsmChatsEntry) + "/" + std::to_string(chatId);
  for (const std::string& path : state.changedPaths()) {
    if (path != own && path.rfind(own + "/", 0) != 0) {
      vsmFuzzFail("a message from chat %d changed %s", chatId, path.c_str());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  VsmFuzzState::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return -1;
  VsmFuzzState& state = VsmFuzzState::setUp();
  EventPayload event;
  event.eventType = VSM_EVENT_RECEIVED_PEER_PDU;
  event.chatId = kChats[data[0] % std::size(kChats)];
  event.mName = "peer";
  event.seqno = 4242;
  event.pdu.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[1] < VSM_PDU_MSG_TYPE_LAST) {
    event.pdu += '\x08';  // field 1, a varint
    event.pdu += static_cast<char>(data[1]);
  }

  vsmFuzzNoThrow("step_state", [&] { step_state(&event); });
  checkOtherChatsUnchanged(state, event.chatId);
  state.checkNewPathsPrivate("a message");

  state.restore();
  vsmFuzzCheckOutside(100);
  return 0;
}
