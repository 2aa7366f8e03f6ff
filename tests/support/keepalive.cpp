/*
 * Finds this process's own socket for a given loopback connection by trying every descriptor
 * number, and reads its keep-alive settings through base::GetTcpKeepAlive. AgentKeepAlive gives
 * the expected values from the agent's constants.
 */
#include "support/keepalive.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/liveness.h"
#include "base/platform.h"

namespace ferrovane::testing {
namespace {

// The loopback port of an IPv4 address, or -1.
int LoopbackPort(const sockaddr_in& addr) {
  if (addr.sin_family != AF_INET || addr.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return -1;
  return ntohs(addr.sin_port);
}

bool Ends(int fd, int local_port, int peer_port) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t len = sizeof local;
  // Descriptors that are closed, or that are not IPv4 sockets, fail here or give another address
  // length, and are skipped.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || len != sizeof local) return false;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || len != sizeof peer) return false;
  return LoopbackPort(local) == local_port && LoopbackPort(peer) == peer_port;
}

}  // namespace

KeepAliveSettings AgentKeepAlive() {
  return {.enabled = true,
          .idle_seconds = static_cast<int>(base::kKeepAliveIdle.count()),
          .interval_seconds = static_cast<int>(base::kKeepAliveInterval.count())};
}

std::optional<KeepAliveSettings> KeepAliveOfOwnSocket(int local_port, int peer_port) {
  // Scans descriptors up to the open-file limit, capped at 1 << 16 = 65536 so that a huge limit
  // does not make the scan slow.
  const int limit = std::min(static_cast<int>(::sysconf(_SC_OPEN_MAX)), 1 << 16);
  for (int fd = 0; fd < limit; ++fd) {
    if (!Ends(fd, local_port, peer_port)) continue;
    const std::optional<base::TcpKeepAlive> set = base::GetTcpKeepAlive(fd);
    // A matching socket without keep-alive reports the default: off, with zero times.
    if (!set) return KeepAliveSettings{};
    return KeepAliveSettings{.enabled = true,
                             .idle_seconds = static_cast<int>(set->idle.count()),
                             .interval_seconds = static_cast<int>(set->interval.count())};
  }
  return std::nullopt;
}

}  // namespace ferrovane::testing
