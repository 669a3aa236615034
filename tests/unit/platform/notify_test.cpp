// Notification lines: exact members, order and byte values.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>
#include <thread>
#include <vector>

#include "vsm_notify.h"
#include "vsm_stdout.h"

namespace {

// Each case pins the exact text: members in a fixed order, pdu bytes as unsigned numbers (0xFF
// reads 255, not -1), and "fwdToChatId" absent with fwd 0 but placed before "seqNo" with fwd 12.
TEST(Notification, LineFormat) {
  struct Case {
    int chat, code, fwd, seq;
    std::string pdu;
    std::string line;
  } cases[] = {
      {5, 3, 0, 0, "", R"({"jsonrpc":"2.0","message_type":3,"chatId":5,"seqNo":0,"pdu":[]})"},
      {12, 23, 0, 9, std::string("\x08\x00\xFF\x7F", 4),
       R"({"jsonrpc":"2.0","message_type":23,"chatId":12,"seqNo":9,"pdu":[8,0,255,127]})"},
      {-4, 1, 0, -2147483647 - 1, "",
       R"({"jsonrpc":"2.0","message_type":1,"chatId":-4,"seqNo":-2147483648,"pdu":[]})"},
      {5, 34, 12, 1, "\x08",
       R"({"jsonrpc":"2.0","message_type":34,"chatId":5,"fwdToChatId":12,"seqNo":1,"pdu":[8]})"},
  };
  for (const Case& c : cases) {
    // formatNotification takes the pdu before the sequence number, unlike the field order of Case.
    EXPECT_EQ(formatNotification(c.chat, c.code, c.fwd, c.pdu, c.seq), c.line);
  }
}

TEST(Notification, EveryByteValueReadsBackAsJson) {
  std::string bytes;
  // Every byte value once, then doubled to 512 items, so item i must read back as i % 256; item
  // 300, for example, reads 44.
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  cJSON* line = cJSON_Parse(formatNotification(7, 8, 0, bytes + bytes, 3).c_str());
  ASSERT_NE(line, nullptr);
  const cJSON* pdu = cJSON_GetObjectItem(line, "pdu");
  ASSERT_EQ(cJSON_GetArraySize(pdu), 512);
  for (int i = 0; i < 512; ++i) EXPECT_EQ(cJSON_GetArrayItem(pdu, i)->valueint, i % 256);
  cJSON_Delete(line);
}

TEST(Notification, WholeLinesFromTwoThreads) {
  std::vector<std::string> lines;
  vsm_set_line_sink([&](const std::string& line) { lines.push_back(line); });
  auto writer = [](int chat) {
    for (int i = 0; i < 200; ++i) send_async_notifications(chat, 8, 0, std::string(64, 'x'), i);
  };
  std::thread a(writer, 1);
  std::thread b(writer, 2);
  a.join();
  b.join();
  // Cleared here because the sink captures the local vector by reference.
  vsm_set_line_sink(nullptr);
  // Two threads of 200 calls each: every call must arrive as one whole line, never split or
  // interleaved.
  ASSERT_EQ(lines.size(), 400u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}');
  }
}

}  // namespace
