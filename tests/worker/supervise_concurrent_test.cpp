// The supervisor and its transfer task on real threads: sampling a counter
// that another thread writes, a progress record swapped at the task's end,
// the supervisor returning while the task still runs, and the registry of
// final paths. Run under ThreadSanitizer in CI.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "supervise_fakes.h"
#include "support/temp_dir.h"
#include "worker/runner.h"
#include "worker/stop.h"
#include "worker/transfer_registry.h"

namespace ferrovane::worker {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransfer;
using testing::HeartbeatServer;
using testing::LogCapture;
using testing::RecordingObserver;

// A transfer that counts bytes in a busy loop, changes the expected size on
// the way, and hands back a record of its own (or none) at the end.
class BusyTransfer final : public download::Transfer {
 public:
  BusyTransfer(bool ignore_stop, int rounds) : ignore_stop_(ignore_stop), rounds_(rounds) {}

  std::int64_t ExpectedSize() const override { return 0; }
  download::Outcome Fetch(const base::Ctx& ctx, const download::Destination& dest,
                          std::shared_ptr<download::Progress> p, base::RateLimit) const override {
    for (int i = 0; i < rounds_; ++i) {
      if (!ignore_stop_ && ctx->Done()) break;
      p->AddDownloaded(512);
      if (i % 64 == 0) p->SetExpected(static_cast<std::int64_t>(rounds_) * 512 + i);
      if (i % 256 == 0) std::this_thread::sleep_for(50us);
    }
    const std::int64_t total = p->Downloaded();
    std::shared_ptr<download::Progress> handed_back;
    if (total % 1024 == 0) {
      handed_back = download::NewProgress(total);
      handed_back->SetDownloaded(total);
    }
    if (!ignore_stop_ && ctx->Done()) {
      return download::Outcome{std::unexpected(base::Error(base::kCancelled)), handed_back};
    }
    return download::Outcome{download::Result{dest.final_path, total}, handed_back};
  }

 private:
  const bool ignore_stop_;
  const int rounds_;
};

struct Rig {
  LogCapture logs;
  ferrovane::testing::TempDir dir;
  std::shared_ptr<HeartbeatServer> server = std::make_shared<HeartbeatServer>();
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  const Runner runner = MakeRunner(1);

  // A runner with this heartbeat period in seconds; at the rig's pace a
  // second passes in a millisecond.
  Runner MakeRunner(std::int64_t heartbeat_sec) const {
    RunnerDeps d;
    d.API = server;
    runtime::Config settings;
    settings.HeartbeatIntervalSec = heartbeat_sec;
    d.RuntimeConfig = testing::Settings(settings);
    d.ClientID = "cid";
    d.Observer = observer;
    // A sample every quarter of a millisecond.
    d.env = testing::ScaledEnv(1000);
    return Runner(std::move(d));
  }
};

// Two attempts at one path: the first is lost while its transfer goes on,
// then the job comes back.
struct SamePathRig : Rig {
  std::shared_ptr<FakeTransfer> first = std::make_shared<FakeTransfer>();
  std::shared_ptr<FakeTransfer> second = std::make_shared<FakeTransfer>();
  JobPlan job = testing::MakePlan(dir.path().string(), "same.bin");

