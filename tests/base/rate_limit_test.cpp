/*
 * Checks that RateLimit counts only a positive bytes-per-second value as a limit. Default,
 * Unlimited, zero, negative and the int64 minimum all report no limit and zero bytes.
 */
#include "base/rate_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ferrovane::base {
namespace {

TEST(RateLimitTest, ALimitIsAPositiveRateAndAnythingElseIsNone) {
  struct Case {
    RateLimit limit;
    bool limited;
    std::int64_t bytes;
  };
  const Case cases[] = {
      {RateLimit(), false, 0},
      {RateLimit::Unlimited(), false, 0},
      {RateLimit::BytesPerSecond(0), false, 0},
      {RateLimit::BytesPerSecond(-5), false, 0},
      {RateLimit::BytesPerSecond(std::numeric_limits<std::int64_t>::min()), false, 0},
      {RateLimit::BytesPerSecond(1), true, 1},
      {RateLimit::BytesPerSecond(102400), true, 102400},
      {RateLimit::BytesPerSecond(std::numeric_limits<std::int64_t>::max()), true,
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(c.limit.Limited(), c.limited);
    EXPECT_EQ(c.limit.BytesPerSec(), c.bytes);
  }
  // Equality follows the normalised value, so a rate of -5 equals Unlimited while a rate of 1 does
  // not.
  EXPECT_EQ(RateLimit::BytesPerSecond(-5), RateLimit::Unlimited());
  EXPECT_NE(RateLimit::BytesPerSecond(1), RateLimit::Unlimited());
}

}  // namespace
}  // namespace ferrovane::base
