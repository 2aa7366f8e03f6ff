// The job loop's own mechanics with a scripted job server: back-off, the
// waits after empty leases, the runtime-settings refresh schedule, the start
// of a run and how a run ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/file.h"
#include "base/text.h"
#include "runner_fakes.h"
#include "support/foreign_hold.h"
#include "support/temp_dir.h"
#include "runtime/config_manager.h"
#include "worker/runner.h"

namespace ferrovane::worker {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::FakeTime;
using testing::LogCapture;
using testing::RecordingObserver;
using testing::ScriptedJobServer;

// A lease with no job. The loop waits for its RetryAfterSeconds before the next lease, and a
// successful empty lease resets the error back-off.
base::Result<api::LeaseResponse> Empty(std::int64_t retry_after) {
  api::LeaseResponse r;
  r.RetryAfterSeconds = retry_after;
  return r;
}
// A plain lease error. The loop logs it, reports it to the observer and backs off.
base::Result<api::LeaseResponse> LeaseFails(std::string text) { return std::unexpected(base::Error(std::move(text))); }
// A 403 revoked error. The loop turns it into ErrClientRevoked and stops without waiting.
base::Result<api::LeaseResponse> LeaseRevoked() {
  return std::unexpected(api::MakeRevokedError({.Status = 403, .Msg = "CLIENT_REVOKED_OR_MISSING"}));
}
base::Result<api::LeaseResponse> WithJob(api::LeasedJob job) {
  api::LeaseResponse r;
  r.Job = std::move(job);
  return r;
}

// A runner over a scripted server whose dry lease queue cancels the run.
struct Harness {
  ferrovane::testing::TempDir dl;
  // FakeTime records each requested sleep instead of sleeping. Through deps.env it also supplies
  // the monotonic clock and the random source for jitter.
  FakeTime time;
  // The scripted server hands out the queued leases in order. When the queue is empty it calls
  // cancel_when_dry, so each run ends in cancellation unless something ends it first.
  std::shared_ptr<ScriptedJobServer> server = std::make_shared<ScriptedJobServer>();
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  base::Ctx ctx;
  base::CancelFunc cancel;
  RunnerDeps deps;
  std::vector<std::string> cleanups;

