// Test driver: backs up running programs' state again and again, as a
// separate backup program beside them would, until its standard input ends.
//
//   vsm_backup_driver <archive> <working folder>...
//
// Each round writes one archive of each working folder's ".vessomar" (the
// last one kept under <archive>), then looks whether its input has ended.
// At the end it prints "<backups> <failed>" on one line and exits 0.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "vsm_backup.h"

namespace {

bool inputEnded() {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  if (::poll(&in, 1, 0) <= 0) return false;
  char byte;
  return ::read(STDIN_FILENO, &byte, 1) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <archive> <working folder>...\n", argv[0]);
    return 2;
  }
  int backups = 0, failed = 0;
  while (!inputEnded()) {
    for (int i = 2; i < argc; ++i) {
      const std::string home = std::string(argv[i]) + "/.vessomar/";
      VessomarBackup backup(argv[1]);
      const bool written = backup.createBackup(home + "dbase/vsmchat.db", home + "chats");
      if (!backup.close() || !written) ++failed;
      ++backups;
    }
  }
  std::printf("%d %d\n", backups, failed);
  return 0;
}
