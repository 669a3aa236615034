// The state machine and the callbacks of received protocol messages.
//
// The event-loop thread hands each event to step_state(), which picks the
// handler for (current state, event type) from `transitions`, runs it and
// stores the state it returns. Every handler and callback runs on the
// event-loop thread only, one event at a time.
#ifndef VSM_FSM_H_
#define VSM_FSM_H_

#include "VessomarProtocol.pb.h"
#include "vsm.h"
#include "vsm_si.h"

// A handler gets the current state, the event type, the core, the event and
// a status that step_state presets; it returns the next state.
typedef vsm_states_t (*event_handler)(vsm_states_t state, vsm_events_t event, SystemInstance& si,
                                      EventPayload* payload, vsm_status_t* status);

extern event_handler transitions[VSM_STATE_LAST][VSM_EVENT_LAST];

// Fills the six handled (state, event) entries; calling it again rewrites
// the same entries.
void initialize_transitions();

// Runs one event through the table, on the process-wide instance. While the
// state is VSM_STATE_INIT the stored state is loaded first (after reopening
// the database when de-initialisation closed it). A pair without handler,
// an event type outside 0..10 or a stored state outside 0..1 is logged at
// severity 1 and refused: VSM_INCORRECT_REQUEST_IN_THIS_STATE, nothing
// changes. Otherwise the handler's result becomes the state and is stored
// (the row is written only when its value changes); the result is the
// handler's status (VSM_FAILURE, as preset).
vsm_status_t step_state(EventPayload* payload);

// ---- De-initialisation (events 2, 3, 4) -------------------------------------

// Stores VSM_STATE_INIT, closes the connection and returns VSM_STATE_INIT.
// Nothing runs on the closed connection; the next event reopens it.
vsm_states_t vsm_cb_deinit(vsm_states_t state, vsm_events_t event, SystemInstance& si,
                           EventPayload* payload, vsm_status_t* status);
vsm_status_t vsm_system_deinit();

// ---- Received protocol messages (event 6) -----------------------------------

// Parses the event's pdu as a VessPDU and routes it by chat (known or not)
// and message type; marks the chat protected on completion and acceptance,
// unprotected and blocked on type 4. An acceptance or completion for a chat
// already protected is not completed (code 10) or concluded (code 11)
// again. Unparsable bytes: severity 1 and code 1. A message of a type that
// names a file (5 to 8, 11, 14 to 20, 22, 23) whose digest, in the record
// its type uses, is not 64 lowercase hexadecimal characters: severity 1 and
// code 1, and no callback runs, so every callback sees a well-formed digest.
// A chat id of zero or less is logged and dropped. Always returns
// VSM_STATE_WAITING_FOR_ACTION and leaves the status alone.
vsm_states_t vsm_cb_parse_received_pdu(vsm_states_t state, vsm_events_t event, SystemInstance& si,
                                       EventPayload* payload, vsm_status_t* status);

// ---- Vault creation and peer set-up (events 1, 5; messages 1, 2) ------------
//
// Notifications go to the event's chat with its seqno (the vault's to chat
// 0). Failures are logged at severity 1 and reported with code 1, among
// them every file or row of the set-up that cannot be stored (the handler
// stops there; a chat it recorded is removed again with all that was
// stored for it, else what was stored before stays); a chat id of zero or
// less is logged and dropped. Received material is stored once
// (vsm_store_received_key_material): a message that comes again adds no
// row.

// Writes "username" (mName), "password" (a crypto_pwhash_str hash of pCode,
// never pCode itself) and, last, "user_id" (mID): code 3, waiting.
// "user_id" already set: code 5, nothing written, waiting. A blank mID, a
// pass code that cannot be hashed or a write that fails: code 4, init (keys
// written before stay; without "user_id" the next attempt makes the vault).
vsm_states_t vsm_cb_create_vault(vsm_states_t state, vsm_events_t event, SystemInstance& si,
                                 EventPayload* payload, vsm_status_t* status);
// The initiator: records the chat, draws 2 to 5 images under
// chats/<id>/sent/, makes two key-derivation records (never naming the first
// image), stores all of it and sends it as type 1 (code 8). A known chat
// with one peer whose set-up never finished (neither protected nor blocked)
// gets the request again, with the material stored before (new material
// when no record was stored); any other known chat gets only code 7.
vsm_states_t vsm_cb_add_new_peer(vsm_states_t state, vsm_events_t event, SystemInstance& si,
                                 EventPayload* payload, vsm_status_t* status);
// Type 1 from a new chat: records the chat, stores the peer's images under
// chats/<id>/received/ and its records, makes this side's material and
// answers type 2 (code 8). Nothing is stored for a refused message.
void vsm_cb_peer_received_add_request(SystemInstance& si, EventPayload* payload);
// Type 1 from a known chat: stores the peer's material and answers type 2
// with everything this side already sent to the chat.
void vsm_cb_peer_received_add_request_existing_peer(SystemInstance& si, EventPayload* payload);
// Type 2: stores the peer's material; the dispatcher completes. True when
// all of it was stored (a failure was reported otherwise).
bool vsm_cb_received_peer_add_accepted(SystemInstance& si, EventPayload* payload);

