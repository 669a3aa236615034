// vessomar-core: reads one JSON request per line of stdin and answers each
// on stdout, until stdin ends. A running event loop handles the events still
// queued then before the process exits.
//
// The program owns the data folder of its working folder while it runs; a
// start that finds another owner there ends with kExitFolderInUse and one
// line on stderr, having touched nothing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vsm_apis.h"
#include "vsm_apis_events.h"
#include "vsm_line_reader.h"
#include "vsm_start_lock.h"
#include "vsm_stdout.h"

namespace {

// sysexits' EX_TEMPFAIL: the client may start the program again later.
constexpr int kExitFolderInUse = 75;

// The program's hold on its data folder, for its whole life. The front end
// binds the core instance during static initialisation, and that opens the
// database and sweeps the data folder: the lock must be held before, hence
// the priority, which runs this before every initialiser without one.
class DataFolderOwner {
 public:
  DataFolderOwner() {
    std::string data_folder;
    if (!vsmTakeStartLock(lock_, data_folder)) {
      std::fprintf(stderr,
                   "vessomar-core: %s is in use by another vessomar-core or a restore; "
                   "not started\n",
                   data_folder.c_str());
      std::_Exit(kExitFolderInUse);  // nothing else of the program runs
    }
  }

 private:
  VsmDataFolderLock lock_;
};

DataFolderOwner gOwner __attribute__((init_priority(101)));

}  // namespace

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
