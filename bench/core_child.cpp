/*
 * Runs a program as a child process over two pipes: send writes lines to its stdin, readLine
 * splits its stdout into lines through buffer_, and its stderr is appended to stderr.log in its
 * working directory. call and awaitResponse keep reading until a line carries both the seqNo tag
 * and a "result" or "error" member, dropping every other line, while exchange returns whatever
 * line comes next. The destructor closes the child's input before waitpid, which then blocks until
 * the child exits.
 */
#include "core_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

CoreChild::CoreChild(const std::string& binary, const std::string& dir) {
  int to_child[2];
  int from_child[2];
  // O_CLOEXEC keeps every pipe end out of the executed program; the dup2 copies onto stdin and
  // stdout do not carry the flag, so only those two survive execl.
  if (pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    throw std::runtime_error("pipe failed");
  }
  const std::string logPath = dir + "/stderr.log";
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(to_child[0], STDIN_FILENO);
    dup2(from_child[1], STDOUT_FILENO);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) dup2(log, STDERR_FILENO);
    // _exit with 126 (chdir failed) or 127 (execl failed) skips the parent's exit handlers and
    // stdio buffers copied into the child.
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must drop its copy of the write end, or read would never return 0 when the child
  // ends and readLine could not throw.
  close(to_child[0]);
  close(from_child[1]);
  in_fd_ = to_child[1];
  out_fd_ = from_child[0];
  // SIGPIPE is ignored for the whole process, so writing to an exited child returns EPIPE and send
  // throws instead of the process being killed.
  signal(SIGPIPE, SIG_IGN);
}

CoreChild::~CoreChild() {
  close(in_fd_);
  waitpid(pid_, nullptr, 0);
  close(out_fd_);
}

std::string CoreChild::call(const std::string& request, int seqno) {
  send(request);
  return awaitResponse(seqno);
}

std::string CoreChild::awaitResponse(int seqno) {
  const std::string tag = "\"seqNo\":" + std::to_string(seqno);
  for (;;) {
    std::string line = readLine();
    const bool response =
        line.find("\"result\"") != std::string::npos || line.find("\"error\"") != std::string::npos;
    if (response && line.find(tag) != std::string::npos) return line;
  }
}

std::string CoreChild::exchange(const std::string& line) {
  send(line);
  return readLine();
}

void CoreChild::send(const std::string& line) {
  const std::string data = line + "\n";
  // A write may take only part of the data; the loop resumes at off, and EINTR simply retries.
  for (std::size_t off = 0; off < data.size();) {
    const ssize_t n = write(in_fd_, data.data() + off, data.size() - off);
    if (n < 0 && errno != EINTR) throw std::runtime_error("write to the program failed");
    if (n > 0) off += static_cast<std::size_t>(n);
  }
}

std::string CoreChild::readLine() {
  std::size_t searched = 0;  // a long line is searched once, chunk by chunk
  for (;;) {
    const std::size_t end = buffer_.find('\n', searched);
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    searched = buffer_.size();
    char chunk[65536];
    const ssize_t n = read(out_fd_, chunk, sizeof(chunk));
    if (n == 0) throw std::runtime_error("the program ended");
    if (n < 0 && errno != EINTR) throw std::runtime_error("read from the program failed");
    if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

uint64_t CoreChild::statusBytes(const std::string& wanted) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  while (status >> key) {
    if (key == wanted + ":") {
      uint64_t kib = 0;
      status >> kib;
      // /proc reports kB, e.g. "VmHWM: 5120 kB" gives 5242880.
      return kib * 1024;
    }
    // Skipping the rest of the line keeps values and units from being read as keys.
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

std::string pduNumbers(const std::string& bytes) {
  std::string out;
  // unsigned char keeps bytes above 127 positive, e.g. "\x01\xff" becomes "1,255".
  for (unsigned char byte : bytes) {
    if (!out.empty()) out += ',';
    out += std::to_string(byte);
  }
  return out;
}

std::string resultMember(const std::string& response, const std::string& member) {
  // The result is a JSON string inside the line, so its quotes are backslash-escaped; without a
  // closing \" the value runs to the end of the line.
  const std::string key = "\\\"" + member + "\\\":\\\"";
  const std::size_t begin = response.find(key);
  if (begin == std::string::npos) return "";
  const std::size_t from = begin + key.size();
  return response.substr(from, response.find("\\\"", from) - from);
}

std::string benchWorkDir(const char* given) {
  namespace fs = std::filesystem;
  if (given != nullptr) {
    const std::string dir = fs::absolute(given).string();
    fs::create_directories(dir);
    return dir;
  }
  std::string pattern = (fs::temp_directory_path() / "vsm-bench-XXXXXX").string();
  // mkdtemp replaces XXXXXX in place, so it needs the writable buffer from data().
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}
