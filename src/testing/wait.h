// Waiting in tests for something that must happen (a process, a port, a file, a background
// task): on the condition itself, with a deadline so generous that a loaded machine only
// makes the test slower, never makes it fail.
#pragma once

#include <chrono>
#include <thread>

namespace testing_wait {

inline constexpr std::chrono::seconds kPatience{60};

// Whether `done` holds within `deadline`, asked every few milliseconds until it does.
template <class Condition>
bool Until(Condition done, std::chrono::steady_clock::duration deadline = kPatience) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testing_wait
