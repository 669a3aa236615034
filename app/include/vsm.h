// Core enumerations, the event record and the event queue.
#ifndef VSM_H_
#define VSM_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <queue>
#include <string>

#include "vsm_errcode.h"

typedef enum {
  VSM_PDU_MSG_TYPE_NONE = 0,
  VSM_PDU_MSG_TYPE_PEER_ADD_REQUEST = 1,
  VSM_PDU_MSG_TYPE_PEER_ADD_ACCEPTED = 2,
  VSM_PDU_MSG_TYPE_PEER_ADD_COMPLETE = 3,
  VSM_PDU_MSG_TYPE_PEER_ADD_BLOCKED = 4,
  VSM_PDU_MSG_TYPE_SPLITKEYS_REQUEST = 5,
  VSM_PDU_MSG_TYPE_SPLITKEYS_RESPONSE = 6,
  VSM_PDU_MSG_TYPE_SPLITKEYS_REVOKED = 7,
  VSM_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS = 8,
  VSM_PDU_MSG_TYPE_DELETE_CHAT = 9,
  VSM_PDU_MSG_TYPE_GROUP_ADD_REQUEST = 10,
  VSM_PDU_MSG_TYPE_SPLITKEYS_DELETED = 11,
  VSM_PDU_MSG_TYPE_FILE_FORWARD_REQUEST = 12,
  VSM_PDU_MSG_TYPE_FILE_FORWARD_RESPONSE = 13,
  VSM_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST = 14,
  VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST = 15,
  VSM_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST = 16,
  VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST = 17,
  VSM_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE = 18,
  VSM_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED = 19,
  VSM_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED = 20,
  VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_DELETED = 21,
  VSM_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED = 22,
  VSM_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED = 23,
  VSM_PDU_MSG_TYPE_LAST = 24,
} vsm_pdu_msg_type_t;

typedef enum {
  VSM_PEER_MSG_TYPE_NONE = 0,
  VSM_PEER_MSG_TYPE_KDF_ALREADY_SHARED = 1,
  VSM_PEER_MSG_TYPE_LAST = 2,
} vsm_peer_msg_type_t;

typedef enum {
  VSM_STATE_INIT = 0,
  VSM_STATE_WAITING_FOR_ACTION = 1,
  VSM_STATE_LAST = 2,
} vsm_states_t;

typedef enum {
  VSM_EVENT_CREATE_NONE = 0,
  VSM_EVENT_CREATE_VAULT = 1,
  VSM_EVENT_DEINIT = 2,
  VSM_EVENT_ABORT = 3,
  VSM_EVENT_SHUTDOWN = 4,
  VSM_EVENT_ADD_NEW_PEER = 5,
  VSM_EVENT_RECEIVED_PEER_PDU = 6,
  VSM_EVENT_STOP_RENDERING = 7,
  VSM_EVENT_PEER_OFFLINE = 8,
  VSM_EVENT_PEER_TIMEOUT_REACHED = 9,
  VSM_EVENT_FILE_SANITY_FAILED = 10,
  VSM_EVENT_LAST = 11,
} vsm_events_t;

typedef enum {
  VSM_SPLITKEYS_STATE_TYPE_NONE = 0,
  VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE = 1,
  VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST = 2,
  VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED = 3,
  VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED = 4,
  VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED = 5,
  VSM_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_OWNER = 6,
  VSM_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_RECIPIENT = 7,
  VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION = 8,
  VSM_SPLITKEYS_STATE_TYPE_LAST = 9,
} vsm_splitkeys_state_t;

typedef enum {
  VSM_CHAT_TYPE_NONE = 0,
  VSM_CHAT_TYPE_SINGLE = 1,
  VSM_CHAT_TYPE_GROUP = 2,
  VSM_CHAT_TYPE_BROADCAST = 3,
  VSM_CHAT_TYPE_LAST = 4,
} vsm_chat_types_t;

typedef enum {
  VSM_PEER_UNBLOCKED = 0,
  VSM_PEER_BLOCKED = 1,
} vsm_peer_block_status_t;

typedef enum {
  VSM_PEER_NOT_PROTECTED = 0,
  VSM_PEER_PROTECTED = 1,
} vsm_peer_protected_status_t;

