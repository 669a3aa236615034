// The event methods and the event-loop thread, in process. Events here are
// of types that every state refuses, so the loop reads the shared test
// database but never writes it; what the loop took is seen in its
// "JNI Rx Message" log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "vsm_apis.h"
#include "vsm_apis_events.h"
#include "vsm_eventlog.h"

namespace {

std::string produce(int eventType, const std::string& mID, const std::string& pdu, int seqno) {
  return R"({"jsonrpc":"2.0","method":"produceEvent","params":{"eventType":)" +
         std::to_string(eventType) + R"(,"mID":")" + mID +
         R"(","mName":"n","msgId":3,"fromId":4,"chatId":5,"pCode":"c","filePath":"/p",)"
         R"("fileName":"f","direction":6,"pdu":)" +
         pdu + R"(},"seqno":)" + std::to_string(seqno) + "}";
}

std::string call(const std::string& method, int seqno) {
  return handle_request(R"({"jsonrpc":"2.0","method":")" + method + R"(","seqno":)" +
                        std::to_string(seqno) + "}");
}

std::string result(const std::string& text, int seqno) {
  return R"({"jsonrpc":"2.0","result":")" + text + R"(","seqNo":)" + std::to_string(seqno) + "}";
}

long threadCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                       std::filesystem::directory_iterator());
}

// A joined thread may still be listed for a moment while the kernel reaps
// it: the count once it is down to `expected`, or after a generous wait.
long threadCountSettledAt(long expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  long count = threadCount();
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    count = threadCount();
  }
  return count;
}

// The mIDs of the events the loop took, in order, with a wait for more.
// While held, the loop stays inside each event it takes (its log line
// waits) until released; release before the end of the test.
class TakenEvents {
 public:
  TakenEvents() {
    vsm_set_debug_sink([this](const std::string& text) {
      const std::string tag = "JNI Rx Message: 0 - ";
      size_t at = text.find(tag);
      if (at == std::string::npos) return;
      std::string rest = text.substr(at + tag.size());
      std::unique_lock<std::mutex> lock(mutex_);
      ids_.push_back(rest.substr(0, rest.find(' ')));
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
    });
  }
  ~TakenEvents() {
    release();
    vsm_set_debug_sink(nullptr);
  }

  // Waits until n events were taken; the ids so far.
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return ids_.size() >= n; });
    return ids_;
  }

  void hold() { setHeld(true); }
  void release() { setHeld(false); }

 private:
  void setHeld(bool held) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> ids_;
  bool held_ = false;
};

