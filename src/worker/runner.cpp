#include "worker/runner.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "api/client.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "worker/cleanup.h"

namespace ferrovane::worker {
namespace {

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Status Revoked() { return std::unexpected(base::Error(ErrClientRevoked)); }

bool IsClientRevoked(const base::Status& st) { return !st && base::Is(st.error(), ErrClientRevoked); }

}  // namespace

observe::Observer& Runner::observer() const {
  if (Observer) return *Observer;
  return *observe::NopObserver::Shared();
}

runtime::Config Runner::currentRuntimeConfig() const {
  if (RuntimeConfig) return RuntimeConfig->Current();
  runtime::Config cfg;
  cfg.PollIntervalSec = 2;
  cfg.HeartbeatIntervalSec = std::chrono::duration_cast<std::chrono::seconds>(HeartbeatInterval).count();
  cfg.HeartbeatExtendSec = HeartbeatExtend;
  cfg.DedupeClaimTTLSec = DedupeTTLSeconds;
  return cfg.WithDefaults();
}

base::RateLimit Runner::bandwidthLimitBytesPerSec() const { return currentRuntimeConfig().BandwidthLimit(); }

base::Status Runner::complete(const base::Ctx& ctx, const api::LeasedJob& job, std::string_view status,
                              std::string_view error, const ReportData& data) const {
  api::CompleteRequest req;
  req.ClientID = ClientID;
  req.AttemptID = job.Lease.AttemptID;
  req.Result.Status = std::string(status);
  req.Result.Error = std::string(error);
  req.Result.Data = data;
  api::CallResult res = API->Complete(ctx, job.JobID, std::move(req));
  if (api::IsRevoked(res.error)) return Revoked();
  if (res.status == 409) {
    base::Logf("complete 409 (late complete), job lost: {}", job.JobID);
    return {};
  }
  if (res.error) return std::unexpected(*res.error);
  return {};
}

base::Status Runner::completeWithRetry(const base::Ctx& ctx, const api::LeasedJob& job, std::string_view status,
                                       std::string_view error, const ReportData& data) const {
  const int attempts = static_cast<int>(timings.complete_waits.size());
  std::optional<base::Error> last;
  for (int n = 1; n <= attempts; ++n) {
    if (n > 1) {
      if (base::Status waited = env.sleep(ctx, timings.complete_waits[static_cast<std::size_t>(n - 1)]); !waited) {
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

base::Error Runner::Run(const base::Ctx& ctx) const {
  observe::Observer& obs = observer();
  Backoff backoff(timings.backoff_initial, timings.backoff_max, env.random);
  std::optional<std::chrono::steady_clock::time_point> last_refresh;

  const CleanupFunc& cleanup = Cleanup ? Cleanup : CleanupFunc(CleanupPartialsTTL);
  if (base::Status st = cleanup(DownloadDir, timings.partial_ttl); !st) {
    base::Logf("cleanup error: {}", st.error().Message());
  }

  for (;;) {
    if (std::optional<base::Error> err = ctx->Err()) return *err;

    if (RuntimeConfig && (!last_refresh || env.monotonic() - *last_refresh >= timings.refresh_every)) {
      if (base::Status st = RuntimeConfig->Refresh(ctx); st) {
        last_refresh = env.monotonic();
      } else {
        base::Logf("runtime config refresh failed: {}", st.error().Message());
      }
    }

    base::Result<api::LeaseResponse> lease = API->LeaseJob(ctx);
    if (!lease) {
      const base::Error& err = lease.error();
      obs.Poll(false, env.now(), err);
      obs.Error(err);
      if (api::IsRevoked(err)) return base::Error(ErrClientRevoked);
      std::chrono::nanoseconds delay = backoff.Next();
      base::Logf("lease error: {} (sleep {})", err.Message(), FormatDuration(delay));
      if (base::Status waited = env.sleep(ctx, delay); !waited) return waited.error();
      continue;
    }
    backoff.Reset();
    obs.Poll(true, env.now(), std::nullopt);

    if (!lease->Job) {
      obs.JobCleared();
      std::chrono::nanoseconds wait = timings.empty_lease_wait;
      if (lease->RetryAfterSeconds > 0) {
        wait = base::SaturatingSeconds(lease->RetryAfterSeconds);
      } else if (std::int64_t poll = currentRuntimeConfig().PollIntervalSec; poll > 0) {
        wait = base::SaturatingSeconds(poll);
      }
      if (base::Status waited = env.sleep(ctx, wait); !waited) return waited.error();
      continue;
    }

    if (base::Status st = handleJob(ctx, *lease->Job); IsClientRevoked(st)) return st.error();
  }
}

base::Status Runner::handleJob(const base::Ctx& ctx, const api::LeasedJob& job) const {
  observe::Observer& obs = observer();
  obs.JobLeased(job.JobID, job.Type);
  base::Logf("leased job={} type={} attempt={}", job.JobID, job.Type, job.Lease.AttemptID);

  if (!job.Payload.Download) return completeWithRetry(ctx, job, "FAILED", "missing payload.download", {});
  const api::DownloadPayload& payload = *job.Payload.Download;

  base::Result<download::ParsedInstruction> parsed =
      download::ParseDownloadInstruction(payload.Instruction, payload.DownloadPath);
  if (!parsed) {
    base::Logf("invalid download instruction for job={}: {}", job.JobID, parsed.error().Message());
    return completeWithRetry(ctx, job, "FAILED", parsed.error().Message(), {});
  }

  // The parsed key is trimmed already; the payload's enters here.
  std::string dedupe_key = parsed->DedupeKey;
  if (dedupe_key.empty() && job.Payload.Dedupe) dedupe_key = Trim(job.Payload.Dedupe->DedupeKey);

  base::Result<download::OutputPath> output = download::ResolveOutputPath(DownloadDir, parsed->Output);
  if (!output) {
    base::Logf("invalid output path for job={}: {}", job.JobID, download::RelativeOutputPath(parsed->Output));
    return completeWithRetry(ctx, job, "FAILED", output.error().Message(), {});
  }
  base::Result<std::shared_ptr<const download::Transfer>> transfer =
      MakeTransfer ? MakeTransfer(*parsed) : download::TransferFor(*parsed, {.http = DLHTTP, .irc_nick = IRCNick});
  if (!transfer) {
    base::Logf("invalid download instruction for job={}: {}", job.JobID, transfer.error().Message());
    return completeWithRetry(ctx, job, "FAILED", transfer.error().Message(), {});
  }
  // From here on the plan is the one form of the job.
  const JobPlan plan{.Job = job,
                     .Instruction = std::move(*parsed),
                     .Output = std::move(*output),
                     .DedupeKey = std::move(dedupe_key),
                     .Transfer = std::move(*transfer)};
  const std::string& label = plan.Output.Label;

  if (!plan.DedupeKey.empty()) {
    const runtime::Config cfg = currentRuntimeConfig();
    api::DedupeClaimRequest req;
    req.ClientID = ClientID;
    req.JobID = job.JobID;
    req.AttemptID = job.Lease.AttemptID;
    req.DedupeKey = plan.DedupeKey;
    req.TTLSeconds = cfg.DedupeClaimTTLSec;
    req.Quality = plan.Instruction.Quality;
    req.Meta = json::Object{{"provider", plan.Instruction.Provider},
                            {"candidate_id", plan.Instruction.CandidateID},
                            {"website_url", plan.Instruction.WebsiteURL}};
    base::Result<api::DedupeClaimResponse> claim = API->DedupeClaim(ctx, std::move(req));
    if (!claim) {
      if (api::IsRevoked(claim.error())) return Revoked();
      return completeWithRetry(ctx, job, "RETRYABLE_ERROR", "dedupe_claim_failed: " + claim.error().Message(), {});
    }
    const std::string& status = claim->Status;
    if (status == "IN_PROGRESS") {
      base::Logf("download in progress elsewhere: {}", label);
      return completeWithRetry(ctx, job, "NOT_FOUND_YET", "dedupe_in_progress", {{"dedupe_key", plan.DedupeKey}});
    }
    if (status == "ALREADY_SUCCEEDED") {
      ReportData data{{"reason", "DEDUPED"}, {"dedupe_key", plan.DedupeKey}};
      if (claim->Result) {
        for (const auto& [key, value] : claim->Result->Data) data.insert_or_assign(key, value);
      }
      base::Logf("download deduped: {}", label);
      return completeWithRetry(ctx, job, "SUCCESS", "", data);
    }
    if (status != "CLAIMED") {
      return completeWithRetry(ctx, job, "RETRYABLE_ERROR", "unknown_dedupe_status: " + status, {});
    }
  }

  // Only a regular file (links followed) is a finished download. A folder,
  // a socket or the like there is no download and must not be replaced.
  struct stat st{};
  if (::stat(plan.Output.Final.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      base::Logf("invalid output path for job={}: {}", job.JobID, label);
      return completeWithRetry(ctx, job, "FAILED", "invalid_output_path", {});
    }
    base::Logf("download exists: {}", label);
    return completeWithRetry(ctx, job, "SUCCESS", "",
                             {{"reason", "EXISTS"}, {"file_path", plan.Output.Final}, {"dedupe_key", plan.DedupeKey}});
  }

  if (Download) return Download(ctx, plan);
  return downloadWithHeartbeat(ctx, plan);
}

}  // namespace ferrovane::worker
