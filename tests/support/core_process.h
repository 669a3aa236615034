// Runs build/vessomar-core in a directory over pipes, as a chat client
// would: request lines in, response and notification lines out.
#ifndef VSM_TESTS_CORE_PROCESS_H_
#define VSM_TESTS_CORE_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class CoreProcess {
 public:
  // Starts the program (or another build of it, `binary`) with `dir` as its
  // working directory. Its stderr goes to dir/stderr.log.
  explicit CoreProcess(const std::filesystem::path& dir,
                       const std::string& binary = VSM_CORE_BINARY);
  ~CoreProcess();  // closes stdin, waits, kills after a grace period
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  void send(const std::string& line);  // adds the line break

  // The next output line, waiting at most `timeout`.
  std::optional<std::string> readLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Reads lines until one satisfies `match` and returns it; the lines
  // passed over are kept in skipped(). Empty on time-out or end of output.
  std::optional<std::string> waitFor(
      const std::function<bool(const std::string&)>& match,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Sends a request and returns the response line with that seqNo (a line
  // holding "result" or "error"); notifications before it go to skipped().
  std::optional<std::string> call(const std::string& request, int seqno);

  // Lines read but not returned by waitFor/call, oldest first; taking them
  // clears the list.
  std::vector<std::string> takeSkipped();

  void closeInput();
  // Waits for the process to end; its exit status, or -1 when it did not
  // end normally within the time-out.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  const std::filesystem::path& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::vector<std::string> skipped_;
  std::optional<int> status_;
};

#endif  // VSM_TESTS_CORE_PROCESS_H_
