#pragma once
// A transfer's bandwidth limit: none, or a rate of at least one byte per
// second. The runtime settings make it (runtime::Config::BandwidthLimit); the
// limiter of the transfers consumes it.

#include <cstdint>

namespace ferrovane::base {

class RateLimit {
 public:
  // No limit: the default.
  constexpr RateLimit() = default;
  static constexpr RateLimit Unlimited() { return RateLimit(); }
  // A limit of n bytes per second. A rate of 0 or less would stall a
  // transfer for ever; it makes no limit instead.
  static constexpr RateLimit BytesPerSecond(std::int64_t n) { return RateLimit(n > 0 ? n : 0); }

  constexpr bool Limited() const { return bytes_per_sec_ > 0; }
  // The rate in bytes per second, above 0; 0 only when not Limited().
  constexpr std::int64_t BytesPerSec() const { return bytes_per_sec_; }

  friend constexpr bool operator==(RateLimit, RateLimit) = default;

 private:
  constexpr explicit RateLimit(std::int64_t n) : bytes_per_sec_(n) {}
  std::int64_t bytes_per_sec_ = 0;
};

}  // namespace ferrovane::base
