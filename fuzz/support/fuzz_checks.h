// Invariants every fuzz target asserts beyond "no crash".
//
// A broken invariant ends the process through abort(), which libFuzzer
// reports as a crash and saves the input for.
#ifndef VSM_FUZZ_CHECKS_H_
#define VSM_FUZZ_CHECKS_H_

#include <sys/types.h>

#include <exception>
#include <string>

[[noreturn]] __attribute__((format(printf, 1, 2))) void vsmFuzzFail(const char* fmt, ...);

// A harness that cannot be set up ends with a message and status 1: no
// input has run, so there is nothing to keep.
[[noreturn]] __attribute__((format(printf, 1, 2))) void vsmFuzzSetupFailed(const char* fmt, ...);

// Routes the program's output lines through vsmFuzzCheckLine (and drops
// them), and its event-log reports nowhere, for the life of the process.
// With VSM_FUZZ_LOG set in the environment, its log lines go to stderr
// (for a look at what one input does).
void vsmFuzzWatchOutput();

// Every line on stdout is one whole line of valid UTF-8 JSON: a response
// ("jsonrpc", "result" text or "error" {code, message}, "seqNo") or a
// notification ("jsonrpc", "message_type", "chatId", "seqNo", "pdu" of bytes).
void vsmFuzzCheckLine(const std::string& line);

// Whether st_mode is that of a private file (0600) or folder (0700), as
// whatever the program makes must be: it holds keys and plaintexts.
bool vsmFuzzIsPrivate(mode_t mode);

// The program never writes to stderr: its log goes to the event log and the
// debugger output, the protocol buffer library's to its log. Between these
// two calls stderr goes to "stderr-capture" in the scratch folder instead;
// the end fails when anything arrived there. Sanitizer reports still reach
// the real stderr (libFuzzer's own lines of a crash meanwhile stay in the
// capture, which fuzz/run.sh shows).
void vsmFuzzQuietBegin();
void vsmFuzzQuietEnd(const char* entry);

// Runs f, an entry point of the program: no exception may leave it, and
// nothing may reach stderr.
template <typename F>
void vsmFuzzNoThrow(const char* entry, F&& f) {
  vsmFuzzQuietBegin();
  try {
    f();
  } catch (const std::exception& e) {
    vsmFuzzFail("an exception left %s: %s", entry, e.what());
  } catch (...) {
    vsmFuzzFail("an exception left %s", entry);
  }
  vsmFuzzQuietEnd(entry);
}

#endif  // VSM_FUZZ_CHECKS_H_
