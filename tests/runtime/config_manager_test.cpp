/*
 * Tests ConfigManager::Refresh against a fake job server. Each test queues answers on the config
 * route, calls Refresh, and checks three things: the returned status, the record Current gives
 * back, and the records the Harness callback collected. Seed copies what start-up seeds, and Held
 * is that seed after defaults fill it; every case that must not store anything expects Held to
 * remain. Further tests cover a missing client id, repeated refreshes, a copy taken before a
 * refresh, and a context cancelled before the call.
 */
#include "runtime/config_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "base/text.h"
#include "support/fake_job_server.h"

namespace ferrovane::runtime {
namespace {

using testing::Answer;
using testing::FakeJobServer;
using testing::kConfigRoute;


// Seeded as start-up seeds it: a local name and heartbeat values, the rest unset.
Config Seed() { return Config{"alpha", 0, 0, -1, 30, 900, 0}; }

// Equals Seed with its unset fields filled. The name alpha and heartbeat 30/900 stay, while poll,
// parallel downloads, bandwidth and claim TTL come from DefaultConfig.
Config Held() {
  Config c = DefaultConfig();
  c.ClientName = "alpha";
  c.HeartbeatIntervalSec = 30;
  c.HeartbeatExtendSec = 900;
  return c;
}

// The tests read updates as soon as Refresh returns, so they rely on the callback having run by
// then.
struct Harness {
  FakeJobServer server;
  std::shared_ptr<api::Client> client;
  std::shared_ptr<ConfigManager> manager;
  std::vector<Config> updates;

