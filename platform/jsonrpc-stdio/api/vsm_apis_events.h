// The event methods ("produceEvent", "startEventLoop", "stopConsumer") and
// the event-loop thread that runs queued events through the state machine.
//
// Threads: the main thread produces, starts, stops and finishes; the one
// event-loop thread takes events from g_mQueue in arrival order and handles
// one at a time. The thread handle is kept (never detached) so the process
// can wait for it at the end of input.
//
// Lifecycle: not started -> running (startEventLoop) -> stopped
// (stopConsumer; queued events stay queued) -> running again (a later
// startEventLoop, after the stopped thread was joined) ... -> finished
// (finishEventLoop at end of input).
//
// The queue is bounded (kMaxQueuedEventBytes): while the loop runs, a
// "produceEvent" that does not fit waits until the loop has taken events
// off, so the request reader reads no further meanwhile; while it does not
// run, such an event is refused.
#ifndef VSM_APIS_EVENTS_H_
#define VSM_APIS_EVENTS_H_

#include "vsm.h"
#include "vsm_apis.h"

// The body of the event-loop thread: dequeue, log, step_state, until the
// queue is stopped, or closed and drained.
void consumer_evloop();

// Fills the transition table and starts the event-loop thread unless one is
// running; a stopped loop is joined first and then started again.
void cjsonStartEventLoop();

// The loop takes no further events; those queued stay for a later start.
void cjsonStopConsumer();

// Queues a copy of the event, waiting for room while the loop runs. False,
// with a log line and nothing queued, when the queue is full and no loop
// runs (or the loop is stopped during the wait).
bool cjsonProduceEvent(EventPayload payload);

// The event of a "produceEvent" request whose parameters passed the tests:
// integers and texts of the members of the same names, seqno from the
// request, and one byte (the low 8 bits of the integer value) per number
// item of "pdu"; other items are skipped.
EventPayload eventPayloadFromParams(const RequestParams& params);

// End of input: a running loop first handles every queued event; then the
// thread is joined. Nothing happens when no loop was ever started.
void finishEventLoop();

#endif  // VSM_APIS_EVENTS_H_
