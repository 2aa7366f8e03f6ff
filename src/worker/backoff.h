#pragma once
// The lease back-off: exponential from Initial to Max, jittered by ±20 %.

#include <chrono>
#include <functional>
#include <string>
#include <utility>

namespace ferrovane::worker {

// A uniform value in [0, 1).
using RandomSource = std::function<double()>;

// The process's own pseudo-random source (one generator per thread).
double ProcessRandom();

class Backoff {
 public:
  using Duration = std::chrono::nanoseconds;

  Backoff() = default;
  Backoff(Duration initial, Duration max, RandomSource random = {})
      : Initial(initial), Max(max), Random(std::move(random)) {}

  // Zero means the default: 500 ms first delay, 30 s limit.
  Duration Initial{0};
  Duration Max{0};
  // The jitter's source; ProcessRandom when empty.
  RandomSource Random;

  // The next delay: Initial first (not limited by Max), then doubled up to
  // Max, then scaled by 0.8 + 0.4 × r and truncated to whole nanoseconds.
  Duration Next();
  // Back to the first delay.
  void Reset() { current_ = Duration::zero(); }

 private:
  Duration current_{0};
};

// A duration as the log lines write it: "437.5ms", "1.2s", "30s", "1m30s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace ferrovane::worker