  explicit Harness(std::string_view client_id = "id-1") {
    client = api::New(server.BaseURL(), client_id, "tok-1");
    // The callback reads manager, which this same statement assigns. The tests only call Refresh
    // after the constructor has returned, so manager is set by then.
    manager = NewConfigManager(client, Seed(), [this](Config c) {
      // The record is already in force when the callback runs, and reading
      // it back from here must not block.
      EXPECT_EQ(manager->Current(), c);
      updates.push_back(std::move(c));
    });
  }
};

TEST(ConfigManagerTest, SeedGetsDefaultsAndNothingIsFetched) {
  FakeJobServer server;
  // A null callback is accepted, and construction alone must not reach the server, as the request
  // count below shows.
  auto manager = NewConfigManager(api::New(server.BaseURL(), "id-1", "tok"),
                                  Config{"", 0, 0, -1, 0, 0, 0}, nullptr);
  Config c = manager->Current();
  EXPECT_EQ(c.PollIntervalSec, 60);
  EXPECT_EQ(c.BandwidthLimitKiBPerSec, 0);
  EXPECT_EQ(c.ClientName, "");
  EXPECT_EQ(c, DefaultConfig());
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(ConfigManagerTest, RefreshTable) {
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::optional<Answer> answer;  // nullopt: the server has no route (404)
    std::optional<std::string> error;  // the error text Refresh returns
    bool revoked;
    std::optional<Config> stored;  // nullopt: the held settings stay and no callback
  };
  Config beta{"beta", 5, 2, 512, 10, 120, 60};
  Config empty_name = DefaultConfig();
  empty_name.ClientName = "alpha";
  empty_name.PollIntervalSec = 7;
  Config defaults_keep_name = DefaultConfig();
  defaults_keep_name.ClientName = "alpha";
  Config huge{"alpha", kHuge, kHuge, kHuge, kHuge, kHuge, kHuge};
  Config blank_name = DefaultConfig();
  blank_name.ClientName = "  ";

  // Fields an answer leaves out take their defaults, not the held values. In the "empty name" case
  // poll becomes 7 and heartbeat drops from 30 to 20, while the name stays alpha.
  const Case cases[] = {
      {"404 changes nothing", std::nullopt, std::nullopt, false, std::nullopt},
      {"404 without body", Answer::Empty(404), std::nullopt, false, std::nullopt},
      {"empty object: defaults, name kept", Answer::Json(200, "{}"), std::nullopt, false, defaults_keep_name},
      {"empty name keeps the held one", Answer::Json(200, R"({"client_name":"","poll_interval_sec":7})"),
       std::nullopt, false, empty_name},
      {"new name and values",
       Answer::Json(200, R"({"client_name":"beta","poll_interval_sec":5,"max_parallel_downloads":2,)"
                         R"("bandwidth_limit_kib_per_sec":512,"heartbeat_interval_sec":10,)"
                         R"("heartbeat_extend_sec":120,"dedupe_claim_ttl_sec":60})"),
       std::nullopt, false, beta},
      {"name of blanks taken as it is", Answer::Json(200, R"({"client_name":"  "})"), std::nullopt, false,
       blank_name},
      {"zero and negative values give defaults",
       Answer::Json(200, R"({"poll_interval_sec":-5,"bandwidth_limit_kib_per_sec":-1,"heartbeat_interval_sec":0,)"
                         R"("heartbeat_extend_sec":-1,"dedupe_claim_ttl_sec":0,"max_parallel_downloads":0})"),
       std::nullopt, false, defaults_keep_name},
      {"huge values are held as they are",
       Answer::Json(200, R"({"poll_interval_sec":9223372036854775807,"max_parallel_downloads":9223372036854775807,)"
                         R"("bandwidth_limit_kib_per_sec":9223372036854775807,)"
                         R"("heartbeat_interval_sec":9223372036854775807,)"
                         R"("heartbeat_extend_sec":9223372036854775807,"dedupe_claim_ttl_sec":9223372036854775807})"),
       std::nullopt, false, huge},
      {"revocation", Answer::Json(403, R"({"error":"CLIENT_REVOKED_OR_MISSING"})"), "", true, std::nullopt},
      {"other 403", Answer::Json(403, R"({"error":"FORBIDDEN"})"),
       "GET /api/client/v1/config failed: status=403 body={FORBIDDEN <nil>}", false, std::nullopt},
      {"server error", Answer::Json(500, R"({"error":"boom"})"),
       "GET /api/client/v1/config failed: status=500 body={boom <nil>}", false, std::nullopt},
      {"empty body", Answer::Empty(200), "EOF", false, std::nullopt},
      {"integer written as 5.0", Answer::Json(200, R"({"poll_interval_sec":5.0})"), "", false, std::nullopt},
  };
  // Each case gets a fresh Harness, so neither requests nor callbacks from one case leak into the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.answer) h.server.Enqueue("GET", kConfigRoute, *c.answer);
    base::Status st = h.manager->Refresh(base::Context::Background());
    // Even the 404 cases with nothing queued make exactly one request.
    EXPECT_EQ(h.server.RequestsTo("GET", kConfigRoute).size(), 1u);
    if (c.error) {
      ASSERT_FALSE(st);
      // An empty expected text means any message passes; only the failure itself and the
      // revocation flag are checked.
      if (!c.error->empty()) {
        EXPECT_EQ(st.error().Message(), *c.error);
      }
      EXPECT_EQ(api::IsRevoked(st.error()), c.revoked);
    } else {
      EXPECT_TRUE(st) << st.error().Message();
    }
    if (c.stored) {
      EXPECT_EQ(h.manager->Current(), *c.stored);
      ASSERT_EQ(h.updates.size(), 1u);
      EXPECT_EQ(h.updates[0], *c.stored);
    } else {
      // Every failure and every 404 leaves the record exactly as Held and produces no callback.
      EXPECT_EQ(h.manager->Current(), Held());
      EXPECT_TRUE(h.updates.empty());
    }
  }
}

TEST(ConfigManagerTest, WithoutAClientIdNothingIsSent) {
  // Both an empty id and an id of only blanks count as missing, so Refresh fails before any
  // request is sent.
  for (const char* id : {"", " \t"}) {
    Harness h(id);
    base::Status st = h.manager->Refresh(base::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "client_id missing");
    EXPECT_EQ(h.server.RequestCount(), 0u);
    EXPECT_EQ(h.manager->Current(), Held());
    EXPECT_TRUE(h.updates.empty());
  }
}

TEST(ConfigManagerTest, EveryRefreshCallsTheCallbackAndNamesCarryOver) {
  Harness h;
  h.server.Enqueue("GET", kConfigRoute, Answer::Json(200, R"({"client_name":"beta","poll_interval_sec":9})"));
  h.server.Enqueue("GET", kConfigRoute, Answer::Json(200, R"({"client_name":"beta","poll_interval_sec":9})"));
  h.server.Enqueue("GET", kConfigRoute, Answer::Json(200, R"({"poll_interval_sec":3})"));
  h.server.Enqueue("GET", kConfigRoute, Answer::Json(403, R"({"error":"CLIENT_REVOKED_OR_MISSING"})"));
  // The first three answers are all 200s, and only the fourth is the revocation.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.manager->Refresh(base::Context::Background()));
  base::Status revoked = h.manager->Refresh(base::Context::Background());
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(api::IsRevoked(revoked.error()));

  // There is no deduplication: two identical answers give two identical callbacks, and the failed
  // fourth refresh adds none.
  ASSERT_EQ(h.updates.size(), 3u);  // the same answer twice still reports twice
  EXPECT_EQ(h.updates[0], h.updates[1]);
  EXPECT_EQ(h.updates[1].ClientName, "beta");
  // A later answer without a name keeps the name from the server, not the seed.
  EXPECT_EQ(h.updates[2].ClientName, "beta");
  EXPECT_EQ(h.updates[2].PollIntervalSec, 3);
  EXPECT_EQ(h.manager->Current(), h.updates[2]);
}

TEST(ConfigManagerTest, ACopyKeepsItsValuesAcrossARefresh) {
  Harness h;
  // before is a value copy, so the refresh below must not reach into it.
  Config before = h.manager->Current();
  h.server.Enqueue("GET", kConfigRoute, Answer::Json(200, R"({"heartbeat_interval_sec":9223372036854775807})"));
  ASSERT_TRUE(h.manager->Refresh(base::Context::Background()));
  // The copy still shows the old 30 even though the held record now has the int64 maximum.
  EXPECT_EQ(before.HeartbeatIntervalSec, 30);
  // The server's huge period saturates instead of wrapping into a broken timer.
  EXPECT_EQ(h.manager->Current().HeartbeatInterval(), std::chrono::seconds(base::kMaxSeconds));
}

TEST(ConfigManagerTest, ACancelledRefreshKeepsTheSettings) {
  Harness h;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is already cancelled when Refresh starts, so the queued answer must not be stored
  // and the error must carry kCancelled.
  cancel();
  h.server.Enqueue("GET", kConfigRoute, Answer::Json(200, R"({"client_name":"beta"})"));
  base::Status st = h.manager->Refresh(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCancelled)) << st.error().Message();
  EXPECT_EQ(h.manager->Current(), Held());
  EXPECT_TRUE(h.updates.empty());
}

}  // namespace
}  // namespace ferrovane::runtime
