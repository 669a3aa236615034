// A fresh temporary directory that becomes the working directory for the
// life of the object; the previous working directory is restored and the
// directory removed afterwards.
#ifndef VSM_TESTS_SCRATCH_DIR_H_
#define VSM_TESTS_SCRATCH_DIR_H_

#include <cstdint>
#include <filesystem>
#include <string>

class ScratchDir {
 public:
  explicit ScratchDir(bool enter = true);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
  bool entered_;
};

// Writes bytes to a file, creating parent directories.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
// The whole file, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Writes `size` random bytes (whole MiB) to a file; the digest of its bytes.
std::string writeRandomFile(const std::filesystem::path& path, uint64_t size);

#endif  // VSM_TESTS_SCRATCH_DIR_H_
