// The event record and the queue between the request thread and the
// event-loop thread.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "eventually.h"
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

// An event whose only variable part is `pdu` bytes of pdu.
EventPayload sized(int type, std::size_t pdu) {
  EventPayload e;
  e.eventType = type;
  e.pdu = std::string(pdu, 'x');
  return e;
}

// Events with empty texts and "pdu" still take memory, the record and its
// place in the queue: they fill a bound on their own, each counting at
// least its record and not more than twice it.
TEST(EventQueue, EmptyEventsFillTheBound) {
  constexpr std::size_t kBound = 16 * 1024;
  MessageQueue<EventPayload> queue(kBound);
  std::size_t queued = 0;
  while (queued <= kBound && queue.enqueue(EventPayload())) ++queued;
  EXPECT_LE(queued, kBound / sizeof(EventPayload));
  EXPECT_GE(queued, kBound / (2 * sizeof(EventPayload)));

  // Taking one off makes room for one.
  ASSERT_TRUE(queue.dequeue());
  EXPECT_TRUE(queue.enqueue(EventPayload()));
  EXPECT_FALSE(queue.enqueue(EventPayload()));
}

TEST(EventQueue, BoundedByBytesRefusesWhatDoesNotFitWhileNoConsumerRuns) {
  // Room for two events and 10 bytes of their texts and "pdu".
  MessageQueue<EventPayload> queue(2 * queuedBytes(EventPayload()) + 10);

  EXPECT_TRUE(queue.enqueue(sized(1, 6)));
  EXPECT_TRUE(queue.enqueue(sized(2, 4)));  // exactly full
  EXPECT_FALSE(queue.enqueue(sized(3, 1)));
  EventPayload named = sized(4, 0);
  named.fileName = "f";
  EXPECT_FALSE(queue.enqueue(named));
  EXPECT_EQ(queue.dequeue()->eventType, 1);
  EXPECT_EQ(queue.dequeue()->eventType, 2);
  EXPECT_TRUE(queue.empty());  // the refused ones were never queued

  // An empty queue takes any record; a stopped or closed one refuses at
  // once what does not fit.
  EXPECT_TRUE(queue.enqueue(sized(5, 20)));
  queue.restart();
  queue.stop();
  EXPECT_FALSE(queue.enqueue(sized(6, 1)));
  queue.restart();
  queue.close();
  EXPECT_FALSE(queue.enqueue(sized(7, 1)));
  EXPECT_EQ(queue.dequeue()->eventType, 5);
  EXPECT_FALSE(queue.dequeue());
}

TEST(EventQueue, ProducerWaitsForRoomWhileAConsumerRuns) {
  MessageQueue<EventPayload> queue(10);
  queue.restart();
  EXPECT_TRUE(queue.enqueue(sized(1, 8)));
  bool queued = false;
  std::thread producer([&] { queued = queue.enqueue(sized(2, 8)); });
  ASSERT_TRUE(eventually([&] { return queue.waitingProducers() == 1; }));
  EXPECT_EQ(queue.dequeue()->eventType, 1);
  producer.join();
  EXPECT_TRUE(queued);
  EXPECT_EQ(queue.waitingProducers(), 0u);
  EXPECT_EQ(queue.dequeue()->eventType, 2);
}

TEST(EventQueue, StopOrCloseReleasesAWaitingProducerWithARefusal) {
  for (bool stop : {true, false}) {
    MessageQueue<EventPayload> queue(10);
    queue.restart();
    EXPECT_TRUE(queue.enqueue(sized(1, 8)));
    bool queued = true;
    std::thread producer([&] { queued = queue.enqueue(sized(2, 8)); });
    ASSERT_TRUE(eventually([&] { return queue.waitingProducers() == 1; }));
    if (stop) {
      queue.stop();
    } else {
      queue.close();
    }
    producer.join();
    EXPECT_FALSE(queued) << stop;
    queue.restart();
    queue.close();
    EXPECT_EQ(queue.dequeue()->eventType, 1) << stop;
    EXPECT_FALSE(queue.dequeue()) << stop;
  }
}

}  // namespace
