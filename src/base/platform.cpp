#include "base/platform.h"

#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace ferrovane::base {

std::string_view OsName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view BuildArch() {
#if defined(__aarch64__) || defined(__arm64__)
  return "arm64";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "i386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::string> UserConfigDir(const EnvLookup& env) {
  std::string home = env("HOME").value_or("");
#if defined(__APPLE__)
  if (home.empty()) return std::nullopt;
  return home + "/Library/Application Support";
#else
  std::string xdg = env("XDG_CONFIG_HOME").value_or("");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  if (home.empty()) return std::nullopt;
  return home + "/.config";
#endif
}

std::optional<std::string> UserConfigDir() { return UserConfigDir(ProcessEnv()); }

Status SyncFd(int fd, std::string_view what) {
#if defined(__APPLE__) && defined(F_FULLFSYNC)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
  // Some file systems (network, FUSE) refuse F_FULLFSYNC; plain fsync then.
#endif
  if (::fsync(fd) != 0) {
    int err = errno;
    // Folders on some file systems cannot be synced; nothing more to do there.
    if (err == EINVAL || err == ENOTSUP) return {};
    return Fail(SystemError("sync", what, err));
  }
  return {};
}

namespace {
#if defined(__APPLE__)
constexpr int kKeepIdleOption = TCP_KEEPALIVE;
#else
constexpr int kKeepIdleOption = TCP_KEEPIDLE;
#endif
}  // namespace

Status SetTcpKeepAlive(int fd, TcpKeepAlive timing) {
  const int on = 1;
  const int idle = static_cast<int>(timing.idle.count());
  const int interval = static_cast<int>(timing.interval.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, kKeepIdleOption, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
    return Fail(SystemError("setsockopt", "keep-alive", errno));
  }
  return {};
}

std::optional<TcpKeepAlive> GetTcpKeepAlive(int fd) {
  int on = 0, idle = 0, interval = 0;
  socklen_t len = sizeof on;
  if (::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len) != 0 || on == 0) return std::nullopt;
  len = sizeof idle;
  if (::getsockopt(fd, IPPROTO_TCP, kKeepIdleOption, &idle, &len) != 0) return std::nullopt;
  len = sizeof interval;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len) != 0) return std::nullopt;
  return TcpKeepAlive{std::chrono::seconds(idle), std::chrono::seconds(interval)};
}

Error SystemError(std::string_view op, std::string_view path, int err) {
  const std::error_code code(err, std::generic_category());
  return Error::Typed(code, fmt::format("{} {}: {}", op, path, code.message()));
}

// --- Open files --------------------------------------------------------------

std::uint64_t OpenFilesTarget(std::uint64_t soft, std::uint64_t hard, std::uint64_t ceiling) {
  const std::uint64_t target = std::min(hard, ceiling);
  if (target == kNoOpenFilesLimit) return soft;
  return std::max(soft, target);
}

std::uint64_t OpenFilesCeiling() {
#if defined(__APPLE__) && defined(OPEN_MAX)
  return OPEN_MAX;
#else
  return kNoOpenFilesLimit;
#endif
}

namespace {

std::uint64_t FromRlim(rlim_t v) { return v == RLIM_INFINITY ? kNoOpenFilesLimit : static_cast<std::uint64_t>(v); }

}  // namespace

std::uint64_t RaiseOpenFilesLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return kNoOpenFilesLimit;
  const std::uint64_t soft = FromRlim(lim.rlim_cur);
  const std::uint64_t target = OpenFilesTarget(soft, FromRlim(lim.rlim_max), OpenFilesCeiling());
  if (target == soft) return soft;
  lim.rlim_cur = static_cast<rlim_t>(target);
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0 ? target : soft;
}

// --- Browser launch (used by the web UI) -----------------------------------

std::string_view BrowserLauncher() {
#if defined(__APPLE__)
  return "open";
#else
  return "xdg-open";
#endif
}

}  // namespace ferrovane::base
