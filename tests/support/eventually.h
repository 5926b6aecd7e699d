#pragma once

// Waits for a condition that other threads bring about, polling every 5 ms up to a generous
// deadline; the last look decides.

#include <chrono>
#include <thread>

namespace skiff::test {

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return predicate();
}

}  // namespace skiff::test
