/*
 * Creates temporary test folders that are removed afterwards and offers whole-file helpers;
 * writeRandomFile fills a file with libsodium random bytes and returns VsmCrypto's digest of it.
 */
#include "scratch_dir.h"

#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "vsm_crypto.h"

ScratchDir::ScratchDir(bool enter) : entered_(enter) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vsm-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in pattern in place and creates the folder, so pattern then holds
  // the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (entered_) {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The old working directory is restored before removal, and errors are swallowed so the
  // destructor never throws.
  if (entered_) std::filesystem::current_path(previous_, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // An empty file and an unreadable one both give an empty string.
  if (!in) return std::string();
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string writeRandomFile(const std::filesystem::path& path, uint64_t size) {
  std::string bytes(1 << 20, '\0');
  std::ofstream out(path, std::ios::binary);
  // Writes 1 MiB blocks until done reaches size, so 3 MiB takes three blocks and 0 takes none.
  for (uint64_t done = 0; done < size; done += bytes.size()) {
    randombytes_buf(bytes.data(), bytes.size());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Closed first so every block is flushed before the digest reads the file.
  out.close();
  return VsmCrypto().getFileHash(path.string());
}
