#pragma once
// Shared fakes for the job runner's tests: a log capture, a recording
// observer, the runner's clocks on a fake clock whose sleeps return at once,
// a settings holder that keeps what it was given, and a scripted job server
// that answers from queues in memory.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "observe/observer.h"
#include "runtime/config_manager.h"
#include "worker/download_folder.h"
#include "worker/job_server.h"
#include "worker/runner.h"

namespace ferrovane::worker::testing {

using ferrovane::testing::LogCapture;

// The download folder at path, made and held for a test; a failure ends the
// test program at once (nothing else can go on).
inline std::shared_ptr<DownloadFolder> HeldFolderAt(const std::string& path) {
  base::Result<std::shared_ptr<DownloadFolder>> folder = DownloadFolder::Take(path);
  if (!folder) {
    ADD_FAILURE() << folder.error().Message();
    std::abort();
  }
  return std::move(*folder);
}

// What happened, in a test's words (the status store has its own).
inline std::string EndName(observe::DownloadEnd end) {
  switch (end) {
    case observe::DownloadEnd::kFinished:
      return "finished";
    case observe::DownloadEnd::kPaused:
      return "paused";
    case observe::DownloadEnd::kShutDown:
      return "shut down";
    case observe::DownloadEnd::kCancelledByServer:
      return "cancelled by server";
    case observe::DownloadEnd::kAttemptLost:
      return "attempt lost";
  }
  return "?";
}

// Records every report as one short text.
class RecordingObserver final : public observe::Observer {
 public:
  void DownloadFinished(std::string_view target, observe::DownloadEnd end) override {
    Add("DownloadFinished(" + std::string(target) + "," + EndName(end) + ")");
  }
  void DownloadProgress(std::string_view target, std::int64_t, std::int64_t, double,
                        std::chrono::nanoseconds) override {
    Add("DownloadProgress(" + std::string(target) + ")");
  }
  void DownloadStarted(std::string_view target) override { Add("DownloadStarted(" + std::string(target) + ")"); }
  void Error(const std::optional<base::Error>& err) override {
    Add("Error(" + (err ? err->Message() : std::string("<nil>")) + ")");
  }
  void JobCleared() override { Add("JobCleared"); }
  void JobLeased(std::string_view id, std::string_view type) override {
    Add("JobLeased(" + std::string(id) + "," + std::string(type) + ")");
  }
  void Poll(bool connected, const base::Time&, const std::optional<base::Error>& err) override {
    Add(std::string("Poll(") + (connected ? "true" : "false") + "," + (err ? err->Message() : "<nil>") + ")");
  }

  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// The runner's clocks for tests: the monotonic one is a fake clock whose
// sleeps are recorded and return at once (with the context's error when it
// is done), the wall clock stands still, and the jitter is fixed. on_sleep,
// when set, runs before the answer (e.g. to cancel the run).
struct FakeTime : ferrovane::testing::FakeClock {
  double random = 0.5;

  Environment Env() {
    Environment env;
    env.monotonic = NowFunc();
    env.now = [] { return base::Time::Unix(1'700'000'000); };
    env.sleep = SleepFunc();
    env.random = [this] { return random; };
    return env;
  }
};

// A settings holder that starts from seed (defaults applied) and whose
// refresh finds nothing new, as when the server keeps no settings for us.
inline std::shared_ptr<runtime::ConfigManager> Settings(runtime::Config seed = {}) {
  return std::make_shared<runtime::ConfigManager>(
      [](const base::Ctx&) -> base::Result<std::optional<api::RuntimeConfigResponse>> { return std::nullopt; }, seed,
      nullptr);
}

// A completion answer with this status and no error.
inline api::CallResult Answered(long status) {
  api::CallResult r;
  r.status = status;
  return r;
}

// The completion reports a fake job server records, answered from a queue
// (empty: 200 and no error).
struct CompletionScript {
  struct Completion {
    std::string job_id;
    api::CompleteRequest req;
    bool ctx_done;
  };
  std::deque<api::CallResult> completes;
  std::vector<Completion> completions;

  api::CallResult AnswerComplete(const base::Ctx& ctx, std::string_view job_id, api::CompleteRequest req) {
    completions.push_back({std::string(job_id), std::move(req), ctx->Done()});
    if (completes.empty()) return Answered(200);
    auto r = std::move(completes.front());
    completes.pop_front();
    return r;
  }
};

// A job server answering from queues. When the lease queue runs dry the
// run is cancelled and the lease fails with the cancellation.
class ScriptedJobServer final : public JobServer, public CompletionScript {
 public:
  std::deque<base::Result<api::LeaseResponse>> leases;
  std::deque<base::Result<api::DedupeClaimResponse>> claims;
  base::CancelFunc cancel_when_dry;

  int lease_calls = 0;
  std::vector<api::DedupeClaimRequest> claim_requests;

  base::Result<api::LeaseResponse> LeaseJob(const base::Ctx& ctx) override {
    ++lease_calls;
    if (leases.empty()) {
      if (cancel_when_dry) cancel_when_dry();
      return std::unexpected(ctx->Err().value_or(base::Error(base::kCancelled)));
    }
    auto r = std::move(leases.front());
    leases.pop_front();
    return r;
  }
  base::Result<api::DedupeClaimResponse> DedupeClaim(const base::Ctx&, api::DedupeClaimRequest req) override {
    claim_requests.push_back(std::move(req));
    if (claims.empty()) {
      api::DedupeClaimResponse claimed;
      claimed.Status = "CLAIMED";
      return claimed;
    }
    auto r = std::move(claims.front());
    claims.pop_front();
    return r;
  }
  api::HeartbeatResult Heartbeat(const base::Ctx&, std::string_view, api::HeartbeatRequest) override {
    api::HeartbeatResult r;
    r.status = 200;
    r.response = api::HeartbeatResponse{};
    return r;
  }
  api::CallResult Complete(const base::Ctx& ctx, std::string_view job_id, api::CompleteRequest req) override {
    return AnswerComplete(ctx, job_id, std::move(req));
  }
};

inline api::LeasedJob MakeJob(std::string id, std::string attempt, std::string filename = "a.mkv") {
  api::LeasedJob job;
  job.JobID = std::move(id);
  job.Type = "download";
  job.Lease.AttemptID = std::move(attempt);
  api::DownloadPayload dl;
  dl.Instruction.Mode = "single";
  dl.Instruction.VideoURL = "http://127.0.0.1:1/v";
  dl.Instruction.Output = api::InstructionOutput{.Dir = "", .FilenameVideo = std::move(filename), .FilenameSubtitle = ""};
  job.Payload.Download = std::move(dl);
  return job;
}

}  // namespace ferrovane::worker::testing
