#pragma once
// The job runner: works off the job server's download jobs one at a time
// until its run context is cancelled or the server revokes the client. Each
// leased job is planned once (job_plan.h), its download supervised
// (supervise.h) and its outcome reported (outcome.h).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "observe/observer.h"
#include "runtime/config.h"
#include "runtime/config_manager.h"
#include "worker/download_folder.h"
#include "worker/job_plan.h"
#include "worker/job_server.h"
#include "worker/outcome.h"
#include "worker/stop.h"
#include "worker/timings.h"

namespace ferrovane::worker {

// Carries one planned job, past the dedupe claim and the existing-file
// check, from the start of its transfer to its report. Only
// ErrClientRevoked matters to the loop; any other result is dropped.
using DownloadFunc = std::function<base::Status(const base::Ctx& run_ctx, const JobPlan& plan)>;
// Removes stale partial files in the held download folder; an error is
// logged and ignored.
using CleanupFunc = std::function<base::Status(const base::Dir& folder, std::chrono::nanoseconds ttl)>;

// What a runner works with, given once when it is made.
struct RunnerDeps {
  std::shared_ptr<JobServer> API;
  // The runtime settings in force, which the loop refreshes. Required: the
  // terminal mode's holder, like the web-UI mode's, starts from the local
  // settings (app::InitialRuntimeConfig).
  std::shared_ptr<runtime::ConfigManager> RuntimeConfig;
  std::shared_ptr<base::HttpClient> DLHTTP;  // transfers: no overall time-out; null: a default client
  std::string ClientID;
  // The download folder, held. Required by Run: every file is reached
  // through its hold, and it is checked before each lease.
  std::shared_ptr<DownloadFolder> Folder;
  std::string IRCNick;
  std::shared_ptr<observe::Observer> Observer;  // null: observe::NopObserver

  Timings timings;
  Environment env;
  // Seams for tests; the real ones when empty. What MakeTransfer makes runs
  // on the transfer task and may outlive the runner: it shares nothing that
  // the runner owns.
  TransferFactory MakeTransfer;  // download::TransferFor over DLHTTP and IRCNick
  DownloadFunc Download;         // downloadWithHeartbeat
  CleanupFunc Cleanup;           // CleanupPartialsTTL
};

class Runner {
 public:
  // deps.RuntimeConfig must be set.
  explicit Runner(RunnerDeps deps);

  // The job loop. Returns only the run context's error, ErrClientRevoked, or
  // an error with the identity base::kFolderHeld when another agent holds
  // the folder now at the download folder's path (then nothing more is
  // leased; the caller says so and ends).
  base::Error Run(const base::Ctx& ctx) const;

  // The runtime settings in force: the holder's, defaults applied.
  runtime::Config currentRuntimeConfig() const;

  // The supervised download of a planned job: transfer, heartbeats and the
  // outcome report (SuperviseDownload).
  base::Status downloadWithHeartbeat(const base::Ctx& ctx, const JobPlan& plan) const;

  // What the runner was made with, its seams filled.
  const RunnerDeps& deps() const { return deps_; }

 private:
  // One leased job from its payload to its report; ErrClientRevoked ends the run.
  base::Status handleJob(const base::Ctx& ctx, const api::LeasedJob& job,
                         std::shared_ptr<const base::HeldFolder> folder) const;

  // The wait before the next lease when the server names none.
  std::chrono::nanoseconds PollInterval() const;

  RunnerDeps deps_;
  Reporter reporter_;
};

}  // namespace ferrovane::worker
