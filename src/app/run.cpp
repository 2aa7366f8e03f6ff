#include "app/run.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "app/bootstrap.h"
#include "app/pairing.h"
#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/signals.h"
#include "base/time.h"
#include "webui/server.h"
#include "worker/runner.h"

namespace ferrovane::app {
namespace {

using namespace std::chrono_literals;

void waitDone(const base::Ctx& ctx) {
  while (!ctx->Done()) (void)base::SleepFor(ctx, 24h);
}

base::Status runWebUI(Components& c, const config::Config& record, const base::Ctx& stop, std::uint64_t open_files) {
  // Connections to the page take no more than a share of the descriptors, so
  // that a local client holding hundreds open leaves transfers theirs.
  const webui::Limits limits = webui::ForOpenFiles(static_cast<std::size_t>(std::min<std::uint64_t>(open_files, SIZE_MAX)));
  std::unique_ptr<webui::Server> server = webui::New(record.WebUIListenAddr, c.state, c.service, limits);
  const std::string url = server->URL();
  // Logged before the serving thread starts, so that a listen failure it
  // logs always comes after this line.
  base::Logf("local status UI listening on {}", url);
  server->Start();
  if (record.OpenBrowser) {
    if (base::Status s = webui::OpenBrowser(url); !s) base::Logf("could not open browser: {}", s.error().Message());
  }
  (void)c.service->Start();

  // Until a signal, or until the service can work no more.
  auto [until, release_until] = base::WithCancel(stop);
  {
    const base::CancelFunc end = release_until;
    std::stop_callback ended(c.service->Ended()->StopToken(), [end] { end(); });
    waitDone(until);
  }
  release_until();

  // Neither waits for the run thread: a report it is still sending is cut off
  // when the process ends.
  (void)c.service->Shutdown();
  auto [grace, release] = base::WithTimeout(base::Context::Background(), webui::kShutdownGrace);
  (void)server->Shutdown(grace);
  release();
  if (std::optional<base::Error> end = c.service->EndError()) return base::Fail(*end);
  return {};
}

base::Status runTerminal(Components& c, std::string_view version, const base::Ctx& stop) {
  // A client id or token of blanks is no identity: pair rather than run a
  // job runner the server can only refuse.
  if (needsPairing(c.cfg->Get())) {
    // Nothing else uses the record while the terminal pairing runs; it works
    // on a copy whose identity is taken over afterwards, also when only the
    // write of the settings file failed.
    config::Config record = c.cfg->Get();
    base::Status paired = runPairingFlow(record, version);
    c.cfg->With([&record](config::Config& r) {
      r.ClientID = record.ClientID;
      r.ClientToken = record.ClientToken;
      r.PairedAt = record.PairedAt;
      r.RevokedAt = record.RevokedAt;
    });
    if (!paired) return base::Fail(base::Error::Wrap("pairing failed", paired.error()));
    c.api->SetCredentials(record.ClientID, record.ClientToken);
  }

  const worker::Runner runner = c.newRunner(c.state, c.folder);
  const base::Error end = runner.Run(stop);
  // Another agent has the folder now at the download folder's path: the
  // caller says so and ends.
  if (base::Is(end, base::kFolderHeld)) return base::Fail(end);
  if (base::Is(end, worker::ErrClientRevoked)) {
    const base::Time now = base::Time::Now().UTC();
    c.cfg->With([&now](config::Config& r) { config::MarkRevoked(r, now); });
    (void)c.cfg->Persist();
    base::Log(kRevokedExit);
  }
  return {};
}

}  // namespace

base::Status Run(config::Config cfg, std::string_view version) {
  // macOS starts a process with room for 256 open files.
  const std::uint64_t open_files = base::RaiseOpenFilesLimit();
  auto shared = std::make_shared<SharedConfig>(std::move(cfg));
  base::Result<std::shared_ptr<Components>> components = Bootstrap(shared, version);
  if (!components) {
    // Another agent on the download folder (or on a folder above it) ends
    // the program with a status of its own: the refusal goes to the caller,
    // which logs it.
    if (base::Is(components.error(), base::kFolderHeld)) return base::Fail(components.error());
    base::Log(components.error().Message());
    return {};
  }
  // What start-up made lives until the process ends (the caller ends it
  // without running destructors), the hold on the download folder with it:
  // no other agent takes the folder while a transfer of this one winds down.
  static std::shared_ptr<Components> kept;
  kept = *components;
  Components& c = **components;

  // From here on SIGINT and SIGTERM no longer end the process by themselves.
  base::Result<std::unique_ptr<base::SignalContext>> signals =
      base::SignalContext::Notify(base::Context::Background(), {SIGINT, SIGTERM});
  if (!signals) return base::Fail(signals.error());
  const base::Ctx stop = (*signals)->Context();

  const config::Config record = c.cfg->Get();
  if (record.EnableWebUI && !record.Headless) return runWebUI(c, record, stop, open_files);
  return runTerminal(c, version, stop);
}

}  // namespace ferrovane::app
