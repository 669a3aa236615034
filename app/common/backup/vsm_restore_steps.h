// A hook between the steps of a restore's changes in its target, for tests.
//
// No contract of the restore: a test that races a restore as the target's
// owner could sets it, to rename or swap folders at each step. In the
// program it stays null, and a step costs one test of it.
#ifndef VSM_RESTORE_STEPS_H_
#define VSM_RESTORE_STEPS_H_

// Called, when set, before each step that makes, changes, opens or removes
// `name` in the folder open at `folder` (each step of the walk to the
// target included), or ("" as `name`) changes that folder itself or takes
// its owner.
extern void (*vsmRestoreStepHook)(int folder, const char* name);

inline void vsmRestoreStep(int folder, const char* name) {
  if (vsmRestoreStepHook != nullptr) vsmRestoreStepHook(folder, name);
}

#endif  // VSM_RESTORE_STEPS_H_
