#pragma once
// The supervised download: a planned job's transfer runs on a task of its
// own while the calling thread samples its progress for the status store,
// sends the heartbeats that extend the lease, acts on what the server
// answers, and hands the ended transfer to its outcome report.

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "observe/observer.h"
#include "runtime/config_manager.h"
#include "worker/job_plan.h"
#include "worker/job_server.h"
#include "worker/outcome.h"
#include "worker/timings.h"

namespace ferrovane::worker {

// What the supervisor of one download works with, borrowed from the runner
// for the length of that download.
struct Supervision {
  JobServer& api;
  std::string_view client_id;
  observe::Observer& observer;
  const Reporter& reporter;
  const Timings& timings;
  const Environment& env;
  // The heartbeat period and extension are read from it once, at the start;
  // the transfer task reads the bandwidth limit when its transfer starts.
  // Shared with the task, which may outlive the download.
  std::shared_ptr<runtime::ConfigManager> settings;
};

// Carries the plan's download from the start of its transfer to its report.
// None after a success whose report went through; ErrClientRevoked when the
// server revoked the client (a heartbeat answer, any report); otherwise why
// the job ended (the transfer's error, a cancellation, "attempt_not_found",
// "attempt_not_open", the run context's error, the failed success report).
base::Status SuperviseDownload(const base::Ctx& run_ctx, const JobPlan& plan, const Supervision& with);

}  // namespace ferrovane::worker
