#include "vsm_apis_events.h"

#include <thread>

#include "vsm_fsm.h"
#include "vsm_json.h"
#include "vsm_logging.h"

namespace {

// Touched by the main thread only.
std::thread g_evloopThread;
bool g_evloopStopped = false;

bool loopRunning() { return g_evloopThread.joinable() && !g_evloopStopped; }

}  // namespace

void consumer_evloop() {
  while (std::optional<EventPayload> payload = g_mQueue.dequeue()) {
    VSM_LOG(4, "JNI Rx Message: %d - %s - %d", payload->eventType, payload->mID.c_str(),
            payload->chatId);
    step_state(&*payload);
  }
}

void cjsonStartEventLoop() {
  if (loopRunning()) return;
  // A stopped thread leaves as soon as its current event is done; it must be
  // gone before the queue runs again, or two consumers would share it.
  if (g_evloopThread.joinable()) g_evloopThread.join();
  g_mQueue.restart();
  g_evloopStopped = false;
  // Filled only while no event-loop thread exists, so the thread never reads
  // the table while it is written.
  initialize_transitions();
  g_evloopThread = std::thread(consumer_evloop);
}

void cjsonStopConsumer() {
  g_mQueue.stop();
  if (g_evloopThread.joinable()) g_evloopStopped = true;
}

bool cjsonProduceEvent(EventPayload payload) {
  if (g_mQueue.enqueue(payload)) return true;
  VSM_LOG(2, "Event %d of chat %d (%zu bytes) refused: the event queue is full and no event "
          "loop runs", payload.eventType, payload.chatId, queuedBytes(payload));
  return false;
}

EventPayload eventPayloadFromParams(const RequestParams& params) {
  EventPayload payload;
  payload.eventType = params.integer("eventType");
  payload.mID = params.text("mID");
  payload.mName = params.text("mName");
  payload.msgId = params.integer("msgId");
  payload.fromId = params.integer("fromId");
  payload.chatId = params.integer("chatId");
  payload.pCode = params.text("pCode");
  payload.filePath = params.text("filePath");
  payload.fileName = params.text("fileName");
  payload.direction = params.integer("direction");
  payload.seqno = params.seqno();
  payload.pdu = byteArrayToString(params.pdu());
  return payload;
}

void finishEventLoop() {
  if (!g_evloopThread.joinable()) return;
  if (!g_evloopStopped) g_mQueue.close();
  g_evloopThread.join();
}
