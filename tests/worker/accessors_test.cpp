// The small accessors the supervised download relies on.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "runtime/config_manager.h"
#include "worker/runner.h"

namespace ferrovane::worker {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(RuntimeSettingsInForceTest, WithoutAHolderTheLocalSeedsApply) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::int64_t extend;
    std::int64_t ttl;
    std::int64_t want_interval, want_extend, want_ttl;
  };
  const Case cases[] = {
      {30s, 120, 900, 30, 120, 900},
      {0s, 0, 0, 20, 600, 1800},
      {999ms, -1, -5, 20, 600, 1800},
      {1999ms, 1, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    Runner r;
    r.HeartbeatInterval = c.interval;
    r.HeartbeatExtend = c.extend;
    r.DedupeTTLSeconds = c.ttl;
    runtime::Config cfg = r.currentRuntimeConfig();
    EXPECT_EQ(cfg.PollIntervalSec, 2);
    EXPECT_EQ(cfg.MaxParallelDownloads, 1);
    EXPECT_EQ(cfg.BandwidthLimitKiBPerSec, 0);
    EXPECT_EQ(cfg.ClientName, "");
    EXPECT_EQ(cfg.HeartbeatIntervalSec, c.want_interval);
    EXPECT_EQ(cfg.HeartbeatExtendSec, c.want_extend);
    EXPECT_EQ(cfg.DedupeClaimTTLSec, c.want_ttl);
    EXPECT_FALSE(r.bandwidthLimitBytesPerSec().Limited());
  }
}

TEST(RuntimeSettingsInForceTest, BandwidthFromTheHolder) {
  struct Case {
    std::int64_t kib;
    std::int64_t want;
  };
  const Case cases[] = {
      {0, 0},
      {-1, 0},
      {100, 100 * 1024},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    runtime::Config seed;
    seed.BandwidthLimitKiBPerSec = c.kib;
    seed.PollIntervalSec = 7;
    Runner r;
    r.DedupeTTLSeconds = 5;  // ignored with a holder
    r.RuntimeConfig = std::make_shared<runtime::ConfigManager>(
        [](const base::Ctx&) -> base::Result<std::optional<api::RuntimeConfigResponse>> { return std::nullopt; }, seed,
        nullptr);
    EXPECT_EQ(r.bandwidthLimitBytesPerSec(), base::RateLimit::BytesPerSecond(c.want)) << c.kib;
    EXPECT_EQ(r.currentRuntimeConfig().PollIntervalSec, 7);
    EXPECT_EQ(r.currentRuntimeConfig().DedupeClaimTTLSec, 1800);
  }
}

}  // namespace
}  // namespace ferrovane::worker
