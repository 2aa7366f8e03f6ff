#pragma once
// Start-up: checks the settings record and builds the shared components (the
// job-server client, the transfer HTTP client, the status store with the log
// tee, the runtime-settings holder and the application service) that live
// until the process ends.
//
//   auto cfg = std::make_shared<app::SharedConfig>(config::Load(argc, argv));
//   base::Result<std::shared_ptr<app::Components>> c = app::Bootstrap(cfg, "main");
//   if (!c) { base::Log(c.error().Message()); return; }   // a refusal
//   (*c)->service->Start();

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.h"
#include "app/service.h"
#include "base/error.h"
#include "base/http.h"
#include "base/time.h"
#include "config/config.h"
#include "observe/observer.h"
#include "observe/state.h"
#include "runtime/config.h"
#include "runtime/config_manager.h"
#include "worker/download_folder.h"
#include "worker/runner.h"

namespace ferrovane::app {

// How many log lines the status store keeps.
inline constexpr std::int64_t kLogRingLines = 200;

// The refusal after the server answered the first runtime-settings fetch with
// a revocation.
inline constexpr std::string_view kRevokedRefusal = "client revoked or deleted by server";

// What start-up made; each part lives until the process ends.
struct Components {
  std::shared_ptr<SharedConfig> cfg;
  std::shared_ptr<api::Client> api;
  std::shared_ptr<base::HttpClient> transfer_http;  // no overall time-out, follows redirects
  std::string irc_nick;                              // read once, at start-up
  std::shared_ptr<observe::State> state;
  std::shared_ptr<runtime::ConfigManager> runtime_config;
  std::shared_ptr<Service> service;
  // The download folder start-up took, held; the service works in it (and
  // moves it, UpdateDownloadDir), the terminal mode's runner too.
  std::shared_ptr<worker::DownloadFolder> folder;

  // The runner factory: a new job runner reporting to observer, working in
  // folder, on the runtime-settings holder, its client id read from the
  // settings record now, so a runner made after a pairing uses the new one.
  std::function<worker::Runner(std::shared_ptr<observe::Observer> observer,
                               std::shared_ptr<worker::DownloadFolder> folder)>
      newRunner;
};

// What start-up takes from outside, replaceable in tests.
struct BootstrapOptions {
  // The time a revocation is recorded at (taken in UTC); base::Time::Now when empty.
  std::function<base::Time()> now;
  // Where the IRC nick comes from; the process environment and the default
  // nick file when empty.
  std::function<config::ClientsConfig()> load_clients;
  Service::Options service;
};

// The runtime settings start-up begins with: the record's local heartbeat,
// lease extension, dedupe lifetime and parallel downloads, a 60 s poll
// interval, no bandwidth limit and no name, defaults applied.
runtime::Config InitialRuntimeConfig(const config::Config& cfg);

// Adopts a client name assigned by the server: into the status store, and,
// when it differs from the record's, into the record and the settings file
// ("persist client name failed: <error>" is logged when the write fails).
// The runtime-settings holder calls it after every successful refresh.
void onRuntimeConfigUpdate(SharedConfig& cfg, observe::State& state, const runtime::Config& rc);

// Checks the record and builds the components, in this order: refuses
// without a server base URL ("SERVER_BASE_URL missing"), without a download
// folder ("DOWNLOAD_DIR missing"), with a folder that names the home folder
// by "~" while HOME is unset ("DOWNLOAD_DIR "~/x" names the home folder, but
// HOME is not set"), or with a revoked identity unless
// re-pairing was asked for ("client is marked revoked since <time>; please
// re-pair manually (--re-pair)"); holds the download folder for the life of
// the service, which it is handed to (worker::DownloadFolder::Take: made
// when missing; refuses with "another agent is using the download folder
// "<folder>"", or "the download folder "<folder>" lies inside "<held>",
// which another agent is using", identity base::kFolderHeld, when another
// agent holds it or a folder above it, or with the error of making or
// opening it); clears the stored identity for re-pairing;
// makes the clients, reads the IRC nick, makes the status store and tees
// every log line into it from then on; makes the runtime-settings holder
// and, with a stored identity, fetches the runtime settings once: a
// revocation answer marks the identity revoked, writes the settings file and
// refuses with "client revoked or deleted by server"; another failure is
// logged and the local values stay; finally makes the application service.
// A refusal is the returned error; its text says why the program will not
// start.
base::Result<std::shared_ptr<Components>> Bootstrap(std::shared_ptr<SharedConfig> cfg, std::string_view version,
                                                    const BootstrapOptions& options = {});

}  // namespace ferrovane::app
