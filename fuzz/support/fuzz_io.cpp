/*
 * Reads a file whole in 16 KiB blocks, stopping at the end or at the first read error with the
 * bytes read so far. Writes go through an ofstream, and success means the final flush held.
 */
#include "fuzz_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

std::string vsmFuzzReadFile(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char block[16384];
  for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) {
    bytes.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

bool vsmFuzzWriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}
