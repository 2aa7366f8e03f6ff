#pragma once
// Stops a context from another thread a moment later, for the tests of waits
// that a stop must end at once.

#include <chrono>
#include <thread>
#include <utility>

#include "base/context.h"

namespace ferrovane::testing {

// Calls cancel after delay on a thread of its own, joined when the returned
// handle goes.
inline std::jthread CancelAfter(base::CancelFunc cancel, std::chrono::milliseconds delay) {
  return std::jthread([cancel = std::move(cancel), delay] {
    std::this_thread::sleep_for(delay);
    cancel();
  });
}

}  // namespace ferrovane::testing
