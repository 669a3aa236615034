// Names of the files this program makes in a user's folder: their length,
// the names reserved for its temporaries, and bare names.
#ifndef VSM_FILE_NAMES_H_
#define VSM_FILE_NAMES_H_

#include <cstddef>
#include <string>

// The longest file name, in bytes, that the file systems in use take.
constexpr std::size_t kMaxFileNameBytes = 255;

// `stem` followed by `tail`, the stem cut short as far as needed for the
// name to fit kMaxFileNameBytes. The stem is cut only before a UTF-8 lead
// byte, so a valid UTF-8 stem stays valid. "" when `tail` alone is too
// long.
std::string vsmFitFileName(const std::string& stem, const std::string& tail);

// Every temporary name starts with this prefix, which no stored or received
// name may carry: nothing the program names for the user can then be taken
// for one of its temporaries.
constexpr char kTemporaryNamePrefix[] = ".vsmtmp-";

// A fresh temporary name: the prefix and twelve random letters and digits.
std::string vsmTemporaryName();

// Whether `name` starts with the reserved prefix.
bool vsmHasTemporaryPrefix(const std::string& name);

// Whether `name` is one vsmTemporaryName could have given.
bool vsmIsTemporaryName(const std::string& name);

// Whether `name` is a bare file name that may be made in a folder of the
// program's: not empty, no "/", "\" or NUL, not "." or "..", and without
// the reserved prefix.
bool vsmIsPlainFileName(const std::string& name);

#endif  // VSM_FILE_NAMES_H_
