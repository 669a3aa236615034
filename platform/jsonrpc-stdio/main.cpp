// vessomar-core: reads one JSON request per line of stdin and answers each
// on stdout, until stdin ends. A running event loop handles the events still
// queued then before the process exits.
//
// The program owns the data folder of its working folder while it runs; a
// start that finds another owner there ends with kExitFolderInUse and one
// line on stderr, having touched nothing.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "vsm_apis.h"
#include "vsm_apis_events.h"
#include "vsm_line_reader.h"
#include "vsm_start_lock.h"
#include "vsm_stdout.h"

namespace {

// sysexits' EX_TEMPFAIL: the client may start the program again later.
constexpr int kExitFolderInUse = 75;

}  // namespace

int main() {
  VsmDataFolderLock owner;
  std::string data_folder;
  if (!vsmTakeStartLock(owner, data_folder)) {
    std::fprintf(stderr,
                 "vessomar-core: %s is in use by another vessomar-core or a restore; "
                 "not started\n",
                 data_folder.c_str());
    return kExitFolderInUse;
  }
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
