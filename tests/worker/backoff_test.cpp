#include "worker/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace ferrovane::worker {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(BackoffTest, DoublesFromHalfASecondUpToThirtySeconds) {
  Backoff b;  // zero fields: the defaults
  b.Random = [] { return 0.5; };  // jitter factor exactly 1
  std::vector<nanoseconds> got;
  for (int i = 0; i < 9; ++i) got.push_back(b.Next());
  const std::vector<nanoseconds> want = {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  EXPECT_EQ(got, want);
  EXPECT_EQ(b.Initial, 500ms);
  EXPECT_EQ(b.Max, 30s);
}

TEST(BackoffTest, JitterScalesBetweenEightyAndHundredTwentyPercentAfterTheLimit) {
  double r = 0;
  Backoff b(500ms, 30s, [&] { return r; });
  EXPECT_EQ(b.Next(), 400ms);  // 500 ms × 0.8
  r = 0.75;
  EXPECT_EQ(b.Next(), 1100ms);  // 1 s × 1.1
  for (int i = 0; i < 5; ++i) b.Next();
  r = 0;
  EXPECT_EQ(b.Next(), 24s);  // the limit × 0.8
  r = 0.999999;
  nanoseconds top = b.Next();
  EXPECT_LT(top, 36s);
  EXPECT_GT(top, 35999ms);
  // Truncated to whole nanoseconds: 500 ms × (0.8 + 0.4 / 3).
  Backoff t(0ns, 0ns, [] { return 1.0 / 3.0; });
  EXPECT_EQ(t.Next(), nanoseconds(466'666'666));
}

TEST(BackoffTest, ResetStartsOverAndInitialIsNotLimitedByMax) {
  Backoff b(0ns, 0ns, [] { return 0.5; });
  b.Next();
  b.Next();
  b.Next();
  b.Reset();
  EXPECT_EQ(b.Next(), 500ms);
  EXPECT_EQ(b.Next(), 1s);

  Backoff big(10s, 4s, [] { return 0.5; });
  EXPECT_EQ(big.Next(), 10s);
  EXPECT_EQ(big.Next(), 4s);
}

TEST(BackoffTest, HugeValuesSaturateInsteadOfWrapping) {
  Backoff b(nanoseconds::max(), nanoseconds::max(), [] { return 0.99; });
  EXPECT_EQ(b.Next(), nanoseconds::max());
  EXPECT_EQ(b.Next(), nanoseconds::max());
}

TEST(BackoffTest, ProcessRandomStaysInTheUnitInterval) {
  for (int i = 0; i < 1000; ++i) {
    double r = ProcessRandom();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
}

TEST(FormatDurationTest, WritesLogDurations) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {437500us, "437.5ms"},
      {400ms, "400ms"},
      {nanoseconds(466'666'666), "466.666666ms"},
      {1200ms, "1.2s"},
      {30s, "30s"},
      {24s + 1ns, "24.000000001s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {1500ns, "1.5µs"},
      {999ns, "999ns"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace ferrovane::worker
