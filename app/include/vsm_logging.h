// vsm_log: the one logging function of the system.
//
// Each message goes to the event log (syslog here, ident "Vessomar-core") and
// to the debugger output, never to stdout or stderr. The function is
// file-static so that every source file has its own copy and no shared state.
//
// A message is one line wherever it goes, whatever texts from outside it
// holds: its other control bytes are escaped (vsm_log_line.h). The event
// log gets the line without the line breaks that end the text (a printf
// habit of many formats); the debugger output gets the line with them, then
// a line break of its own, as it always did.
//
// Every message begins with "[%d] %s():%d File[%s] - " followed by the
// severity, the calling function, the source line and the source file below
// the source root. VSM_LOG adds those four for the caller.
//
// Severities: 1 error, 2 warning, 4 information.
#ifndef VSM_LOGGING_H_
#define VSM_LOGGING_H_

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "vsm_eventlog.h"
#include "vsm_log_line.h"

enum {
  VSM_LOG_BUFFER_SIZE = 1024,
  VSM_LOG_LINE_SIZE = (VSM_LOG_BUFFER_SIZE - 1) * VSM_LOG_LINE_EXPANSION + 1,
};

[[maybe_unused]] __attribute__((format(printf, 2, 3)))
static void vsm_log(int sev, const char* fmt, ...) {
  char buffer[VSM_LOG_BUFFER_SIZE];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  char line[VSM_LOG_LINE_SIZE];
  const char* ending = nullptr;
  const std::size_t length = vsm_log_line(buffer, line, sizeof(line), &ending);
  vsm_eventlog_report(sev, line);
  std::snprintf(line + length, sizeof(line) - length, "%s", ending);
  vsm_debug_output(line);
  vsm_debug_output("\n");
}

#define VSM_LOG_PREFIX "[%d] %s():%d File[%s] - "

// VSM_LOG(4, "Opened %s", name) logs with the standard prefix.
#define VSM_LOG(sev, fmt, ...)                                          \
  vsm_log((sev), VSM_LOG_PREFIX fmt, (sev), __func__, __LINE__,         \
          __FILE__ __VA_OPT__(, ) __VA_ARGS__)

#endif  // VSM_LOGGING_H_
