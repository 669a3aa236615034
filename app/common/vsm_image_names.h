// Which key-generation images a data folder holds: one rule for everything
// that stores an image received from a peer (peer set-up, group set-up,
// forward), for the backup, which writes every image the rule names and
// leaves out whatever else lies below "chats/", and for the restore, which
// takes exactly those images. So every image the program stores is backed
// up, and every archive a backup writes restores.
//
// Below the data folder, an image lies at
//   chats/<chat id>/sent/<image name>      (drawn here)
//   chats/<chat id>/received/<image name>  (sent by a peer)
// where <chat id> is one or more decimal digits and <image name> passes
// vsmIsImageName. The folders "chats", "chats/<chat id>" and its "sent" and
// "received" are the folders on the way to an image.
#ifndef VSM_IMAGE_NAMES_H_
#define VSM_IMAGE_NAMES_H_

#include <string>
#include <vector>

// Whether `name` is a name an image is stored under: a plain file name
// (vsmIsPlainFileName) of at most kMaxFileNameBytes bytes, made of
// printable ASCII characters only (" " to "~"), ending in ".png" after a
// stem that is neither empty, "." nor "..". The images this program draws
// ("<stamp>_<n>.png") are such names. The character set is what the backup
// archive carries as it is: its writer takes no other byte without a
// translation that fails in the program's locale.
bool vsmIsImageName(const std::string& name);

// What a place below a data folder's "chats" folder is under the rule.
enum class VsmChatsPlace {
  kNone,    // nothing the program keeps there
  kFolder,  // "chats" itself or a folder on the way to an image
  kImage,   // an image
};

// What the place of `parts` is, the components of its path relative to the
// "chats" folder (none for the folder itself; no "" or "." among them).
VsmChatsPlace vsmChatsPlace(const std::vector<std::string>& parts);

#endif  // VSM_IMAGE_NAMES_H_
