// vessomar-core: reads one JSON request per line of stdin and answers each
// on stdout, until stdin ends. A running event loop handles the events still
// queued then before the process exits.
#include <unistd.h>

#include <string>

#include "vsm_apis.h"
#include "vsm_apis_events.h"
#include "vsm_line_reader.h"
#include "vsm_stdout.h"

int main() {
  VsmLineReader reader(STDIN_FILENO, kMaxRequestLineBytes);
  std::string line;
  for (;;) {
    const VsmLineReader::Result read = reader.next(line);
    if (read == VsmLineReader::Result::kEnd) break;
    if (read == VsmLineReader::Result::kTooLong) {
      vsm_write_line(handle_overlong_request());
      continue;
    }
    if (line.empty()) continue;
    std::string response = handle_request(line);
    if (!response.empty()) vsm_write_line(response);
  }
  finishEventLoop();
  return 0;
}
