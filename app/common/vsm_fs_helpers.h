// Small file-system steps that the backup, the restore, its staging, the
// temporaries' records, the output files and the start share: the text of
// an errno value, the names in a folder, and making a folder for the owner
// alone.
#ifndef VSM_FS_HELPERS_H_
#define VSM_FS_HELPERS_H_

#include <dirent.h>

#include <memory>
#include <string>

// The system's message for the errno value `error` ("No such file or
// directory" for ENOENT).
std::string vsmErrnoText(int error);

// A listing of a folder's names from its first entry, "." and ".." left
// out. It reads through a copy of the descriptor it is given, which stays
// the caller's and open; the copy shares its position, so the listing first
// goes back to the start.
class VsmFolderListing {
 public:
  // Opens the listing of the folder open at `folder` (-1 gives none).
  // Invalid, errno set by the step that failed, when it cannot be opened.
  explicit VsmFolderListing(int folder);

  bool valid() const { return dir_ != nullptr; }

  // The next name; null at the end (errno 0) or on a read error (errno
  // set). The name lasts until the next call.
  const char* next();

 private:
  std::unique_ptr<DIR, int (*)(DIR*)> dir_;
};

// What vsmMakePrivateFolder did.
enum class VsmPrivateFolder {
  kNotMade,     // mkdir failed, errno set (EEXIST for anything there)
  kMade,        // made, mode 0700
  kModeNotSet,  // made, but its mode is what the umask left; errno set
};

// Makes the folder `path` with mode 0700 exactly: mkdir's mode passes
// through the umask, so the mode is set again after it. Anything already
// at `path` is left as it is, whatever its mode.
VsmPrivateFolder vsmMakePrivateFolder(const char* path);

#endif  // VSM_FS_HELPERS_H_
