#pragma once
// The job runner: works off the job server's download jobs one at a time
// until its run context is cancelled or the server revokes the client.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/rate_limit.h"
#include "base/time.h"
#include "download/instruction.h"
#include "download/progress.h"
#include "download/transfer.h"
#include "observe/observer.h"
#include "runtime/config.h"
#include "runtime/config_manager.h"
#include "worker/backoff.h"
#include "worker/job_plan.h"
#include "worker/job_server.h"
#include "worker/stop.h"
#include "worker/transfer_state.h"

namespace ferrovane::worker {

// The run ends because the server revoked or deleted this client. Returned
// as this very value, never wrapped; recognise it with base::Is.
inline const base::Sentinel ErrClientRevoked{"client revoked or deleted by server"};

// Every fixed wait and period of the runner. The defaults are the real
// values; tests shrink or record them.
struct Timings {
  std::chrono::nanoseconds backoff_initial = std::chrono::milliseconds(500);
  std::chrono::nanoseconds backoff_max = std::chrono::seconds(30);
  // Runtime settings are refreshed before a lease once this much monotonic
  // time has passed since the last successful refresh.
  std::chrono::nanoseconds refresh_every = std::chrono::seconds(30);
  // The wait after an empty lease when neither the answer nor the runtime
  // settings give one.
  std::chrono::nanoseconds empty_lease_wait = std::chrono::seconds(2);
  // Before each attempt of a completion report.
  std::array<std::chrono::nanoseconds, 3> complete_waits = {std::chrono::seconds(0), std::chrono::seconds(2),
                                                           std::chrono::seconds(5)};
  // Partial files older than this are removed when a run starts.
  std::chrono::nanoseconds partial_ttl = std::chrono::hours(7 * 24);
  // Before each try of a heartbeat.
  std::array<std::chrono::nanoseconds, 4> heartbeat_waits = {std::chrono::seconds(0), std::chrono::seconds(2),
                                                            std::chrono::seconds(5), std::chrono::seconds(10)};
  // How often a running download's progress is sampled for the status store.
  std::chrono::nanoseconds sample_every = std::chrono::milliseconds(250);
};

// The clocks, the waits and the random source of the runner; the defaults
// are the real ones.
struct Environment {
  // Monotonic time for schedules.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  // Wall-clock time for what is reported.
  std::function<base::Time()> now = [] { return base::Time::Now(); };
  // Waits d or until ctx stops; the context's error when it stopped first.
  std::function<base::Status(const base::Ctx&, std::chrono::nanoseconds)> sleep = base::SleepFor;
  // The back-off's jitter, uniform in [0, 1).
  RandomSource random = ProcessRandom;
  // Waits until the signal is raised or d has passed on the monotonic clock;
  // true when it was raised.
  std::function<bool(const DoneSignal&, std::chrono::nanoseconds)> wait_done =
      [](const DoneSignal& done, std::chrono::nanoseconds d) { return done.WaitFor(d); };
};

// Carries one planned job, past the dedupe claim and the existing-file
// check, from the start of its transfer to its report. Only
// ErrClientRevoked matters to the loop; any other result is dropped.
using DownloadFunc = std::function<base::Status(const base::Ctx& run_ctx, const JobPlan& plan)>;
// Removes stale partial files under dir; an error is logged and ignored.
using CleanupFunc = std::function<base::Status(std::string_view dir, std::chrono::nanoseconds ttl)>;

// The data of a completion report; left out of the request when empty.
using ReportData = json::Object;

class Runner {
 public:
  // Collaborators, filled once by whoever makes the runner and never written
  // afterwards.
  std::shared_ptr<JobServer> API;
  std::shared_ptr<base::HttpClient> DLHTTP;  // transfers: no overall time-out
  std::string ClientID;
  std::string DownloadDir;
  std::string IRCNick;
  // Local seeds, read only when RuntimeConfig is absent.
  std::chrono::nanoseconds HeartbeatInterval{0};
  std::int64_t HeartbeatExtend = 0;   // seconds
  std::int64_t DedupeTTLSeconds = 0;  // seconds
  std::shared_ptr<runtime::ConfigManager> RuntimeConfig;  // may be absent
  std::shared_ptr<observe::Observer> Observer;            // may be absent: NopObserver

  Timings timings;
  Environment env;
  // The hand-over to the transfer; downloadWithHeartbeat when empty.
  DownloadFunc Download;
  // The start-of-run cleanup; CleanupPartialsTTL when empty.
  CleanupFunc Cleanup;
  // Picks each job's transfer; download::TransferFor over DLHTTP and
  // IRCNick when empty. What it makes runs on the transfer task and may
  // outlive the runner: it shares nothing that the runner owns.
  TransferFactory MakeTransfer;

  // The job loop. Returns only the run context's error or ErrClientRevoked.
  base::Error Run(const base::Ctx& ctx) const;

  // The runtime settings in force: the holder's, or without one the local
  // seeds with a 2 s poll interval, defaults applied.
  runtime::Config currentRuntimeConfig() const;
  // The transfer bandwidth limit of the runtime settings in force.
  base::RateLimit bandwidthLimitBytesPerSec() const;
  // Observer, or the shared NopObserver.
  observe::Observer& observer() const;

  // One completion call. Success also after a 409 (the job is gone);
  // ErrClientRevoked on a revocation; otherwise the call's error.
  base::Status complete(const base::Ctx& ctx, const api::LeasedJob& job, std::string_view status,
                        std::string_view error, const ReportData& data) const;
  // Up to three completion calls with the waits of timings.complete_waits
  // before them. ErrClientRevoked at once; the context's error when a wait
  // is cut short; else the last attempt's error.
  base::Status completeWithRetry(const base::Ctx& ctx, const api::LeasedJob& job, std::string_view status,
                                 std::string_view error, const ReportData& data) const;

  // The supervised download: transfer, heartbeats and the outcome report.
  base::Status downloadWithHeartbeat(const base::Ctx& ctx, const JobPlan& plan) const;

 private:
  // One leased job from its payload to its report; ErrClientRevoked ends the run.
  base::Status handleJob(const base::Ctx& ctx, const api::LeasedJob& job) const;
  // The end of a download whose transfer task has ended: the status word,
  // the completion report and what the supervised download returns.
  base::Status finishDownload(const base::Ctx& ctx, const JobPlan& plan, const TransferState& state) const;
};

}  // namespace ferrovane::worker
