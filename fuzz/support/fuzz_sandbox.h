// The confinement of a fuzz target: whatever path an input names, nothing
// outside the scratch folder can be created, written or removed.
//
// vsmFuzzConfine() runs once, from LLVMFuzzerInitialize, before any input and
// before any thread starts. The working directory is the scratch folder. The
// process moves into a private mount namespace (root only) in which
//   - every mount but the scratch folder is read-only, without device files
//     or set-user-id programs: nothing there can be written, and no device
//     can be opened at all;
//   - the scratch folder stays writable, without devices, set-user-id or
//     executables;
//   - each of `memoryFolders` (names inside the scratch folder) is a fresh,
//     empty tmpfs, so that database syncs and file churn cost no disk work.
// The folder "sentinel" beside the scratch folder stands for everything
// outside it: it is fingerprinted before confinement, a write into it must
// fail afterwards, and vsmFuzzCheckOutside() compares it with the
// fingerprint. Any failure ends the process with a message on stderr, so no
// input ever runs unconfined.
#ifndef VSM_FUZZ_SANDBOX_H_
#define VSM_FUZZ_SANDBOX_H_

#include <initializer_list>
#include <string>

void vsmFuzzConfine(std::initializer_list<const char*> memoryFolders = {});

// The scratch folder (absolute, no symbolic links); valid after confinement.
const std::string& vsmFuzzScratch();

// Ends the process, with a message, when the sentinel changed. Checks on
// every `every`-th call (and always once more at exit), as a walk of the
// sentinel costs more than most inputs.
void vsmFuzzCheckOutside(int every = 1);

#endif  // VSM_FUZZ_SANDBOX_H_
