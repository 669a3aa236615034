/*
 * Runs a test body in a forked child after a preparation step done only in that child, so limits
 * and dropped capabilities never reach the test process. Each public entry point passes its own
 * preparation to runPrepared, which waits for the child and turns the way it ended into one
 * integer.
 */
#include "file_size_limit.h"

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Runs body in a forked child once `prepare` succeeded there (else the
// child ends with 126).
int runPrepared(const std::function<bool()>& prepare, const std::function<int()>& body) {
  const pid_t pid = fork();
  // A failed fork gives -1, as do a child ended by a signal and a failed wait.
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!prepare()) _exit(126);
    _exit(body());
  }
  int status = 0;
  // A wait interrupted by a signal is retried; any other wait error gives -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int runInChild(const std::function<int()>& body) {
  return runPrepared([] { return true; }, body);
}

int runWithFileSizeLimit(uint64_t limitBytes, const std::function<int()>& body) {
  return runPrepared(
      [limitBytes] {
        // Soft and hard limits are both limitBytes; with SIGXFSZ ignored, a write past the limit
        // fails with EFBIG instead of ending the child.
        const rlimit limit{limitBytes, limitBytes};
        signal(SIGXFSZ, SIG_IGN);
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
      },
      body);
}

int runWithoutPermissionOverride(const std::function<int()>& body) {
  return runPrepared(
      [] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &header, caps) != 0) return false;
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
          // CAP_TO_INDEX picks the 32-bit word holding the capability and CAP_TO_MASK its bit;
          // only the effective set loses these two bits.
          caps[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        }
        return syscall(SYS_capset, &header, caps) == 0;
      },
      body);
}
