/*
 * Counts a child process's file events through inotify so a test can kill that child after a
 * chosen number of them. ChildRun forks the function and keeps a pipe whose only writer is the
 * child, so its read end hangs up when the child ends; FileEvents::wait polls the inotify
 * descriptor together with that pipe end and stops after enough events or at the child's end.
 */
#include "kill_moments.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace {

constexpr int kGenerousMs = 120000;

}  // namespace

FileEvents::FileEvents(const std::vector<std::filesystem::path>& folders)
    : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  for (const std::filesystem::path& folder : folders) {
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(),
                                  IN_ACCESS | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO),
              0)
        << folder;
  }
}

FileEvents::~FileEvents() { ::close(fd_); }

int FileEvents::wait(int count, int ended) {
  int seen = 0;
  alignas(inotify_event) char buffer[8192];
  while (seen < count) {
    pollfd ready[2] = {{fd_, POLLIN, 0}, {ended, POLLIN, 0}};
    if (::poll(ready, 2, kGenerousMs) <= 0) {
      ADD_FAILURE() << "the child neither went on nor ended";
      break;
    }
    // Poll returned without inotify data, so only the pipe's hang-up woke it.
    if ((ready[0].revents & POLLIN) == 0) break;  // the child has ended
    const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
    // One read can hold several records of sizeof(inotify_event) plus len name bytes each; every
    // one is counted, so seen may pass count. A read returning -1 counts none.
    for (ssize_t at = 0; at < n; ++seen) {
      at += static_cast<ssize_t>(sizeof(inotify_event) +
                                 reinterpret_cast<const inotify_event*>(buffer + at)->len);
    }
  }
  return seen;
}

ChildRun::ChildRun(const std::function<bool()>& run) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ends[0]);
    ::_exit(run() ? 0 : 1);
  }
  ::close(ends[1]);
  // The parent has closed its write end, so the child's copy is the last writer and its exit hangs
  // the pipe up.
  ended_ = ends[0];
}

ChildRun::~ChildRun() {
  kill();
  if (ended_ >= 0) ::close(ended_);
}

void ChildRun::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Reset so a later kill, succeeded or the destructor never signals or waits on a reused process
  // id.
  pid_ = -1;
}

bool ChildRun::succeeded() {
  int status = 0;
  const bool exited = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_;
  pid_ = -1;
  return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
