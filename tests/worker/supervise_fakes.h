#pragma once
// Fakes for the supervised download: a fake clock that moves only when the
// supervisor waits or sleeps (firing scripted events on the way), a
// transfer that blocks until the test ends it, and a job server whose
// heartbeat and completion answers come from queues.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "download/progress.h"
#include "download/transfer.h"
#include "runner_fakes.h"
#include "support/temp_dir.h"
#include "worker/job_server.h"
#include "worker/runner.h"
#include "worker/stop.h"
#include "worker/transfer_registry.h"

namespace ferrovane::worker::testing {

using namespace std::chrono_literals;

// A transfer that runs until the test ends it (or, when it honours stops,
// until its context stops). Shared between the test and the task.
class FakeTransfer final : public download::Transfer {
 public:
  struct Call {
    base::Ctx ctx;
    std::string dest;
    std::int64_t expected_at_call = 0;  // the record's expected size when the call began
    base::RateLimit limit;
    std::shared_ptr<download::Progress> progress;
  };

  // A stop of the context ends the transfer with the cancellation, as the
  // HTTP transfer does; false keeps it blocked until Finish.
  bool honour_stop = false;
  // What the transfer says a download starts with; set before the download
  // starts (SupervisedRun takes it from the real transfer of its plan).
  std::int64_t expected_size = 0;

  std::int64_t ExpectedSize() const override { return expected_size; }
  download::Outcome Fetch(const base::Ctx& ctx, const download::Destination& dest,
                          std::shared_ptr<download::Progress> p, base::RateLimit limit) const override {
    return Run(Call{ctx, dest.final_path, p ? p->Expected() : 0, limit, p});
  }

  // Ends the running (or the next) call with this outcome.
  void Finish(download::Outcome out) {
    std::lock_guard lock(mu_);
    outcome_ = std::move(out);
    cv_.notify_all();
  }
  // Ends it with success: the final path and the record's byte count.
  void FinishOK(std::int64_t bytes) {
    std::shared_ptr<download::Progress> p = WaitCall().progress;
    if (p) p->SetDownloaded(bytes);
    Finish(download::Outcome{download::Result{WaitCall().dest, bytes}, p});
  }
  void FinishError(base::Error err) { Finish(download::Outcome{std::unexpected(std::move(err)), WaitCall().progress}); }

  // The call, once the task has made it (waits up to 10 s).
  Call WaitCall() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return call_.has_value(); })) {
      ADD_FAILURE() << "the transfer was never called";
      std::abort();
    }
    return *call_;
  }
  bool Called() const {
    std::lock_guard lock(mu_);
    return call_.has_value();
  }
  bool Returned() const {
    std::lock_guard lock(mu_);
    return returned_;
  }

 private:
  download::Outcome Run(Call c) const {
    std::unique_lock lock(mu_);
    call_ = c;
    cv_.notify_all();
    std::optional<std::stop_callback<std::function<void()>>> wake;
    if (honour_stop) {
      lock.unlock();
      wake.emplace(c.ctx->StopToken(), std::function<void()>([this] {
                     std::lock_guard l(mu_);
                     cv_.notify_all();
                   }));
      lock.lock();
    }
    cv_.wait(lock, [&] { return outcome_.has_value() || (honour_stop && c.ctx->Done()); });
    download::Outcome out = outcome_ ? std::move(*outcome_)
                                     : download::Outcome{std::unexpected(base::Error::Wrap(
                                                             "GET", c.ctx->Err().value_or(base::kCancelled))),
                                                         c.progress};
    outcome_.reset();
    returned_ = true;
    return out;
  }

  // Fetch is const, as the transfer seam has it; the fake's record of the
  // call is its own business.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::optional<Call> call_;
  mutable std::optional<download::Outcome> outcome_;
  mutable bool returned_ = false;
};

// The runner's fake clocks, which also move while the supervisor waits for
// its transfer task. Events scheduled at offsets from the start fire, in
// order, on the supervisor's thread as the clock passes them (during waits
// and sleeps alike); an event that returns true has ended the transfer, and
// the wait then ends with the done signal at that moment.
struct FakeClock : FakeTime {
  std::multimap<std::chrono::nanoseconds, std::function<bool()>> events;
  int waits = 0;
  bool ended_in_sleep = false;  // the transfer ended during a sleep

  void At(std::chrono::nanoseconds t, std::function<void()> fn) {
    events.emplace(t, [fn = std::move(fn)] {
      fn();
      return false;
    });
  }
  // The transfer ends at t through fn (which calls Finish on it).
  void EndAt(std::chrono::nanoseconds t, std::function<void()> fn) {
    events.emplace(t, [fn = std::move(fn)] {
      fn();
      return true;
    });
  }

