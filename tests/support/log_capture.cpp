/*
 * Routes the event log's debug sink into a vector for the object's life, under a mutex; the
 * destructor clears the sink so the lambda holding this is no longer called.
 */
#include "log_capture.h"

#include "vsm_eventlog.h"

LogCapture::LogCapture() {
  vsm_set_debug_sink([this](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.push_back(text);
  });
}

LogCapture::~LogCapture() { vsm_set_debug_sink(nullptr); }

std::vector<std::string> LogCapture::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const std::string& w : writes_) {
    if (w != "\n") out.push_back(w);
  }
  return out;
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

int LogCapture::count(const std::string& text) const {
  int n = 0;
  // Substring match per message; messages() returns a copy, so the search runs without holding the
  // lock.
  for (const std::string& m : messages()) {
    if (m.find(text) != std::string::npos) ++n;
  }
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  writes_.clear();
}
