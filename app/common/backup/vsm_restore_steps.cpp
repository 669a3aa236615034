#include "vsm_restore_steps.h"

// Apart from the steps' users, so that the program, which sweeps staging
// folders at start but never restores, links none of the restore.
void (*vsmRestoreStepHook)(int folder, const char* name) = nullptr;
