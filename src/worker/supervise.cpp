#include "worker/supervise.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "api/client.h"
#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "download/download.h"
#include "worker/download_folder.h"
#include "worker/progress_report.h"
#include "worker/transfer_registry.h"

namespace ferrovane::worker {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// Deletes a cancelled job's partial file and record, in the job's own
// folder, while holding its final path, so that no transfer writes them
// again meanwhile. A missing file is fine. Waits for whoever holds the path;
// that transfer's job has ended and its context is cancelled, so the wait is
// short.
void RemovePartialFiles(const base::Ctx& ctx, const download::Destination& dest,
                        std::optional<TransferRegistry::Claim>& claim) {
  if (!claim) {
    if (auto got = TransferRegistry::Process().Acquire(base::WithoutCancel(ctx), dest.final_path)) {
      claim = std::move(*got);
    }
  }
  base::Result<base::Dir> dir = dest.OpenFolder();
  if (!dir) return;
  const std::string name = dest.Name();
  (void)dir->Remove(download::PartialPath(name));
  (void)dir->Remove(download::PartialRecordPath(name));
}

// The outcome of a transfer as the job is reported with it. A folder that
// was removed or moved while the transfer ran holds no file that could be
// reported: whatever the transfer did, the job fails with that. A folder of
// another agent on the way is worded as such.
download::Outcome AsJobOutcome(download::Outcome out, const base::HeldFolder& folder) {
  if (!folder.StillAt()) {
    std::optional<base::Error> cause;
    if (!out.result) cause = std::move(out.result.error());
    out.result = std::unexpected(FolderGone(folder.Folder(), std::move(cause)));
  } else if (!out.result) {
    out.result = std::unexpected(InAnotherAgentsFolder(std::move(out.result.error())));
  }
  return out;
}

download::Outcome Failed(base::Error err, std::shared_ptr<download::Progress> progress) {
  return download::Outcome{std::unexpected(std::move(err)), std::move(progress)};
}

// The transfer task: waits for the final path to be free, runs the
// transfer under the bandwidth limit in force then, stores its outcome and
// raises the done signal.
void RunTransfer(const std::shared_ptr<TransferState>& st, const runtime::ConfigManager& settings) {
  std::shared_ptr<download::Progress> current = st->progress.load();
  TransferRegistry& registry = TransferRegistry::Process();
  std::optional<TransferRegistry::Claim> claim = registry.TryAcquire(st->final_path);
  std::optional<base::Error> wait_error;
  if (!claim) {
    base::Logf("download waits for an earlier transfer of {}", st->final_path);
    if (auto got = registry.Acquire(st->job_ctx, st->final_path); got) {
      claim = std::move(*got);
    } else {
      wait_error = got.error();
    }
  }
  download::Outcome out = claim ? AsJobOutcome(st->transfer->Fetch(st->job_ctx, st->dest, current,
                                                                  settings.Current().BandwidthLimit()),
                                               *st->folder)
                                : Failed(*wait_error, current);

  st->progress.store(std::move(out.progress));
  if (out.result) {
    st->result = std::move(*out.result);
  } else {
    st->error = std::move(out.result.error());
  }
  if (st->EndTask()) RemovePartialFiles(st->job_ctx, st->dest, claim);
  claim.reset();  // the partial file is no longer ours
  st->done.Raise();
}

// The next beat of a timer whose beat `due` is served at `now`: the first
// beat of its grid after now. Beats that fell due meanwhile are dropped.
Clock::time_point NextBeat(Clock::time_point due, nanoseconds period, Clock::time_point now) {
  if (now < due) return due;
  const auto behind = std::chrono::duration_cast<nanoseconds>(now - due);
  return due + (behind / period + 1) * period;
}

// The heartbeat answers that end or change a job.
enum class Verdict { kDelivered, kServerCancel, kAttemptNotFound, kAttemptNotOpen, kUnexpected };

Verdict Judge(long status, const api::APIErrorResponse& body) {
  if (status == 409 && (body.Error == "job_canceled" || body.CanceledAt)) return Verdict::kServerCancel;
  if (status == 404 && body.Error == "attempt_not_found") return Verdict::kAttemptNotFound;
  if (status == 409 && body.Error == "attempt_not_open") return Verdict::kAttemptNotOpen;
  if (status == 200) return Verdict::kDelivered;
  return Verdict::kUnexpected;
}

// Cancels the job context on every way out of the supervisor.
struct CancelOnReturn {
  explicit CancelOnReturn(base::CancelFunc f) : cancel(std::move(f)) {}
  base::CancelFunc cancel;
  CancelOnReturn(const CancelOnReturn&) = delete;
  CancelOnReturn& operator=(const CancelOnReturn&) = delete;
  ~CancelOnReturn() { cancel(); }
};

class Supervisor {
 public:
  Supervisor(const Supervision& with, const base::Ctx& ctx, const JobPlan& plan, std::shared_ptr<TransferState> st,
             base::CancelFunc cancel_job, std::int64_t extend, Clock::time_point sampler_start)
      : w_(with),
        ctx_(ctx),
        plan_(plan),
        obs_(with.observer),
        st_(std::move(st)),
        cancel_job_(std::move(cancel_job)),
        extend_(extend),
        sampler_(sampler_start) {}