  Harness() {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    server->cancel_when_dry = cancel;
    deps.API = server;
    deps.RuntimeConfig = testing::Settings();
    deps.ClientID = "cid";
    deps.Folder = testing::HeldFolderAt(DownloadDir());
    deps.Observer = observer;
    deps.env = time.Env();
    // Each cleanup call is recorded as "path Nh", with the ttl truncated to whole hours, so tests
    // can check which folder was cleaned and with what age limit.
    deps.Cleanup = [this](const base::Dir& dir, nanoseconds ttl) -> base::Status {
      cleanups.push_back(dir.Path() + " " + std::to_string(std::chrono::duration_cast<std::chrono::hours>(ttl).count()) + "h");
      return {};
    };
    // By default a transfer succeeds at once and touches nothing.
    deps.Download = [](const base::Ctx&, const JobPlan&) -> base::Status { return {}; };
  }
  // A fresh Runner is built from deps on each call, so a test may change deps after constructing
  // the harness and before running it.
  base::Error Run() { return Runner(deps).Run(ctx); }
  std::string DownloadDir() const { return dl.path().string(); }
};

// Eight failures wait 500ms, 1s, 2s, 4s, 8s, 16s, then stay at the 30s cap. The empty lease waits
// its own 3s and resets the back-off, so the next failure waits 500ms again. The dry queue's
// cancellation then waits 1s, the next step.
TEST(JobLoopTest, BackoffGrowsToItsLimitAndResetsOnSuccess) {
  LogCapture logs;
  Harness h;
  for (int i = 0; i < 8; ++i) h.server->leases.push_back(LeaseFails("boom"));
  h.server->leases.push_back(Empty(3));
  h.server->leases.push_back(LeaseFails("boom"));
  base::Error end = h.Run();
  EXPECT_TRUE(base::Is(end, base::kCancelled));
  // The dry queue fails with the cancellation: logged, and its wait ends at once.
  EXPECT_EQ(h.time.sleeps, (std::vector<nanoseconds>{500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 3s, 500ms, 1s}));
  auto lines = logs.Matching("lease error: ");
  // The ten lease error lines are the eight failures, the failure after the reset, and the
  // cancellation.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "lease error: boom (sleep 500ms)");
  EXPECT_EQ(lines[6], "lease error: boom (sleep 30s)");
  EXPECT_EQ(lines[8], "lease error: boom (sleep 500ms)");
  EXPECT_EQ(lines[9], "lease error: context canceled (sleep 1s)");
  auto events = h.observer->Events();
  EXPECT_EQ(events[0], "Poll(false,boom)");
  EXPECT_EQ(events[1], "Error(boom)");
  // Each failed lease adds a Poll and an Error event. The eight failures therefore fill indices 0
  // to 15, and the empty lease lands at 16.
  EXPECT_EQ(events[16], "Poll(true,<nil>)");
  EXPECT_EQ(events[17], "JobCleared");
}

TEST(JobLoopTest, JitterComesFromTheInjectedSource) {
  LogCapture logs;
  Harness h;
  h.time.random = 0.0;
  h.server->leases = {LeaseFails("a"), LeaseFails("b")};
  h.Run();
  EXPECT_EQ(h.time.sleeps, (std::vector<nanoseconds>{400ms, 800ms, 1600ms}));
  EXPECT_EQ(logs.Matching("lease error: ")[1], "lease error: b (sleep 800ms)");
  Harness top;
  top.time.random = 0.999;
  top.server->leases = {LeaseFails("a")};
  top.Run();
  EXPECT_EQ(top.time.sleeps[0], nanoseconds(599'800'000));
}

// The revoked lease ends the run at once with ErrClientRevoked. Only the earlier failure's 500ms
// wait is recorded, and only that failure writes a lease error line.
TEST(JobLoopTest, RevocationOfTheLeaseEndsTheRunWithoutAWait) {
  LogCapture logs;
  Harness h;
  h.server->leases = {LeaseFails("boom"), LeaseRevoked()};
  base::Error end = h.Run();
  EXPECT_TRUE(base::Is(end, ErrClientRevoked));
  EXPECT_EQ(end.Message(), "client revoked or deleted by server");
  EXPECT_EQ(h.time.sleeps, (std::vector<nanoseconds>{500ms}));
  EXPECT_EQ(h.observer->Events(),
            (std::vector<std::string>{"Poll(false,boom)", "Error(boom)", "Poll(false,CLIENT_REVOKED_OR_MISSING)",
                                      "Error(CLIENT_REVOKED_OR_MISSING)"}));
  EXPECT_EQ(logs.Matching("lease error: ").size(), 1u);
  // The context is not done, so the run ended by returning the error and not through the dry
  // queue's cancel.
  EXPECT_FALSE(h.ctx->Done());
}

// After an empty lease, the wait is retry_after when it is positive. Otherwise it is the settings'
// poll interval, or 60 s when that is zero or less. Seconds pass through SaturatingSeconds, so the
// int64 maximum yields the saturated duration instead of overflowing.
TEST(JobLoopTest, WaitAfterAnEmptyLease) {
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::int64_t retry_after;
    std::int64_t poll;  // the settings' poll interval; 0 or less: the default
    nanoseconds want;
  };
  const Case cases[] = {
      {"retry_after wins", 5, 0, 5s},
      {"a poll of 2 s", 0, 2, 2s},
      {"negative retry_after", -3, 2, 2s},
      {"default poll", 0, 0, 60s},
      {"settings' poll", 0, 15, 15s},
      {"retry_after over the settings' poll", 5, 15, 5s},
      {"huge retry_after saturates", kHuge, 0, base::SaturatingSeconds(kHuge)},
      {"huge poll saturates", 0, kHuge, base::SaturatingSeconds(kHuge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Harness h;
    runtime::Config seed;
    seed.PollIntervalSec = c.poll;
    h.deps.RuntimeConfig = testing::Settings(seed);
    h.server->leases = {Empty(c.retry_after)};
    // Cancelling in the first sleep leaves exactly one recorded wait per case.
    h.time.on_sleep = [&](nanoseconds) { h.cancel(); };
    h.Run();
    EXPECT_EQ(h.time.sleeps, (std::vector<nanoseconds>{c.want}));
    EXPECT_GT(h.time.sleeps[0], 0ns);
    EXPECT_TRUE(logs.Lines().empty()) << "an empty lease writes no log line";
    EXPECT_EQ(h.observer->Events(), (std::vector<std::string>{"Poll(true,<nil>)", "JobCleared"}));
  }
}

// The clock moves by each lease's retry_after: 10, 29, 30, 31, 60, 61. Refresh runs at 0 on the
// first cycle, then falls due 30 s after the last success. At 30 it fails, and it is retried at
// the next cycle, 31. After that success the next refresh is due at 61, so 60 is skipped.
TEST(JobLoopTest, RefreshScheduleOnTheMonotonicClock) {
  LogCapture logs;
  Harness h;
  std::deque<bool> fetch_ok = {true, false, true};
  int fetches = 0;
  std::vector<nanoseconds> fetched_at;
  const auto t0 = h.time.mono;
  h.deps.RuntimeConfig = std::make_shared<runtime::ConfigManager>(
      [&](const base::Ctx&) -> base::Result<std::optional<api::RuntimeConfigResponse>> {
        ++fetches;
        fetched_at.push_back(h.time.mono - t0);
        // Once the scripted outcomes run out, every further fetch succeeds.
        bool ok = fetch_ok.empty() || fetch_ok.front();
        if (!fetch_ok.empty()) fetch_ok.pop_front();
        if (!ok) return std::unexpected(base::Error("boom"));
        return api::RuntimeConfigResponse{};
      },
      runtime::Config{}, nullptr);
  // t=0 refresh; leases move the clock by their retry_after.
  h.server->leases = {Empty(10), Empty(19), Empty(1), Empty(1), Empty(29), Empty(1)};
  h.Run();
  // Refreshed at 0 (first cycle), not at 10 or 29, at 30 (failed), at 31
  // (retried before the very next lease), not at 60, again at 61.
  EXPECT_EQ(fetched_at, (std::vector<nanoseconds>{0s, 30s, 31s, 61s}));
  EXPECT_EQ(fetches, 4);
  EXPECT_EQ(logs.Matching("runtime config refresh failed: "),
            (std::vector<std::string>{"runtime config refresh failed: boom"}));
  // Seven lease calls are made: the six scripted ones plus the dry one that cancels the run.
  EXPECT_EQ(h.server->lease_calls, 7);
}

// A revoked refresh is only logged as a refresh failure and does not end the run. The lease's own
// revocation ends it after one lease call and its two observer events.
TEST(JobLoopTest, RevokedRefreshIsOnlyLogged) {
  LogCapture logs;
  Harness h;
  h.deps.RuntimeConfig = std::make_shared<runtime::ConfigManager>(
      [](const base::Ctx&) -> base::Result<std::optional<api::RuntimeConfigResponse>> {
        return std::unexpected(api::MakeRevokedError({.Status = 403, .Msg = "CLIENT_REVOKED_OR_MISSING"}));
      },
      runtime::Config{}, nullptr);
  h.server->leases = {LeaseRevoked()};
  base::Error end = h.Run();
  EXPECT_TRUE(base::Is(end, ErrClientRevoked));
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"runtime config refresh failed: CLIENT_REVOKED_OR_MISSING"}));
  EXPECT_EQ(h.server->lease_calls, 1);
  EXPECT_EQ(h.observer->Events().size(), 2u);
}