std::vector<std::string> ids(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Events whose fileName nearly fills a request line (their other texts
// take a few bytes more, beside each event's fixed cost): kFit of them fit
// in the queue, one more does not.
constexpr std::size_t kBigEventBytes = kMaxRequestLineBytes - 1024;
constexpr int kFit = kMaxQueuedEventBytes / kBigEventBytes;
static_assert(kFit * (kBigEventBytes + kQueuedEventFixedBytes + 64) <= kMaxQueuedEventBytes &&
              (kFit + 1) * kBigEventBytes > kMaxQueuedEventBytes);

// Sends big events named prefix0, prefix1, ... from a thread of its own, as
// the request reader would, and keeps each answer. At its end it lets a
// held loop go, so that a failed test still ends.
class Flood {
 public:
  Flood(TakenEvents& taken, const std::string& prefix, int events)
      : taken_(taken), answers_(events), thread_([this, prefix] {
          std::string line = produce(0, "", "[]", 0);
          line.replace(line.find(R"("fileName":"f")"), 14,
                       R"("fileName":")" + std::string(kBigEventBytes, 'f') + "\"");
          for (size_t i = 0; i < answers_.size(); ++i) {
            std::string event = line;
            const std::string id = prefix + std::to_string(i);
            event.replace(event.find(R"("mID":"")"), 8, R"("mID":")" + id + "\"");
            event.replace(event.rfind(R"("seqno":0)"), 9, R"("seqno":)" + std::to_string(100 + i));
            answers_[i] = handle_request(event);
            ++answered_;
          }
        }) {}
  ~Flood() {
    taken_.release();
    finish();
  }

  int answered() const { return answered_; }

  // The answers, once every event was sent.
  const std::vector<std::string>& finish() {
    if (thread_.joinable()) thread_.join();
    return answers_;
  }

 private:
  TakenEvents& taken_;
  std::vector<std::string> answers_;
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// Whether the reader comes to wait while the loop holds e0: the queue is
// full with the next kFit events, and the reader waits with the one after.
bool readerWaits(const Flood& flood) {
  return eventually(
      [&] { return flood.answered() == kFit + 1 && g_mQueue.waitingProducers() == 1; });
}

std::string queueFull(int seqno) {
  return R"({"jsonrpc":"2.0","seqNo":)" + std::to_string(seqno) +
         R"(,"error":{"code":1,"message":"Event queue is full"}})";
}

TEST(ProduceEvent, CopiesEveryMemberAndTheBytesOfPdu) {
  struct Case {
    const char* pdu;
    std::string bytes;
  } cases[] = {
      {"[8,1,255]", "\x08\x01\xff"},
      {R"([8,"x",1])", "\x08\x01"},
      {"[256,-1,2.9,0]", std::string("\x00\xff\x02\x00", 4)},
      {R"([null,true,false,[1],{"a":1},7])", "\x07"},
      {"[1e12]", "\xff"},  // saturates at 2147483647
      {"[]", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handle_request(produce(6, "id", c.pdu, 12)), "") << c.pdu;
    std::optional<EventPayload> e = g_mQueue.dequeue();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->pdu, c.bytes) << c.pdu;
    EXPECT_EQ(e->eventType, 6);
    EXPECT_EQ(e->mID, "id");
    EXPECT_EQ(e->mName, "n");
    EXPECT_EQ(e->msgId, 3);
    EXPECT_EQ(e->fromId, 4);
    EXPECT_EQ(e->chatId, 5);
    EXPECT_EQ(e->pCode, "c");
    EXPECT_EQ(e->filePath, "/p");
    EXPECT_EQ(e->fileName, "f");
    EXPECT_EQ(e->direction, 6);
    EXPECT_EQ(e->seqno, 12);
  }
  EXPECT_TRUE(g_mQueue.empty());
}

TEST(ProduceEvent, InvalidParametersQueueNothing) {
  std::string chatIdText = produce(6, "id", "[1]", 13);
  chatIdText.replace(chatIdText.find(R"("chatId":5)"), 10, R"("chatId":"5")");
  const std::string invalid =
      R"(,"error":{"code":2,"message":"One or more parameters are invalid"}})";
  EXPECT_EQ(handle_request(chatIdText), R"({"jsonrpc":"2.0","seqNo":13)" + invalid);
  EXPECT_EQ(handle_request(produce(6, "id", R"("1")", 14)),
            R"({"jsonrpc":"2.0","seqNo":14)" + invalid);
  EXPECT_TRUE(g_mQueue.empty());
}

