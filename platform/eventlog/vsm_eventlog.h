// Stand-ins for the two log services that the logging function reports to:
// the system event log and the debugger output.
//
// Event log: syslog(3), ident "Vessomar-core", facility LOG_USER, each line
// with the process id, opened and closed around each message. Severity 1,
// 2, 4 map to LOG_ERR, LOG_WARNING, LOG_INFO. Where no syslog socket exists
// the report is skipped silently. A sink (vsm_log_sink.h) takes the reports
// in place of syslog.
//
// Debugger output: goes nowhere unless a capture sink is installed, as on a
// system without a debugger attached. Tests install a sink to read the lines.
// Nothing here ever writes to stdout or stderr.
#ifndef VSM_EVENTLOG_H_
#define VSM_EVENTLOG_H_

#include <functional>
#include <string>

#include "vsm_log_sink.h"

// Reports one message to the event log. Thread-safe.
void vsm_eventlog_report(int severity, const char* text);

// Writes text to the debugger output. Thread-safe.
void vsm_debug_output(const char* text);

// Installs a sink that receives every debugger-output write, or removes it
// when given an empty function. Thread-safe.
using VsmDebugSink = std::function<void(const std::string&)>;
void vsm_set_debug_sink(VsmDebugSink sink);

#endif  // VSM_EVENTLOG_H_
