// One request line through the front end's dispatcher, handle_request, on
// the seeded state (fuzz_state.h): every method, with parameters that may
// name any path -- the confinement keeps it inside the scratch folder.
//
// A line is all a request is, so events it queues run through the state
// machine before the input ends, in order, as the event loop would run them
// once started; a loop the line started handles them itself and ends. Then
// the state is put back, so that every input starts alike.
//
// Invariants: no exception leaves handle_request or step_state and nothing
// reaches stderr; only the two methods that answer by notification leave a
// request without a response line; the response and every notification is
// one line of valid UTF-8 JSON of the line protocol; every file and folder
// it adds to the data folder or "files" is private (0600, 0700); nothing
// outside the scratch folder changes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_checks.h"
#include "fuzz_sandbox.h"
#include "fuzz_state.h"
#include "vsm_apis.h"
#include "vsm_apis_events.h"
#include "vsm_fsm.h"

namespace {

void runQueuedEvents() {
  finishEventLoop();
  g_mQueue.restart();
  g_mQueue.close();
  while (std::optional<EventPayload> event = g_mQueue.dequeue()) {
    vsmFuzzNoThrow("step_state", [&] { step_state(&*event); });
  }
  g_mQueue.restart();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  VsmFuzzState::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VsmFuzzState& state = VsmFuzzState::setUp();
  std::string line(reinterpret_cast<const char*>(data), size);
  line.erase(std::min(line.find('\n'), line.size()));  // the loop reads up to a line break
  if (line.empty()) return -1;                          // and skips empty lines

  std::string response;
  vsmFuzzNoThrow("handle_request", [&] { response = handle_request(line); });
  if (!response.empty()) {
    vsmFuzzCheckLine(response);
  } else if (line.find("produceEvent") == std::string::npos &&
             line.find("freshOtsp") == std::string::npos) {
    vsmFuzzFail("a request got no response line: %s", line.substr(0, 300).c_str());
  }
  runQueuedEvents();
  state.checkNewPathsPrivate("a request");

  state.restore();
  vsmFuzzCheckOutside(100);
  return 0;
}
