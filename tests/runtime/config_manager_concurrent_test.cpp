// Race tests: run under ThreadSanitizer in CI (suite names hold "Concurrent").

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/config_manager.h"

namespace ferrovane::runtime {
namespace {

// Each answer carries one number in every field, so a torn read shows.
api::RuntimeConfigResponse Uniform(std::int64_t n) {
  return api::RuntimeConfigResponse{
      .ClientName = "name-" + std::to_string(n),
      .PollIntervalSec = n,
      .MaxParallelDownloads = n,
      .BandwidthLimitKiBPerSec = n,
      .HeartbeatIntervalSec = n,
      .HeartbeatExtendSec = n,
      .DedupeClaimTTLSec = n,
  };
}

TEST(ConfigManagerConcurrentTest, CurrentRacesRefresh) {
  std::atomic<std::int64_t> next{1};
  // Each fetch hands out the next number (1, 2, 3, ...), so every refresh stores a different
  // uniform record.
  FetchFunc fetch = [&](const base::Ctx&) -> base::Result<std::optional<api::RuntimeConfigResponse>> {
    return Uniform(next.fetch_add(1));
  };
  std::atomic<int> updates{0};
  ConfigManager* self = nullptr;
  ConfigManager m(fetch, Config{"seed", 1, 1, 1, 1, 1, 1}, [&](Config c) {
    ++updates;
    // Reading back from inside the callback must not block.
    (void)self->Current();
    EXPECT_EQ(c.ClientName, "name-" + std::to_string(c.PollIntervalSec));
  });
  self = &m;
  constexpr int kRefreshers = 2;
  constexpr int kRefreshes = 2000;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Config c = m.Current();
        EXPECT_EQ(c.PollIntervalSec, c.MaxParallelDownloads);
        EXPECT_EQ(c.PollIntervalSec, c.BandwidthLimitKiBPerSec);
        EXPECT_EQ(c.PollIntervalSec, c.HeartbeatIntervalSec);
        EXPECT_EQ(c.PollIntervalSec, c.HeartbeatExtendSec);
        EXPECT_EQ(c.PollIntervalSec, c.DedupeClaimTTLSec);
        // The seed record is {"seed", 1, ...}, which is not of the "name-<n>" form, so the name
        // check waits for the first stored answer.
        if (c.ClientName != "seed") {
          EXPECT_EQ(c.ClientName, "name-" + std::to_string(c.PollIntervalSec));
        }
      }
    });
  }
  {
    // The refreshers live in this inner scope so their jthreads join at its end, before stop is
    // set and the readers are told to finish.
    std::vector<std::jthread> refreshers;
    for (int r = 0; r < kRefreshers; ++r) {
      refreshers.emplace_back([&] {
        for (int i = 0; i < kRefreshes; ++i) ASSERT_TRUE(m.Refresh(base::Context::Background()));
      });
    }
  }
  stop = true;
  for (auto& r : readers) r.join();
  // Every Refresh must report once, even under contention: 2 × 2000 = 4000 callbacks.
  EXPECT_EQ(updates.load(), kRefreshers * kRefreshes);
}

}  // namespace
}  // namespace ferrovane::runtime
