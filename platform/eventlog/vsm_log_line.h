// One log record as one line.
//
// A record often carries texts from outside (an archive entry's name, a
// peer's file name, a library's message); a line break in one would split
// the record and let its sender forge a line of its own. So every record is
// written out as one line: the line breaks that end it (a habit of printf
// formats) are set apart, and every other control byte (below 0x20, and
// 0x7f) is shown as a visible escape: "\n", "\r", "\t", or "\x" with two
// lowercase hexadecimal digits. A backslash is shown as "\\", so a line
// reads back to its record exactly: a "\n" in a line is always an escaped
// line feed, never a backslash and an "n" that arrived as such. Other bytes
// (UTF-8 among them) stay as they are.
#ifndef VSM_LOG_LINE_H_
#define VSM_LOG_LINE_H_

#include <cstddef>

// The most bytes one byte of a record takes in its line ("\x1b").
enum { VSM_LOG_LINE_EXPANSION = 4 };

// Writes the line of `record` (a C string) to `line`, zero-terminated, and
// returns its length; *ending points at the line breaks that end the record
// (its terminating zero when none do). `lineSize` must hold
// VSM_LOG_LINE_EXPANSION bytes per byte of the record plus one; a line that
// would not fit is cut at an escape's edge.
std::size_t vsm_log_line(const char* record, char* line, std::size_t lineSize,
                         const char** ending);

#endif  // VSM_LOG_LINE_H_
