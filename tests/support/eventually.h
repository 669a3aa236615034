// Waiting for a state another thread brings about, without sleeps.
#ifndef VSM_TESTS_EVENTUALLY_H_
#define VSM_TESTS_EVENTUALLY_H_

#include <chrono>
#include <thread>

// Whether `done` came to hold within a generous limit (a minute).
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

#endif  // VSM_TESTS_EVENTUALLY_H_
