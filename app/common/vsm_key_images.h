// Key-generation images as the state database names them.
//
// Rows name an image, or the folder of a record's images, by the absolute
// path it had when the row was written: that day's working folder followed
// by ".vessomar/chats/<chat id>/...". A data folder that was moved, or
// restored from a backup somewhere else, holds the same images at its new
// place, so a stored path is read relative to the data folder: what follows
// its last ".vessomar/chats/", below today's data folder.
//
// A database is trusted no further than that: a restored or damaged one may
// name any file (a folder, a link, a huge sparse file, a secret of the
// user's). A key image is read only from a regular file of at most
// kVsmMaxImageBytes under a "chats/<chat id>/" folder of the data folder,
// reached through no symbolic link from "chats" on. Anything else is
// unreadable, as a missing image is, and refused with a severity-1 line.
// Any chat's folder will do: a forward records, for the recipient's chat,
// images that lie in the owner's chat folder.
#ifndef VSM_KEY_IMAGES_H_
#define VSM_KEY_IMAGES_H_

#include <cstddef>
#include <string>

// The largest key-generation image the program stores, reads or restores.
// A genuine bunch has 2 to 5 images of 12 to 15 pixels a side, a few
// hundred bytes each; the limit leaves ample room for any encoder while a
// hostile message, row or archive cannot fill memory or disk.
constexpr std::size_t kVsmMaxImageBytes = 64 * 1024;

// `stored` (an image or a folder of images, as a row holds it) at today's
// place below the data folder `home` (ending with "/"): home + "chats/" +
// what follows the last "/.vessomar/chats/" of `stored`. A path without it
// names nothing below a data folder and is given back as it is; no image is
// ever read through it.
std::string vsmRebaseImagePath(const std::string& home, const std::string& stored);

// The place below the data folder `home` (ending with "/") of the file
// that vsmReadKeyImage(path) reads, "chats/<chat id>/.../<name>", or ""
// when it reads none there: `path` names no file below a chat's folder,
// or names one below another data folder. What a row names is the place
// of vsmRebaseImagePath(home, <its path>) (followed by the image's name
// where the row holds a folder), whatever `home` is.
std::string vsmKeyImagePlace(const std::string& home, const std::string& path);

// Reads the whole image at `path`, which lies below a data folder's
// "chats/" (built from the data folder, or rebased by vsmRebaseImagePath).
// False when it is missing (silently) or refused as above (logged).
bool vsmReadKeyImage(const std::string& path, std::string& bytes);

// The image's BLAKE2b digest in hexadecimal, as for any file; "" when
// vsmReadKeyImage cannot read it.
std::string vsmKeyImageDigest(const std::string& path);

#endif  // VSM_KEY_IMAGES_H_
