#pragma once
// What the job runner reports while it works: polls, errors, leased and
// cleared jobs, and the start, progress and end of each download. The status
// store implements it; NopObserver ignores everything.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace ferrovane::observe {

// How a download ended, as the job runner saw it. The status store says it
// in its own words.
enum class DownloadEnd {
  kFinished,           // the file is in place
  kPaused,             // a local pause stopped the transfer
  kShutDown,           // a local shutdown (or the terminal's signal) stopped it
  kCancelledByServer,  // a heartbeat answer cancelled the job
  kAttemptLost,        // a heartbeat answer took the attempt back
};

// Operations run synchronously on the reporting thread, from several threads
// at once; they never fail and report nothing back.
class Observer {
 public:
  virtual ~Observer() = default;

  virtual void DownloadFinished(std::string_view target, DownloadEnd end) = 0;
  virtual void DownloadProgress(std::string_view target, std::int64_t downloaded, std::int64_t total,
                                double speed_bps, std::chrono::nanoseconds remaining) = 0;
  virtual void DownloadStarted(std::string_view target) = 0;
  virtual void Error(const std::optional<base::Error>& err) = 0;
  virtual void JobCleared() = 0;
  virtual void JobLeased(std::string_view job_id, std::string_view job_type) = 0;
  virtual void Poll(bool connected, const base::Time& at, const std::optional<base::Error>& err) = 0;
};

class NopObserver final : public Observer {
 public:
  // The one instance every user shares; it lives as long as the process.
  static const std::shared_ptr<NopObserver>& Shared();

  void DownloadFinished(std::string_view, DownloadEnd) override {}
  void DownloadProgress(std::string_view, std::int64_t, std::int64_t, double, std::chrono::nanoseconds) override {}
  void DownloadStarted(std::string_view) override {}
  void Error(const std::optional<base::Error>&) override {}
  void JobCleared() override {}
  void JobLeased(std::string_view, std::string_view) override {}
  void Poll(bool, const base::Time&, const std::optional<base::Error>&) override {}
};

}  // namespace ferrovane::observe
