#include "worker/runner.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "api/client.h"
#include "base/log.h"
#include "base/file.h"
#include "base/path.h"
#include "base/text.h"
#include "worker/cleanup.h"
#include "worker/supervise.h"

namespace ferrovane::worker {
namespace {

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The real seams where a test gave none.
RunnerDeps WithSeamsFilled(RunnerDeps d) {
  // A runner without its settings holder is a wiring fault, found at once.
  if (!d.RuntimeConfig) std::abort();
  if (!d.Observer) d.Observer = observe::NopObserver::Shared();
  if (!d.MakeTransfer) {
    d.MakeTransfer = [setup = download::TransferSetup{.http = d.DLHTTP, .irc_nick = d.IRCNick}](
                         const download::ParsedInstruction& in) { return download::TransferFor(in, setup); };
  }
  if (!d.Cleanup) {
    d.Cleanup = [](const base::Dir& folder, std::chrono::nanoseconds ttl) { return CleanupPartials(folder, ttl, {}); };
  }
  return d;
}

}  // namespace

Runner::Runner(RunnerDeps deps)
    : deps_(WithSeamsFilled(std::move(deps))),
      reporter_(deps_.API, deps_.ClientID, deps_.Observer, deps_.timings, deps_.env) {}

runtime::Config Runner::currentRuntimeConfig() const { return deps_.RuntimeConfig->Current(); }

base::Status Runner::downloadWithHeartbeat(const base::Ctx& ctx, const JobPlan& plan) const {
  return SuperviseDownload(ctx, plan,
                           Supervision{.api = *deps_.API,
                                       .client_id = deps_.ClientID,
                                       .observer = *deps_.Observer,
                                       .reporter = reporter_,
                                       .timings = deps_.timings,
                                       .env = deps_.env,
                                       .settings = deps_.RuntimeConfig});
}

base::Error Runner::Run(const base::Ctx& ctx) const {
  // So is a run without its folder.
  if (!deps_.Folder) std::abort();
  observe::Observer& obs = *deps_.Observer;
  const Timings& timings = deps_.timings;
  const Environment& env = deps_.env;
  Backoff backoff(timings.backoff_initial, timings.backoff_max, env.random);
  std::optional<std::chrono::steady_clock::time_point> last_refresh;

  // The folder the run works in: the one at the download folder's path now,
  // looked at again before each lease.
  auto folder_now = [&]() -> base::Result<std::shared_ptr<const base::HeldFolder>> {
    base::Result<std::shared_ptr<const base::HeldFolder>> folder = deps_.Folder->Current();
    if (!folder && !base::Is(folder.error(), base::kFolderHeld)) {
      base::Logf("cannot use the download folder {}: {}", base::Quote(deps_.Folder->Path()),
                 folder.error().Message());
    }
    return folder;
  };

  // Once per run, before the first lease, in the folder the run works in.
  bool cleaned = false;
  auto cleanup = [&](const base::HeldFolder& folder) {
    cleaned = true;
    if (base::Status st = deps_.Cleanup(folder.Files(), timings.partial_ttl); !st) {
      base::Logf("cleanup error: {}", st.error().Message());
    }
  };
  if (base::Result<std::shared_ptr<const base::HeldFolder>> folder = folder_now()) {
    cleanup(**folder);
  } else if (base::Is(folder.error(), base::kFolderHeld)) {
    return folder.error();
  }

  for (;;) {
    if (std::optional<base::Error> err = ctx->Err()) return *err;

    if (!last_refresh || env.monotonic() - *last_refresh >= timings.refresh_every) {
      if (base::Status st = deps_.RuntimeConfig->Refresh(ctx); st) {
        last_refresh = env.monotonic();
      } else {
        base::Logf("runtime config refresh failed: {}", st.error().Message());
      }
    }

    // Another agent on the folder now at the path: this one ends, leasing
    // nothing more. A folder that cannot be made or opened is tried again
    // at the next lease time.
    base::Result<std::shared_ptr<const base::HeldFolder>> folder = folder_now();
    if (!folder) {
      if (base::Is(folder.error(), base::kFolderHeld)) return folder.error();
      if (base::Status waited = env.sleep(ctx, PollInterval()); !waited) return waited.error();
      continue;
    }
    if (!cleaned) cleanup(**folder);

    base::Result<api::LeaseResponse> lease = deps_.API->LeaseJob(ctx);
    if (!lease) {
      const base::Error& err = lease.error();
      obs.Poll(false, env.now(), err);
      obs.Error(err);
      if (api::IsRevoked(err)) return base::Error(ErrClientRevoked);
      std::chrono::nanoseconds delay = backoff.Next();
      // The message may carry the server's answer: cut, so the wait stays in view.
      base::Logf("lease error: {} (sleep {})", base::OneLine(err.Message()), FormatDuration(delay));
      if (base::Status waited = env.sleep(ctx, delay); !waited) return waited.error();
      continue;
    }
    backoff.Reset();
    obs.Poll(true, env.now(), std::nullopt);

    if (!lease->Job) {
      obs.JobCleared();
      const std::chrono::nanoseconds wait =
          lease->RetryAfterSeconds > 0 ? base::SaturatingSeconds(lease->RetryAfterSeconds) : PollInterval();
      if (base::Status waited = env.sleep(ctx, wait); !waited) return waited.error();
      continue;
    }

    if (base::Status st = handleJob(ctx, *lease->Job, std::move(*folder)); IsClientRevoked(st)) return st.error();
  }
}

std::chrono::nanoseconds Runner::PollInterval() const {
  // The holder's settings always carry a poll interval (defaults applied).
  return base::SaturatingSeconds(currentRuntimeConfig().PollIntervalSec);
}

base::Status Runner::handleJob(const base::Ctx& ctx, const api::LeasedJob& job,
                               std::shared_ptr<const base::HeldFolder> folder) const {
  deps_.Observer->JobLeased(job.JobID, job.Type);
  base::Logf("leased job={} type={} attempt={}", job.JobID, job.Type, job.Lease.AttemptID);
  // Every report of this job before its download goes on the run context.
  auto report = [&](std::string_view status, std::string_view error, const ReportData& data) {
    return reporter_.completeWithRetry(ctx, job, status, error, data);
  };

  if (!job.Payload.Download) return report("FAILED", "missing payload.download", {});
  const api::DownloadPayload& payload = *job.Payload.Download;

  base::Result<download::ParsedInstruction> parsed =
      download::ParseDownloadInstruction(payload.Instruction, payload.DownloadPath);
  if (!parsed) {
    base::Logf("invalid download instruction for job={}: {}", job.JobID, parsed.error().Message());
    return report("FAILED", parsed.error().Message(), {});
  }

  // The parsed key is trimmed already; the payload's enters here.
  std::string dedupe_key = parsed->DedupeKey;
  if (dedupe_key.empty() && job.Payload.Dedupe) dedupe_key = Trim(job.Payload.Dedupe->DedupeKey);

  base::Result<download::OutputPath> output =
      download::ResolveOutputPath(folder->Folder(), parsed->Output, base::PathLimitsOf);
  if (!output) {
    base::Logf("invalid output path for job={}: {}", job.JobID, download::RelativeOutputPath(parsed->Output));
    return report("FAILED", output.error().Message(), {});
  }
  base::Result<std::shared_ptr<const download::Transfer>> transfer = deps_.MakeTransfer(*parsed);
  if (!transfer) {
    base::Logf("invalid download instruction for job={}: {}", job.JobID, transfer.error().Message());
    return report("FAILED", transfer.error().Message(), {});
  }
  // From here on the plan is the one form of the job.
  const JobPlan plan{.Job = job,
                     .Instruction = std::move(*parsed),
                     .Output = std::move(*output),
                     .Folder = std::move(folder),
                     .DedupeKey = std::move(dedupe_key),
                     .Transfer = std::move(*transfer)};
  const std::string& label = plan.Output.Label;

  if (!plan.DedupeKey.empty()) {
    const runtime::Config cfg = currentRuntimeConfig();
    api::DedupeClaimRequest req;
    req.ClientID = deps_.ClientID;
    req.JobID = job.JobID;
    req.AttemptID = job.Lease.AttemptID;
    req.DedupeKey = plan.DedupeKey;
    req.TTLSeconds = cfg.DedupeClaimTTLSec;
    req.Quality = plan.Instruction.Quality;
    req.Meta = json::Object{{"provider", plan.Instruction.Provider},
                            {"candidate_id", plan.Instruction.CandidateID},
                            {"website_url", plan.Instruction.WebsiteURL}};
    base::Result<api::DedupeClaimResponse> claim = deps_.API->DedupeClaim(ctx, std::move(req));
    if (!claim) {
      if (api::IsRevoked(claim.error())) return ClientRevoked();
      return report("RETRYABLE_ERROR", "dedupe_claim_failed: " + claim.error().Message(), {});
    }
    const std::string& status = claim->Status;
    if (status == "IN_PROGRESS") {
      base::Logf("download in progress elsewhere: {}", label);
      return report("NOT_FOUND_YET", "dedupe_in_progress", {{"dedupe_key", plan.DedupeKey}});
    }
    if (status == "ALREADY_SUCCEEDED") {
      ReportData data{{"reason", "DEDUPED"}, {"dedupe_key", plan.DedupeKey}};
      if (claim->Result) {
        for (const auto& [key, value] : claim->Result->Data) data.insert_or_assign(key, value);
      }
      base::Logf("download deduped: {}", label);
      return report("SUCCESS", "", data);
    }
    if (status != "CLAIMED") return report("RETRYABLE_ERROR", "unknown_dedupe_status: " + status, {});
  }

  // Only a regular file (links followed) is a finished download. A folder,
  // a socket or the like there is no download and must not be replaced.
  // Looked at in the held folder, never by path; a folder on the way that
  // is missing, or another agent's, holds no finished download of this one.
  const download::Destination dest = DestinationOf(plan);
  std::optional<struct stat> existing;
  if (base::Result<base::Dir> dir = dest.OpenFolder()) {
    existing = dir->Stat(dest.Name(), /*follow=*/true);
  }
  if (existing) {
    if (!S_ISREG(existing->st_mode)) {
      base::Logf("invalid output path for job={}: {}", job.JobID, label);
      return report("FAILED", "invalid_output_path", {});
    }
    base::Logf("download exists: {}", label);
    return report("SUCCESS", "",
                  {{"reason", "EXISTS"}, {"file_path", plan.Output.Final}, {"dedupe_key", plan.DedupeKey}});
  }

  if (deps_.Download) return deps_.Download(ctx, plan);
  return downloadWithHeartbeat(ctx, plan);
}

}  // namespace ferrovane::worker