// With the context cancelled before Run, cleanup still runs once over the download folder with a
// 168 h ttl. No lease, sleep or observer event follows.
TEST(JobLoopTest, CancelledRunStillCleansUpAndCallsNobody) {
  LogCapture logs;
  Harness h;
  h.cancel();
  h.server->leases = {Empty(1)};
  base::Error end = h.Run();
  EXPECT_TRUE(base::Is(end, base::kCancelled));
  EXPECT_EQ(h.cleanups, (std::vector<std::string>{h.DownloadDir() + " 168h"}));
  EXPECT_EQ(h.server->lease_calls, 0);
  EXPECT_TRUE(h.time.sleeps.empty());
  EXPECT_TRUE(h.observer->Events().empty());
}

// A failing cleanup is logged as the first line and leasing still goes on. The empty lease and the
// dry one make two calls.
TEST(JobLoopTest, CleanupErrorIsLoggedAndTheRunGoesOn) {
  LogCapture logs;
  Harness h;
  h.deps.Cleanup = [](const base::Dir&, nanoseconds) -> base::Status { return base::Fail("disk on fire"); };
  h.server->leases = {Empty(1)};
  h.Run();
  EXPECT_EQ(logs.Lines().at(0), "cleanup error: disk on fire");
  EXPECT_EQ(h.server->lease_calls, 2);
}

