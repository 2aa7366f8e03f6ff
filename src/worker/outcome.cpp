// The end of a supervised download whose transfer has ended: the status word
// for the status store and the completion report for the job server.

#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "download/download.h"
#include "download/xdcc.h"
#include "worker/runner.h"
#include "worker/stop.h"

namespace ferrovane::worker {
namespace {

// The run was stopped locally (pause or shutdown). A deadline is a time-out,
// not a stop.
bool StopFired(const base::Ctx& ctx) {
  std::optional<base::Error> err = ctx->Err();
  return err && base::Is(*err, base::kCancelled);
}

}  // namespace

base::Status Runner::finishDownload(const base::Ctx& ctx, const JobPlan& plan, const TransferState& state) const {
  observe::Observer& obs = observer();
  // The report must outlive a stop that reached the run before the transfer
  // ended: the stop neither refuses it nor cuts the waits between its
  // attempts. Without a stop it goes on the run context.
  const base::Ctx report_ctx = ctx->Done() ? base::WithoutCancel(ctx) : ctx;
  const download::ParsedInstruction& in = plan.Instruction;

  if (!state.error) {
    const download::Result result = state.result.value_or(download::Result{});
    base::Logf("download finished: {}", plan.Output.Label);
    obs.DownloadFinished(plan.Output.Label, observe::DownloadEnd::kFinished);
    obs.JobCleared();
    ReportData data{{"file_path", result.FilePath},
                    {"bytes", result.Bytes},
                    {"dedupe_key", plan.DedupeKey},
                    {"quality_selected", in.Quality.Selected},
                    {"quality", json::Object{{"requested", in.Quality.Requested}, {"selected", in.Quality.Selected}}},
                    {"website_url", in.WebsiteURL},
                    {"candidate_id", in.CandidateID},
                    {"provider", in.Provider}};
    base::Status rep = completeWithRetry(report_ctx, plan.Job, "SUCCESS", "", data);
    if (!rep && !base::Is(rep.error(), ErrClientRevoked)) {
      base::Logf("complete error after success job={} attempt={}: {}", plan.Job.JobID, plan.Job.Lease.AttemptID,
                 rep.error().Message());
    }
    return rep;
  }

  const base::Error& err = *state.error;
  base::Logf("download failed: {} err={}", plan.Output.Label, err.Message());

  base::Status rep;
  if (StopFired(ctx) && base::Is(err, base::kCancelled)) {
    // A stop without a reason (terminal mode's signal) is a shutdown.
    const bool pause = StopReasonOf(ctx) == StopReason::kPause;
    const std::string code = pause ? "client_paused" : "client_shutdown";
    obs.DownloadFinished(plan.Output.Label, pause ? observe::DownloadEnd::kPaused : observe::DownloadEnd::kShutDown);
    obs.JobCleared();
    rep = completeWithRetry(report_ctx, plan.Job, "RETRYABLE_ERROR", code,
                            {{"dedupe_key", plan.DedupeKey}, {"reason", base::ToUpperASCII(code)}});
  } else {
    obs.Error(err);
    if (base::Is(err, download::ErrXDCCFilenameMismatch)) {
      rep = completeWithRetry(report_ctx, plan.Job, "NOT_FOUND_YET", "filename_mismatch",
                              {{"expected", in.IRC ? in.IRC->Filename : std::string()},
                               {"offered", download::OfferedFilename(err)},
                               {"dedupe_key", plan.DedupeKey}});
    } else if (err.Message() == download::kErrHTTP404) {
      rep = completeWithRetry(report_ctx, plan.Job, "RETRYABLE_ERROR", err.Message(),
                              {{"url", in.VideoURL}, {"dedupe_key", plan.DedupeKey}});
    } else {
      rep = completeWithRetry(report_ctx, plan.Job, "RETRYABLE_ERROR", err.Message(), {{"dedupe_key", plan.DedupeKey}});
    }
  }
  if (!rep && base::Is(rep.error(), ErrClientRevoked)) return rep;
  return std::unexpected(err);
}

}  // namespace ferrovane::worker
