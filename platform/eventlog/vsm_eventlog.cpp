#include "vsm_eventlog.h"

#include <sys/stat.h>
#include <syslog.h>

#include <mutex>

namespace {

std::mutex g_eventlog_mutex;  // openlog's ident is process-wide
VsmEventLogSink g_eventlog_sink;

std::mutex g_debug_mutex;
VsmDebugSink g_debug_sink;

int syslogPriority(int severity) {
  switch (severity) {
    case 1:
      return LOG_ERR;
    case 2:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}

// syslog(3) would fall back to the console when the socket is missing;
// a missing event log must be skipped without a trace instead.
bool syslogAvailable() {
  struct stat st;
  return stat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

void vsm_eventlog_report(int severity, const char* text) {
  std::lock_guard<std::mutex> lock(g_eventlog_mutex);
  int priority = syslogPriority(severity);
  if (g_eventlog_sink) {
    g_eventlog_sink(priority, text);
    return;
  }
  if (!syslogAvailable()) return;
  // The process id tells apart the lines of two programs (or a program
  // and a backup tool) on one machine.
  openlog("Vessomar-core", LOG_PID | LOG_NDELAY, LOG_USER);
  syslog(priority, "%s", text);
  closelog();
}

void vsm_debug_output(const char* text) {
  std::lock_guard<std::mutex> lock(g_debug_mutex);
  if (g_debug_sink) g_debug_sink(text);
}

void vsm_set_debug_sink(VsmDebugSink sink) {
  std::lock_guard<std::mutex> lock(g_debug_mutex);
  g_debug_sink = std::move(sink);
}

void vsm_set_eventlog_sink(VsmEventLogSink sink) {
  std::lock_guard<std::mutex> lock(g_eventlog_mutex);
  g_eventlog_sink = std::move(sink);
}
