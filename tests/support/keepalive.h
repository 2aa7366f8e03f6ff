#pragma once
// The keep-alive settings of this process's own TCP sockets, read from the
// kernel, so a test can check what the agent set on a connection it dialled
// (the peer's end shows nothing of them). The peer learns the agent's port
// from the accepted connection and looks the agent's socket up by it while
// the exchange is under way.

#include <optional>

namespace ferrovane::testing {

struct KeepAliveSettings {
  bool enabled = false;
  int idle_seconds = 0;      // silence before the first probe
  int interval_seconds = 0;  // between probes

  friend bool operator==(const KeepAliveSettings&, const KeepAliveSettings&) = default;
};

// What the agent sets on every connection it dials.
KeepAliveSettings AgentKeepAlive();

// The settings of the socket this process holds connected from
// 127.0.0.1:local_port to 127.0.0.1:peer_port; nullopt when it holds none.
std::optional<KeepAliveSettings> KeepAliveOfOwnSocket(int local_port, int peer_port);

}  // namespace ferrovane::testing
