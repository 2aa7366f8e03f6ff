#include "download/ratelimit.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ferrovane::download {

using std::chrono::nanoseconds;

LimiterClock LimiterClock::Real() {
  return LimiterClock{
      [] { return std::chrono::steady_clock::now(); },
      [](const base::Ctx& ctx, nanoseconds d) { return base::SleepFor(ctx, d); },
  };
}

TokenBucket::TokenBucket(std::int64_t bytes_per_sec, LimiterClock clock)
    : bytes_per_sec_(bytes_per_sec),
      threshold_(std::max<std::int64_t>(1, bytes_per_sec / 100 + (bytes_per_sec % 100 != 0 ? 1 : 0))),
      allowance_(static_cast<double>(bytes_per_sec)),
      last_(clock.now()),
      clock_(std::move(clock)) {}

void TokenBucket::Refill() {
  auto now = clock_.now();
  double elapsed = static_cast<double>(std::chrono::duration_cast<nanoseconds>(now - last_).count()) / 1e9;
  allowance_ += elapsed * static_cast<double>(bytes_per_sec_);
  last_ = now;
  const double cap = static_cast<double>(bytes_per_sec_);
  if (allowance_ > cap) allowance_ = cap;
}

base::Result<std::size_t> TokenBucket::Reserve(const base::Ctx& ctx, std::size_t max) {
  // A request that is not covered waits for a worthwhile amount instead of
  // taking the few bytes that trickled in: the time spent on the last block
  // alone refills a byte or more at high rates, and taking those would never
  // sleep and burn a core in tiny reads.
  const double enough = static_cast<double>(std::min(static_cast<std::uint64_t>(threshold_), std::uint64_t{max}));
  Refill();
  while (allowance_ < enough) {
    // Sleep until the level has grown by the threshold (its whole bytes plus
    // the threshold), rounded up so that one sleep is enough.
    const double missing = std::floor(allowance_) + static_cast<double>(threshold_) - allowance_;
    auto wait = nanoseconds(static_cast<std::int64_t>(std::ceil(missing * 1e9 / static_cast<double>(bytes_per_sec_))));
    wait = std::max<nanoseconds>(wait, std::chrono::milliseconds(1));
    if (auto slept = clock_.sleep(ctx, wait); !slept) return std::unexpected(slept.error());
    Refill();
  }
  // allowance_ is at most bytes_per_sec_ here, so the conversion cannot overflow.
  auto allowed = static_cast<std::size_t>(allowance_);
  if (allowed < 1) allowed = 1;
  return std::min(allowed, max);
}

void TokenBucket::Consume(std::size_t n) {
  allowance_ -= static_cast<double>(n);
  if (allowance_ < 0) allowance_ = 0;
}

base::Status TokenBucket::Take(const base::Ctx& ctx, std::size_t n) {
  while (n > 0) {
    auto allowed = Reserve(ctx, n);
    if (!allowed) return std::unexpected(allowed.error());
    Consume(*allowed);
    n -= *allowed;
  }
  return {};
}

RateLimitedReader::RateLimitedReader(std::shared_ptr<Reader> r, std::int64_t bytes_per_sec, LimiterClock clock)
    : r_(std::move(r)), bucket_(bytes_per_sec, std::move(clock)) {}

ReadResult RateLimitedReader::Read(const base::Ctx& ctx, std::span<char> buf) {
  auto allowed = bucket_.Reserve(ctx, buf.size());
  if (!allowed) return ReadResult{0, false, allowed.error()};
  ReadResult r = r_->Read(ctx, buf.first(*allowed));
  bucket_.Consume(r.n);
  return r;
}

std::shared_ptr<Reader> NewRateLimitedReader(std::shared_ptr<Reader> r, base::RateLimit limit, LimiterClock clock) {
  if (!limit.Limited()) return r;
  return std::make_shared<RateLimitedReader>(std::move(r), limit.BytesPerSec(), std::move(clock));
}

}  // namespace ferrovane::download
