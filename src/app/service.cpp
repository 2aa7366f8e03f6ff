#include "app/service.h"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <thread>
#include <tuple>

#include "app/pairing.h"
#include "base/path.h"
#include "base/text.h"
#include "worker/stop.h"

namespace ferrovane::app {

// The count of the service's live threads. Shared with every thread, so it
// outlives the service when a thread ends last.
struct Service::Threads {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t live = 0;
};

namespace {

using worker::StopReason;

// Runs f when the scope ends.
template <class F>
class Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() { f_(); }

 private:
  F f_;
};

}  // namespace

Runnable RunnableOf(worker::Runner runner) {
  auto shared = std::make_shared<const worker::Runner>(std::move(runner));
  return [shared](const base::Ctx& run_ctx) { return shared->Run(run_ctx); };
}

Service::Service(std::shared_ptr<SharedConfig> cfg, std::string version, std::shared_ptr<api::Client> api,
                 std::shared_ptr<observe::State> state, RunnerFactory factory, Options options)
    : cfg_(std::move(cfg)),
      version_(std::move(version)),
      api_(std::move(api)),
      state_(state ? std::move(state) : observe::NewState("", "", "", 0)),
      factory_(std::move(factory)),
      options_(std::move(options)),
      threads_(std::make_shared<Threads>()) {
  std::tie(ended_, end_) = base::WithCancel(base::Context::Background());
}

std::shared_ptr<Service> NewService(std::shared_ptr<SharedConfig> cfg, std::string version,
                                    std::shared_ptr<api::Client> api, std::shared_ptr<observe::State> state,
                                    RunnerFactory factory, Service::Options options) {
  return std::make_shared<Service>(std::move(cfg), std::move(version), std::move(api), std::move(state),
                                   std::move(factory), std::move(options));
}

bool Service::spawn(std::function<void()> f) {
  std::shared_ptr<Threads> threads = threads_;
  {
    std::lock_guard lock(threads->mu);
    ++threads->live;
  }
  auto done = [threads] {
    std::lock_guard lock(threads->mu);
    --threads->live;
    threads->cv.notify_all();
  };
  try {
    std::thread([self = shared_from_this(), f = std::move(f), done]() mutable {
      {
        // Everything the thread holds is let go before it counts as ended.
        std::shared_ptr<Service> keep = std::move(self);
        std::function<void()> body = std::move(f);
        body();
      }
      done();
    }).detach();
  } catch (const std::system_error&) {
    done();
    return false;
  }
  return true;
}

bool Service::WaitThreadsDone(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(threads_->mu);
  return threads_->cv.wait_for(lock, timeout, [this] { return threads_->live == 0; });
}

std::size_t Service::ThreadCount() const {
  std::lock_guard lock(threads_->mu);
  return threads_->live;
}

bool Service::isCurrentLocked(const base::Ctx& run_ctx) const { return run_ctx_ != nullptr && run_ctx_ == run_ctx; }

bool Service::supersededLocked(const base::Ctx& run_ctx) const {
  return run_ctx_ != nullptr && run_ctx_ != run_ctx;
}

base::Status Service::Start() {
  std::lock_guard lock(mu_);
  startLocked();
  return {};
}

void Service::startLocked() {
  if (running_ || pairing_) return;

  // A stop cancels the run with its reason, which the run reads from the
  // context's error: the reason and the cancellation come at once.
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  run_ctx_ = ctx;
  cancel_run_ = cancel;

  const bool needs_pairing = !cfg_ || cfg_->With([](const config::Config& c) { return needsPairing(c); });
  bool launched = false;
  if (needs_pairing) {
    pairing_ = true;
    launched = spawn([this, ctx] { pairAndMaybeRun(ctx); });
  } else {
    running_ = true;
    // The identity may be held only in memory (an approval whose settings
    // write failed): the page shows the one this run works with.
    if (cfg_) {
      const auto [url, id] =
          cfg_->With([](const config::Config& c) { return std::pair{c.ServerBaseURL, c.ClientID}; });
      state_->SetIdentity(url, id);
    }
    state_->SetPaired(true);
    state_->SetRunning(true);
    Runnable runner = factory_ ? factory_(state_, folder_) : Runnable{};
    launched = spawn([this, runner = std::move(runner), ctx] { run(runner, ctx); });
  }
  if (!launched) {
    cancel(base::Error(base::kCancelled));
    pairing_ = false;
    endRunLocked();
    state_->Error(base::Error("could not start a thread for the run"));
  }
}

void Service::run(const Runnable& runner, const base::Ctx& run_ctx) {
  std::optional<base::Error> err;
  if (!runner) {
    err = base::Error("runner factory missing");
  } else {
    try {
      err = runner(run_ctx);
    } catch (const std::exception& e) {
      // A thread of its own must not end the process; the service goes idle.
      err = base::Error(std::string("job runner failed: ") + e.what());
    }
  }
  if (err && !base::Is(*err, base::kCancelled)) state_->Error(err);

  std::lock_guard lock(mu_);
  // Another agent has the folder at the download folder's path: no run of
  // this agent can work any more, whichever run found it.
  if (err && base::Is(*err, base::kFolderHeld) && !end_error_) {
    end_error_ = err;
    end_();
  }
  if (supersededLocked(run_ctx)) return;
  endRunLocked();
}

