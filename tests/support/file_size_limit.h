// Provoking a failing write without touching any device file: the code
// under test runs in a child process whose file-size limit (RLIMIT_FSIZE) is
// small, with SIGXFSZ ignored, so that writes beyond the limit fail with
// EFBIG as on a full disk; or in one to which a read-only folder is
// read-only although it runs as root. A child as it is serves a test that
// ends the code under test half-way, as a kill would.
#ifndef VSM_TESTS_FILE_SIZE_LIMIT_H_
#define VSM_TESTS_FILE_SIZE_LIMIT_H_

#include <cstdint>
#include <functional>

// Runs `body` in a forked child as it is and returns its result (0 to 125),
// or -1 when the child did not end normally. The child ends with _exit, so
// it runs no destructor of the parent's objects (and `body` may end it
// half-way with _exit, as a kill would); `body` must not rely on threads of
// the parent.
int runInChild(const std::function<int()>& body);

// The same under the file-size limit.
int runWithFileSizeLimit(uint64_t limitBytes, const std::function<int()>& body);

// The same for a folder without write permission, which root may write all
// the same: `body` runs in a forked child whose effective capabilities lack
// the override of file permissions, so that such a folder refuses writes
// (EACCES) as it would for any other user. Returns as runWithFileSizeLimit.
int runWithoutPermissionOverride(const std::function<int()>& body);

#endif  // VSM_TESTS_FILE_SIZE_LIMIT_H_
