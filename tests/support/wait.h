#pragma once
// Polling for a condition that another thread or process brings about.

#include <chrono>
#include <functional>
#include <thread>

namespace ferrovane::testing {

// Polls pred every `every` until it holds; false when timeout passes first.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                    std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace ferrovane::testing
