#include "download/ratelimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/cancel_after.h"
#include "support/fake_clock.h"

namespace ferrovane::download {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::FakeClock;

// The limiter on a fake clock that moves only when told to or when slept on.
LimiterClock On(FakeClock& clock) { return LimiterClock{clock.NowFunc(), clock.SleepFunc()}; }

// Hands out up to `per_read` bytes per read (all it is offered when 0), and
// records the size of every buffer it was offered.
class Source final : public Reader {
 public:
  std::size_t per_read = 0;
  bool eof_with_bytes = false;
  std::optional<base::Error> err_with_bytes;
  std::vector<std::size_t> offered;

  ReadResult Read(const base::Ctx&, std::span<char> buf) override {
    offered.push_back(buf.size());
    std::size_t n = per_read == 0 ? buf.size() : std::min(per_read, buf.size());
    std::fill_n(buf.data(), n, 'z');
    return ReadResult{n, eof_with_bytes, err_with_bytes};
  }
};

TEST(RateLimitTest, ZeroOrNegativeRateReturnsTheSourceItself) {
  auto src = std::make_shared<Source>();
  EXPECT_EQ(NewRateLimitedReader(src, base::RateLimit()).get(), src.get());
  EXPECT_EQ(NewRateLimitedReader(src, base::RateLimit::BytesPerSecond(-5)).get(), src.get());
  EXPECT_NE(NewRateLimitedReader(src, base::RateLimit::BytesPerSecond(1)).get(), src.get());
}

// One read through a fresh limiter, after some setup that sets the level.
struct ReadCase {
  const char* name;
  std::int64_t rate;
  std::size_t drain;          // bytes read through the limiter first (with a large buffer)
  nanoseconds advance;        // clock moves after the drain
  std::size_t buffer;         // size of the buffer of the read under test
  std::size_t per_read;       // what the source delivers (0: all offered)
  std::size_t want_offered;   // buffer size the source saw
  std::vector<nanoseconds> want_sleeps;
  double want_allowance;      // after the read
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class RateLimitReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RateLimitReadTest, RefillSleepAndAllowance) {
  const ReadCase& c = GetParam();
  FakeClock clock;
  auto src = std::make_shared<Source>();
  RateLimitedReader lim(src, c.rate, On(clock));
  EXPECT_EQ(lim.Bucket().Allowance(), static_cast<double>(c.rate));  // starts full
  std::vector<char> big(1 << 20);
  auto ctx = base::Context::Background();

  std::size_t drained = 0;
  while (drained < c.drain) {
    src->per_read = c.drain - drained;
    drained += lim.Read(ctx, big).n;
  }
  clock.mono += c.advance;
  clock.sleeps.clear();
  src->offered.clear();
  src->per_read = c.per_read;

  std::vector<char> buf(c.buffer);
  ReadResult r = lim.Read(ctx, buf);
  ASSERT_EQ(src->offered.size(), 1u) << "reads the source exactly once";
  EXPECT_EQ(src->offered[0], c.want_offered);
  EXPECT_EQ(r.n, c.per_read == 0 ? c.want_offered : std::min(c.per_read, c.want_offered));
  EXPECT_EQ(clock.sleeps, c.want_sleeps);
  EXPECT_NEAR(lim.Bucket().Allowance(), c.want_allowance, 1e-6);
  EXPECT_GE(lim.Bucket().Allowance(), 0);
  EXPECT_LE(lim.Bucket().Allowance(), static_cast<double>(c.rate));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RateLimitReadTest,
    ::testing::Values(
        // The full bucket lets a second's worth through at once.
        ReadCase{"FullBucketFirstRead", 100, 0, 0ns, 32768, 0, 100, {}, 0},
        // A buffer shorter than the allowance is offered whole; only what was read is charged.
        ReadCase{"ShortBufferOfferedWhole", 100, 0, 0ns, 30, 0, 30, {}, 70},
        ReadCase{"ShortReadChargesOnlyItsCount", 100, 0, 0ns, 32768, 40, 100, {}, 60},
        // Empty bucket: sleep for the missing byte, then one byte goes through.
        ReadCase{"EmptySleepsForOneByte", 10, 10, 0ns, 32768, 0, 1, {100ms}, 0},
        // Sleeps are rounded up to whole nanoseconds, so one is enough.
        ReadCase{"SleepRoundedUpIsEnough", 3, 3, 0ns, 32768, 0, 1, {333333334ns}, 0},
        // A partial byte left: sleep only for the rest of it.
        ReadCase{"PartialByteSleepsForTheRest", 10, 10, 50ms, 32768, 0, 1, {50ms}, 0},
        // An empty bucket waits for 10 ms of the rate, not for one byte, and lets it all through.
        ReadCase{"EmptyWaitsForTenMillisecondsOfTheRate", 102400, 102400, 0ns, 32768, 0, 1024, {10ms}, 0},
        ReadCase{"EmptyAtFiftyMiBWaitsTenMilliseconds", 50 << 20, 50 << 20, 0ns, 1 << 20, 0, 524288, {10ms}, 0},
        // 10 ms of 1 KiB/s is 10.24 bytes: the threshold is rounded up to whole bytes.
        ReadCase{"ThresholdRoundedUpToWholeBytes", 1024, 1024, 0ns, 32768, 0, 11, {10742188ns}, 0},
        // The threshold is one byte below 100 bytes per second; a sleep is never under 1 ms,
        // and the refill after it lets through what 1 ms is worth.
        ReadCase{"OneMillisecondFloor", 100, 100, 9500us, 32768, 0, 1, {1ms}, 0.05},
        // A request smaller than the level takes its part at once, also below the threshold.
        ReadCase{"SmallRequestBelowTheThresholdGoesAtOnce", 102400, 102400, 5ms, 100, 0, 100, {}, 412},
        // A level short of the threshold and the request waits until it has grown by a threshold.
        ReadCase{"LevelBelowTheThresholdWaitsForAThresholdMore", 102400, 102400, 5ms, 32768, 0, 1536, {10ms}, 0},
        // The refill rounds down to whole bytes.
        ReadCase{"FractionalAllowanceRoundsDown", 10, 10, 250ms, 32768, 0, 2, {}, 0.5},
        // The bucket never holds more than one second's worth.
        ReadCase{"RefillCappedAtRate", 100, 100, 10s, 32768, 0, 100, {}, 0},
        ReadCase{"RefillCappedThenShortRead", 100, 100, 10s, 32768, 1, 100, {}, 99}),
    [](const ::testing::TestParamInfo<ReadCase>& param_info) { return std::string(param_info.param.name); });

// A transfer through the bucket at the rates users set, in requests of the
// sizes the transfers use (HTTP hands over blocks of up to 32 KiB, the DCC
// receive reads 32 KiB), as the HTTP body callback does: Reserve, then
// Consume what was taken.
struct WakeCase {
  const char* name;
  std::int64_t rate;
  std::size_t request;
  double wakes_per_s;       // what each wake letting the threshold through comes to
  nanoseconds longest;      // the longest sleep
  nanoseconds work = 0ns;   // the clock moves on by this after each request (the work on the block)
};

TEST(RateLimitTest, ALimitedTransferWakesOncePerTenMillisecondsOfTheRateAndHoldsTheRateExactly) {
  const WakeCase cases[] = {
      {"10 B/s", 10, 32768, 10, 100ms},
      {"150 B/s in single bytes", 150, 1, 75, 13333334ns},
      {"1 KiB/s", 1024, 32768, 1024.0 / 11, 10742188ns},
      {"100 KiB/s in 1-byte requests", 100 << 10, 1, 100, 10ms},
      {"100 KiB/s", 100 << 10, 16384, 100, 10ms},
      {"1 MiB/s", 1 << 20, 32768, 1048576.0 / 10486, 10001us},
      // The bytes that trickle in while a block is handled are no reason to go on without sleeping.
      {"1 MiB/s with 20 us spent on each block", 1 << 20, 32768, 1048576.0 / (10486 + 21), 10001us, 20us},
      {"5 MiB/s", 5 << 20, 32768, 5242880.0 / 52429, 10001us},
      {"10 MiB/s", 10 << 20, 16384, 10485760.0 / 104858, 10001us},
      {"10 MiB/s in 1 MiB requests", 10 << 20, 1 << 20, 10485760.0 / 104858, 10001us},
      {"50 MiB/s", 50 << 20, 32768, 100, 10ms},
  };
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TokenBucket bucket(c.rate, On(clock));
    auto ctx = base::Context::Background();
    nanoseconds work = 0ns;
    auto take = [&] {
      auto allowed = bucket.Reserve(ctx, c.request);
      EXPECT_TRUE(allowed);
      std::size_t n = allowed.value_or(0);
      EXPECT_GE(n, 1u);
      EXPECT_LE(n, c.request);
      bucket.Consume(n);
      clock.mono += work;
      return static_cast<std::int64_t>(n);
    };

    // The full bucket: one second's worth at once.
    std::int64_t burst = 0;
    while (burst < c.rate && !HasFailure()) burst += take();
    EXPECT_EQ(burst, c.rate);
    EXPECT_TRUE(clock.sleeps.empty());

    // Then three seconds at the rate.
    const nanoseconds start = clock.Elapsed();
    work = c.work;
    std::int64_t after = 0;
    while (clock.Elapsed() - start < 3s && !HasFailure()) after += take();
    const double seconds = std::chrono::duration<double>(clock.Elapsed() - start).count();
    EXPECT_NEAR(static_cast<double>(clock.sleeps.size()), c.wakes_per_s * seconds, 1.0);
    EXPECT_LE(static_cast<double>(clock.sleeps.size()), 100 * seconds + 1);
    if (!clock.sleeps.empty()) {
      EXPECT_LE(*std::max_element(clock.sleeps.begin(), clock.sleeps.end()), c.longest);
    }
    // Exactly the rate: what the time allowed, less what is left in the
    // bucket (under two thresholds: a remainder and the last sleep's worth).
    const double allowed = static_cast<double>(c.rate) * seconds;
    EXPECT_LE(static_cast<double>(after), allowed + 1e-6);
    EXPECT_GE(static_cast<double>(after), allowed - 2 * static_cast<double>(bucket.WakeThreshold()));
    // The bucket was last refilled before the work on the last block.
    const double refilled =
        static_cast<double>(c.rate) * std::chrono::duration<double>(clock.Elapsed() - start - work).count();
    EXPECT_NEAR(static_cast<double>(after) + bucket.Allowance(), refilled, 1e-3);
  }
}

