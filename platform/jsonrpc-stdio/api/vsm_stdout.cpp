/*
 * Serialises output lines under one mutex: each goes to the installed sink when one is set, else
 * to stdout with a line break and a flush.
 */
#include "vsm_stdout.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex g_stdout_mutex;
VsmLineSink g_line_sink;

}  // namespace

void vsm_write_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_stdout_mutex);
  if (g_line_sink) {
    g_line_sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void vsm_set_line_sink(VsmLineSink sink) {
  // This is the same lock the writes take, so a swap never lands in the middle of a line.
  std::lock_guard<std::mutex> lock(g_stdout_mutex);
  g_line_sink = std::move(sink);
}
