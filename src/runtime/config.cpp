/*
 * Builds the default runtime settings and turns a partly filled Config into the one in force.
 * WithDefaults starts from DefaultConfig and copies over each value the caller set. The two
 * accessors turn the stored integers into a heartbeat period and a byte rate, and fall back or
 * saturate instead of overflowing.
 */
#include "runtime/config.h"

#include <limits>

#include "base/text.h"

namespace ferrovane::runtime {

Config DefaultConfig() {
  Config c;
  c.PollIntervalSec = 60;
  c.MaxParallelDownloads = 1;
  c.BandwidthLimitKiBPerSec = 0;
  c.HeartbeatIntervalSec = 20;
  c.HeartbeatExtendSec = 600;
  c.DedupeClaimTTLSec = 1800;
  return c;
}

Config Config::WithDefaults() const {
  Config out = DefaultConfig();
  if (!ClientName.empty()) out.ClientName = ClientName;
  if (PollIntervalSec > 0) out.PollIntervalSec = PollIntervalSec;
  if (MaxParallelDownloads > 0) out.MaxParallelDownloads = MaxParallelDownloads;
  // Unlike the other counts, 0 is taken as it is here because it means no limit; only a negative
  // value falls back to the default.
  if (BandwidthLimitKiBPerSec >= 0) out.BandwidthLimitKiBPerSec = BandwidthLimitKiBPerSec;
  if (HeartbeatIntervalSec > 0) out.HeartbeatIntervalSec = HeartbeatIntervalSec;
  if (HeartbeatExtendSec > 0) out.HeartbeatExtendSec = HeartbeatExtendSec;
  if (DedupeClaimTTLSec > 0) out.DedupeClaimTTLSec = DedupeClaimTTLSec;
  return out;
}

std::chrono::nanoseconds Config::HeartbeatInterval() const {
  if (HeartbeatIntervalSec > 0) return base::SaturatingSeconds(HeartbeatIntervalSec);
  // Reached for 0 or a negative value, which gives the 20 s of DefaultConfig.
  return std::chrono::seconds(DefaultConfig().HeartbeatIntervalSec);
}

base::RateLimit Config::BandwidthLimit() const {
  const std::int64_t kib = BandwidthLimitKiBPerSec;
  if (kib <= 0) return base::RateLimit::Unlimited();
  // A limit this large is no limit in practice; saturate rather than overflow.
  constexpr std::int64_t kMaxKiB = std::numeric_limits<std::int64_t>::max() / 1024;
  // kMaxKiB is 9007199254740991; anything above it would overflow when multiplied by 1024, so the
  // largest int64 byte rate is used instead.
  if (kib > kMaxKiB) return base::RateLimit::BytesPerSecond(std::numeric_limits<std::int64_t>::max());
  // For example, 512 KiB/s becomes 524288 bytes per second.
  return base::RateLimit::BytesPerSecond(kib * 1024);
}

}  // namespace ferrovane::runtime