TEST(RateLimitTest, EndAndErrorComeBackWithTheirBytesAndAreCharged) {
  FakeClock clock;
  auto src = std::make_shared<Source>();
  RateLimitedReader lim(src, 100, On(clock));
  std::vector<char> buf(32768);
  auto ctx = base::Context::Background();

  src->per_read = 5;
  src->eof_with_bytes = true;
  ReadResult r = lim.Read(ctx, buf);
  EXPECT_EQ(r.n, 5u);
  EXPECT_TRUE(r.eof);
  EXPECT_DOUBLE_EQ(lim.Bucket().Allowance(), 95);

  src->eof_with_bytes = false;
  src->err_with_bytes = base::Error("connection reset");
  r = lim.Read(ctx, buf);
  EXPECT_EQ(r.n, 5u);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "connection reset");
  EXPECT_DOUBLE_EQ(lim.Bucket().Allowance(), 90);
}

TEST(RateLimitTest, TeeBehindTheLimiterCountsWhatTheSourceDelivered) {
  FakeClock clock;
  auto src = std::make_shared<Source>();
  src->per_read = 5;
  src->eof_with_bytes = true;
  auto p = NewProgress(0);
  auto reader = TeeReader(NewRateLimitedReader(src, base::RateLimit::BytesPerSecond(100), On(clock)), p);
  std::vector<char> buf(32768);
  ReadResult r = reader->Read(base::Context::Background(), buf);
  EXPECT_EQ(r.n, 5u);
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(p->Downloaded(), 5);
}