  void ReportProgress() {
    std::shared_ptr<download::Progress> p = st_->progress.load();
    if (!p) {
      obs_.DownloadProgress(plan_.Output.Label, 0, 0, 0, nanoseconds(0));
      return;
    }
    const std::int64_t bytes = p->Downloaded();
    const std::int64_t total = p->Expected();
    const ProgressSample s = sampler_.Update(bytes, total, w_.env.monotonic());
    obs_.DownloadProgress(plan_.Output.Label, s.bytes, s.total, s.speed_bps, s.eta);
  }

  // One heartbeat with its tries. A value ends the download with it; none
  // means the job goes on.
  std::optional<base::Status> Heartbeat() {
    ReportProgress();
    api::HeartbeatRequest req;
    req.ClientID = std::string(w_.client_id);
    req.AttemptID = plan_.Job.Lease.AttemptID;
    req.ExtendSeconds = extend_;
    {
      std::shared_ptr<download::Progress> p = st_->progress.load();
      req.Progress = HeartbeatProgress(p.get(), sampler_.Speed(), last_pct_);
    }
    req.DedupeKey = plan_.DedupeKey;

    const auto& waits = w_.timings.heartbeat_waits;
    const int tries = static_cast<int>(waits.size());
    for (int n = 1; n <= tries; ++n) {
      if (n > 1) {
        if (base::Status waited = w_.env.sleep(ctx_, waits[static_cast<std::size_t>(n - 1)]); !waited) {
          cancel_job_();
          return waited;
        }
      }
      api::HeartbeatResult res = w_.api.Heartbeat(ctx_, plan_.Job.JobID, req);
      if (res.error) {
        if (api::IsRevoked(*res.error)) {
          cancel_job_();
          return ClientRevoked();
        }
        base::Logf("heartbeat transport error job={} (try {}/{}): {}", plan_.Job.JobID, n, tries,
                   res.error->Message());
        continue;
      }
      const api::APIErrorResponse body = res.error_body.value_or(api::APIErrorResponse{});
      switch (Judge(res.status, body)) {
        case Verdict::kDelivered:
          return std::nullopt;
        case Verdict::kServerCancel:
          return ServerCancel();
        case Verdict::kAttemptNotFound:
          return LostAttempt(404, "attempt_not_found");
        case Verdict::kAttemptNotOpen:
          return LostAttempt(409, "attempt_not_open");
        case Verdict::kUnexpected:
          // The server's text is cut on its own, so canceled_at stays in the line.
          base::Logf("heartbeat non-200 job={}: code={} api_error={} canceled_at={}", plan_.Job.JobID, res.status,
                     base::OneLine(base::Quote(body.Error)),
                     body.CanceledAt ? base::FormatWithZone(*body.CanceledAt) : "<nil>");
          return std::nullopt;
      }
    }
    return std::nullopt;  // every try failed: this heartbeat is dropped
  }

