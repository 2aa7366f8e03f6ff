#pragma once
// Fakes for the application service's tests: a scripted job runner and a
// factory that keeps every runner it makes, a pairing wait that ends only when
// the test lets it, a clock that can be held, and a harness wiring a service
// to them over a temporary settings file.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/client.h"
#include "app/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "observe/state.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "worker/runner.h"
#include "worker/stop.h"

namespace ferrovane::app::testfakes {

using namespace std::chrono_literals;

using ferrovane::testing::WaitFor;

// One job runner made by the fake factory. Run records its context and waits
// until the context stops or the test ends it with Finish.
class FakeRunner {
 public:
  base::Error Run(const base::Ctx& ctx) {
    std::unique_lock lock(mu_);
    ctx_ = ctx;
    started_ = true;
    reason_at_start_ = worker::StopReasonOf(ctx);
    cv_.notify_all();
    cv_.wait(lock, ctx->StopToken(), [this] { return finish_.has_value(); });
    base::Error result = finish_.value_or(base::Error(base::kCancelled));
    if (!finish_) {
      stopped_ = true;
      reason_at_stop_ = worker::StopReasonOf(ctx);
      cv_.notify_all();
      cv_.wait(lock, [this] { return !hold_ || released_; });
      result = ctx->Err().value_or(base::Error(base::kCancelled));
    }
    returned_ = true;
    cv_.notify_all();
    return result;
  }

  // Run returns err (now, or as soon as it starts).
  void Finish(base::Error err) {
    std::lock_guard lock(mu_);
    finish_ = std::move(err);
    cv_.notify_all();
  }
  // Once its context stops, Run waits for Release before it returns.
  void HoldAfterStop() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  bool WaitStarted(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return started_; });
  }
  bool WaitReturned(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return returned_; });
  }
  // Waits until Run has seen its context stop (and read the stop reason).
  bool WaitStopped(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return stopped_ || returned_; });
  }

  bool Returned() const {
    std::lock_guard lock(mu_);
    return returned_;
  }
  base::Ctx Ctx() const {
    std::lock_guard lock(mu_);
    return ctx_;
  }
  std::optional<worker::StopReason> ReasonAtStart() const {
    std::lock_guard lock(mu_);
    return reason_at_start_;
  }
  // The stop reason read when the context stopped; nullopt when it never
  // stopped or stopped without one.
  std::optional<worker::StopReason> ReasonAtStop() const {
    std::lock_guard lock(mu_);
    return reason_at_stop_;
  }

  // What the factory read from the settings record when it made this runner.
  std::string download_dir;
  // The path of the folder the service gave it; empty when none.
  std::string folder;
  std::string client_id;
  std::shared_ptr<observe::Observer> observer;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  base::Ctx ctx_;
  bool started_ = false;
  bool returned_ = false;
  bool hold_ = false;
  bool released_ = false;
  std::optional<base::Error> finish_;
  std::optional<worker::StopReason> reason_at_start_;
  bool stopped_ = false;
  std::optional<worker::StopReason> reason_at_stop_;
};

// A runner factory that keeps every runner it makes, reading the settings
// record at each call as the real one does.
class FakeFactory {
 public:
  explicit FakeFactory(std::shared_ptr<SharedConfig> cfg) : shared_(std::make_shared<Shared>()) {
    shared_->cfg = std::move(cfg);
  }

  RunnerFactory Get() const {
    return [shared = shared_](std::shared_ptr<observe::Observer> observer,
                              std::shared_ptr<worker::DownloadFolder> folder) -> Runnable {
      auto runner = std::make_shared<FakeRunner>();
      runner->observer = std::move(observer);
      // Only the folder's path: a runner the factory keeps must not keep its hold.
      if (folder) runner->folder = folder->Path();
      shared->cfg->With([&](const config::Config& c) {
        runner->download_dir = c.DownloadDir;
        runner->client_id = c.ClientID;
      });
      {
        std::lock_guard lock(shared->mu);
        shared->runners.push_back(runner);
        shared->cv.notify_all();
      }
      return [runner](const base::Ctx& ctx) { return runner->Run(ctx); };
    };
  }

  std::size_t Count() const {
    std::lock_guard lock(shared_->mu);
    return shared_->runners.size();
  }
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, timeout, [&] { return shared_->runners.size() >= n; });
  }
  std::shared_ptr<FakeRunner> Runner(std::size_t i) const {
    std::lock_guard lock(shared_->mu);
    return i < shared_->runners.size() ? shared_->runners[i] : nullptr;
  }
  std::vector<std::shared_ptr<FakeRunner>> All() const {
    std::lock_guard lock(shared_->mu);
    return shared_->runners;
  }

 private:
  struct Shared {
    std::shared_ptr<SharedConfig> cfg;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<FakeRunner>> runners;
  };
  std::shared_ptr<Shared> shared_;
};

