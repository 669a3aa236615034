/*
 * Turns a log record into one escaped line. Trailing line breaks are set aside, and each other
 * byte goes through escape. escape names \n, \r, \t and the backslash, writes other control bytes
 * as \x and two hex digits, and copies every other byte unchanged.
 */
#include "vsm_log_line.h"

#include <cstring>

namespace {

// The visible form of byte c in a line, into out (VSM_LOG_LINE_EXPANSION
// bytes); returns its length.
std::size_t escape(unsigned char c, char* out) {
  const char* named = nullptr;
  switch (c) {
    case '\n':
      named = "\\n";
      break;
    case '\r':
      named = "\\r";
      break;
    case '\t':
      named = "\\t";
      break;
    case '\\':
      named = "\\\\";
      break;
    default:
      break;
  }
  if (named != nullptr) {
    std::memcpy(out, named, 2);
    return 2;
  }
  // For example, 0x1b gives "\x1b". Bytes 0x80 and up pass unchanged, since c is unsigned.
  if (c < 0x20 || c == 0x7f) {
    static const char kDigits[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'x';
    out[2] = kDigits[c >> 4];
    out[3] = kDigits[c & 0xf];
    return 4;
  }
  out[0] = static_cast<char>(c);
  return 1;
}

}  // namespace

std::size_t vsm_log_line(const char* record, char* line, std::size_t lineSize,
                         const char** ending) {
  std::size_t end = std::strlen(record);
  while (end > 0 && (record[end - 1] == '\n' || record[end - 1] == '\r')) --end;
  *ending = record + end;
  if (lineSize == 0) return 0;
  std::size_t length = 0;
  for (std::size_t i = 0; i < end; ++i) {
    char shown[VSM_LOG_LINE_EXPANSION];
    const std::size_t n = escape(static_cast<unsigned char>(record[i]), shown);
    // The >= keeps one byte for the zero, and an escape is copied whole or not at all.
    if (length + n >= lineSize) break;
    std::memcpy(line + length, shown, n);
    length += n;
  }
  line[length] = '\0';
  return length;
}
