// The transition table, step_state and de-initialisation.
//
// The current state lives in SystemInstance::current_state, which only the
// event-loop thread touches (through step_state), and in the `vsmstate`
// table. De-initialisation stores VSM_STATE_INIT and closes the connection;
// the next event opens it again before the stored state is read, so no
// statement ever runs on the closed connection.
#include "vsm_fsm.h"

#include <optional>

#include "vsm_logging.h"

event_handler transitions[VSM_STATE_LAST][VSM_EVENT_LAST] = {};

namespace {

// Touched by the event-loop thread only.
//
// Set when de-initialisation closed the connection. A connection that never
// opened (no data directory) is not ours to reopen.
bool g_closedByDeinit = false;
// The value the vsmstate row is known to hold, when it is known: read from
// it, or written to it by the last successful store. Storing the same value
// again would cost a commit per event and change nothing.
std::optional<int> g_storedState;

void reopenDatabaseAfterDeinit(SystemInstance& si) {
  if (!g_closedByDeinit) return;
  if (si.connectToDatabase() != VSM_SUCCESS) return;  // logged; next event tries again
  si.initializeDatabaseSchema();
  g_closedByDeinit = false;
}

// The stored state, VSM_STATE_INIT when none is stored or it cannot be read.
int loadStoredState(SystemInstance& si) {
  int stored = VSM_STATE_INIT;
  g_storedState.reset();
  if (si.getGetVsmStateTB(stored) == VSM_SUCCESS) g_storedState = stored;
  return stored;
}

void storeState(SystemInstance& si, int state) {
  if (g_storedState == state) return;
  g_storedState.reset();
  if (si.updateVsmStateTB(state) == VSM_SUCCESS) g_storedState = state;
}

}  // namespace

void initialize_transitions() {
  transitions[VSM_STATE_INIT][VSM_EVENT_CREATE_VAULT] = vsm_cb_create_vault;
  transitions[VSM_STATE_WAITING_FOR_ACTION][VSM_EVENT_DEINIT] = vsm_cb_deinit;
  transitions[VSM_STATE_WAITING_FOR_ACTION][VSM_EVENT_ABORT] = vsm_cb_deinit;
  transitions[VSM_STATE_WAITING_FOR_ACTION][VSM_EVENT_SHUTDOWN] = vsm_cb_deinit;
  transitions[VSM_STATE_WAITING_FOR_ACTION][VSM_EVENT_ADD_NEW_PEER] = vsm_cb_add_new_peer;
  transitions[VSM_STATE_WAITING_FOR_ACTION][VSM_EVENT_RECEIVED_PEER_PDU] =
      vsm_cb_parse_received_pdu;
}

vsm_status_t step_state(EventPayload* payload) {
  const int eventType = payload->eventType;
  vsm_status_t status = VSM_FAILURE;
  SystemInstance& si = SystemInstance::getInstance();

  // Kept as an int until it is known to be a state: a stored value outside
  // the enumeration must be refused, not converted.
  int state = si.current_state;
  if (state == VSM_STATE_INIT) {
    reopenDatabaseAfterDeinit(si);
    state = loadStoredState(si);
    if (state >= 0 && state < VSM_STATE_LAST) si.current_state = static_cast<vsm_states_t>(state);
  }

  const bool known = eventType >= 0 && eventType < VSM_EVENT_LAST && state >= 0 &&
                     state < VSM_STATE_LAST && transitions[state][eventType] != nullptr;
  if (!known) {
    VSM_LOG(1, "Incorrect event [%d] in current state [%d]\n", eventType, state);
    return VSM_INCORRECT_REQUEST_IN_THIS_STATE;
  }

  VSM_LOG(4, "Current event [%d] in current state [%d]\n", eventType, state);
  const vsm_states_t next = transitions[state][eventType](
      si.current_state, static_cast<vsm_events_t>(eventType), si, payload, &status);
  si.current_state = next;
  // After de-initialisation the state is already stored and the connection
  // closed.
  if (!g_closedByDeinit) storeState(si, next);
  return status;
}

vsm_states_t vsm_cb_deinit(vsm_states_t state, vsm_events_t event, SystemInstance& si,
                           EventPayload* /*payload*/, vsm_status_t* /*status*/) {
  VSM_LOG(4, "Current state [%d] Incoming event [%d]\n", state, event);
  // Stored while the connection is still open, so a restarted process also
  // begins in VSM_STATE_INIT.
  storeState(si, VSM_STATE_INIT);
  si.closeDatabase();
  g_closedByDeinit = true;
  // Whatever the file holds when it is opened again is read anew.
  g_storedState.reset();
  return VSM_STATE_INIT;
}

vsm_status_t vsm_system_deinit() {
  VSM_LOG(4, "System de-initialization is done.");
  return VSM_SUCCESS;
}
