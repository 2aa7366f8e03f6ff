#pragma once
// Token-bucket bandwidth limiter measured in bytes. The bucket holds at most
// one second's worth and starts full, so the first second may pass at once
// and from then on exactly the rate passes.
//
// A limited transfer must not wake for every byte the clock allows: that
// costs a whole core at high rates and a steady trickle of wake-ups at low
// ones. So it waits for a worthwhile amount, the wake threshold: 10 ms of the
// rate rounded up to whole bytes, at least one byte. Precisely, a request for
// up to `max` bytes
//   - goes through at once when the level holds min(threshold, max) bytes,
//     and takes what is there: the level rounded down, at most max;
//   - otherwise sleeps until the level has grown by the threshold (to its
//     whole bytes plus the threshold), for the time that takes rounded up to
//     whole nanoseconds and never under 1 ms, and then takes what is there.
// Every sleep thus adds a threshold's worth whatever the size of the
// requests, so a transfer wakes at most about 100 times a second; a sleep
// lasts about 10 ms at 100 bytes per second and more, at most a second below.
// The bucket's accounting is untouched: the long-run rate stays exact.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "base/rate_limit.h"
#include "download/progress.h"

namespace ferrovane::download {

// The limiter's monotonic clock and its sleep; tests inject fakes. The real
// sleep ends early when ctx stops and then returns the context's error.
struct LimiterClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<base::Status(const base::Ctx&, std::chrono::nanoseconds)> sleep;

  static LimiterClock Real();
};

// The bucket itself, for transfers that are handed blocks instead of reading
// (the HTTP body callback) as well as for RateLimitedReader. Used by one
// thread; no lock.
class TokenBucket {
 public:
  // bytes_per_sec must be above 0. The bucket starts full.
  explicit TokenBucket(std::int64_t bytes_per_sec, LimiterClock clock = LimiterClock::Real());

  // Refills, sleeps as above while the level is below min(threshold, max),
  // and returns how many bytes may be read now: the allowance rounded down,
  // at least 1, at most max (0 for a max of 0, at once). Fails only when a
  // sleep is cut short by a stop of ctx.
  base::Result<std::size_t> Reserve(const base::Ctx& ctx, std::size_t max);
  // Charges n bytes that were read (after Reserve); the level stays at or above 0.
  void Consume(std::size_t n);
  // Charges a block of n bytes that has already arrived, waiting exactly as
  // successive reads of the block through the limiter would: Reserve then
  // Consume until all n bytes are paid for. Returns once they are.
  base::Status Take(const base::Ctx& ctx, std::size_t n);

  double Allowance() const { return allowance_; }
  // 10 ms of the rate rounded up to whole bytes, at least 1.
  std::int64_t WakeThreshold() const { return threshold_; }

 private:
  void Refill();

  std::int64_t bytes_per_sec_;
  std::int64_t threshold_;
  double allowance_;
  std::chrono::steady_clock::time_point last_;
  LimiterClock clock_;
};

// Holds reads of r back to bytes_per_sec: each Read waits as Reserve does,
// offers the source at most the current allowance and reads it once. The
// source's count, end and error are returned unchanged (and the count is
// charged all the same).
class RateLimitedReader final : public Reader {
 public:
  RateLimitedReader(std::shared_ptr<Reader> r, std::int64_t bytes_per_sec, LimiterClock clock = LimiterClock::Real());
  ReadResult Read(const base::Ctx& ctx, std::span<char> buf) override;
  const TokenBucket& Bucket() const { return bucket_; }

 private:
  std::shared_ptr<Reader> r_;
  TokenBucket bucket_;
};

// r behind a limiter at limit's rate; r itself (no limiter at all) without a limit.
std::shared_ptr<Reader> NewRateLimitedReader(std::shared_ptr<Reader> r, base::RateLimit limit,
                                             LimiterClock clock = LimiterClock::Real());

}  // namespace ferrovane::download