// A job's transfer error is dropped, and the next lease follows without a pause. j2, which has no
// download section, never reaches Download. The recorded sleeps therefore hold only the report
// retries and the final back-off.
TEST(JobLoopTest, AfterAJobTheNextLeaseFollowsAtOnce) {
  LogCapture logs;
  Harness h;
  std::vector<std::string> transfers;
  h.deps.Download = [&](const base::Ctx&, const JobPlan& job) -> base::Status {
    transfers.push_back(job.Job.JobID);
    return base::Fail("transfer failed");  // dropped by the loop
  };
  api::LeasedJob bare = testing::MakeJob("j2", "a2");
  bare.Payload.Download.reset();
  h.server->leases = {WithJob(testing::MakeJob("j1", "a1")), WithJob(bare), WithJob(testing::MakeJob("j3", "a3"))};
  // j2's report fails three times: two retry waits, then the loop goes on.
  h.server->completes = {{0, base::Error("x")}, {0, base::Error("y")}, {0, base::Error("z")}};
  base::Error end = h.Run();
  EXPECT_TRUE(base::Is(end, base::kCancelled));
  EXPECT_EQ(transfers, (std::vector<std::string>{"j1", "j3"}));
  EXPECT_EQ(h.server->completions.size(), 3u);
  // Only the report's retry waits and the dry queue's back-off: no pause between jobs.
  EXPECT_EQ(h.time.sleeps, (std::vector<nanoseconds>{2s, 5s, 500ms}));
}

// A transfer error carrying ErrClientRevoked stops the run before any further lease, so the
// scripted Empty(1) is never taken.
TEST(JobLoopTest, RevocationFromTheTransferEndsTheRun) {
  LogCapture logs;
  Harness h;
  h.deps.Download = [](const base::Ctx&, const JobPlan&) -> base::Status {
    return std::unexpected(base::Error(ErrClientRevoked));
  };
  h.server->leases = {WithJob(testing::MakeJob("j1", "a1")), Empty(1)};
  base::Error end = h.Run();
  EXPECT_TRUE(base::Is(end, ErrClientRevoked));
  EXPECT_EQ(h.server->lease_calls, 1);
}

// Revocation is matched by error identity, not by text. A plain failure with the same message is
// dropped, and the loop leases again until the queue is dry.
TEST(JobLoopTest, ATransferErrorThatOnlyReadsLikeRevocationIsDropped) {
  LogCapture logs;
  Harness h;
  h.deps.Download = [](const base::Ctx&, const JobPlan&) -> base::Status {
    return base::Fail("client revoked or deleted by server");
  };
  h.server->leases = {WithJob(testing::MakeJob("j1", "a1"))};
  base::Error end = h.Run();
  EXPECT_TRUE(base::Is(end, base::kCancelled));
  EXPECT_EQ(h.server->lease_calls, 2);
}

