/*
 * Turns raw byte counts into what a heartbeat reports: a smoothed speed, a time left, and a
 * percentage that never goes backwards. SpeedSampler keeps the last sample and a weighted speed.
 * HeartbeatProgress reads the transfer's counters and feeds NextPct, whose result the caller keeps
 * in last_pct between heartbeats.
 */
#include "worker/progress_report.h"

#include <cmath>
#include <limits>

namespace ferrovane::worker {
namespace {

// The longest ETA a duration holds, in whole seconds.
constexpr double kMaxEtaSeconds =
    static_cast<double>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000'000);

// A speed as the whole number of bytes per second a heartbeat carries.
std::int64_t WholeSpeed(double speed) {
  // The negated comparison sends NaN, infinity and anything at or above kMax to kMax, not to an
  // undefined conversion.
  constexpr double kMax = 9.2e18;  // below INT64_MAX, exactly representable
  if (!(speed < kMax)) return static_cast<std::int64_t>(kMax);
  return static_cast<std::int64_t>(speed);
}

}  // namespace

ProgressSample SpeedSampler::Update(std::int64_t bytes, std::int64_t total, TimePoint now) {
  const double elapsed = std::chrono::duration<double>(now - last_time_).count();
  const double delta = static_cast<double>(bytes) - static_cast<double>(last_bytes_);
  const double instant = elapsed > 0 ? delta / elapsed : 0;
  // The weight grows with the gap: 1 s weights the new rate by 1/11, 10 s by half. The first
  // positive sample is taken whole.
  const double weight = elapsed > 0 ? elapsed / (elapsed + 10) : 1;
  speed_ = speed_ > 0 ? speed_ + (instant - speed_) * weight : instant;
  last_bytes_ = bytes;
  last_time_ = now;
  return ProgressSample{.bytes = bytes, .total = total, .speed_bps = speed_,
                        .eta = EstimateRemaining(bytes, total, speed_)};
}

std::chrono::nanoseconds EstimateRemaining(std::int64_t bytes, std::int64_t total, double speed_bps) {
  if (total <= 0 || !(speed_bps > 0) || bytes >= total) return std::chrono::nanoseconds(0);
  double secs = std::trunc((static_cast<double>(total) - static_cast<double>(bytes)) / speed_bps);
  if (!(secs < kMaxEtaSeconds)) secs = kMaxEtaSeconds;
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

std::int64_t NextPct(std::int64_t last_pct, std::int64_t bytes, std::int64_t total) {
  if (total > 0) {
    // For example, 250 of 1000 bytes gives 25. A higher last_pct is kept instead, so a shrinking
    // count never lowers it.
    double share = std::trunc(static_cast<double>(bytes) / static_cast<double>(total) * 100);
    if (share < 0) share = 0;
    if (share > 100) share = 100;
    const auto pct = static_cast<std::int64_t>(share);
    return last_pct > pct ? last_pct : pct;
  }
  // With no known total, the value creeps up by one per call while bytes arrive, stopping at 95.
  if (bytes > 0) return last_pct < 95 ? last_pct + 1 : 95;
  return last_pct;
}

api::ProgressInfo HeartbeatProgress(const download::Progress* current, double speed_bps, std::int64_t& last_pct) {
  api::ProgressInfo info;
  if (current == nullptr) {
    info.Phase = "starting";
    info.Pct = 0;
    return info;
  }
  const std::int64_t bytes = current->Downloaded();
  const std::int64_t total = current->Expected();
  last_pct = NextPct(last_pct, bytes, total);
  info.Phase = "downloading";
  info.Pct = last_pct;
  info.BytesDone = bytes;
  if (total > 0) info.BytesTotal = total;
  if (speed_bps >= 1) info.SpeedBps = WholeSpeed(speed_bps);
  return info;
}

}  // namespace ferrovane::worker