TEST(EventLoop, StartsOnceHandlesInOrderStopsRestartsAndFinishes) {
  TakenEvents taken;

  // Produced before the loop runs: they wait and keep their order.
  for (const char* id : {"a", "b", "c"}) handle_request(produce(0, id, "[]", 1));
  EXPECT_EQ(call("startEventLoop", 2), result("Native event loop started", 2));
  EXPECT_EQ(taken.waitFor(3), (std::vector<std::string>{"a", "b", "c"}));
  // Counted once the loop runs: a sanitizer may add a helper thread of its
  // own at the first thread start.
  const long running = threadCount();
  EXPECT_EQ(call("startEventLoop", 3), result("Native event loop started", 3));
  EXPECT_EQ(threadCount(), running);

  // Stopped: a new event stays queued until the loop is started again.
  EXPECT_EQ(call("stopConsumer", 4), result("Native event loop stoped", 4));
  EXPECT_EQ(handle_request(produce(0, "d", "[]", 5)), "");
  EXPECT_FALSE(g_mQueue.empty());
  EXPECT_EQ(call("startEventLoop", 6), result("Native event loop started", 6));
  EXPECT_EQ(taken.waitFor(4).back(), "d");
  EXPECT_EQ(threadCountSettledAt(running), running);

  // End of input: what is queued is handled, then the thread is gone.
  for (const char* id : {"e", "f"}) handle_request(produce(0, id, "[]", 7));
  finishEventLoop();
  EXPECT_EQ(taken.waitFor(0), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_TRUE(g_mQueue.empty());
  EXPECT_EQ(threadCountSettledAt(running - 1), running - 1);
}

TEST(EventLoop, AFloodMakesTheReaderWaitAndLosesNothing) {
  TakenEvents taken;
  taken.hold();
  EXPECT_EQ(call("startEventLoop", 1), result("Native event loop started", 1));
  Flood flood(taken, "e", kFit + 3);
  ASSERT_TRUE(readerWaits(flood));
  EXPECT_EQ(taken.waitFor(1), ids("e", 0, 1));
  taken.release();
  EXPECT_EQ(flood.finish(), std::vector<std::string>(kFit + 3, ""));

  // End of input right after: every queued event is still handled.
  finishEventLoop();
  EXPECT_EQ(taken.waitFor(kFit + 3), ids("e", 0, kFit + 3));
}

TEST(EventLoop, WithoutARunningLoopWhatDoesNotFitIsRefused) {
  TakenEvents taken;
  // Not started yet, then stopped: the event that does not fit gets error 1
  // and is not queued; those before it are handled once the loop runs.
  std::vector<std::string> answers(kFit, "");
  answers.push_back(queueFull(100 + kFit));
  for (const char* prefix : {"a", "s"}) {
    EXPECT_EQ(Flood(taken, prefix, kFit + 1).finish(), answers);
    // Counted before the loop starts, which may take events at once.
    const size_t before = taken.waitFor(0).size();
    EXPECT_EQ(call("startEventLoop", 1), result("Native event loop started", 1));
    std::vector<std::string> all = taken.waitFor(before + kFit);
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), ids(prefix, 0, kFit));
    EXPECT_EQ(call("stopConsumer", 2), result("Native event loop stoped", 2));
  }
  finishEventLoop();
  EXPECT_EQ(taken.waitFor(0).size(), 2u * kFit);
}

TEST(EventLoop, StopWhileTheReaderWaitsRefusesItsEvent) {
  TakenEvents taken;
  taken.hold();
  EXPECT_EQ(call("startEventLoop", 1), result("Native event loop started", 1));
  Flood flood(taken, "e", kFit + 2);
  ASSERT_TRUE(readerWaits(flood));
  EXPECT_EQ(call("stopConsumer", 2), result("Native event loop stoped", 2));
  taken.release();
  std::vector<std::string> answers(kFit + 1, "");
  answers.push_back(queueFull(100 + kFit + 1));
  EXPECT_EQ(flood.finish(), answers);
  EXPECT_EQ(taken.waitFor(1), ids("e", 0, 1));

  // The events queued before the stop wait for the next start.
  EXPECT_EQ(call("startEventLoop", 3), result("Native event loop started", 3));
  EXPECT_EQ(taken.waitFor(kFit + 1), ids("e", 0, kFit + 1));
  finishEventLoop();
}

TEST(EventLoop, FinishAfterStopLeavesQueuedEventsAlone) {
  TakenEvents taken;
  EXPECT_EQ(call("startEventLoop", 1), result("Native event loop started", 1));
  EXPECT_EQ(call("stopConsumer", 2), result("Native event loop stoped", 2));
  handle_request(produce(0, "late", "[]", 3));
  finishEventLoop();
  EXPECT_TRUE(taken.waitFor(0).empty());
  EXPECT_FALSE(g_mQueue.empty());
}

}  // namespace
