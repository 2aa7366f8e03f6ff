#pragma once
// The arithmetic of a supervised download's progress: the smoothed speed and
// the ETA that the status store is given four times a second, and the
// percentage that each heartbeat carries.

#include <chrono>
#include <cstdint>

#include "api/records.h"
#include "download/progress.h"

namespace ferrovane::worker {

// One sample as the observer gets it.
struct ProgressSample {
  std::int64_t bytes = 0;
  std::int64_t total = 0;
  double speed_bps = 0;
  std::chrono::nanoseconds eta{0};
};

// The speed average over the samples of one download. Each sample weighs
// elapsed / (elapsed + 10 s); a counter that falls back (a restart from zero)
// enters as a negative speed.
class SpeedSampler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit SpeedSampler(TimePoint start) : last_time_(start) {}

  ProgressSample Update(std::int64_t bytes, std::int64_t total, TimePoint now);
  double Speed() const { return speed_; }

 private:
  std::int64_t last_bytes_ = 0;
  TimePoint last_time_;
  double speed_ = 0;
};

// (total - bytes) / speed in whole seconds; 0 unless the size is known, the
// speed positive and bytes short of the total. Saturates instead of
// overflowing for a crawling speed.
std::chrono::nanoseconds EstimateRemaining(std::int64_t bytes, std::int64_t total, double speed_bps);

// The heartbeat's percentage after last_pct. A known size gives the share
// (truncated, 0 to 100) but never less than last_pct; an unknown size moves
// one step per heartbeat while bytes flow, up to 95.
std::int64_t NextPct(std::int64_t last_pct, std::int64_t bytes, std::int64_t total);

// The heartbeat's progress for the current record (null: none yet, or the
// transfer handed none back). Updates last_pct when a record is current.
api::ProgressInfo HeartbeatProgress(const download::Progress* current, double speed_bps, std::int64_t& last_pct);

}  // namespace ferrovane::worker
