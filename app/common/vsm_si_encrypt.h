// Test seam of protecting a file (SystemInstance::vsm_encrypt_a_file).
#ifndef VSM_SI_ENCRYPT_H_
#define VSM_SI_ENCRYPT_H_

#include <functional>
#include <string>

// While set, `step` is called with the path of the container being made at
// every moment of a protect between two things a kill could leave behind:
// once the container is complete and nothing recorded yet, after each row
// written or removed, and once the container bears its name. A test may end
// the process there, as a kill would, or change the folder. The program
// never sets it; an empty function unsets it.
void vsmSetProtectStepHook(std::function<void(const std::string& containerPath)> step);

#endif  // VSM_SI_ENCRYPT_H_