// Whether a key-material message (set-up types 1 and 2; group and forward
// messages too) must be refused: more than 5 images, an image over 64 KiB,
// more than 4 key-derivation records, or an image name in it (an image's
// kgm_name, a record's ikm or salt) that is not a plain file name
// (SystemInstance::isPlainFileName) or not a name the data folder keeps
// images under (vsmIsImageName). A refusal is logged and reported with
// code 1 on the event's chat; nothing is stored.
bool vsm_setup_message_refused(SystemInstance& si, const EventPayload& payload, const VessPDU& pdu);

// ---- Group set-up (message 10) ----------------------------------------------

// Type 10 from a chat not yet known: parses and checks the message
// (vsm_setup_message_refused), then records the chat as a group named mName
// without the administrator flag, stores the images under
// chats/<id>/received/ and the records, and reports code 26; nothing goes
// back to the sender. True when the group was stored: only then does the
// dispatcher mark the chat protected (and, when that cannot be stored,
// remove the group again). A message that does not parse or is refused, or
// a folder or row that cannot be written: code 1, false, and nothing of the
// group stays.
bool vsm_cb_received_add_new_group_request(SystemInstance& si, EventPayload* payload);

// ---- Split-key messages (5, 6, 7, 8, 9, 11, 22, 23) --------------------------

void vsm_cb_peer_otsp_splitkeys(SystemInstance& si, EventPayload* payload);
void vsm_cb_peer_received_splitkeys_request(SystemInstance& si, EventPayload* payload,
                                            const VessPDU* vessPdu);
void vsm_cb_peer_received_splitkeys_response(SystemInstance& si, EventPayload* payload,
                                             const VessPDU* vessRxPdu);
void vsm_cb_peer_received_splitkeys_deleted(SystemInstance& si, EventPayload* payload,
                                            const VessPDU* vessRxPdu);
void vsm_cb_peer_received_splitkeys_revoked(SystemInstance& si, EventPayload* payload,
                                            const VessPDU* vessRxPdu);
void vsm_cb_peer_forwarded_splitkeys_revoked(SystemInstance& si, EventPayload* payload,
                                             const VessPDU* vessRxPdu);
void vsm_cb_delete_chat(SystemInstance& si, EventPayload* payload);

// ---- Forward messages (14 to 20) --------------------------------------------
//
// The owner protected a file for its chat with the forwarder; the forwarder
// forwarded it to its chat with the recipient, and relays between the two,
// who share no chat. Each callback parses the event's pdu itself (but 16),
// acts only on the records of the chat the message came from and reports
// with code 1 a message that does not parse and a record that cannot be
// read or written. Notifications carry the event's
// chat and seqno; relayed ones name the destination as forward-to chat.

// Recipient, type 14: stores the record and images under the chat's
// "received/" folder (unless the forwarder says they were shared before;
// material already held with the same content is left as it is) and the
// forward-recipient record in state 0; a file recorded as revoked here
// (its revocation may arrive first) keeps its revoked record and gets no
// fresh one. Refused whole, with nothing stored:
// the key-material limits and image names of vsm_setup_message_refused, a
// `filename` that is not a plain file name, a record (`kdfs`) that the
// forward does not carry and this side does not hold for the chat (an
// "already shared" forward whose earlier sibling was not carried), or, when
// it carries material, an image or record whose name this side already
// holds for the chat with other content. True when everything was stored
// (or the file stays revoked); the dispatcher then marks the chat protected.
bool vsm_cb_received_forward_peer_add_accepted(SystemInstance& si, EventPayload* payload);
// Forwarder, type 15 from the recipient chat: passed on to the owner chat of
// the file's relay record as type 16 (code 29, relay state 6). Dropped when
// the file was not forwarded to that chat, or its relay there was revoked
// (the relay state stays revoked).
void vsm_cb_received_forward_sk_request(SystemInstance& si, EventPayload* payload);
// Forwarder, type 17 (grant) and 19 (refusal) from the owner chat: passed
// back as type 18 or 20 (code 31, relay state 7) to the recipient chat of
// the first relay record of the file. Only the size of the points is logged.
// Dropped when the relay to that recipient chat was revoked (its state stays
// revoked).
void vsm_cb_received_relay_back_forward_sk_request(SystemInstance& si, EventPayload* payload);
void vsm_cb_owner_relay_forward_blocked(SystemInstance& si, EventPayload* payload);
// Recipient, type 18, only while the record's request waits (state 2; any
// other state drops it): stores the rights, access time (a new expiry),
// record name and points; the record becomes active (1), or blocked (4)
// when the points are empty. Type 20: blocked (4) unless revoked, nothing
// else changes.
void vsm_cb_received_relay_back_forward_sk_response(SystemInstance& si, EventPayload* payload);
void vsm_cb_relay_recipient_forward_blocked(SystemInstance& si, EventPayload* payload);
// Owner, type 16 from the relay chat: no sent record -> type 21; revoked ->
// 22; not forwardable -> 19; a sent record that cannot be read -> code 1,
// nothing sent. Otherwise, with "notify_forward_access" unset or "false", a
// new recipient is granted at once (type 17, forward-owner record in state
// 1); a known one is refused while revoked, blocked or deleted, renewed once
// the sent record's expiry passed, and ignored before. With any other
// setting the request waits (state 8) and code 19 hands the chat client the
// request, answered later by vsm_owner_relay_forward_sk_response. Every
// answer leaves with code 30.
void vsm_cb_received_relay_forward_sk_request(SystemInstance& si, EventPayload* payload,
                                              const VessPDU* vessPdu);

#endif  // VSM_FSM_H_