typedef enum {
  VSM_TIMER_TYPE_NONE = 0,
  VSM_TIMER_TYPE_SPLITKEYS_SESSION = 1,
  VSM_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION = 2,
  VSM_TIMER_TYPE_LAST = 3,
} vsm_timers_t;

// One event for the state machine, copied by value into and out of the queue.
struct EventPayload {
  int32_t eventType = 0;
  std::string mID;
  std::string mName;
  int32_t msgId = 0;
  int32_t fromId = 0;
  int32_t chatId = 0;
  std::string pCode;
  std::string filePath;
  std::string fileName;
  int32_t direction = 0;
  std::string pdu;  // serialized VessPDU, one char per byte, zeros allowed
  int32_t seqno = 0;
};

// What a queued event costs beside its texts and "pdu", so that events with
// empty ones fill the queue too: the record itself; its share of the queue's
// storage (the deque keeps records in blocks, each with its allocation
// header and a pointer in the block map); and for each of its six texts,
// the allocator's header and rounding when the text is stored apart from
// the record.
inline constexpr std::size_t kQueuedEventFixedBytes =
    sizeof(EventPayload) + 2 * sizeof(void*) + 6 * 3 * sizeof(void*);

// The memory an event holds in the queue: what bounds the queue.
inline std::size_t queuedBytes(const EventPayload& e) {
  return kQueuedEventFixedBytes + e.mID.size() + e.mName.size() + e.pCode.size() +
         e.filePath.size() + e.fileName.size() + e.pdu.size();
}

// First-in first-out queue between the request thread (producer) and the
// event-loop thread (consumer). Every member holds m_mutex for its body, and
// its one condition variable serves both sides.
//
// stop() makes dequeue() return nothing at once and leaves queued records in
// place; close() lets dequeue() hand out what is queued and then return
// nothing. restart() undoes both: a consumer runs from then on.
//
// The queued records hold at most maxBytes (queuedBytes) together; an empty
// queue takes any record. A record that does not fit waits in enqueue while
// a consumer runs (restart() called, neither stop() nor close() since),
// until that consumer has taken enough off; with none running it is
// refused, also when the consumer stops or closes during the wait. So a
// producer never waits for a consumer that will not come.
template <typename T>
class MessageQueue {
 public:
  explicit MessageQueue(std::size_t maxBytes = SIZE_MAX) : m_maxBytes(maxBytes) {}
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Appends a copy of item; false, and nothing queued, when it is refused.
  bool enqueue(const T& item) {
    const std::size_t bytes = queuedBytes(item);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!fits(bytes) && consumerRuns()) {
      ++m_waitingProducers;
      m_condVar.wait(lock, [&] { return fits(bytes) || !consumerRuns(); });
      --m_waitingProducers;
    }
    if (!fits(bytes)) return false;
    m_queue.push(item);
    m_bytes += bytes;
    m_condVar.notify_all();
    return true;
  }

  // Waits for the oldest record; empty once the queue was stopped, or closed
  // and drained.
  std::optional<T> dequeue() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condVar.wait(lock, [this] { return m_stopped || m_closed || !m_queue.empty(); });
    if (m_stopped || m_queue.empty()) return std::nullopt;
    T item = m_queue.front();
    m_queue.pop();
    m_bytes -= queuedBytes(item);
    if (m_waitingProducers > 0) m_condVar.notify_all();
    return item;
  }

  bool empty() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.empty();
  }

  // How many enqueue calls wait for room now (tests watch the wait).
  std::size_t waitingProducers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waitingProducers;
  }

  void stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_condVar.notify_all();
  }

  void close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    m_condVar.notify_all();
  }

  void restart() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_started = true;
    m_stopped = false;
    m_closed = false;
  }

 private:
  bool fits(std::size_t bytes) const { return m_queue.empty() || m_bytes + bytes <= m_maxBytes; }
  bool consumerRuns() const { return m_started && !m_stopped && !m_closed; }

  mutable std::mutex m_mutex;
  std::queue<T, std::deque<T>> m_queue;
  std::condition_variable m_condVar;
  const std::size_t m_maxBytes;
  std::size_t m_bytes = 0;
  std::size_t m_waitingProducers = 0;
  bool m_started = false;
  bool m_stopped = false;
  bool m_closed = false;
};

#endif  // VSM_H_
