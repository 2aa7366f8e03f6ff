#pragma once
// Token-bucket bandwidth limiter measured in bytes. The bucket holds at most
// one second's worth and starts full; once it is empty a read goes through as
// soon as one whole byte is allowed, after a sleep of at least 1 ms.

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

  // Refills, sleeps while less than one byte is allowed, and returns how many
  // bytes may be read now: the allowance rounded down, at least 1, at most max.
  // Fails only when a sleep is cut short by a stop of ctx.
  base::Result<std::size_t> Reserve(const base::Ctx& ctx, std::size_t max);
  // Charges n bytes that were read (after Reserve); the level stays at or above 0.
  void Consume(std::size_t n);
  // Charges a block of n bytes that has already arrived, waiting exactly as
  // successive reads of the block through the limiter would: Reserve then
  // Consume until all n bytes are paid for. Returns once they are.
  base::Status Take(const base::Ctx& ctx, std::size_t n);

  double Allowance() const { return allowance_; }

 private:
  void Refill();

  std::int64_t bytes_per_sec_;
  double allowance_;
  std::chrono::steady_clock::time_point last_;
  LimiterClock clock_;
};

// Holds reads of r back to bytes_per_sec: each Read offers the source at most
// the current allowance and reads it once. The source's count, end and error
// are returned unchanged (and the count is charged all the same).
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