 private:
  base::Status ServerCancel() {
    cancel_job_();
    // The files go once the task has ended: a transfer still running could
    // write them again.
    if (st_->DiscardFiles()) {
      std::optional<TransferRegistry::Claim> none;
      RemovePartialFiles(ctx_, DestinationOf(plan_), none);
    }
    base::Logf("download canceled: {}", plan_.Output.Label);
    obs_.DownloadFinished(plan_.Output.Label, observe::DownloadEnd::kCancelledByServer);
    obs_.JobCleared();
    base::Status rep = w_.reporter.completeWithRetry(ctx_, plan_.Job, "CANCELED", "job_canceled",
                                            {{"dedupe_key", plan_.DedupeKey}, {"reason", "CANCELED_BY_SERVER"}});
    if (IsClientRevoked(rep)) return rep;
    return std::unexpected(base::Error(base::kCancelled));
  }

  base::Status LostAttempt(int status, std::string_view code) {
    cancel_job_();
    base::Logf("heartbeat {} {}, giving up job={} attempt={}", status, code, plan_.Job.JobID,
               plan_.Job.Lease.AttemptID);
    obs_.DownloadFinished(plan_.Output.Label, observe::DownloadEnd::kAttemptLost);
    obs_.JobCleared();
    return base::Fail(std::string(code));
  }

  const Supervision& w_;
  const base::Ctx& ctx_;
  const JobPlan& plan_;
  observe::Observer& obs_;
  std::shared_ptr<TransferState> st_;
  base::CancelFunc cancel_job_;
  const std::int64_t extend_;
  SpeedSampler sampler_;
  std::int64_t last_pct_ = 0;
};

}  // namespace

base::Status SuperviseDownload(const base::Ctx& run_ctx, const JobPlan& plan, const Supervision& with) {
  const Environment& env = with.env;
  auto [job_ctx, cancel_job] = base::WithCancel(run_ctx);
  CancelOnReturn cancel_on_return{cancel_job};

  base::Logf("download start: {}", plan.Output.Label);
  with.observer.DownloadStarted(plan.Output.Label);

  // Read once: a refresh during the download reaches neither value.
  const runtime::Config settings = with.settings->Current();
  const nanoseconds period = std::max<nanoseconds>(settings.HeartbeatInterval(), nanoseconds(1));
  const std::int64_t extend = settings.HeartbeatExtendSec;
  Clock::time_point next_heartbeat = env.monotonic() + period;

  // The transfer says what size to start with: none for XDCC, whose offer
  // tells it (the task may first wait for an earlier transfer of the path).
  auto st = std::make_shared<TransferState>(plan.Transfer, DestinationOf(plan), plan.Folder, job_ctx,
                                            download::NewProgress(plan.Transfer->ExpectedSize()));
  try {
    std::thread([st, holder = with.settings] { RunTransfer(st, *holder); }).detach();
  } catch (const std::system_error& e) {
    st->error = base::Error(std::string("transfer task failed to start: ") + e.what());
    st->done.Raise();
  }

  const nanoseconds sample_every = std::max<nanoseconds>(with.timings.sample_every, nanoseconds(1));
  const Clock::time_point sampler_start = env.monotonic();
  Clock::time_point next_sample = sampler_start + sample_every;
  Supervisor sup(with, run_ctx, plan, st, cancel_job, extend, sampler_start);

  for (;;) {
    const nanoseconds wait =
        std::max<nanoseconds>(std::min(next_heartbeat, next_sample) - env.monotonic(), nanoseconds(0));
    if (env.wait_done(st->done, wait)) return with.reporter.finishDownload(run_ctx, plan, *st);
    const Clock::time_point now = env.monotonic();
    if (now >= next_heartbeat) {
      next_heartbeat = NextBeat(next_heartbeat, period, now);
      if (std::optional<base::Status> end = sup.Heartbeat()) return *end;
    }
    if (now >= next_sample) {
      next_sample = NextBeat(next_sample, sample_every, now);
      sup.ReportProgress();
    }
  }
}

}  // namespace ferrovane::worker
