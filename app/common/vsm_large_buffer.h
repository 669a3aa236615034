// A private buffer for a whole file's bytes, held in huge pages where the
// system gives them.
//
// Fresh memory costs a fault per page on its first touch; at 4 KiB a page,
// faulting in hundreds of megabytes takes several times as long as
// decrypting them. Huge pages (2 MiB) cut that to a fraction. The bytes start
// as zeros and go back to the system whole when the buffer goes.
#ifndef VSM_LARGE_BUFFER_H_
#define VSM_LARGE_BUFFER_H_

#include <cstdint>

class VsmLargeBuffer {
 public:
  VsmLargeBuffer() = default;
  ~VsmLargeBuffer();
  VsmLargeBuffer(const VsmLargeBuffer&) = delete;
  VsmLargeBuffer& operator=(const VsmLargeBuffer&) = delete;

  // Reserves `length` bytes (at least one), logged at severity 1 when the
  // system refuses them. Call once.
  bool allocate(uint64_t length);
  unsigned char* data() const { return data_; }

 private:
  void* mapping_ = nullptr;
  uint64_t mapped_ = 0;
  unsigned char* data_ = nullptr;
};

#endif  // VSM_LARGE_BUFFER_H_
