#include "runtime/config.h"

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
  if (BandwidthLimitKiBPerSec >= 0) out.BandwidthLimitKiBPerSec = BandwidthLimitKiBPerSec;
  if (HeartbeatIntervalSec > 0) out.HeartbeatIntervalSec = HeartbeatIntervalSec;
  if (HeartbeatExtendSec > 0) out.HeartbeatExtendSec = HeartbeatExtendSec;
  if (DedupeClaimTTLSec > 0) out.DedupeClaimTTLSec = DedupeClaimTTLSec;
  return out;
}

std::chrono::nanoseconds Config::HeartbeatInterval() const {
  if (HeartbeatIntervalSec > 0) return base::SaturatingSeconds(HeartbeatIntervalSec);
  return std::chrono::seconds(DefaultConfig().HeartbeatIntervalSec);
}

}  // namespace ferrovane::runtime
