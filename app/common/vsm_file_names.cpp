#include "vsm_file_names.h"

#include <algorithm>

namespace {

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string vsmFitFileName(const std::string& stem, const std::string& tail) {
  if (tail.size() > kMaxFileNameBytes) return "";
  std::size_t keep = std::min(stem.size(), kMaxFileNameBytes - tail.size());
  while (keep > 0 && keep < stem.size() && isContinuationByte(stem[keep])) --keep;
  return stem.substr(0, keep) + tail;
}
