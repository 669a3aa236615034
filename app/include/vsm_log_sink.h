// Capturing the core's log lines, for a program that links the core.
//
// Every line the core logs goes to syslog (ident "Vessomar-core", facility
// LOG_USER, with the process id), and is dropped where the machine has no
// syslog socket; never to standard output or standard error. A caller that
// wants the lines itself, to tell its user why an operation failed,
// installs a sink: from then on each line goes to the sink instead of
// syslog, with its syslog priority (LOG_ERR for an error, LOG_WARNING,
// LOG_INFO) and its text, prefix included ("[1] createBackup():..."). Each
// text is one line, with no line break at its end: any other control byte
// it would hold (a line break in a name from an archive or a peer, a tab, an
// escape) arrives as a visible escape ("\n", "\t", "\x1b"), and a
// backslash as "\\".
//
// The sink is called on whichever thread logs, one call at a time, while
// the core holds its logging lock: it must return, must not throw, and must
// neither log through the core nor install a sink.
#ifndef VSM_LOG_SINK_H_
#define VSM_LOG_SINK_H_

#include <functional>
#include <string>

using VsmEventLogSink = std::function<void(int priority, const std::string& line)>;

// Installs `sink` in place of syslog, or, given an empty function
// (nullptr), sends the lines to syslog again. Thread-safe; no line is being
// handed to the sink it replaces once this returns.
void vsm_set_eventlog_sink(VsmEventLogSink sink);

#endif  // VSM_LOG_SINK_H_
