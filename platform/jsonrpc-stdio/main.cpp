// vessomar-core: reads one JSON request per line of stdin and answers each
// on stdout, until stdin ends. A running event loop handles the events still
// queued then before the process exits.
#include <iostream>
#include <string>

#include "vsm_apis.h"
#include "vsm_apis_events.h"
#include "vsm_stdout.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::string response = handle_request(line);
    if (!response.empty()) vsm_write_line(response);
  }
  finishEventLoop();
  return 0;
}
