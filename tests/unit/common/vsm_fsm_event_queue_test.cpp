// The event record and the queue between the request thread and the
// event-loop thread.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "vsm.h"

namespace {

EventPayload event(int type, const std::string& pdu) {
  EventPayload e;
  e.eventType = type;
  e.mID = "id" + std::to_string(type);
  e.mName = "name";
  e.msgId = 11;
  e.fromId = 12;
  e.chatId = 13;
  e.pCode = "code";
  e.filePath = "/p";
  e.fileName = "f";
  e.direction = 1;
  e.pdu = pdu;
  e.seqno = 100 + type;
  return e;
}

void expectSame(const EventPayload& a, const EventPayload& b) {
  EXPECT_EQ(a.eventType, b.eventType);
  EXPECT_EQ(a.mID, b.mID);
  EXPECT_EQ(a.mName, b.mName);
  EXPECT_EQ(a.msgId, b.msgId);
  EXPECT_EQ(a.fromId, b.fromId);
  EXPECT_EQ(a.chatId, b.chatId);
  EXPECT_EQ(a.pCode, b.pCode);
  EXPECT_EQ(a.filePath, b.filePath);
  EXPECT_EQ(a.fileName, b.fileName);
  EXPECT_EQ(a.direction, b.direction);
  EXPECT_EQ(a.pdu, b.pdu);
  EXPECT_EQ(a.seqno, b.seqno);
}

TEST(EventQueue, HandsOutFullCopiesInArrivalOrder) {
  MessageQueue<EventPayload> queue;
  EXPECT_TRUE(queue.empty());
  const EventPayload sent[] = {event(1, std::string("\x08\x00\xff", 3)), event(5, ""),
                               event(6, std::string(3, '\0'))};
  for (const EventPayload& e : sent) queue.enqueue(e);
  EXPECT_FALSE(queue.empty());
  for (const EventPayload& e : sent) {
    std::optional<EventPayload> got = queue.dequeue();
    ASSERT_TRUE(got);
    expectSame(*got, e);
  }
  EXPECT_TRUE(queue.empty());
}

TEST(EventQueue, EnqueueWakesAWaitingConsumer) {
  MessageQueue<EventPayload> queue;
  std::optional<EventPayload> got;
  std::thread consumer([&] { got = queue.dequeue(); });
  queue.enqueue(event(2, "x"));
  consumer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->eventType, 2);
}

TEST(EventQueue, StopEndsWaitingAndKeepsRecordsForRestart) {
  MessageQueue<EventPayload> queue;
  std::optional<EventPayload> got = event(9, "");
  std::thread consumer([&] { got = queue.dequeue(); });
  queue.stop();
  consumer.join();
  EXPECT_FALSE(got);

  queue.enqueue(event(3, ""));
  EXPECT_FALSE(queue.dequeue());  // stopped: nothing is handed out
  EXPECT_FALSE(queue.empty());
  queue.restart();
  got = queue.dequeue();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->eventType, 3);
}

TEST(EventQueue, CloseHandsOutWhatIsQueuedThenNothing) {
  MessageQueue<EventPayload> queue;
  queue.enqueue(event(1, ""));
  queue.enqueue(event(2, ""));
  queue.close();
  EXPECT_EQ(queue.dequeue()->eventType, 1);
  EXPECT_EQ(queue.dequeue()->eventType, 2);
  EXPECT_FALSE(queue.dequeue());

  // A consumer already waiting on an empty queue is released by close too.
  MessageQueue<EventPayload> idle;
  std::optional<EventPayload> got = event(9, "");
  std::thread consumer([&] { got = idle.dequeue(); });
  idle.close();
  consumer.join();
  EXPECT_FALSE(got);
}

}  // namespace
