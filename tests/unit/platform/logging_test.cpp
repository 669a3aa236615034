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
  // The event log gets no line break: the format's own ends the text.
  const std::string tail = " File[tests/unit/platform/logging_test.cpp] - Hello 42";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;

  // The text, then a separate line break, even after one of its own.
  std::vector<std::string> writes = debug.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], text + "\n");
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

// Texts from outside (an archive entry's name, a peer's file name) land in
// a record: each record stays one line at both destinations, its control
// bytes escaped so that the line reads back to the record. Only line breaks
// that end it stay, at the debugger output.
TEST(Logging, EveryRecordIsOneLineWithItsControlBytesEscaped) {
  const struct {
    std::string text;
    std::string line;
    std::string ending = "";
  } cases[] = {
      {"plain", "plain"},
      {"a\nforged [1] line", "a\\nforged [1] line"},
      {"ends\n", "ends", "\n"},
      {"ends\r\n\n", "ends", "\r\n\n"},
      {"cr\rinside", "cr\\rinside"},
      {"\ttab", "\\ttab"},
      {"esc\x1b[31m", "esc\\x1b[31m"},
      {std::string("\x01\x1f\x7f", 3), "\\x01\\x1f\\x7f"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},
      {"\n\nlead", "\\n\\nlead"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
  };
  for (const auto& c : cases) {
    LogCapture debug;
    EventLogCapture events;
    VSM_LOG(2, "Entry %s", c.text.c_str());

    const std::string expected = "Entry " + c.line;
    ASSERT_EQ(events.reports.size(), 1u) << c.line;
    const std::string& line = events.reports[0].second;
    EXPECT_EQ(line.substr(line.find(" - ") + 3), expected);
    EXPECT_EQ(line.find_first_of(std::string("\n\r\t\x1b\x7f", 5)), std::string::npos) << line;
    EXPECT_EQ(debug.writes(), (std::vector<std::string>{line + c.ending, "\n"}));
  }
}

TEST(Logging, EscapingCutsNothingOfTheRecord) {
  LogCapture debug;
  const std::string breaks(1023, '\n');
  vsm_log(4, "%sx", breaks.c_str());            // cut to the line breaks alone
  vsm_log(4, "%sx", breaks.substr(1).c_str());  // 1022 escaped, then "x"
  std::vector<std::string> messages = debug.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], breaks);
  std::string escaped;
  for (int i = 0; i < 1022; ++i) escaped += "\\n";
  EXPECT_EQ(messages[1], escaped + "x");
}

TEST(Logging, WithoutAnEventLogTheDebuggerOutputStillGetsIt) {
  // No sink and (in a sandbox) possibly no syslog socket: must not fail.
  LogCapture debug;
  vsm_log(1, "still here");
  EXPECT_TRUE(debug.contains("still here"));
}

}  // namespace