std::optional<base::Error> Service::EndError() const {
  std::lock_guard lock(mu_);
  return end_error_;
}

void Service::endRunLocked() {
  running_ = false;
  run_folder_.reset();
  run_ctx_.reset();
  cancel_run_ = nullptr;
  state_->SetRunning(false);
}

base::Status Service::Stop() { return Pause(); }

base::Status Service::Pause() {
  std::lock_guard lock(mu_);
  stopLocked(StopReason::kPause);
  return {};
}

base::Status Service::Shutdown() {
  std::lock_guard lock(mu_);
  stopLocked(StopReason::kShutdown);
  return {};
}

void Service::stopLocked(worker::StopReason reason) {
  if (cancel_run_) cancel_run_(worker::StopCause(reason));
  pairing_ = false;
  endRunLocked();
  state_->SetConnected(false);
}

base::Status Service::StartRePair() {
  // One hold from the shutdown to the new pairing: a Start in between would
  // find the old identity and run a job runner whose credentials are blanked
  // under it a moment later.
  std::lock_guard lock(mu_);
  stopLocked(StopReason::kShutdown);
  if (!cfg_) return base::Fail("config missing");
  base::Status cleared = cfg_->With([](config::Config& c) { return config::ClearCredentials(c); });
  if (!cleared) return cleared;
  if (api_) api_->SetCredentials("", "");
  state_->SetPaired(false);
  state_->SetConnected(false);
  startLocked();
  return {};
}

base::Status Service::TestConnection(const base::Ctx& ctx) {
  auto [test_ctx, cancel] =
      base::WithTimeout(ctx ? ctx : base::Context::Background(), options_.timings.test_timeout);
  Defer release(cancel);

  auto refuse = [this](std::string text) -> base::Status {
    base::Error err(std::move(text));
    state_->Error(err);
    state_->SetConnected(false);
    return base::Fail(err);
  };
  if (!api_) return refuse("api client missing");
  const api::Credentials creds = api_->GetCredentials();
  if (base::IsBlank(creds.client_id) || base::IsBlank(creds.client_token)) return refuse("client not paired yet");

  // Only reachability counts: the settings are not adopted.
  auto answer = api_->GetRuntimeConfig(test_ctx);
  if (!answer) {
    state_->Poll(false, options_.env.now(), answer.error());
    state_->Error(answer.error());
    return base::Fail(answer.error());
  }
  state_->Poll(true, options_.env.now(), std::nullopt);
  return {};
}

observe::Snapshot Service::Snapshot() const { return state_->Snapshot(); }

std::string Service::ConfigPath() const {
  if (!cfg_) return {};
  return cfg_->With([](const config::Config& c) { return c.ConfigPath; });
}

std::string Service::DownloadDir() const {
  if (!cfg_) return {};
  std::lock_guard lock(mu_);
  return cfg_->With([](const config::Config& c) { return c.DownloadDir; });
}

void Service::HoldFolder(std::shared_ptr<worker::DownloadFolder> folder) {
  std::lock_guard lock(mu_);
  folder_ = std::move(folder);
}

base::Status Service::UpdateDownloadDir(std::string_view path) {
  const std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return base::Fail("download path missing");
  const std::string cleaned = base::CleanPath(trimmed);

  std::lock_guard lock(mu_);
  if (!cfg_) return base::Fail("config missing");
  const bool active = running_ || pairing_;

  // The new folder is held before anything changes. A hold of this process
  // on it is kept, under the new path: a second one would conflict with it.
  std::shared_ptr<worker::DownloadFolder> next;
  bool from_run = false;
  if (folder_) {
    if (std::shared_ptr<const base::HeldFolder> held = folder_->Held(); held && held->Holds(cleaned)) {
      next = std::make_shared<worker::DownloadFolder>(cleaned, std::move(held));
    } else if (run_folder_ && run_folder_->Holds(cleaned)) {
      next = std::make_shared<worker::DownloadFolder>(cleaned, run_folder_->Held());
      from_run = true;
    } else {
      base::Result<std::shared_ptr<worker::DownloadFolder>> taken = worker::DownloadFolder::Take(cleaned);
      if (!taken) return base::Fail(taken.error());
      next = std::move(*taken);
    }
  }

  base::Status written = cfg_->With([&cleaned](config::Config& c) {
    c.DownloadDir = cleaned;
    return config::Persist(c);
  });
  if (!written) {
    if (next) {
      // No restart: the job runner goes on in the old folder, which stays
      // held until the run ends.
      if (running_ && !run_folder_ && !from_run) run_folder_ = folder_;
      if (from_run) run_folder_.reset();
      folder_ = std::move(next);
    }
    return written;
  }
  // Stored: the old folder is let go (once the run working in it is gone).
  if (next) {
    folder_ = std::move(next);
    run_folder_.reset();
  }
  if (active) {
    // The new job runner works in the new folder.
    stopLocked(StopReason::kShutdown);
    startLocked();
  }
  return {};
}

}  // namespace ferrovane::app