TEST(RateLimitTest, TwentyFiveBytesAtTenPerSecondTakeOneAndAHalfSeconds) {
  FakeClock clock;
  auto src = std::make_shared<Source>();
  RateLimitedReader lim(src, 10, On(clock));
  auto start = clock.mono;
  std::vector<char> buf(32768);
  std::vector<std::size_t> reads;
  std::size_t total = 0;
  while (total < 25) {
    src->per_read = 25 - total;
    std::size_t n = lim.Read(base::Context::Background(), buf).n;
    reads.push_back(n);
    total += n;
  }
  EXPECT_EQ(reads.front(), 10u);
  EXPECT_EQ(reads.size(), 16u);  // 10 at once, then one byte per read
  EXPECT_EQ(clock.mono - start, 1500ms);
  EXPECT_EQ(clock.sleeps, std::vector<nanoseconds>(15, 100ms));
}

TEST(RateLimitTest, TakeChargesABlockLikeSuccessiveReads) {
  FakeClock clock;
  TokenBucket bucket(10, On(clock));
  auto start = clock.mono;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(bucket.Take(ctx, 25));
  EXPECT_EQ(clock.mono - start, 1500ms);
  EXPECT_EQ(clock.sleeps, std::vector<nanoseconds>(15, 100ms));
  EXPECT_DOUBLE_EQ(bucket.Allowance(), 0);

  // A block smaller than the level costs no wait.
  clock.sleeps.clear();
  clock.mono += 700ms;
  ASSERT_TRUE(bucket.Take(ctx, 4));
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_DOUBLE_EQ(bucket.Allowance(), 3);
  ASSERT_TRUE(bucket.Take(ctx, 0));
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(RateLimitTest, AStopDuringTheSleepEndsTheReadWithoutReadingTheSource) {
  FakeClock clock;
  auto src = std::make_shared<Source>();
  RateLimitedReader lim(src, 10, On(clock));
  std::vector<char> buf(32768);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_EQ(lim.Read(ctx, buf).n, 10u);
  clock.on_sleep = [cancel = cancel](nanoseconds) { cancel(); };
  ReadResult r = lim.Read(ctx, buf);
  EXPECT_EQ(r.n, 0u);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(base::Is(*r.err, base::kCancelled));
  EXPECT_EQ(src->offered.size(), 1u);
  EXPECT_EQ(clock.sleeps, std::vector<nanoseconds>{100ms}) << "one sleep, and the stop ended it";

  TokenBucket bucket(10, On(clock));
  ASSERT_TRUE(bucket.Take(ctx, 10));
  auto taken = bucket.Take(ctx, 1);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::Is(taken.error(), base::kCancelled));
}

