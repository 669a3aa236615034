// Linked with the program's own main: the program as it runs where the file
// system has no unnamed files (vfat, exFAT, network shares), so that every
// new file lives under a temporary name until it is complete. This file
// only turns unnamed files off before main runs.
#include "vsm_file_output.h"

namespace {

struct UnnamedFilesOff {
  UnnamedFilesOff() { vsmTurnOffUnnamedFiles(); }
} gUnnamedFilesOff;

}  // namespace
