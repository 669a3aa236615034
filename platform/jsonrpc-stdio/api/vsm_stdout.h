// The one writer of standard output. Response and notification lines come
// from two threads; each line is written whole, with its line break and a
// flush, under one lock, so lines never mix.
#ifndef VSM_STDOUT_H_
#define VSM_STDOUT_H_

#include <functional>
#include <string>

// Writes line + "\n" to stdout and flushes. Thread-safe.
void vsm_write_line(const std::string& line);

// Redirects every line to sink instead of stdout (tests); empty restores
// stdout.
using VsmLineSink = std::function<void(const std::string&)>;
void vsm_set_line_sink(VsmLineSink sink);

#endif  // VSM_STDOUT_H_