// When MakeTransfer fails, the job is reported FAILED with the factory's message and logged as an
// invalid download instruction. Download is never called. MakeJob's default mode is single.
TEST(JobLoopTest, AJobWithoutATransferIsReportedFailedAndNotHandedOver) {
  LogCapture logs;
  Harness h;
  h.deps.MakeTransfer = [](const download::ParsedInstruction& in)
      -> base::Result<std::shared_ptr<const download::Transfer>> { return base::Fail("unsupported_mode: " + in.Mode); };
  bool handed_over = false;
  h.deps.Download = [&](const base::Ctx&, const JobPlan&) -> base::Status {
    handed_over = true;
    return {};
  };
  h.server->leases = {WithJob(testing::MakeJob("j1", "a1"))};
  h.Run();
  EXPECT_FALSE(handed_over);
  ASSERT_EQ(h.server->completions.size(), 1u);
  EXPECT_EQ(h.server->completions[0].req.Result.Status, "FAILED");
  EXPECT_EQ(h.server->completions[0].req.Result.Error, "unsupported_mode: single");
  EXPECT_EQ(logs.Matching("invalid download instruction for job=j1: unsupported_mode: single").size(), 1u);
}

// Dir, file and dedupe key are trimmed. A folder path ending in "/" still gives a single
// separator: Final is the folder plus /x/a.mkv, and Label is the part below the folder. Download
// receives the run's own context, and one claim request is sent.
TEST(JobLoopTest, TheTransferGetsTheRunContextAndTheJob) {
  LogCapture logs;
  Harness h;
  base::Ctx seen;
  JobPlan got;
  h.deps.Folder = nullptr;  // one hold of the folder at a time
  h.deps.Folder = testing::HeldFolderAt(h.DownloadDir() + "/");
  h.deps.Download = [&](const base::Ctx& ctx, const JobPlan& job) -> base::Status {
    seen = ctx;
    got = job;
    return {};
  };
  api::LeasedJob job = testing::MakeJob("j1", "a1", " a.mkv ");
  job.Payload.Download->Instruction.Output->Dir = " /x ";
  job.Payload.Download->Instruction.DedupeKey = " k ";
  h.server->leases = {WithJob(job)};
  h.Run();
  EXPECT_EQ(seen, h.ctx);
  EXPECT_EQ(got.Output.Final, h.DownloadDir() + "/x/a.mkv");
  EXPECT_EQ(got.Output.Label, "/x/a.mkv");
  EXPECT_EQ(got.DedupeKey, "k");
  EXPECT_EQ(got.Instruction.Mode, "single");
  ASSERT_NE(got.Transfer, nullptr);
  EXPECT_EQ(got.Transfer->ExpectedSize(), got.Instruction.ExpectedSize);
  EXPECT_EQ(got.Job.Lease.AttemptID, "a1");
  EXPECT_EQ(h.server->claim_requests.size(), 1u);
}

using ferrovane::testing::ForeignHold;