  // Fires the events up to target; true when one ended the transfer (the
  // clock then stands at that event, unless all is set: then every event up
  // to target fires and the clock stands at target).
  bool RunUntil(TimePoint target, bool all = false) {
    bool ended = false;
    while (!events.empty() && start + events.begin()->first <= target) {
      auto node = events.extract(events.begin());
      if (start + node.key() > mono) mono = start + node.key();
      if (node.mapped()()) {
        ended = true;
        if (!all) return true;
      }
    }
    mono = std::max(mono, target);
    return ended;
  }

  Environment Env() {
    Environment env = FakeTime::Env();
    env.wait_done = [this](const DoneSignal& done, std::chrono::nanoseconds d) {
      ++waits;
      if (waits > 1'000'000) {
        ADD_FAILURE() << "the supervisor does not end";
        std::abort();
      }
      if (done.Raised()) return true;
      if (std::exchange(ended_in_sleep, false) || RunUntil(mono + d)) {
        if (!done.WaitFor(10s)) {
          ADD_FAILURE() << "the transfer task did not end";
          std::abort();
        }
        return true;
      }
      return done.Raised();
    };
    return env;
  }

 protected:
  // A sleep passes the events on its way too.
  void PassTo(TimePoint t) override {
    if (RunUntil(t, true)) ended_in_sleep = true;
  }
};

// A job server whose heartbeat and completion answers come from queues
// (empty: 200). Records every request with the fake time it came at.
class HeartbeatServer final : public JobServer, public CompletionScript {
 public:
  explicit HeartbeatServer(FakeClock* clock = nullptr) : clock_(clock) {}

  std::deque<api::HeartbeatResult> heartbeats;
  std::function<void()> on_heartbeat;

  struct Beat {
    std::string job_id;
    api::HeartbeatRequest req;
    std::chrono::nanoseconds at{0};
    bool ctx_done = false;
  };
  std::vector<Beat> beats;

  base::Result<api::LeaseResponse> LeaseJob(const base::Ctx&) override { return base::Fail("no lease here"); }
  base::Result<api::DedupeClaimResponse> DedupeClaim(const base::Ctx&, api::DedupeClaimRequest) override {
    return base::Fail("no claim here");
  }
  api::HeartbeatResult Heartbeat(const base::Ctx& ctx, std::string_view job_id, api::HeartbeatRequest req) override {
    beats.push_back({std::string(job_id), std::move(req), clock_ ? clock_->Elapsed() : 0ns, ctx->Done()});
    if (on_heartbeat) on_heartbeat();
    if (ctx->Done()) {
      api::HeartbeatResult r;
      r.error = base::Error::Wrap("POST", *ctx->Err());
      return r;
    }
    if (heartbeats.empty()) return OK();
    api::HeartbeatResult r = std::move(heartbeats.front());
    heartbeats.pop_front();
    return r;
  }
  api::CallResult Complete(const base::Ctx& ctx, std::string_view job_id, api::CompleteRequest req) override {
    return AnswerComplete(ctx, job_id, std::move(req));
  }

  static api::HeartbeatResult OK() {
    api::HeartbeatResult r;
    r.status = 200;
    r.response = api::HeartbeatResponse{};
    return r;
  }
  static api::HeartbeatResult Status(long status, std::string error,
                                     std::optional<base::Time> canceled_at = std::nullopt) {
    api::HeartbeatResult r;
    r.status = status;
    r.error_body = api::APIErrorResponse{std::move(error), canceled_at};
    return r;
  }
  static api::HeartbeatResult Failure(std::string text) {
    api::HeartbeatResult r;
    r.error = base::Error(std::move(text));
    return r;
  }

 private:
  FakeClock* clock_;
};

// The hold on the folder dir for the plans of a test: one for as long as a
// plan in it lives, as the job runner has one for its jobs (a second hold of
// one folder in a process would conflict with the first).
inline std::shared_ptr<const base::HeldFolder> HoldFor(const std::string& dir) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<const base::HeldFolder>> held;
  std::lock_guard lock(mu);
  if (std::shared_ptr<const base::HeldFolder> alive = held[dir].lock()) return alive;
  base::Result<base::HeldFolder> taken = base::HeldFolder::Take(dir);
  if (!taken) {
    ADD_FAILURE() << taken.error().Message();
    std::abort();
  }
  auto shared = std::make_shared<const base::HeldFolder>(std::move(*taken));
  held[dir] = shared;
  return shared;
}

