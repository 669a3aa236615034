// Names of the files this program makes in a user's folder: their length.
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

#endif  // VSM_FILE_NAMES_H_
