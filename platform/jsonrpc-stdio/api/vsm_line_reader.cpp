#include "vsm_line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

}  // namespace

VsmLineReader::VsmLineReader(int fd, std::size_t maxLineBytes)
    : fd_(fd), maxLineBytes_(maxLineBytes), chunk_(kChunkBytes) {}

bool VsmLineReader::fill() {
  for (;;) {
    const ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }
}

VsmLineReader::Result VsmLineReader::next(std::string& line) {
  line.clear();
  // One byte over the limit is kept for a CR that may turn out to belong to
  // the line break.
  const std::size_t keep = maxLineBytes_ + 1;
  bool tooLong = false;
  bool any = false;  // whether the line has begun (a byte or its break)
  for (;;) {
    if (begin_ == end_) {
      if (!fill()) {
        if (!any) return Result::kEnd;
        if (tooLong || line.size() > maxLineBytes_) {
          std::string().swap(line);
          return Result::kTooLong;
        }
        return Result::kLine;
      }
    }
    any = true;
    const char* from = chunk_.data() + begin_;
    const char* stop = chunk_.data() + end_;
    const char* lf = std::find(from, stop, '\n');
    const std::size_t size = static_cast<std::size_t>(lf - from);
    if (!tooLong) {
      if (line.size() + size > keep) {
        tooLong = true;
        std::string().swap(line);  // give the memory back at once
      } else {
        line.append(from, size);
      }
    }
    begin_ += size;
    if (lf == stop) continue;
    ++begin_;  // the LF
    if (tooLong) return Result::kTooLong;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > maxLineBytes_) {
      std::string().swap(line);
      return Result::kTooLong;
    }
    return Result::kLine;
  }
}
