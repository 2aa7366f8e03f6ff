// The runtime settings in force, as the runner reads them from its holder.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "runner_fakes.h"
#include "runtime/config_manager.h"
#include "worker/runner.h"

namespace ferrovane::worker {
namespace {

// A runner on these settings and nothing else.
Runner On(const runtime::Config& seed) {
  // The runner gets only a settings holder seeded with these values; every other dependency is
  // left as RunnerDeps defaults it.
  RunnerDeps d;
  d.RuntimeConfig = testing::Settings(seed);
  return Runner(std::move(d));
}

TEST(RuntimeSettingsInForceTest, TheHoldersSettingsWithDefaults) {
  struct Case {
    std::int64_t interval;
    std::int64_t extend;
    std::int64_t ttl;
    std::int64_t want_interval, want_extend, want_ttl;
  };
  // Each row seeds the three heartbeat and claim fields. Zero or negative values fall back to 20,
  // 600 and 1800 seconds, while positive values pass through unchanged, down to 1.
  const Case cases[] = {
      {30, 120, 900, 30, 120, 900},
      {0, 0, 0, 20, 600, 1800},
      {0, -1, -5, 20, 600, 1800},
      {1, 1, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    runtime::Config seed;
    seed.HeartbeatIntervalSec = c.interval;
    seed.HeartbeatExtendSec = c.extend;
    seed.DedupeClaimTTLSec = c.ttl;
    runtime::Config cfg = On(seed).currentRuntimeConfig();
    // The fields left unseeded come back with their defaults: poll every 60 s, one download at a
    // time, no bandwidth limit and an empty client name.
    EXPECT_EQ(cfg.PollIntervalSec, 60);
    EXPECT_EQ(cfg.MaxParallelDownloads, 1);
    EXPECT_EQ(cfg.BandwidthLimitKiBPerSec, 0);
    EXPECT_EQ(cfg.ClientName, "");
    EXPECT_EQ(cfg.HeartbeatIntervalSec, c.want_interval);
    EXPECT_EQ(cfg.HeartbeatExtendSec, c.want_extend);
    EXPECT_EQ(cfg.DedupeClaimTTLSec, c.want_ttl);
    EXPECT_FALSE(cfg.BandwidthLimit().Limited());
  }
}

TEST(RuntimeSettingsInForceTest, BandwidthFromTheHolder) {
  struct Case {
    std::int64_t kib;
    std::int64_t want;
  };
  // Worked rows: 100 KiB/s becomes 102400 B/s, a negative value means no limit like zero, and the
  // int64 maximum stays at the maximum instead of overflowing the multiplication by 1024.
  const Case cases[] = {
      {0, 0},
      {-1, 0},
      {100, 100 * 1024},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    runtime::Config seed;
    seed.BandwidthLimitKiBPerSec = c.kib;
    // A seeded poll interval passes through, while the unseeded claim TTL of 0 still becomes 1800.
    seed.PollIntervalSec = 7;
    const Runner r = On(seed);
    EXPECT_EQ(r.currentRuntimeConfig().BandwidthLimit(), base::RateLimit::BytesPerSecond(c.want)) << c.kib;
    EXPECT_EQ(r.currentRuntimeConfig().PollIntervalSec, 7);
    EXPECT_EQ(r.currentRuntimeConfig().DedupeClaimTTLSec, 1800);
  }
}

}  // namespace
}  // namespace ferrovane::worker
