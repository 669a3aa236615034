// The program under measurement, run as a chat client runs it: a child
// process in a working directory, driven over pipes.
#ifndef VSM_BENCH_CORE_CHILD_H_
#define VSM_BENCH_CORE_CHILD_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

class CoreChild {
 public:
  // Starts `binary` with `dir` as its working directory; its stderr goes
  // to dir/stderr.log. Throws std::runtime_error when it cannot be started.
  CoreChild(const std::string& binary, const std::string& dir);
  ~CoreChild();  // closes its input and reaps it
  CoreChild(const CoreChild&) = delete;
  CoreChild& operator=(const CoreChild&) = delete;

  // Sends one request line and returns the next line that carries
  // "seqNo":seqno and a "result" or "error" (notifications are skipped).
  // Throws when the program ends first.
  std::string call(const std::string& request, int seqno);
  // The next line that carries "seqNo":seqno and a "result" or "error",
  // skipping every other line. Throws when the program ends first.
  std::string awaitResponse(int seqno);

  // Sends one line and returns the next line the child writes, whatever it
  // is. Throws when the program ends first.
  std::string exchange(const std::string& line);

  // Sends one line (the line break is added). Throws when it cannot.
  void send(const std::string& line);
  // The next output line. Throws when the program ends first.
  std::string readLine();

  // A memory figure of the child's /proc status in bytes: "VmHWM" (peak
  // resident set), "RssAnon" (private anonymous memory now), ...; 0 when
  // it cannot be read.
  uint64_t statusBytes(const std::string& key) const;
  // The child's peak resident set so far (VmHWM), in bytes.
  uint64_t peakResidentBytes() const { return statusBytes("VmHWM"); }

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
};

// The text of a member of the object that a response line carries as its
// result text ({"result":"{\"member\":\"text\"}"}); "" when there is none.
std::string resultMember(const std::string& response, const std::string& member);

// Bytes as a "pdu" array's items: decimal numbers joined by ",".
std::string pduNumbers(const std::string& bytes);

// The folder a benchmark works in: `given` made absolute (and created), or,
// when null, a new temporary folder, which the caller removes at the end.
std::string benchWorkDir(const char* given);

#endif  // VSM_BENCH_CORE_CHILD_H_
