// Test driver: sets up a group with the core in the working directory, as a
// caller of the core does (no request of the protocol reaches the group
// set-up), and prints what the core answered.
//
//   vsm_group_driver <chat id> <group name>
//
// Prints the answer of vsm_add_new_group (the message to deliver, or a
// status text) as lowercase hexadecimal on one line, and exits 0.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vsm_si.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <chat id> <group name>\n", argv[0]);
    return 2;
  }
  const std::string answer =
      SystemInstance::getInstance().vsm_add_new_group(std::atoi(argv[1]), argv[2]);
  for (unsigned char c : answer) std::printf("%02x", c);
  std::printf("\n");
  return 0;
}