// The pairing wait: each call records its length and ends only when the test
// grants it (or at once in auto mode), or with the context's error when the
// context stops first.
class StepSleep {
 public:
  std::function<base::Status(const base::Ctx&, std::chrono::nanoseconds)> Fn() const {
    return [shared = shared_](const base::Ctx& ctx, std::chrono::nanoseconds d) -> base::Status {
      std::unique_lock lock(shared->mu);
      shared->waits.push_back(d);
      shared->cv.notify_all();
      bool granted = shared->cv.wait(lock, ctx->StopToken(), [&] { return shared->autogrant || shared->grants > 0; });
      if (!granted) return base::Fail(ctx->Err().value_or(base::Error(base::kCancelled)));
      if (!shared->autogrant) --shared->grants;
      return {};
    };
  }

  void Grant(int n = 1) {
    std::lock_guard lock(shared_->mu);
    shared_->grants += n;
    shared_->cv.notify_all();
  }
  void AutoGrant() {
    std::lock_guard lock(shared_->mu);
    shared_->autogrant = true;
    shared_->cv.notify_all();
  }
  // Until n waits have begun in total.
  bool WaitForWaits(std::size_t n, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, timeout, [&] { return shared_->waits.size() >= n; });
  }
  std::vector<std::chrono::nanoseconds> Waits() const {
    std::lock_guard lock(shared_->mu);
    return shared_->waits;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::vector<std::chrono::nanoseconds> waits;
    int grants = 0;
    bool autogrant = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A fixed wall clock that can be held: while held, a call waits until Release.
class HeldClock {
 public:
  explicit HeldClock(base::Time t) : shared_(std::make_shared<Shared>()) { shared_->t = t; }

  std::function<base::Time()> Fn() const {
    return [shared = shared_] {
      std::unique_lock lock(shared->mu);
      ++shared->calls;
      shared->cv.notify_all();
      shared->cv.wait(lock, [&] { return !shared->held; });
      return shared->t;
    };
  }
  void Hold() {
    std::lock_guard lock(shared_->mu);
    shared_->held = true;
  }
  void Release() {
    std::lock_guard lock(shared_->mu);
    shared_->held = false;
    shared_->cv.notify_all();
  }
  bool WaitForCalls(int n, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, timeout, [&] { return shared_->calls >= n; });
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    base::Time t;
    bool held = false;
    int calls = 0;
  };
  std::shared_ptr<Shared> shared_;
};

inline const base::Time kNow = base::Time::Date(2024, 5, 1, 12, 0, 0, 500'000'000);

// A service over a settings file in a fresh folder, fake runners, a
// step-by-step pairing wait and a fixed clock. Shut down and waited for on
// destruction.
struct Harness {
  explicit Harness(const std::string& server_url, const std::string& client_id = "cid",
                   const std::string& token = "tok") {
    config::Config record;
    record.ConfigPath = (dir / "ferrovane" / "client.json").string();
    record.ServerBaseURL = server_url;
    record.ClientID = client_id;
    record.ClientToken = token;
    record.ClientName = "box";
    record.DownloadDir = (dir / "dl").string();
    cfg = std::make_shared<SharedConfig>(record);
    factory = std::make_unique<FakeFactory>(cfg);
    api = api::New(server_url, client_id, token);
    state = observe::NewState(server_url, client_id, "box", 200);
    options.timings.test_timeout = 10s;
    options.env.now = clock.Fn();
    options.env.sleep = sleep.Fn();
    options.env.platform = "darwin";
    options.env.arch = "aarch64";
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  ~Harness() {
    if (svc) {
      svc->Shutdown();
      clock.Release();
      for (const auto& r : factory->All()) r->Release();
      EXPECT_TRUE(svc->WaitThreadsDone(10s)) << "a run thread did not end";
    }
  }

  // Makes the service (after the test has adjusted cfg, api or options).
  Service& Make() {
    svc = NewService(cfg, "main", api, state, factory->Get(), options);
    return *svc;
  }

  // Points the settings file below a regular file, so every write fails.
  void MakeSettingsUnwritable() {
    testing::WriteFile(dir / "blocker", "not a folder");
    cfg->With([&](config::Config& c) { c.ConfigPath = (dir / "blocker" / "client.json").string(); });
  }
  std::filesystem::path SettingsPath() const {
    return cfg->With([](const config::Config& c) { return std::filesystem::path(c.ConfigPath); });
  }
  // The settings file's record; nullopt when there is none.
  std::optional<config::ClientFile> SettingsFile() const {
    std::error_code ec;
    if (!std::filesystem::exists(SettingsPath(), ec)) return std::nullopt;
    auto file = config::decodeClientFile(testing::ReadFile(SettingsPath()));
    if (!file) {
      ADD_FAILURE() << "settings file does not decode: " << file.error().Message();
      return std::nullopt;
    }
    return *file;
  }
  observe::Snapshot Snap() const { return state->Snapshot(); }

  testing::TempDir dir;
  std::shared_ptr<SharedConfig> cfg;
  std::unique_ptr<FakeFactory> factory;
  std::shared_ptr<api::Client> api;
  std::shared_ptr<observe::State> state;
  HeldClock clock{kNow};
  StepSleep sleep;
  Service::Options options;
  std::shared_ptr<Service> svc;
};

}  // namespace ferrovane::app::testfakes
