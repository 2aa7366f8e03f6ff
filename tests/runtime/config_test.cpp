/*
 * Tests Config on its own. DefaultConfig must hold fixed values, and WithDefaults must replace
 * each zero or negative number with its default while leaving positive numbers, the name and the
 * input record unchanged. HeartbeatInterval must map an unset value to the default period, and
 * BandwidthLimit must map one to no limit. Both conversions saturate oversized values instead of
 * overflowing. Each check prints the case that failed.
 */
#include "runtime/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/text.h"

namespace ferrovane::runtime {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeConfigTest, DefaultConfigHoldsTheDocumentedDefaults) {
  Config d = DefaultConfig();
  EXPECT_EQ(d.ClientName, "");
  EXPECT_EQ(d.PollIntervalSec, 60);
  EXPECT_EQ(d.MaxParallelDownloads, 1);
  EXPECT_EQ(d.BandwidthLimitKiBPerSec, 0);
  EXPECT_EQ(d.HeartbeatIntervalSec, 20);
  EXPECT_EQ(d.HeartbeatExtendSec, 600);
  EXPECT_EQ(d.DedupeClaimTTLSec, 1800);
  // The defaults are already complete, so filling them changes nothing.
  EXPECT_EQ(d.WithDefaults(), d);
}

TEST(RuntimeConfigTest, WithDefaultsFillsUnsetValues) {
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    Config in;
    Config want;
  };
  // with starts from DefaultConfig and sets one field, and gives the expected result. raw starts
  // from a plain Config, and gives the input, whose other fields are the same as the zero record
  // that maps to DefaultConfig.
  auto with = [](auto field, std::int64_t v) {
    Config c = DefaultConfig();
    c.*field = v;
    return c;
  };
  auto raw = [](auto field, std::int64_t v) {
    Config c;
    c.*field = v;
    return c;
  };
  Config named_in;
  named_in.ClientName = "alpha";
  Config named_want = DefaultConfig();
  named_want.ClientName = "alpha";
  Config blanks_in;
  blanks_in.ClientName = "  ";
  Config blanks_want = DefaultConfig();
  blanks_want.ClientName = "  ";
  Config all_negative{"", -1, -1, -1, -1, -1, -1};
  Config all_huge{"x", kHuge, kHuge, kHuge, kHuge, kHuge, kHuge};

  const Case cases[] = {
      {"zero record", Config{}, DefaultConfig()},
      {"poll 0", raw(&Config::PollIntervalSec, 0), DefaultConfig()},
      {"poll -5", raw(&Config::PollIntervalSec, -5), DefaultConfig()},
      {"poll 1", raw(&Config::PollIntervalSec, 1), with(&Config::PollIntervalSec, 1)},
      {"parallel 0", raw(&Config::MaxParallelDownloads, 0), DefaultConfig()},
      {"parallel 3", raw(&Config::MaxParallelDownloads, 3), with(&Config::MaxParallelDownloads, 3)},
      {"bandwidth -1", raw(&Config::BandwidthLimitKiBPerSec, -1), DefaultConfig()},
      {"bandwidth 0", raw(&Config::BandwidthLimitKiBPerSec, 0), DefaultConfig()},
      {"bandwidth 512", raw(&Config::BandwidthLimitKiBPerSec, 512), with(&Config::BandwidthLimitKiBPerSec, 512)},
      {"heartbeat -3", raw(&Config::HeartbeatIntervalSec, -3), DefaultConfig()},
      {"heartbeat 5", raw(&Config::HeartbeatIntervalSec, 5), with(&Config::HeartbeatIntervalSec, 5)},
      {"extend 0", raw(&Config::HeartbeatExtendSec, 0), DefaultConfig()},
      {"extend 30", raw(&Config::HeartbeatExtendSec, 30), with(&Config::HeartbeatExtendSec, 30)},
      {"ttl -9", raw(&Config::DedupeClaimTTLSec, -9), DefaultConfig()},
      {"ttl 60", raw(&Config::DedupeClaimTTLSec, 60), with(&Config::DedupeClaimTTLSec, 60)},
      {"name kept", named_in, named_want},
      {"name of blanks kept untrimmed", blanks_in, blanks_want},
      {"all negative", all_negative, DefaultConfig()},
      // No upper bound on the record itself; the conversions saturate.
      {"all huge", all_huge, all_huge},
  };
  for (const auto& c : cases) {
    Config before = c.in;
    // The function is called on a const input and must return a new record.
    EXPECT_EQ(c.in.WithDefaults(), c.want) << c.name;
    // The input is compared with a copy taken beforehand, so any change WithDefaults made to it
    // would show.
    EXPECT_EQ(c.in, before) << c.name << ": the given record must not change";
  }
}

TEST(RuntimeConfigTest, HeartbeatIntervalIsAlwaysAPositivePeriod) {
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
  // kDay is base::kMaxSeconds as nanoseconds, the cap that every oversized period becomes.
  const std::chrono::nanoseconds kDay = std::chrono::seconds(base::kMaxSeconds);
  struct Case {
    std::int64_t seconds;
    std::chrono::nanoseconds want;
  };
  // Zero, negative and the int64 minimum all give the 20 s default. One second and up are kept
  // until the cap.
  const Case cases[] = {
      {0, 20s},
      {-3, 20s},
      {std::numeric_limits<std::int64_t>::min(), 20s},
      {1, 1s},
      {5, 5s},
      {base::kMaxSeconds, kDay},
      // 9,223,372,037 s no longer fits a nanosecond count: saturate, not wrap.
      {9'223'372'037, kDay},
      {kHuge, kDay},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.HeartbeatIntervalSec = c.seconds;
    EXPECT_EQ(cfg.HeartbeatInterval(), c.want) << c.seconds;
    // A zero or negative period could never come out, which is what keeps a timer built from it
    // from spinning.
    EXPECT_GT(cfg.HeartbeatInterval().count(), 0) << c.seconds;
  }
}

TEST(RuntimeConfigTest, BandwidthLimitIsKiBTimes1024OrNone) {
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t kib;
    std::optional<std::int64_t> want_bytes;  // nullopt: no limit
  };
  // kHuge / 1024 is 9007199254740991, and times 1024 that is 9223372036854774784, which still
  // fits. One KiB more would exceed int64, so it saturates to kHuge.
  const Case cases[] = {
      {0, std::nullopt},
      {-1, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {1, 1024},
      {100, 100 * 1024},
      {kHuge / 1024, kHuge / 1024 * 1024},
      // Too large for bytes in 64 bits: saturate, not wrap into a crawl.
      {kHuge / 1024 + 1, kHuge},
      {kHuge, kHuge},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.BandwidthLimitKiBPerSec = c.kib;
    const base::RateLimit limit = cfg.BandwidthLimit();
    EXPECT_EQ(limit.Limited(), c.want_bytes.has_value()) << c.kib;
    // No limit reports 0 bytes per second as well as Limited() false.
    EXPECT_EQ(limit.BytesPerSec(), c.want_bytes.value_or(0)) << c.kib;
  }
}

}  // namespace
}  // namespace ferrovane::runtime
