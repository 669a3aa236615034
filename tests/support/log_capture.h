// Collects the lines that reach the debugger output while it lives.
#ifndef VSM_TESTS_LOG_CAPTURE_H_
#define VSM_TESTS_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every write to the debugger output, in order (each message is followed
  // by a separate "\n" write).
  std::vector<std::string> writes() const;
  // The messages alone (the "\n" writes dropped).
  std::vector<std::string> messages() const;
  // True when some message contains text.
  bool contains(const std::string& text) const;
  // Number of messages that contain text.
  int count(const std::string& text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
};

#endif  // VSM_TESTS_LOG_CAPTURE_H_
