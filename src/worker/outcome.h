#pragma once
// A job's reports to the job server: one completion call, the completion
// with its retries, and the end of a download whose transfer has ended (its
// outcome made into what the status store is told and what the job server
// is sent). What is reported when a download succeeds, is stopped here or
// fails is decided in outcome.cpp and nowhere else.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "observe/observer.h"
#include "worker/job_plan.h"
#include "worker/job_server.h"
#include "worker/timings.h"
#include "worker/transfer_state.h"

namespace ferrovane::worker {

// The data of a completion report; left out of the request when empty.
using ReportData = json::Object;

class Reporter {
 public:
  // observer must not be null. The waits before each attempt of a
  // completion are timings.complete_waits, slept with env.sleep.
  Reporter(std::shared_ptr<JobServer> api, std::string client_id, std::shared_ptr<observe::Observer> observer,
           const Timings& timings, const Environment& env);

  // One completion call. Success also after a 409 (the job is gone);
  // ErrClientRevoked on a revocation; otherwise the call's error.
  base::Status complete(const base::Ctx& ctx, const api::LeasedJob& job, std::string_view status,
                        std::string_view error, const ReportData& data) const;
  // Up to three completion calls with the waits of complete_waits before
  // them. ErrClientRevoked at once; the context's error when a wait is cut
  // short; else the last attempt's error.
  base::Status completeWithRetry(const base::Ctx& ctx, const api::LeasedJob& job, std::string_view status,
                                 std::string_view error, const ReportData& data) const;

  // The end of a supervised download whose transfer task has ended: the
  // status store hears how it ended (or only the error of a failure), the
  // job server gets the report. Returns ErrClientRevoked when the report met
  // a revocation, the transfer's error after a failure, otherwise the
  // report's result.
  base::Status finishDownload(const base::Ctx& run_ctx, const JobPlan& plan, const TransferState& state) const;

 private:
  std::shared_ptr<JobServer> api_;
  std::string client_id_;
  std::shared_ptr<observe::Observer> observer_;
  std::array<std::chrono::nanoseconds, 3> complete_waits_;
  std::function<base::Status(const base::Ctx&, std::chrono::nanoseconds)> sleep_;
};

}  // namespace ferrovane::worker
