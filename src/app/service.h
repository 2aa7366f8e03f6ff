#pragma once
// The application service of the web-UI mode: owns the job runner, at most
// one run marked active at a time, each on a thread of its own. A run is
// either a runner thread or, when no identity is stored, a pairing thread
// that pairs through the status page and then runs the job runner itself.
// The web UI drives it through webui::service (Start, StartRePair, Stop,
// TestConnection); start-up calls Start once and Shutdown on a signal.
//
//   auto cfg = std::make_shared<app::SharedConfig>(std::move(record));
//   auto svc = app::NewService(cfg, "main", api_client, state,
//                              [&](std::shared_ptr<observe::Observer> obs,
//                                  std::shared_ptr<worker::DownloadFolder> folder) {
//                                return app::RunnableOf(newRunner(std::move(obs), std::move(folder)));
//                              });
//   svc->Start();
//   ...                       // wait for SIGINT/SIGTERM
//   svc->Shutdown();          // cancels the run, does not wait for it
//
// Threads: every run thread is detached and holds the service (and so
// everything the service holds) alive until it ends; nothing here is a
// static. The run threads never outlive what they use, whatever the order
// in which the program lets go of its references.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/time.h"
#include "config/config.h"
#include "observe/observer.h"
#include "observe/state.h"
#include "webui/server.h"
#include "worker/download_folder.h"
#include "worker/runner.h"
#include "worker/stop.h"

namespace ferrovane::app {

// The one settings record of the process, shared by the service, the runner
// factory and the runtime-settings update callback, which read and write it
// from different threads. Every access goes through its lock.
//
// Lock order: the service lock may be held while taking this lock, never the
// other way round; f passed to With must not take the service lock, log, or
// call back into the service.
class SharedConfig {
 public:
  explicit SharedConfig(config::Config cfg = {}) : cfg_(std::move(cfg)) {}
  SharedConfig(const SharedConfig&) = delete;
  SharedConfig& operator=(const SharedConfig&) = delete;

  // A copy of the record as it is now.
  config::Config Get() const {
    std::lock_guard lock(mu_);
    return cfg_;
  }

  // Runs f(record) under the lock and returns its result. f must not let a
  // reference to the record escape.
  template <class F>
  decltype(auto) With(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(cfg_);
  }
  template <class F>
  decltype(auto) With(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(std::as_const(cfg_));
  }

  // Writes the record as it is now to its settings file (config::Persist),
  // holding the lock across the write, so that writes from several threads
  // reach the file in the order of the changes they carry.
  base::Status Persist() const {
    std::lock_guard lock(mu_);
    return config::Persist(cfg_);
  }

 private:
  mutable std::mutex mu_;
  config::Config cfg_;
};

// A job runner ready to run, as the service sees it: blocks until run_ctx is
// cancelled or the server revokes the client, and returns run_ctx's
// cancellation error or worker::ErrClientRevoked (worker::Runner::Run).
using Runnable = std::function<base::Error(const base::Ctx& run_ctx)>;

// Makes a new job runner reporting to observer and working in folder (the
// service's held download folder; null when the service holds none), filled
// from the settings record at the time of the call. Called under the service
// lock by Start (so it must not call into the service) and without it by the
// pairing thread after an approval.
using RunnerFactory = std::function<Runnable(std::shared_ptr<observe::Observer> observer,
                                             std::shared_ptr<worker::DownloadFolder> folder)>;

// A Runnable over a job runner (kept alive by the Runnable).
Runnable RunnableOf(worker::Runner runner);

// Fixed waits of the service; the defaults are the real values.
struct ServiceTimings {
  // TestConnection gives up after this long, whatever its caller allows.
  std::chrono::nanoseconds test_timeout = std::chrono::seconds(10);
  // The wait before a pairing poll when the server names none.
  std::chrono::nanoseconds pairing_poll_wait = std::chrono::seconds(3);
};

// Clock, waits and platform names of the service; the defaults are the real ones.
struct ServiceEnv {
  // Wall-clock time: the last poll of a connection test, a pairing's PairedAt (taken in UTC).
  std::function<base::Time()> now = [] { return base::Time::Now(); };
  // The wait before every pairing poll: d, or until ctx stops (then ctx's error).
  std::function<base::Status(const base::Ctx&, std::chrono::nanoseconds)> sleep = base::SleepFor;
  // Sent with the pairing start; base::OsName() when empty.
  std::string platform;
  // Sent with the pairing start, normalised (normalizeArch); base::BuildArch() when empty.
  std::string arch;
};

class Service final : public webui::service, public std::enable_shared_from_this<Service> {
 public:
  struct Options {
    ServiceTimings timings;
    ServiceEnv env;
  };

