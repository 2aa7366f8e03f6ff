#pragma once
// Stops a context from another thread a moment later, for the tests of waits
// that a stop must end at once.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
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

// A bound for a test of a wait that must end by itself: calls cancel after
// delay unless the returned handle goes first, which it then does at once.
// A test that sees the context's error knows the wait would have gone on.
inline std::jthread CancelUnlessDoneWithin(base::CancelFunc cancel, std::chrono::milliseconds delay) {
  return std::jthread([cancel = std::move(cancel), delay](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, done, delay, [&done] { return done.stop_requested(); })) cancel();
  });
}

}  // namespace ferrovane::testing
