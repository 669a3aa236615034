// Which images of an archive a restore places: those its database names.
//
// An archive is outside input, and images cost room: ten thousand images
// of 64 KiB pack into a hundred kilobytes. The program reads an image only
// where a row of its database names it, so a restore places no other: an
// image is placed when the restored database names it through
//   SentKgms:                  kgm_path (the image's path)
//   ReceivedKgms:              kgm_path (a folder) followed by kgm_name
//   SentKdfs and ReceivedKdfs: kgm_path (a folder) followed by ikm, and by salt
// each read as the program reads it: relative to the data folder, whatever
// folder the row was written in (vsmKeyImagePlace, vsm_key_images.h). Any
// other image of the archive is left out, and the restore goes on: a
// backup of a folder that held stray images restores all the same. Each
// of the first kVsmLoggedLeftOut images left out gets a severity-2 line
// "Left out archive entry [<place>]: its database names no such image",
// and report() tells how many were left out in all when there were more.
//
// A database naming more than kVsmMaxRestoredImages images is refused.
//
// No operation throws.
#ifndef VSM_RESTORE_NAMED_H_
#define VSM_RESTORE_NAMED_H_

#include <cstddef>
#include <string>
#include <unordered_set>

// The most images a restore places, and stages before its database: ten
// times what 10,000 chats hold (each a handful of images drawn and as many
// received). It bounds what an archive can make a restore keep in memory
// and in its staging folder.
inline constexpr std::size_t kVsmMaxRestoredImages = 1'000'000;

// How many images left out get a line of their own.
inline constexpr std::size_t kVsmLoggedLeftOut = 10;

class VsmNamedImages {
 public:
  // Reads which images the database file `name` in the folder open as
  // `folder` names, a database that passed vsmRestoredDatabaseFault. ""
  // when done, else why not: "cannot be read: <why>", or "names more than
  // <kVsmMaxRestoredImages> images".
  std::string read(int folder, const std::string& name);

  // Whether the image at `place` (its archive entry's place below the
  // target, components joined by "/") is placed: true until read()
  // succeeded, then only when the database names it. An image left out is
  // logged as above.
  bool places(const std::string& place);

  // Logs how many images were left out in all ("Left out <n> archive
  // entries in all: images its database does not name"), when more than
  // the lines of their own told.
  void report() const;

 private:
  bool read_ = false;
  std::unordered_set<std::string> places_;  // the places of the images named
  std::size_t left_out_ = 0;
};

#endif  // VSM_RESTORE_NAMED_H_
