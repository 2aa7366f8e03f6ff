#pragma once
// The runner's fixed waits and periods, and its clocks, waits and random
// source. The defaults are the real ones; tests shrink or record them.

#include <array>
#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "worker/backoff.h"
#include "worker/transfer_state.h"

namespace ferrovane::worker {

// Every fixed wait and period of the runner.
struct Timings {
  std::chrono::nanoseconds backoff_initial = std::chrono::milliseconds(500);
  std::chrono::nanoseconds backoff_max = std::chrono::seconds(30);
  // Runtime settings are refreshed before a lease once this much monotonic
  // time has passed since the last successful refresh.
  std::chrono::nanoseconds refresh_every = std::chrono::seconds(30);
  // Before each attempt of a completion report.
  std::array<std::chrono::nanoseconds, 3> complete_waits = {std::chrono::seconds(0), std::chrono::seconds(2),
                                                           std::chrono::seconds(5)};
  // Partial files older than this are removed when a run starts.
  std::chrono::nanoseconds partial_ttl = std::chrono::hours(7 * 24);
  // Before each try of a heartbeat.
  std::array<std::chrono::nanoseconds, 4> heartbeat_waits = {std::chrono::seconds(0), std::chrono::seconds(2),
                                                            std::chrono::seconds(5), std::chrono::seconds(10)};
  // How often a running download's progress is sampled for the status store.
  std::chrono::nanoseconds sample_every = std::chrono::milliseconds(250);
};

// The clocks, the waits and the random source of the runner.
struct Environment {
  // Monotonic time for schedules.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  // Wall-clock time for what is reported.
  std::function<base::Time()> now = [] { return base::Time::Now(); };
  // Waits d or until ctx stops; the context's error when it stopped first.
  std::function<base::Status(const base::Ctx&, std::chrono::nanoseconds)> sleep = base::SleepFor;
  // The back-off's jitter, uniform in [0, 1).
  RandomSource random = ProcessRandom;
  // Waits until the signal is raised or d has passed on the monotonic clock;
  // true when it was raised.
  std::function<bool(const DoneSignal&, std::chrono::nanoseconds)> wait_done =
      [](const DoneSignal& done, std::chrono::nanoseconds d) { return done.WaitFor(d); };
};

}  // namespace ferrovane::worker
