// Pairing through the status page: the pairing thread of the service.

#include <fmt/format.h>

#include "app/pairing.h"
#include "app/service.h"
#include "base/platform.h"
#include "base/text.h"

namespace ferrovane::app {
namespace {

// Texts the status page shows during pairing: while waiting for approval, and for the two answers
// after which a fresh code is requested.
constexpr std::string_view kWaiting = "Warte auf Bestätigung";
constexpr std::string_view kExpired = "Code abgelaufen, neuer Code wird erstellt";
constexpr std::string_view kRejected = "Pairing abgelehnt, neuer Code wird erstellt";

// Trailing slashes are cut first, so "host//" and "host" both give "host/clients/new".
std::string PairingPageURL(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return fmt::format("{}/clients/new", base_url);
}

}  // namespace

// Each turn of the outer loop asks for a code and polls until an answer ends it. At the end the
// pairing mark is cleared only if no newer run has taken this run's place, so a newer pairing
// thread keeps its mark.
void Service::pairAndMaybeRun(const base::Ctx& run_ctx) {
  if (!cfg_) {
    state_->PairingFailed(base::Error("config missing"));
  } else {
    const std::string base_url = cfg_->With([](const config::Config& c) { return c.ServerBaseURL; });
    // A client of its own: no credentials, nothing shared with the job runner's.
    const std::shared_ptr<api::Client> client = api::New(base_url, "", "");
    const std::string pairing_url = PairingPageURL(base_url);
    const std::string platform =
        options_.env.platform.empty() ? std::string(base::OsName()) : options_.env.platform;
    const std::string arch = normalizeArch(options_.env.arch.empty() ? base::BuildArch() : options_.env.arch);

    auto failed = [this](const base::Error& err) {
      state_->PairingFailed(err);
      state_->Error(err);
    };

    // Only EXPIRED or REJECTED set new_code again, so every other ending leaves the loop after one
    // code.
    bool new_code = true;
    while (new_code) {
      new_code = false;
      // A stop that came while the last code ran out ends the thread here, without asking for
      // another code.
      if (run_ctx->Done()) break;

      api::RegisterStartRequest start_req;
      start_req.ClientName = cfg_->With([](const config::Config& c) { return c.ClientName; });
      start_req.Platform = platform;
      start_req.Arch = arch;
      start_req.Version = version_;
      base::Result<api::RegisterStartResponse> start = client->RegisterStart(run_ctx, start_req);
      if (!start) {
        failed(start.error());
        break;
      }
      // A PollAfterSeconds of 0 or less falls back to timings.pairing_poll_wait (3 s by default).
      state_->StartPairing(start->PairingCode, pairing_url, start->ExpiresAt);
      // A huge value from the server saturates instead of overflowing the wait.
      std::chrono::nanoseconds wait = start->PollAfterSeconds > 0 ? base::SaturatingSeconds(start->PollAfterSeconds)
                                                                  : options_.timings.pairing_poll_wait;

      api::RegisterPollRequest poll_req;
      poll_req.PairingID = start->PairingID;
      for (;;) {
        // The sleep fails only once run_ctx stops; the thread then ends and leaves the page
        // untouched.
        if (!options_.env.sleep(run_ctx, wait)) break;  // stopped: the display stays as it is
        base::Result<api::RegisterPollResponse> poll = client->RegisterPoll(run_ctx, poll_req);
        if (!poll) {
          failed(poll.error());
          break;
        }
        const std::string& status = poll->Status;
        if (status == "PENDING") {
          state_->PairingPending(kWaiting);
          // A PENDING answer without a positive wait keeps the previous wait.
          if (poll->PollAfterSeconds > 0) wait = base::SaturatingSeconds(poll->PollAfterSeconds);
          continue;
        }
        if (status == "EXPIRED" || status == "REJECTED") {
          state_->PairingPending(status == "EXPIRED" ? kExpired : kRejected);
          new_code = true;
          break;
        }
        if (status == "APPROVED") {
          approve(run_ctx, *poll, base_url);
          break;
        }
        // Any other status ends pairing for good; no new code is requested.
        state_->PairingFailed(base::Error(fmt::format("unknown pairing status: {}", status)));
        break;
      }
    }
  }

  std::lock_guard lock(mu_);
  if (!supersededLocked(run_ctx)) pairing_ = false;
}

void Service::approve(const base::Ctx& run_ctx, const api::RegisterPollResponse& answer,
                      const std::string& base_url) {
  // Nothing is stored, and the pairing thread then ends.
  if (base::IsBlank(answer.ClientID) || base::IsBlank(answer.ClientToken)) {
    state_->PairingFailed(base::Error("pairing approved but credentials missing"));
    return;
  }
  const base::Time paired_at = options_.env.now().UTC();
  auto store = [&](config::Config& c) {
    c.ClientID = answer.ClientID;
    c.ClientToken = answer.ClientToken;
    c.PairedAt = paired_at;
    c.RevokedAt.reset();
  };

  bool current = false;
  bool stored = false;
  {
    std::lock_guard lock(mu_);
    // Deciding, storing and setting running_ in one hold means a Start arriving now sees the run
    // as active.
    current = isCurrentLocked(run_ctx);
    if (current) {
      cfg_->With(store);
      stored = true;
      running_ = true;
    } else {
      // Stopped or superseded while the answer was on its way: the approval
      // is still kept when nothing has taken the identity's place, but it
      // sets no marks and shows nothing.
      stored = cfg_->With([&](config::Config& c) {
        // The identity is written only while the record still has none, so one stored by a newer
        // pairing is never overwritten.
        if (!needsPairing(c)) return false;
        store(c);
        return true;
      });
    }
    if (stored && api_) api_->SetCredentials(answer.ClientID, answer.ClientToken);
  }
  if (!current) {
    // Nothing is shown for a stale approval, so a failed write is dropped here.
    if (stored) (void)cfg_->Persist();
    return;
  }

  // The file is written without the service lock; a stop during the write is caught by the check
  // that follows.
  base::Status written = cfg_->Persist();
  std::shared_ptr<worker::DownloadFolder> folder;
  {
    std::lock_guard lock(mu_);
    if (!isCurrentLocked(run_ctx)) return;  // stopped meanwhile: nothing more to show or run
    if (!written) {
      // The identity stays in memory, so a later Start runs with it.
      running_ = false;
      state_->PairingFailed(written.error());
      return;
    }
    state_->PairingApproved(answer.ClientID);
    state_->SetIdentity(base_url, answer.ClientID);
    state_->SetRunning(true);
    folder = folder_;
  }
  // The factory is called without the service lock, as RunnerFactory allows for the pairing
  // thread; the folder was copied under the lock.
  Runnable runner = factory_ ? factory_(state_, std::move(folder)) : Runnable{};
  run(runner, run_ctx);
}

}  // namespace ferrovane::app
