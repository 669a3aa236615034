// Whole files in and out, for the harness's own use.
#ifndef VSM_FUZZ_IO_H_
#define VSM_FUZZ_IO_H_

#include <string>

// The file's bytes; "" when it cannot be read.
std::string vsmFuzzReadFile(const std::string& path);
// Creates or truncates the file and writes the bytes; false on failure.
bool vsmFuzzWriteFile(const std::string& path, const std::string& bytes);

#endif  // VSM_FUZZ_IO_H_
