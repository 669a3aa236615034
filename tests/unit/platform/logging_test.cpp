// vsm_log: formatting into 1024 bytes and the two destinations.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "vsm_eventlog.h"
#include "vsm_logging.h"

namespace {

struct EventLogCapture {
  std::vector<std::pair<int, std::string>> reports;
  EventLogCapture() {
    vsm_set_eventlog_sink([this](int priority, const std::string& text) {
      reports.emplace_back(priority, text);
    });
  }
  ~EventLogCapture() { vsm_set_eventlog_sink(nullptr); }
};

TEST(Logging, ReachesBothDestinationsWithThePrefix) {
  LogCapture debug;
  EventLogCapture events;
  VSM_LOG(2, "Hello %d\n", 42);

  ASSERT_EQ(events.reports.size(), 1u);
  EXPECT_EQ(events.reports[0].first, LOG_WARNING);
  const std::string& text = events.reports[0].second;
  EXPECT_EQ(text.rfind("[2] TestBody():", 0), 0u) << text;
  EXPECT_NE(text.find(" File[tests/unit/platform/logging_test.cpp] - Hello 42\n"),
            std::string::npos)
      << text;

  // The text, then a separate line break, even after one of its own.
  std::vector<std::string> writes = debug.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], text);
  EXPECT_EQ(writes[1], "\n");
}

TEST(Logging, SeverityMapsToSyslogPriority) {
  EventLogCapture events;
  vsm_log(1, "e");
  vsm_log(2, "w");
  vsm_log(4, "i");
  ASSERT_EQ(events.reports.size(), 3u);
  EXPECT_EQ(events.reports[0].first, LOG_ERR);
  EXPECT_EQ(events.reports[1].first, LOG_WARNING);
  EXPECT_EQ(events.reports[2].first, LOG_INFO);
}

TEST(Logging, CutsAt1023Characters) {
  LogCapture debug;
  const std::string exact(1023, 'x');
  vsm_log(4, "%s", exact.c_str());
  vsm_log(4, "%s", (exact + "yz").c_str());
  std::vector<std::string> messages = debug.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], exact);
  EXPECT_EQ(messages[1], exact);
}

TEST(Logging, WithoutAnEventLogTheDebuggerOutputStillGetsIt) {
  // No sink and (in a sandbox) possibly no syslog socket: must not fail.
  LogCapture debug;
  vsm_log(1, "still here");
  EXPECT_TRUE(debug.contains("still here"));
}

}  // namespace