// The one test on the real clock: the rate holds within a generous margin,
// and a real stop cuts a long sleep short.
TEST(RateLimitTest, RealClockHoldsTheRate) {
  auto src = std::make_shared<Source>();
  constexpr std::int64_t kRate = 20000;
  auto reader = NewRateLimitedReader(src, base::RateLimit::BytesPerSecond(kRate));
  std::vector<char> buf(32768);
  auto ctx = base::Context::Background();
  auto start = std::chrono::steady_clock::now();
  std::size_t total = 0;
  while (total < 30000) total += reader->Read(ctx, buf).n;
  auto took = std::chrono::steady_clock::now() - start;
  // 20000 at once, then 10000 more at 20000/s: 0.5 s.
  EXPECT_GE(took, 400ms);
  EXPECT_LE(took, 2s);

  auto slow = NewRateLimitedReader(src, base::RateLimit::BytesPerSecond(1));
  auto [stoppable, cancel] = base::WithCancel(ctx);
  ASSERT_EQ(slow->Read(stoppable, buf).n, 1u);
  std::jthread canceller = testing::CancelAfter(cancel, 50ms);
  start = std::chrono::steady_clock::now();
  ReadResult r = slow->Read(stoppable, buf);  // would sleep a whole second
  EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(base::Is(*r.err, base::kCancelled));
}

}  // namespace
}  // namespace ferrovane::download