// Before each lease the folder at the download folder's path is the one the
// run works in: a folder removed or moved is followed by the folder now at
// the path (made when missing), another agent's there ends the run, and one
// that cannot be made holds the leases back until it can.
TEST(JobLoopTest, BeforeEachLeaseTheRunTakesTheFolderNowAtThePath) {
  namespace fs = std::filesystem;
  // kGoesOn means the job runs in the folder now at the path. kEnds means the run stops with
  // kFolderHeld. kWaits means leases are held back until the folder can be made.
  enum class Then { kGoesOn, kEnds, kWaits };
  struct Case {
    std::string name;
    // What happens to the folder dl (in the temp folder tmp) during the wait
    // after the first lease.
    std::function<void(const fs::path& dl, const fs::path& tmp, std::optional<ForeignHold>& other)> change;
    Then then;
  };
  const std::vector<Case> cases = {
      {"moved away", [](const fs::path& dl, const fs::path& tmp, auto&) { fs::rename(dl, tmp / "dl.old"); },
       Then::kGoesOn},
      {"removed", [](const fs::path& dl, const fs::path&, auto&) { fs::remove(dl); }, Then::kGoesOn},
      {"replaced by another agent's folder",
       [](const fs::path& dl, const fs::path& tmp, std::optional<ForeignHold>& other) {
         fs::rename(dl, tmp / "dl.old");
         fs::create_directory(dl);
         // The foreign hold on the new folder plays another agent, so the runner's take of it
         // fails.
         other.emplace(dl);
       },
       Then::kEnds},
      {"replaced by a file",
       [](const fs::path& dl, const fs::path&, auto&) {
         fs::remove(dl);
         ferrovane::testing::WriteFile(dl, "in the way");
       },
       Then::kWaits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Harness h;
    const fs::path dl = h.dl.path() / "dl";
    h.deps.Folder = nullptr;
    h.deps.Folder = testing::HeldFolderAt(dl.string());
    // first keeps the folder held at the start, so the test can check that the job later ran in a
    // different hold.
    std::shared_ptr<const base::HeldFolder> first = h.deps.Folder->Held();
    std::vector<std::shared_ptr<const base::HeldFolder>> worked_in;
    h.deps.Download = [&](const base::Ctx&, const JobPlan& plan) -> base::Status {
      worked_in.push_back(plan.Folder);
      return {};
    };
    std::optional<ForeignHold> other;
    int sleeps = 0;
    // The change happens during the wait after Empty(5), between the first lease and the folder
    // check before the second.
    h.time.on_sleep = [&](nanoseconds) {
      ++sleeps;
      if (sleeps == 1) c.change(dl, h.dl.path(), other);
      // Waiting for the folder: the file goes, and the folder can be made.
      if (sleeps == 2 && c.then == Then::kWaits) fs::remove(dl);
    };
    h.server->leases = {Empty(5), WithJob(testing::MakeJob("j1", "a1"))};
    base::Error end = h.Run();

    const std::string quoted = "\"" + dl.string() + "\"";
    switch (c.then) {
      case Then::kGoesOn:
      case Then::kWaits:
        EXPECT_TRUE(base::Is(end, base::kCancelled)) << end.Message();
        // The three lease calls are the empty lease, the job and the dry one. In the waiting case
        // the 60 s wait makes no lease; once the file is gone the folder is made and leasing
        // resumes.
        EXPECT_EQ(h.server->lease_calls, 3);
        ASSERT_EQ(worked_in.size(), 1u);
        // The job ran in a new hold that is still at the path, not in the first one.
        EXPECT_NE(worked_in[0], first);
        EXPECT_TRUE(worked_in[0]->StillAt());
        EXPECT_EQ(logs.Matching("download folder " + quoted +
                                " was removed or moved: going on in the folder now at that path")
                      .size(),
                  1u);
        break;
      case Then::kEnds:
        EXPECT_TRUE(base::Is(end, base::kFolderHeld)) << end.Message();
        EXPECT_EQ(end.Message(), "another agent is using the download folder " + quoted);
        // Only the first lease is made: the foreign hold is found before the second.
        EXPECT_EQ(h.server->lease_calls, 1);
        EXPECT_TRUE(worked_in.empty());
        break;
    }
    if (c.then == Then::kWaits) {
      // One wait of the poll interval with the reason, and no lease meanwhile.
      EXPECT_EQ(logs.Matching("cannot use the download folder " + quoted + ": mkdir " + dl.string() +
                              ": Not a directory")
                    .size(),
                1u);
      ASSERT_GE(h.time.sleeps.size(), 2u);
      EXPECT_EQ(h.time.sleeps[0], 5s);
      EXPECT_EQ(h.time.sleeps[1], 60s);
    }
    // The first folder is let go once the run works elsewhere.
    first.reset();
    // Only the moved-away case leaves dl.old behind. Taking it at once with zero patience shows no
    // hold on the moved folder remains.
    if (c.then != Then::kEnds && fs::exists(h.dl.path() / "dl.old")) {
      EXPECT_TRUE(base::HeldFolder::Take((h.dl.path() / "dl.old").string(), {.patience = 0ms}));
    }
  }
}

}  // namespace
}  // namespace ferrovane::worker
