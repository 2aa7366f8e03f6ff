#include "base/platform.h"

#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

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

// --- Starting programs --------------------------------------------------------

// Whether posix_spawn can close every descriptor above 2 in the child: macOS
// has a flag that closes all the file actions do not name, glibc 2.34 and
// later a file action that closes all from a number on. Elsewhere the child
// is forked and closes them itself.
#if defined(__APPLE__) && defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
#define FERROVANE_SPAWN_CLOEXEC_DEFAULT 1
#elif defined(__GLIBC_PREREQ)
#if __GLIBC_PREREQ(2, 34)
#define FERROVANE_SPAWN_CLOSEFROM 1
#endif
#endif

namespace {

// The child starts with the signal state of a fresh process: nothing
// blocked, and these at their default action. The signal watcher blocks
// SIGINT and SIGTERM in every thread and SIGPIPE is ignored; neither is
// passed on.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM};

#if defined(FERROVANE_SPAWN_CLOEXEC_DEFAULT) || defined(FERROVANE_SPAWN_CLOSEFROM)

std::expected<pid_t, int> Start(char* const argv[]) {
  posix_spawnattr_t attr;
  if (int e = ::posix_spawnattr_init(&attr); e != 0) return std::unexpected(e);
  posix_spawn_file_actions_t actions;
  if (int e = ::posix_spawn_file_actions_init(&actions); e != 0) {
    ::posix_spawnattr_destroy(&attr);
    return std::unexpected(e);
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  int err = 0;
#if defined(FERROVANE_SPAWN_CLOEXEC_DEFAULT)
  // The flag closes the standard descriptors too unless they are named; one
  // that is not open cannot be named.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int fd = 0; fd <= 2 && err == 0; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) err = ::posix_spawn_file_actions_addinherit_np(&actions, fd);
  }
#else
  err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  ::posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  if (err == 0) err = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected(err);
  return pid;
}

#else

// The child of a threaded process may make only async-signal-safe calls
// before the exec, so all it needs is ready before the fork. A failed exec
// reports its errno through a close-on-exec pipe, which a successful one
// closes empty.
std::expected<pid_t, int> Start(char* const argv[]) {
  // Every descriptor is below the limit on open files (a generous bound
  // where the system reports none).
  long end = ::sysconf(_SC_OPEN_MAX);
  if (end < 0) end = 1L << 20;
  sigset_t none;
  sigemptyset(&none);
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Back to the default actions before unblocking, so that no handler of
    // ours runs here.
    for (int sig : kDefaultSignals) ::sigaction(sig, &by_default, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (long fd = 3; fd < end; ++fd) {
      if (fd != report[1]) ::close(static_cast<int>(fd));
    }
    ::execvp(argv[0], argv);
    const int err = errno;
    [[maybe_unused]] ssize_t n = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  const int fork_err = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(fork_err);
  }
  int err = 0;
  ssize_t n = 0;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof err)) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(err);
}

#endif

}  // namespace

std::expected<pid_t, int> StartProgram(std::vector<std::string> args) {
  if (args.empty()) return std::unexpected(EINVAL);
  // The exec calls take non-const strings; none is changed.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return Start(argv.data());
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
