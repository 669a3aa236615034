/*
 * Starts the program as a child joined by two pipes: one feeds its stdin and one reads its stdout.
 * Output is split into lines through buffer_. waitFor() builds on readLine() and files every line
 * it passes over in skipped_; call() builds on both, and callers drain the passed-over lines with
 * takeSkipped(). Shutdown is closeInput() and then wait(), which caches the exit status in status_
 * so that later waits and the destructor return at once.
 */
#include "core_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

CoreProcess::CoreProcess(const std::filesystem::path& dir, const std::string& binary)
    : dir_(dir) {
  int to_child[2];
  int from_child[2];
  // With O_CLOEXEC no pipe end survives an exec, either in this child or in later ones. dup2
  // clears the flag on the copies that become the child's stdin and stdout.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The path is built before fork, so the child only uses a string that is already prepared.
  std::string err_path = (dir / "stderr.log").string();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(to_child[0], STDIN_FILENO);
    dup2(from_child[1], STDOUT_FILENO);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, STDERR_FILENO);
    // The exit statuses 126 (chdir failed) and 127 (exec failed) are told apart by whoever reads
    // wait().
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must close the child's pipe ends: while it holds a write end of the output pipe,
  // read() never sees end of output.
  close(to_child[0]);
  close(from_child[1]);
  in_fd_ = to_child[1];
  out_fd_ = from_child[0];
  // With SIGPIPE ignored, writing to a child that has died makes write() fail, and send() throws
  // instead of the test process being killed.
  signal(SIGPIPE, SIG_IGN);
}

CoreProcess::~CoreProcess() {
  closeInput();
  // Closing stdin first gives the program a chance to end by itself. A normal exit or a cached
  // status (-1 after a signal) both skip the kill.
  if (wait(std::chrono::seconds(20)) == -1 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

void CoreProcess::send(const std::string& line) {
  std::string data = line + "\n";
  size_t off = 0;
  // write() may take only part of the data, so the loop resumes at `off` until the whole line with
  // its break is written.
  while (off < data.size()) {
    ssize_t n = write(in_fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write to core failed");
    }
    off += static_cast<size_t>(n);
  }
}

std::optional<std::string> CoreProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read can bring several lines; those left in buffer_ are returned before poll is called
    // again. The line break itself is dropped.
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_fd_, POLLIN, 0};
    int rc = poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = read(out_fd_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    // A read of zero bytes is end of output. A trailing partial line without a break stays in
    // buffer_ and is never returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<std::string> CoreProcess::waitFor(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = readLine(left);
    if (!line) return std::nullopt;
    if (match(*line)) return line;
    // Lines that do not match are kept in order, which is the order takeSkipped() hands them out.
    skipped_.push_back(*line);
  }
}

std::optional<std::string> CoreProcess::call(const std::string& request, int seqno) {
  send(request);
  std::string tag = "\"seqNo\":" + std::to_string(seqno);
  // A response must hold "result" or "error" and the seqNo tag, and must have no "message_type",
  // so a notification carrying the same seqNo is never taken for the response.
  return waitFor([&](const std::string& line) {
    bool response = line.find("\"result\"") != std::string::npos ||
                    line.find("\"error\"") != std::string::npos;
    return response && line.find(tag) != std::string::npos &&
           line.find("\"message_type\"") == std::string::npos;
  });
}

std::vector<std::string> CoreProcess::takeSkipped() {
  std::vector<std::string> out;
  out.swap(skipped_);
  return out;
}

void CoreProcess::closeInput() {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
}

int CoreProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG with a 10 ms sleep lets the timeout hold even when the child never ends.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child ended by a signal is cached as -1, the same value a timeout returns; only status_
      // tells the two apart.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return *status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}
