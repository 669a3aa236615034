// Key material of a chat: the images one side draws and the two
// key-derivation records that name them, and the storing of what the other
// side sent. The peer set-up and the group set-up make and store the same
// material through these; a forward's recipient stores what the forward
// brings through them too.
//
// Layout under the data directory: home + "chats/<chat id>/sent/" holds the
// images drawn here, ".../received/" those that arrived. Rows that name an
// image are written only after the image itself. Every write is checked:
// material sent but not stored (or stored but not sent) would leave the two
// sides with keys that match nobody's.
#ifndef VSM_KEY_MATERIAL_H_
#define VSM_KEY_MATERIAL_H_

#include <string>

#include "VessomarProtocol.pb.h"
#include "vsm_si.h"

// The flow that makes or stores material, named by the line that reports a
// write that failed: "Set-up of chat [%d] stopped: ...", "Group set-up of
// chat [%d] stopped: ..." or "Forward on chat [%d] stopped: ...", each
// followed by "%s could not be stored" with what could not be.
enum class VsmMaterialFlow { kPeerSetup, kGroupSetup, kForward };

// home + "chats/" + chatId + "/" + leaf + "/".
std::string vsm_chat_directory(SystemInstance& si, int chatId, const char* leaf);

// Creates dir and its missing parents (0700). Logs "Directories created %s"
// or "Directories already exist %s"; on failure logs (1) "Unable to create
// %s" and returns false.
bool vsm_make_chat_directory(SystemInstance& si, const std::string& dir);

// Draws 2 to 5 images into the chat's sent directory (which must exist),
// named "<stamp>_<n>.png", records each as sent, makes two key-derivation
// records "kdf_<stamp>_1" and "kdf_<stamp>_2" whose algo and info carry
// `name` ("Vess_HKDF_<name>_<epoch>", "Vess_FooBar_<name>_<epoch>"),
// records them, and appends images and records to pdu in that order. The
// records never name the first image. False, after a severity-1 line, when
// fewer than two images could be drawn, no image could be picked or a row
// could not be stored (the line names flow); whatever was recorded before
// stays. The stamp is the second of the draw, "-" and 10 random letters and
// digits.
bool vsm_draw_key_material(SystemInstance& si, int chatId, VsmMaterialFlow flow,
                           const std::string& name, VessPDU& pdu);

// Appends every image and record this side ever sent to the chat, in
// stored order.
void vsm_add_sent_key_material(SystemInstance& si, int chatId, VessPDU& pdu);

// Removes what this side stored as sent to a chat that holds no sent record
// (none was drawn to the end): the image and record rows and the chat's
// "sent/" folder. Nothing of it was sent, since a set-up message leaves only
// once its records are stored, and left in place it would be sent beside
// the material of the next attempt.
void vsm_drop_unsent_key_material(SystemInstance& si, int chatId);

// Stores what the chat does not hold yet of pdu's material received from
// it: each image written to dir under its kgm_name with a row carrying dir,
// each key-derivation record with a row carrying dir. An image already in
// dir with the same bytes, a row already there and a record already there
// with the same values stay as they are, so a message received again adds
// nothing. The message is refused whole, before anything is stored, when it
// would replace an image or record the chat holds with other content (or
// names one twice with other content): files protected under the held one
// would no longer open. The caller has checked the names
// (vsm_setup_message_refused) and made dir. False, after a severity-1 line,
// for a refusal, for held material that cannot be read, and at the first
// image or row that cannot be stored (the line names flow). The cost is one
// read of the chat's received rows and linear in the message.
bool vsm_store_received_key_material(SystemInstance& si, int chatId, VsmMaterialFlow flow,
                                     const std::string& dir, const VessPDU& pdu);

#endif  // VSM_KEY_MATERIAL_H_