  // Use NewService: the run threads need the service to be owned by a shared_ptr.
  Service(std::shared_ptr<SharedConfig> cfg, std::string version, std::shared_ptr<api::Client> api,
          std::shared_ptr<observe::State> state, RunnerFactory factory, Options options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() override = default;

  // Starts a run unless one is marked active (then nothing changes). With a
  // blank client id or token in the settings record it starts the pairing
  // thread; otherwise it marks the status store paired and running, makes a
  // job runner and starts the runner thread. Every run gets a fresh context
  // that only a stop cancels, with the stop's reason as the cause
  // (worker::StopReasonOf reads it). Never fails.
  base::Status Start() override;

  // Pause (the page's stop button).
  base::Status Stop() override;
  // Cancel the run's context with the reason (worker::StopCause of a pause or
  // a shutdown), clear both marks and the run, and mark the status store not
  // running and not connected. Does not wait for the stopped thread; also
  // done when nothing runs. Never fail.
  base::Status Pause();
  base::Status Shutdown();

  // Shuts the run down, clears the stored identity and rewrites the settings
  // file, blanks the shared API client's credentials, marks the status store
  // unpaired and not connected, and starts pairing; all in one hold of the
  // service lock, so no Start can run a job runner in between. The error of
  // the settings-file write is returned unchanged; the run is then stopped,
  // the record's identity cleared in memory, and nothing more happens.
  base::Status StartRePair() override;

  // Asks the job server for its runtime settings with the API client's
  // credentials, bounded by timings.test_timeout (and by ctx). Success (also
  // when the server has no settings, 404) is recorded as a connected poll;
  // a failure as a failed poll and the last error, and returned unchanged.
  // "api client missing" / "client not paired yet" without a request.
  base::Status TestConnection(const base::Ctx& ctx) override;

  // The status store's record.
  observe::Snapshot Snapshot() const;
  // The settings file's path.
  std::string ConfigPath() const;
  // The download folder of the settings record.
  std::string DownloadDir() const;
  // Takes over the held download folder of the record (start-up took it):
  // from now on every run works in it, and the hold follows the folder
  // (UpdateDownloadDir).
  void HoldFolder(std::shared_ptr<worker::DownloadFolder> folder);
  // Trims and cleans path, stores it as the download folder and writes the
  // settings file; a run that is marked active is then restarted so its job
  // runner takes the new folder. "download path missing", "config missing",
  // or the write's error (the new folder stays in the record, no restart).
  // While the service holds its folder, the new one is held before anything
  // changes: when another agent holds it, worker::DownloadFolder::Take's
  // error is returned and the record, the file and the hold stay as they
  // were. The old folder is let go once the change is stored (and the run
  // that worked in it has wound down), or, when only the write failed, once
  // the run still working in it ends. The same folder again, by whatever
  // path, keeps its hold.
  base::Status UpdateDownloadDir(std::string_view path);

  // Stops once a run has ended because another agent holds the folder now
  // at the download folder's path (worker::Runner::Run's base::kFolderHeld):
  // the agent can work no more and ends. EndError then gives that error.
  base::Ctx Ended() const { return ended_; }
  std::optional<base::Error> EndError() const;

  // Waits until every thread the service has started has ended; false when
  // timeout passed first. The service's own flow never waits for a run;
  // this is for tests and for an orderly end of the process.
  bool WaitThreadsDone(std::chrono::nanoseconds timeout) const;
  // How many threads of the service are still running (a stopped run's
  // thread counts until it has wound down).
  std::size_t ThreadCount() const;

 private:
  struct Threads;

  // Start and Shutdown with the service lock held.
  void startLocked();
  void stopLocked(worker::StopReason reason);
  // Forgets the current run (its context and its cancel) and shows
  // the service as not running (mu_ held).
  void endRunLocked();
  // True while this run is the service's current run (mu_ held).
  bool isCurrentLocked(const base::Ctx& run_ctx) const;
  // A run is superseded when the service holds a run context other than its own (mu_ held).
  bool supersededLocked(const base::Ctx& run_ctx) const;
  // Runs f on a detached thread that keeps this service alive; false when
  // no thread could be made.
  bool spawn(std::function<void()> f);

  // The runner thread's body (and the pairing thread's after an approval).
  void run(const Runnable& runner, const base::Ctx& run_ctx);
  // The pairing thread's body.
  void pairAndMaybeRun(const base::Ctx& run_ctx);
  // The pairing thread after "APPROVED": store the identity, then run the
  // job runner on this thread.
  void approve(const base::Ctx& run_ctx, const api::RegisterPollResponse& answer, const std::string& base_url);

  const std::shared_ptr<SharedConfig> cfg_;
  const std::string version_;
  const std::shared_ptr<api::Client> api_;
  const std::shared_ptr<observe::State> state_;
  const RunnerFactory factory_;
  const Options options_;
  const std::shared_ptr<Threads> threads_;

  mutable std::mutex mu_;  // the service lock: guards the run fields and marks below
  base::Ctx run_ctx_;
  base::CancelCauseFunc cancel_run_;
  bool running_ = false;
  bool pairing_ = false;
  // The record's download folder, while the service holds it (HoldFolder).
  std::shared_ptr<worker::DownloadFolder> folder_;
  // The folder the current run works in, when a change whose write failed
  // left the record naming another; let go when the run ends.
  std::shared_ptr<worker::DownloadFolder> run_folder_;

  // Ended() and its cause.
  base::Ctx ended_;
  base::CancelFunc end_;
  std::optional<base::Error> end_error_;  // guarded by mu_
};

// A new service over the shared settings record, the program's version text
// (sent when pairing), the shared API client, the status store and the
// runner factory. No run yet. A missing status store is replaced by one of
// its own.
std::shared_ptr<Service> NewService(std::shared_ptr<SharedConfig> cfg, std::string version,
                                    std::shared_ptr<api::Client> api, std::shared_ptr<observe::State> state,
                                    RunnerFactory factory, Service::Options options = {});

}  // namespace ferrovane::app
