#pragma once
// How long the agent lets a connection stay silent. A peer that vanishes
// without closing (a dropped NAT mapping, a laptop that slept or changed
// networks) is found by TCP keep-alive probes; a peer that stays connected
// but sends nothing is found by the stall limit of a transfer.

#include <chrono>

namespace ferrovane::base {

// Every outgoing TCP connection (job server, transfers, IRC, DCC) sends its
// first keep-alive probe after this much silence, then one every interval;
// the system's probe count then decides when the peer is declared dead.
inline constexpr std::chrono::seconds kKeepAliveIdle{15};
inline constexpr std::chrono::seconds kKeepAliveInterval{15};

// A transfer that is ready to read and receives no byte for this long ends
// as a retryable error; the bandwidth limiter's own waits do not count.
inline constexpr std::chrono::minutes kStallLimit{15};

}  // namespace ferrovane::base
