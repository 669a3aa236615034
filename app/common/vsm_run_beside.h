// Two pieces of work at once: one on the calling thread, one on a thread of
// its own.
#ifndef VSM_RUN_BESIDE_H_
#define VSM_RUN_BESIDE_H_

#include <system_error>
#include <thread>

// Runs `here` on the calling thread while `beside` runs on a new thread and
// returns once both have ended. When no thread can be had, runs `here`, then
// `beside`, on the calling thread. Neither may throw.
template <typename Here, typename Beside>
void vsmRunBeside(Here&& here, Beside&& beside) {
  std::thread other;
  try {
    other = std::thread([&beside] { beside(); });
  } catch (const std::system_error&) {
  }
  here();
  if (other.joinable()) {
    other.join();
  } else {
    beside();
  }
}

#endif  // VSM_RUN_BESIDE_H_