  // Runs the first attempt, which the server takes back at its first
  // heartbeat with this answer; the supervisor's result, once the transfer
  // has begun.
  base::Status LoseTheFirst(api::HeartbeatResult answer) {
    server->heartbeats = {std::move(answer)};
    JobPlan plan = job;
    plan.Transfer = first;
    base::Status st = runner.downloadWithHeartbeat(base::Context::Background(), plan);
    first->WaitCall();
    return st;
  }
  // The job's next attempt, on the second transfer.
  JobPlan Again() const {
    JobPlan again = job;
    again.Job.Lease.AttemptID = "a2";
    again.Transfer = second;
    return again;
  }
};

TEST(SuperviseConcurrentTest, SamplingAndHeartbeatsWhileTheTransferWrites) {
  Rig s;
  auto busy = std::make_shared<const BusyTransfer>(false, 20'000);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    JobPlan job = testing::MakePlan(s.dir.path().string(), "f" + std::to_string(i) + ".bin");
    job.Transfer = busy;
    base::Status st = s.runner.downloadWithHeartbeat(base::Context::Background(), job);
    ASSERT_TRUE(st) << st.error().Message();
  }
  EXPECT_EQ(s.server->completions.size(), 10u);
  for (const auto& c : s.server->completions) {
    EXPECT_EQ(c.req.Result.Status, "SUCCESS");
    EXPECT_EQ(c.req.Result.Data.at("bytes"), json::Value(std::int64_t{20'000} * 512));
  }
  EXPECT_FALSE(s.server->beats.empty());
}

TEST(SuperviseConcurrentTest, TheSupervisorReturnsWhileItsTaskStillRuns) {
  Rig s;
  // Every heartbeat is answered with a cancel by the server; the transfer
  // notices nothing and runs on, then stores its outcome into the state the
  // supervisor has long let go of.
  auto busy = std::make_shared<const BusyTransfer>(true, 50'000);
  for (int i = 0; i < 10; ++i) s.server->heartbeats.push_back(HeartbeatServer::Status(409, "job_canceled"));
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) {
    JobPlan job = testing::MakePlan(s.dir.path().string(), "g" + std::to_string(i) + ".bin");
    job.Transfer = busy;
    paths.push_back(job.Output.Final);
    base::Status st = s.runner.downloadWithHeartbeat(base::Context::Background(), job);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::kCancelled));
  }
  for (const std::string& p : paths) testing::WaitTaskEnded(p);
  EXPECT_EQ(s.server->completions.size(), 10u);
}

TEST(SuperviseConcurrentTest, ASecondDownloadOfAPathWaitsForTheFirstTask) {
  SamePathRig s;
  // The first attempt is lost at its first heartbeat; its transfer goes on.
  base::Status st = s.LoseTheFirst(HeartbeatServer::Status(409, "attempt_not_open"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "attempt_not_open");
  EXPECT_FALSE(s.first->Returned());

  // The job comes back; its transfer must not start while the first runs.
  const JobPlan job = s.Again();
  auto done = std::async(std::launch::async, [&runner = s.runner, job] {
    return runner.downloadWithHeartbeat(base::Context::Background(), job);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(s.second->Called()) << "two writers on one partial file";
  s.first->FinishOK(10);
  s.second->FinishOK(20);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  base::Status second_st = done.get();
  EXPECT_TRUE(second_st) << second_st.error().Message();
  EXPECT_EQ(s.logs.Matching("download waits for an earlier transfer of " + job.Output.Final).size(), 1u);
  testing::WaitTaskEnded(job.Output.Final);
}

TEST(SuperviseConcurrentTest, AStopWhileWaitingForTheFirstTaskEndsTheWait) {
  SamePathRig s;
  ASSERT_FALSE(s.LoseTheFirst(HeartbeatServer::Status(404, "attempt_not_found")));
  const JobPlan job = s.Again();

  auto [ctx, stop] = base::WithCancelCause(base::Context::Background());
  const Runner again = s.MakeRunner(1000);
  auto done = std::async(std::launch::async, [&again, job, c = ctx] { return again.downloadWithHeartbeat(c, job); });
  std::this_thread::sleep_for(50ms);
  stop(StopCause(StopReason::kPause));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  base::Status st = done.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCancelled));
  EXPECT_FALSE(s.second->Called());
  ASSERT_FALSE(s.server->completions.empty());
  EXPECT_EQ(s.server->completions.back().req.Result.Error, "client_paused");
  s.first->FinishOK(1);
  testing::WaitTaskEnded(job.Output.Final);
}

TEST(TransferRegistryConcurrentTest, OneHolderPerPathAtATime) {
  TransferRegistry registry;
  int inside = 0;  // guarded by the registry alone
  int max_inside = 0;
  int total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Paths come clean; spellings that differ in ASCII letter case alone
        // are the same path (a case-insensitive volume).
        const std::string path = (t % 2 == 0) ? "/dl/Movie.MKV" : "/dl/movie.mkv";
        std::optional<TransferRegistry::Claim> claim;
        if (t == 5) {
          claim = registry.TryAcquire(path);
          if (!claim) continue;
        } else {
          auto got = registry.Acquire(base::Context::Background(), path);
          ASSERT_TRUE(got);
          claim = std::move(*got);
        }
        ++inside;
        max_inside = std::max(max_inside, inside);
        ++total;
        --inside;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(max_inside, 1);
  EXPECT_GE(total, 5 * 200);
  EXPECT_FALSE(registry.Held("/dl/movie.mkv"));
}

TEST(TransferRegistryConcurrentTest, AStopEndsAWaitAndOtherPathsDoNotWait) {
  TransferRegistry registry;
  auto held = registry.TryAcquire("/dl/a");
  ASSERT_TRUE(held);
  EXPECT_FALSE(registry.TryAcquire("/dl/A"));
  ASSERT_TRUE(registry.TryAcquire("/dl/b"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto waiter = std::async(std::launch::async, [&registry, c = ctx] { return registry.Acquire(c, "/dl/a").has_value(); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  held.reset();
  EXPECT_FALSE(registry.Held("/dl/a"));
  auto again = registry.Acquire(base::Context::Background(), "/dl/a");
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace ferrovane::worker
