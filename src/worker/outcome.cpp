// A job's completion reports, and what the end of a download comes to.
//
// When a download's transfer has ended:
//   success                     "fertig"      SUCCESS          file_path, bytes, dedupe_key, quality_selected,
//                                                              quality, website_url, candidate_id, provider
//   stopped here to pause       "pausiert"    RETRYABLE_ERROR  client_paused: dedupe_key, reason
//   stopped here to shut down   "abgebrochen" RETRYABLE_ERROR  client_shutdown: dedupe_key, reason
//   offer for another file      last error    NOT_FOUND_YET    filename_mismatch: expected, offered, dedupe_key
//   "http_404"                  last error    RETRYABLE_ERROR  http_404: url, dedupe_key
//   a name or path too long     last error    FAILED           invalid_output_path: dedupe_key
//     for the file system (ENAMETOOLONG from a system call)
//   any other failure           last error    RETRYABLE_ERROR  the error's text: dedupe_key
// (the status store words the end; a failure only becomes its last error).

#include "worker/outcome.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "api/client.h"
#include "base/log.h"
#include "base/text.h"
#include "download/download.h"
#include "download/xdcc.h"
#include "worker/stop.h"

namespace ferrovane::worker {
namespace {

// What the end of a download comes to, decided without I/O: the end the
// status store is told (none: only the error), and the report.
struct EndReport {
  std::optional<observe::DownloadEnd> end;
  std::string status;
  std::string error;
  ReportData data;
};

EndReport Success(const JobPlan& plan, const download::Result& result) {
  const download::ParsedInstruction& in = plan.Instruction;
  return {observe::DownloadEnd::kFinished,
          "SUCCESS",
          "",
          {{"file_path", result.FilePath},
           {"bytes", result.Bytes},
           {"dedupe_key", plan.DedupeKey},
           {"quality_selected", in.Quality.Selected},
           {"quality", json::Object{{"requested", in.Quality.Requested}, {"selected", in.Quality.Selected}}},
           {"website_url", in.WebsiteURL},
           {"candidate_id", in.CandidateID},
           {"provider", in.Provider}}};
}

// run_ctx is the run context: when it was stopped and the transfer ended
// with the cancellation, the download was stopped here, not failed.
EndReport Failure(const JobPlan& plan, const base::Error& err, const base::Ctx& run_ctx) {
  const download::ParsedInstruction& in = plan.Instruction;
  // A deadline of the run is a time-out, not a stop.
  const bool stopped_here = base::Is(run_ctx->Err(), base::kCancelled) && base::Is(err, base::kCancelled);
  if (stopped_here) {
    // A stop without a reason (terminal mode's signal) is a shutdown.
    const bool pause = StopReasonOf(run_ctx) == StopReason::kPause;
    const std::string code = pause ? "client_paused" : "client_shutdown";
    return {pause ? observe::DownloadEnd::kPaused : observe::DownloadEnd::kShutDown,
            "RETRYABLE_ERROR",
            code,
            {{"dedupe_key", plan.DedupeKey}, {"reason", base::ToUpperASCII(code)}}};
  }
  if (base::Is(err, download::ErrXDCCFilenameMismatch)) {
    return {std::nullopt,
            "NOT_FOUND_YET",
            "filename_mismatch",
            {{"expected", in.IRC ? in.IRC->Filename : std::string()},
             {"offered", download::OfferedFilename(err)},
             {"dedupe_key", plan.DedupeKey}}};
  }
  if (err.Message() == download::kErrHTTP404) {
    return {std::nullopt, "RETRYABLE_ERROR", err.Message(), {{"url", in.VideoURL}, {"dedupe_key", plan.DedupeKey}}};
  }
  // The output path's own check refuses such names before any transfer;
  // one that still reaches a system call (a file system below the download
  // folder with smaller limits) is just as permanent.
  if (const auto* code = base::Find<std::error_code>(err); code && *code == std::errc::filename_too_long) {
    return {std::nullopt, "FAILED", "invalid_output_path", {{"dedupe_key", plan.DedupeKey}}};
  }
  return {std::nullopt, "RETRYABLE_ERROR", err.Message(), {{"dedupe_key", plan.DedupeKey}}};
}

}  // namespace

Reporter::Reporter(std::shared_ptr<JobServer> api, std::string client_id, std::shared_ptr<observe::Observer> observer,
                   const Timings& timings, const Environment& env)
    : api_(std::move(api)),
      client_id_(std::move(client_id)),
      observer_(std::move(observer)),
      complete_waits_(timings.complete_waits),
      sleep_(env.sleep) {}

base::Status Reporter::complete(const base::Ctx& ctx, const api::LeasedJob& job, std::string_view status,
                                std::string_view error, const ReportData& data) const {
  api::CompleteRequest req;
  req.ClientID = client_id_;
  req.AttemptID = job.Lease.AttemptID;
  req.Result.Status = std::string(status);
  req.Result.Error = std::string(error);
  req.Result.Data = data;
  api::CallResult res = api_->Complete(ctx, job.JobID, std::move(req));
  if (api::IsRevoked(res.error)) return ClientRevoked();
  if (res.status == 409) {
    base::Logf("complete 409 (late complete), job lost: {}", job.JobID);
    return {};
  }
  if (res.error) return std::unexpected(*res.error);
  return {};
}

base::Status Reporter::completeWithRetry(const base::Ctx& ctx, const api::LeasedJob& job, std::string_view status,
                                         std::string_view error, const ReportData& data) const {
  const int attempts = static_cast<int>(complete_waits_.size());
  std::optional<base::Error> last;
  for (int n = 1; n <= attempts; ++n) {
    if (n > 1) {
      if (base::Status waited = sleep_(ctx, complete_waits_[static_cast<std::size_t>(n - 1)]); !waited) {
        return waited;
      }
    }
    base::Status st = complete(ctx, job, status, error, data);
    if (st) return st;
    if (IsClientRevoked(st)) return st;
    base::Logf("complete retry {}/{} failed job={} attempt={} status={} err={}", n, attempts, job.JobID,
               job.Lease.AttemptID, status, st.error().Message());
    last = st.error();
  }
  return std::unexpected(*last);
}

base::Status Reporter::finishDownload(const base::Ctx& run_ctx, const JobPlan& plan,
                                      const TransferState& state) const {
  const std::string& label = plan.Output.Label;
  const EndReport report = state.error ? Failure(plan, *state.error, run_ctx)
                                       : Success(plan, state.result.value_or(download::Result{}));
  if (state.error) {
    base::Logf("download failed: {} err={}", label, state.error->Message());
  } else {
    base::Logf("download finished: {}", label);
  }
  if (report.end) {
    observer_->DownloadFinished(label, *report.end);
    observer_->JobCleared();
  } else {
    // The current job and its last progress stay until the next lease.
    observer_->Error(state.error);
  }

  // Work that must outlive a stop: when a stop reached the run before the
  // transfer ended, the report goes on a context the stop does not cancel,
  // so it is neither refused nor cut short between its attempts.
  const base::Ctx report_ctx = run_ctx->Done() ? base::WithoutCancel(run_ctx) : run_ctx;
  base::Status rep = completeWithRetry(report_ctx, plan.Job, report.status, report.error, report.data);

  if (IsClientRevoked(rep)) return rep;
  if (state.error) return std::unexpected(*state.error);
  if (!rep) {
    base::Logf("complete error after success job={} attempt={}: {}", plan.Job.JobID, plan.Job.Lease.AttemptID,
               rep.error().Message());
  }
  return rep;
}

}  // namespace ferrovane::worker
