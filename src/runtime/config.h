#pragma once
// The server-driven runtime settings: how long to wait between leases, how
// fast to download, how often to send heartbeats and how far each one extends
// the lease, how long a dedupe claim lasts, and what the client is called.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/rate_limit.h"

namespace ferrovane::runtime {

struct Config {
  std::string ClientName;
  std::int64_t PollIntervalSec = 0;
  std::int64_t MaxParallelDownloads = 0;  // carried along; limits nothing
  std::int64_t BandwidthLimitKiBPerSec = 0;  // 0: no limit
  std::int64_t HeartbeatIntervalSec = 0;
  std::int64_t HeartbeatExtendSec = 0;
  std::int64_t DedupeClaimTTLSec = 0;

  // A copy with every unset value filled from DefaultConfig(): a non-empty
  // name is taken as it is (blanks included), the counts when greater than 0,
  // the bandwidth limit when 0 or greater.
  Config WithDefaults() const;

  // The heartbeat period; the default 20 s when unset. A huge value saturates
  // at base::kMaxSeconds instead of overflowing into a broken period.
  std::chrono::nanoseconds HeartbeatInterval() const;

  // The transfer bandwidth limit: BandwidthLimitKiBPerSec KiB/s when above
  // 0, none otherwise. A limit too large for bytes in 64 bits saturates.
  base::RateLimit BandwidthLimit() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// Empty name, poll 60 s, 1 download, no bandwidth limit, heartbeat every 20 s
// extending the lease by 600 s, dedupe claims for 1800 s.
Config DefaultConfig();

}  // namespace ferrovane::runtime
