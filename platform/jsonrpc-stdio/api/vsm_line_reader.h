// Reads the request lines of a file descriptor in bounded chunks, so that
// no line, however long, is held whole beyond a limit.
//
// A line ends at LF; a CR right before the LF belongs to the line break and
// is removed with it. A last line without a line break is a line too.
#ifndef VSM_LINE_READER_H_
#define VSM_LINE_READER_H_

#include <cstddef>
#include <string>
#include <vector>

class VsmLineReader {
 public:
  enum class Result {
    kLine,     // `line` holds the next line, without its line break
    kTooLong,  // a line longer than the limit was read and dropped
    kEnd,      // end of input (or a read error); nothing more comes
  };

  // Reads from fd (not owned). Lines longer than maxLineBytes (line break
  // not counted) are dropped as they arrive: the reader never holds more
  // than maxLineBytes + 1 bytes of a line plus one chunk.
  VsmLineReader(int fd, std::size_t maxLineBytes);

  // The next line into `line` (kLine only). Blocks until a line is complete
  // or the input ends.
  Result next(std::string& line);

 private:
  bool fill();  // reads one chunk; false at end of input or on an error

  int fd_;
  std::size_t maxLineBytes_;
  std::vector<char> chunk_;
  std::size_t begin_ = 0;  // unread bytes of chunk_ are [begin_, end_)
  std::size_t end_ = 0;
};

#endif  // VSM_LINE_READER_H_
