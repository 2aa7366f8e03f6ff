// The application service under a random mix of Start, Stop, Shutdown,
// re-pairing, connection tests and folder changes from several threads, with
// job runners that return at once, late or revoked and pairings that get
// approved now and then. Run under ThreadSanitizer in CI.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/pairing.h"
#include "app/service.h"
#include "app/service_fakes.h"
#include "support/fake_job_server.h"

namespace ferrovane::app {
namespace {

using namespace std::chrono_literals;
using ferrovane::testing::Answer;
using ferrovane::testing::FakeJobServer;
using testfakes::Harness;

// What the job runners saw, checked at the end.
struct Watch {
  std::mutex mu;
  std::vector<base::Ctx> in_run;  // contexts of the runners inside Run
  int made = 0;
  int overlapping = 0;       // two runners whose runs were both not stopped
  int unexplained_stop = 0;  // a stopped context without a stop mode
  std::mt19937 rng{12345};

  int Roll(int n) {
    std::lock_guard lock(mu);
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  }
};

RunnerFactory WatchedFactory(std::shared_ptr<Watch> watch) {
  return [watch](std::shared_ptr<observe::Observer>, std::shared_ptr<worker::DownloadFolder>) -> Runnable {
    const int kind = watch->Roll(3);
    const auto late = std::chrono::microseconds(watch->Roll(3000));
    {
      std::lock_guard lock(watch->mu);
      ++watch->made;
    }
    return [watch, kind, late](const base::Ctx& ctx) -> base::Error {
      {
        std::lock_guard lock(watch->mu);
        // Stops only ever happen, never undo: both runs undone here means
        // both were live at once.
        for (const base::Ctx& other : watch->in_run) {
          if (!other->Done() && !ctx->Done()) ++watch->overlapping;
        }
        watch->in_run.push_back(ctx);
      }
      std::optional<base::Error> result;
      if (kind == 1) {
        // Revoked after a moment, unless stopped first.
        if (base::SleepFor(ctx, late)) result = worker::ErrClientRevoked;
      } else {
        (void)base::SleepFor(ctx, 1h);
      }
      if (!result) {
        if (!worker::StopReasonOf(ctx)) {
          std::lock_guard lock(watch->mu);
          ++watch->unexplained_stop;
        }
        if (kind == 2) std::this_thread::sleep_for(late);  // returns late
        result = ctx->Err().value_or(base::Error(base::kCancelled));
      }
      {
        std::lock_guard lock(watch->mu);
        std::erase(watch->in_run, ctx);
      }
      return *result;
    };
  };
}

TEST(ServiceConcurrentTest, RandomStartStopRePairAndTests) {
  FakeJobServer server;
  std::atomic<int> polls{0};
  server.Handle("POST", "/api/client/v1/register/start", [](const auto&) {
    return ferrovane::testing::PairingStart("p", "C-1");
  });
  server.Handle("POST", "/api/client/v1/register/poll", [&polls](const auto&) {
    const int n = ++polls;
    if (n % 3 == 0) return ferrovane::testing::PairingApproved("cid", "tok");
    if (n % 7 == 0) return ferrovane::testing::PairingPoll("EXPIRED");
    return ferrovane::testing::PairingPoll("PENDING");
  });
  server.Handle("GET", "/api/client/v1/config", [](const auto&) { return Answer::Json(200, "{}"); });

  Harness h(server.BaseURL());
  auto watch = std::make_shared<Watch>();
  h.options.env.sleep = base::SleepFor;
  h.options.env.now = [] { return base::Time::Now(); };
  h.options.timings.pairing_poll_wait = 1ms;
  h.options.timings.test_timeout = 2s;
  h.svc = NewService(h.cfg, "main", h.api, h.state, WatchedFactory(watch), h.options);
  Service& svc = *h.svc;

  ASSERT_TRUE(svc.Start());  // paired: at least this one job runner
  constexpr int kThreads = 4;
  constexpr int kOps = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      std::uniform_int_distribution<int> pick(0, 9);
      for (int i = 0; i < kOps; ++i) {
        switch (pick(rng)) {
          case 0:
          case 1:
          case 2:
            (void)svc.Start();
            break;
          case 3:
            (void)svc.Stop();
            break;
          case 4:
            (void)svc.Shutdown();
            break;
          case 5:
            (void)svc.StartRePair();
            break;
          case 6:
            (void)svc.TestConnection(base::Context::Background());
            break;
          case 7:
            (void)svc.UpdateDownloadDir((h.dir / fmt::format("dl{}", i % 3)).string());
            break;
          case 8:
            (void)svc.Snapshot();
            (void)svc.DownloadDir();
            break;
          default:
            break;
        }
        // Give runs a moment to get somewhere before the next operation.
        std::this_thread::sleep_for(std::chrono::microseconds(pick(rng) * 200));
      }
    });
  }
  for (std::thread& t : threads) t.join();

  ASSERT_TRUE(svc.Shutdown());
  ASSERT_TRUE(svc.WaitThreadsDone(20s)) << "a run thread did not end after Shutdown";
  {
    std::lock_guard lock(watch->mu);
    EXPECT_GT(watch->made, 0);
    EXPECT_EQ(watch->overlapping, 0) << "two job runners ran at once";
    EXPECT_EQ(watch->unexplained_stop, 0) << "a runner was stopped without a stop mode";
    EXPECT_TRUE(watch->in_run.empty());
  }
  EXPECT_FALSE(h.Snap().Running);

  // The service is consistent afterwards: one Start makes exactly one run.
  const int made_before = watch->made;
  const bool paired = !needsPairing(h.cfg->Get());
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(svc.Start());
  EXPECT_LE(svc.ThreadCount(), 1u);  // a revoked runner may already have ended
  if (paired) {
    std::lock_guard lock(watch->mu);
    EXPECT_EQ(watch->made, made_before + 1);
  }
}

}  // namespace
}  // namespace ferrovane::app
