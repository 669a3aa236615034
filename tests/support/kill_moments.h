// Choosing the moments to kill a child process at from its own file events,
// so that kills land within its course on any machine, however fast,
// without timing anything: the number of events a complete run causes is
// its course, and a kill follows a chosen number of them.
#ifndef VSM_TESTS_KILL_MOMENTS_H_
#define VSM_TESTS_KILL_MOMENTS_H_

#include <filesystem>
#include <functional>
#include <vector>

#include <sys/types.h>

// What happens to the files of some folders (reads, writes, creations,
// removals, renames into them), not below them.
class FileEvents {
 public:
  explicit FileEvents(const std::vector<std::filesystem::path>& folders);
  ~FileEvents();
  FileEvents(const FileEvents&) = delete;
  FileEvents& operator=(const FileEvents&) = delete;

  // Waits for `count` events, or for `ended` (a pipe whose one writer is
  // the child) to hang up; the events seen. A child that neither goes on
  // nor ends for a generous while fails the test.
  int wait(int count, int ended);

 private:
  int fd_;
};

// A function run in a child process of its own, which can be killed at any
// moment; its exit status is 0 when the function answered true.
class ChildRun {
 public:
  explicit ChildRun(const std::function<bool()>& run);
  ~ChildRun();
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  // The read end of a pipe that hangs up when the child ends.
  int ended() const { return ended_; }

  void kill();

  // Waits for the child; whether it exited with 0.
  bool succeeded();

 private:
  pid_t pid_ = -1;
  int ended_ = -1;
};

#endif  // VSM_TESTS_KILL_MOMENTS_H_
