/*
 * Registers this client with the job server and waits for approval. normalizeArch maps build
 * architecture names to the server's names, and needsPairing decides whether pairing is required
 * at all. runPairingFlow starts the registration on a fresh client without credentials and prints
 * the pairing code and page address. It then polls with the returned pairing id, sleeping between
 * polls, until the server answers with a final status. On approval it writes the new identity into
 * cfg and the settings file.
 */
#include "app/pairing.h"

#include <fmt/format.h>

#include <iostream>
#include <thread>

#include "api/client.h"
#include "base/context.h"
#include "base/platform.h"
#include "base/text.h"

namespace ferrovane::app {
namespace {

using namespace std::chrono_literals;

// Used when the start answer gives no positive PollAfterSeconds.
constexpr std::chrono::nanoseconds kDefaultPollWait = 3s;

}  // namespace

std::string normalizeArch(std::string_view arch) {
  const std::string key = base::ToLowerASCII(base::TrimSpace(arch));
  if (key == "amd64" || key == "x86_64") return "amd64";
  if (key == "arm64" || key == "aarch64") return "arm64";
  if (key == "386" || key == "x86" || key == "i386" || key == "i686") return "386";
  if (key == "arm") return "arm";
  // Unknown names come back untrimmed and in their original case: " X86_64 " gives "amd64", but
  // "riscv64 " stays "riscv64 ".
  return std::string(arch);
}

bool needsPairing(const config::Config& cfg) { return base::IsBlank(cfg.ClientID) || base::IsBlank(cfg.ClientToken); }

base::Status runPairingFlow(config::Config& cfg, std::string_view version, const PairingIO& io) {
  std::ostream& out = io.out != nullptr ? *io.out : std::cout;
  auto sleep = [&io](std::chrono::nanoseconds d) {
    if (io.sleep) {
      io.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };

  // A client of its own: no credentials yet, and nothing of the shared one's state.
  std::shared_ptr<api::Client> client = api::New(cfg.ServerBaseURL, "", "");
  const base::Ctx ctx = base::Context::Background();

  api::RegisterStartRequest start_req;
  start_req.ClientName = cfg.ClientName;
  start_req.Platform = std::string(base::OsName());
  start_req.Arch = normalizeArch(base::BuildArch());
  start_req.Version = std::string(version);
  base::Result<api::RegisterStartResponse> start = client->RegisterStart(ctx, start_req);
  if (!start) return base::Fail(start.error());

  std::string_view base_url = cfg.ServerBaseURL;
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  out << fmt::format("Pairing code: {}\n", start->PairingCode) << std::flush;
  out << fmt::format("Open: {}/clients/new\n", base_url) << std::flush;

  // A huge value from the server saturates instead of overflowing the wait.
  std::chrono::nanoseconds wait =
      start->PollAfterSeconds > 0 ? base::SaturatingSeconds(start->PollAfterSeconds) : kDefaultPollWait;

  api::RegisterPollRequest poll_req;
  poll_req.PairingID = start->PairingID;
  for (;;) {
    base::Result<api::RegisterPollResponse> poll = client->RegisterPoll(ctx, poll_req);
    if (!poll) return base::Fail(poll.error());

    const std::string& status = poll->Status;
    if (status == "PENDING") {
      // A positive hint replaces the wait and carries over to later polls; zero or less keeps the
      // previous wait.
      if (poll->PollAfterSeconds > 0) wait = base::SaturatingSeconds(poll->PollAfterSeconds);
      sleep(wait);
      continue;
    }
    if (status == "APPROVED") {
      if (base::IsBlank(poll->ClientID) || base::IsBlank(poll->ClientToken)) {
        return base::Fail("pairing approved but credentials missing");
      }
      cfg.ClientID = poll->ClientID;
      cfg.ClientToken = poll->ClientToken;
      cfg.PairedAt = (io.now ? io.now() : base::Time::Now()).UTC();
      // Clearing the revocation lets a client marked revoked start normally after re-pairing.
      cfg.RevokedAt.reset();
      return config::Persist(cfg);
    }
    if (status == "EXPIRED") return base::Fail("pairing expired");
    if (status == "REJECTED") return base::Fail("pairing rejected");
    // Any status other than the four known ones ends the flow rather than polling forever.
    return base::Fail(fmt::format("unknown pairing status: {}", status));
  }
}

}  // namespace ferrovane::app
