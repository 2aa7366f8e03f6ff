#include "app/bootstrap.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/context.h"
#include "base/http.h"
#include "base/log.h"
#include "base/text.h"
#include "observe/logwriter.h"
#include "worker/job_server.h"

namespace ferrovane::app {

runtime::Config InitialRuntimeConfig(const config::Config& cfg) {
  runtime::Config rc;
  rc.PollIntervalSec = 60;
  rc.MaxParallelDownloads = cfg.MaxConcurrentDownloads;
  rc.BandwidthLimitKiBPerSec = 0;
  rc.HeartbeatIntervalSec = std::chrono::duration_cast<std::chrono::seconds>(cfg.HeartbeatInterval).count();
  rc.HeartbeatExtendSec = cfg.HeartbeatExtendSeconds;
  rc.DedupeClaimTTLSec = cfg.DedupeClaimTTLSeconds;
  return rc.WithDefaults();
}

void onRuntimeConfigUpdate(SharedConfig& cfg, observe::State& state, const runtime::Config& rc) {
  if (rc.ClientName.empty()) return;
  state.SetClientName(rc.ClientName);
  const bool changed = cfg.With([&](config::Config& c) {
    if (c.ClientName == rc.ClientName) return false;
    c.ClientName = rc.ClientName;
    return true;
  });
  if (!changed) return;
  // The record may have changed again in between; the file gets it as it is now.
  if (base::Status s = cfg.Persist(); !s) base::Logf("persist client name failed: {}", s.error().Message());
}

base::Result<std::shared_ptr<Components>> Bootstrap(std::shared_ptr<SharedConfig> cfg, std::string_view version,
                                                    const BootstrapOptions& options) {
  // Start-up runs before any other thread shares the record; the lock is
  // taken all the same, so every access goes through it.
  const config::Config initial = cfg->Get();
  if (initial.ServerBaseURL.empty()) return base::Fail("SERVER_BASE_URL missing");
  // Without a scheme libcurl would guess plain HTTP and send the pairing, the
  // token and every report in the clear.
  if (!base::HasHttpScheme(initial.ServerBaseURL)) {
    return base::Fail(fmt::format("SERVER_BASE_URL {} does not start with http:// or https://",
                                  base::Quote(initial.ServerBaseURL)));
  }
  if (initial.DownloadDir.empty()) return base::Fail("DOWNLOAD_DIR missing");
  // A "~" that the settings could not expand would otherwise become a folder
  // named "~" in the working folder.
  if (config::NamesHomeFolder(initial.DownloadDir)) {
    return base::Fail(fmt::format("DOWNLOAD_DIR {} names the home folder, but HOME is not set",
                                  base::Quote(initial.DownloadDir)));
  }
  if (initial.RevokedAt && !initial.RePair) {
    return base::Fail(fmt::format("client is marked revoked since {}; please re-pair manually (--re-pair)",
                                  base::FormatRFC3339Seconds(*initial.RevokedAt)));
  }
  // One agent per download folder: two writing one partial file corrupt it.
  // Held before anything is written, fetched or started, and for as long
  // as the service lives (the process).
  base::Result<std::shared_ptr<worker::DownloadFolder>> folder = worker::DownloadFolder::Take(initial.DownloadDir);
  if (!folder) return base::Fail(folder.error());
  if (initial.RePair) {
    // A failure to write the file leaves the identity cleared in memory; pairing follows all the same.
    cfg->With([](config::Config& c) { (void)config::ClearCredentials(c); });
  }

  auto c = std::make_shared<Components>();
  c->cfg = cfg;
  c->folder = std::move(*folder);
  const config::Config record = cfg->Get();
  c->api = api::New(record.ServerBaseURL, record.ClientID, record.ClientToken);

  base::HttpClientOptions transfer_options;
  transfer_options.timeout = std::chrono::milliseconds(0);
  transfer_options.follow_redirects = true;
  c->transfer_http = std::make_shared<base::HttpClient>(transfer_options);

  c->irc_nick = (options.load_clients ? options.load_clients() : config::LoadClientsConfig()).IRCNick;

  c->state = observe::NewState(record.ServerBaseURL, record.ClientID, record.ClientName, kLogRingLines);
  // The tee keeps the store alive: a thread may log until the process ends.
  base::SetLogTee([state = c->state](std::string_view block) { observe::LogWriter{state.get()}(block); });

  c->runtime_config = runtime::NewConfigManager(
      c->api, InitialRuntimeConfig(record),
      [cfg, state = c->state](const runtime::Config& rc) { onRuntimeConfigUpdate(*cfg, *state, rc); });

  if (!record.ClientID.empty() && !record.ClientToken.empty()) {
    // Nothing cancels this fetch; the client's own time-out bounds it.
    if (base::Status s = c->runtime_config->Refresh(base::Context::Background()); !s) {
      if (api::IsRevoked(s.error())) {
        const base::Time now = (options.now ? options.now() : base::Time::Now()).UTC();
        cfg->With([&](config::Config& r) { config::MarkRevoked(r, now); });
        (void)cfg->Persist();
        return base::Fail(std::string(kRevokedRefusal));
      }
      base::Logf("runtime config refresh failed, using local defaults: {}", s.error().Message());
    }
  }

  c->newRunner = [cfg, api = c->api, http = c->transfer_http, nick = c->irc_nick, rc = c->runtime_config](
                     std::shared_ptr<observe::Observer> observer, std::shared_ptr<worker::DownloadFolder> run_folder) {
    worker::RunnerDeps d;
    d.API = worker::JobServerFor(api);
    // The local heartbeat and dedupe values reach the runner through the
    // holder, which start-up seeded with them (InitialRuntimeConfig).
    d.RuntimeConfig = rc;
    d.DLHTTP = http;
    d.ClientID = cfg->With([](const config::Config& rec) { return rec.ClientID; });
    d.Folder = std::move(run_folder);
    d.IRCNick = nick;
    d.Observer = std::move(observer);
    return worker::Runner(std::move(d));
  };

  c->service = NewService(
      cfg, std::string(version), c->api, c->state,
      [factory = c->newRunner](std::shared_ptr<observe::Observer> observer,
                               std::shared_ptr<worker::DownloadFolder> run_folder) {
        return RunnableOf(factory(std::move(observer), std::move(run_folder)));
      },
      options.service);
  c->service->HoldFolder(c->folder);
  return c;
}

}  // namespace ferrovane::app
