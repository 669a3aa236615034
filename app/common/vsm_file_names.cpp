/*
 * Builds and checks file names: fits a stem and a tail into the byte limit without splitting a
 * UTF-8 sequence, draws random temporary names under the reserved prefix, and tells temporary
 * names and bare names apart.
 */
#include "vsm_file_names.h"

#include <sodium.h>

#include <algorithm>

namespace {

constexpr std::size_t kPrefixLength = sizeof(kTemporaryNamePrefix) - 1;
constexpr std::size_t kRandomLength = 12;
constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string vsmFitFileName(const std::string& stem, const std::string& tail) {
  if (tail.size() > kMaxFileNameBytes) return "";
  // keep starts at the stem bytes the tail leaves room for; a 300-byte stem and a 4-byte tail keep
  // 251, then keep steps back while stem[keep] is a continuation byte, so the cut lands before a
  // lead byte.
  std::size_t keep = std::min(stem.size(), kMaxFileNameBytes - tail.size());
  while (keep > 0 && keep < stem.size() && isContinuationByte(stem[keep])) --keep;
  return stem.substr(0, keep) + tail;
}

std::string vsmTemporaryName() {
  std::string name = kTemporaryNamePrefix;
  for (std::size_t i = 0; i < kRandomLength; ++i) {
    // Subtracting one leaves the array's closing NUL out, so each draw is uniform over the 62
    // letters and digits.
    name += kAlphabet[randombytes_uniform(sizeof(kAlphabet) - 1)];
  }
  return name;
}

bool vsmHasTemporaryPrefix(const std::string& name) {
  return name.compare(0, kPrefixLength, kTemporaryNamePrefix) == 0;
}

bool vsmIsTemporaryName(const std::string& name) {
  return name.size() == kPrefixLength + kRandomLength && vsmHasTemporaryPrefix(name) &&
         name.find_first_not_of(kAlphabet, kPrefixLength) == std::string::npos;
}

bool vsmIsPlainFileName(const std::string& name) {
  // A NUL ends the name the file system sees, so the file would be another.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos &&
         !vsmHasTemporaryPrefix(name);
}
