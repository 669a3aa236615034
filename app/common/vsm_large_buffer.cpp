#include "vsm_large_buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>

#include "vsm_logging.h"

namespace {

constexpr uint64_t kHugePageBytes = 2 << 20;
// Below this, a last huge page only partly used would cost a fair share of
// the buffer, and the faults huge pages spare are few.
constexpr uint64_t kHugePagesFrom = 32 << 20;

}  // namespace

VsmLargeBuffer::~VsmLargeBuffer() {
  if (mapping_ != nullptr) ::munmap(mapping_, static_cast<std::size_t>(mapped_));
}

bool VsmLargeBuffer::allocate(uint64_t length) {
  if (length == 0 || length > std::numeric_limits<std::size_t>::max() - 2 * kHugePageBytes) {
    VSM_LOG(1, "Cannot reserve %llu bytes", static_cast<unsigned long long>(length));
    return false;
  }
  // Only whole, aligned huge pages can be huge: the buffer starts on a
  // boundary and its length is rounded up to one.
  const bool huge = length >= kHugePagesFrom;
  const uint64_t rounded = huge ? (length + kHugePageBytes - 1) & ~(kHugePageBytes - 1) : length;
  mapped_ = huge ? rounded + kHugePageBytes : length;
  void* bytes = ::mmap(nullptr, static_cast<std::size_t>(mapped_), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bytes == MAP_FAILED) {
    VSM_LOG(1, "Cannot reserve %llu bytes: %s", static_cast<unsigned long long>(length),
            std::strerror(errno));
    mapped_ = 0;
    return false;
  }
  mapping_ = bytes;
  data_ = static_cast<unsigned char*>(bytes);
  if (huge) {
    const auto start = reinterpret_cast<uintptr_t>(bytes);
    data_ = reinterpret_cast<unsigned char*>((start + kHugePageBytes - 1) & ~(kHugePageBytes - 1));
    // Without huge pages on offer the buffer works as well, only slower.
    ::madvise(data_, static_cast<std::size_t>(rounded), MADV_HUGEPAGE);
  }
  return true;
}
