#pragma once
// A monotonic clock that moves only when the code under test sleeps on it or
// the test moves it. Nothing here reads real time, so a run goes the same way
// every time, and an hour's back-off passes in no time at all.
//
// Every sleep is recorded (its length, and how far the clock had gone when it
// began) and returns at once: the clock passes the sleep's length, on_sleep
// runs (it may stop the context), and the sleep ends with the context's error
// when the context has stopped, else with success.
//
// The clock belongs to the thread that runs the code under test: its readings,
// its sleeps and the hooks they run all happen there, and the test reads the
// records once that code has returned. Work on other threads (a transfer task)
// is synchronised with that thread by its own means, never through the clock.

#include <chrono>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ferrovane::testing {

class FakeClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  FakeClock() = default;
  virtual ~FakeClock() = default;
  FakeClock(const FakeClock&) = delete;  // the seams hold on to this one
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint start{std::chrono::hours(1000)};
  TimePoint mono = start;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<std::chrono::nanoseconds> sleeps_at;  // Elapsed() when each began
  std::function<void(std::chrono::nanoseconds)> on_sleep;

  TimePoint Now() const { return mono; }
  std::chrono::nanoseconds Elapsed() const { return mono - start; }

  base::Status Sleep(const base::Ctx& ctx, std::chrono::nanoseconds d) {
    sleeps.push_back(d);
    sleeps_at.push_back(Elapsed());
    PassTo(mono + d);
    if (on_sleep) on_sleep(d);
    if (auto err = ctx->Err()) return std::unexpected(*err);
    return {};
  }

  // The reading and the sleep as the injected seams take them.
  std::function<TimePoint()> NowFunc() {
    return [this] { return Now(); };
  }
  std::function<base::Status(const base::Ctx&, std::chrono::nanoseconds)> SleepFunc() {
    return [this](const base::Ctx& ctx, std::chrono::nanoseconds d) { return Sleep(ctx, d); };
  }

 protected:
  // Moves the clock on to t during a sleep; a clock with scheduled events
  // fires those it passes.
  virtual void PassTo(TimePoint t) { mono = t; }
};

}  // namespace ferrovane::testing