// A download job for the supervisor, written to dir/<name>.
inline JobPlan MakePlan(const std::string& dir, const std::string& name = "a.mkv",
                                   const std::string& mode = "single") {
  JobPlan dj;
  dj.Job.JobID = "j1";
  dj.Job.Type = "download";
  dj.Job.Lease.AttemptID = "a1";
  dj.Instruction.Mode = mode;
  dj.Instruction.VideoURL = "http://127.0.0.1:1/v.mkv";
  dj.Instruction.Output.FilenameVideo = name;
  if (mode == "xdcc") {
    dj.Instruction.IRC = download::IRCInstruction{.Host = "127.0.0.1", .Port = 6667, .TLS = false, .Channel = "#c",
                                                  .Bot = "bot", .Package = 7, .Filename = name, .Network = "",
                                                  .PrerequisiteChannels = {"#c"}};
  }
  dj.Output.Final = dir + "/" + name;
  dj.Output.Label = name;
  dj.Folder = HoldFor(dir);
  dj.DedupeKey = "k1";
  return dj;
}

// The transfer that production picks for an instruction.
inline std::shared_ptr<const download::Transfer> RealTransfer(const download::ParsedInstruction& in) {
  base::Result<std::shared_ptr<const download::Transfer>> t = download::TransferFor(in, {});
  if (!t) {
    ADD_FAILURE() << "no transfer for the instruction: " << t.error().Message();
    std::abort();
  }
  return *t;
}

// Waits until no task holds the path (the transfer task has ended).
inline void WaitTaskEnded(const std::string& final_path) {
  if (!TransferRegistry::Process().WaitFree(final_path, 10s)) {
    ADD_FAILURE() << "the transfer task still holds " << final_path;
    std::abort();
  }
}

// One supervised download against the fakes, in a fresh directory. The
// destructor ends a transfer that is still blocked and waits for its task.
struct SupervisedRun {
  LogCapture logs;
  ferrovane::testing::TempDir dir;
  FakeClock clock;
  std::shared_ptr<HeartbeatServer> server = std::make_shared<HeartbeatServer>(&clock);
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<FakeTransfer> transfer = std::make_shared<FakeTransfer>();
  RunnerDeps deps;
  JobPlan job;
  base::Ctx ctx;
  base::CancelCauseFunc stop_with;
  // What cancel() stops the run for, as the application service does; none:
  // a stop without a reason, as terminal mode's signal makes it.
  std::optional<StopReason> stop_reason;

  explicit SupervisedRun(const std::string& mode = "single") {
    std::tie(ctx, stop_with) = base::WithCancelCause(base::Context::Background());
    deps.API = server;
    deps.ClientID = "cid";
    deps.Observer = observer;
    deps.env = clock.Env();
    SetHeartbeat(10);
    job = MakePlan(dir.path().string(), "a.mkv", mode);
  }
  ~SupervisedRun() {
    if (!transfer->Returned()) transfer->Finish({std::unexpected(base::Error("test over")), nullptr});
    WaitTaskEnded(job.Output.Final);
  }
  SupervisedRun(const SupervisedRun&) = delete;
  SupervisedRun& operator=(const SupervisedRun&) = delete;

  // Runtime settings with this heartbeat period (in seconds) and a lease
  // extension of 300 s, and nothing else set.
  void SetHeartbeat(std::int64_t interval_sec) {
    runtime::Config settings;
    settings.HeartbeatIntervalSec = interval_sec;
    settings.HeartbeatExtendSec = 300;
    deps.RuntimeConfig = Settings(settings);
  }

  // A local stop of the run.
  void cancel() { stop_with(stop_reason ? StopCause(*stop_reason) : base::Error(base::kCancelled)); }

  // The download on the fake transfer, which starts the download's progress
  // as the real transfer of the plan's instruction would.
  base::Status Run() {
    transfer->expected_size = RealTransfer(job.Instruction)->ExpectedSize();
    job.Transfer = transfer;
    return Runner(deps).downloadWithHeartbeat(ctx, job);
  }

  // The observer's events without the progress samples.
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const std::string& e : observer->Events()) {
      if (!e.starts_with("DownloadProgress")) out.push_back(e);
    }
    return out;
  }
};

// Real clocks and waits sped up k times: a second of the runner's time
// passes in 1/k of a second (heartbeats, retry waits, sampling). The
// transfers themselves run at their real speed.
inline Environment ScaledEnv(int k) {
  const auto origin = std::chrono::steady_clock::now();
  Environment env;
  env.monotonic = [origin, k] { return origin + (std::chrono::steady_clock::now() - origin) * k; };
  env.sleep = [k](const base::Ctx& ctx, std::chrono::nanoseconds d) { return base::SleepFor(ctx, d / k); };
  env.wait_done = [k](const DoneSignal& done, std::chrono::nanoseconds d) { return done.WaitFor(d / k); };
  return env;
}

}  // namespace ferrovane::worker::testing
