#pragma once
// What differs between the platforms we build for, kept in one place: the
// operating system and processor names, the per-user configuration folder,
// flushing a file to stable storage, the limit on open files and TCP
// keep-alive.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrovane::base {

// The operating system of this build in the job server's naming: "darwin" on
// macOS, "linux" on Linux.
std::string_view OsName();

// The processor architecture of this build as the platform names it
// ("arm64", "x86_64", ...), not yet normalised for the server.
std::string_view BuildArch();

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
EnvLookup ProcessEnv();

// The per-user configuration folder: $HOME/Library/Application Support on
// macOS; elsewhere $XDG_CONFIG_HOME when set and absolute, else $HOME/.config.
// nullopt when it cannot be determined (no home folder).
std::optional<std::string> UserConfigDir(const EnvLookup& env);
std::optional<std::string> UserConfigDir();

// Flushes an open file's data to stable storage (on macOS plain fsync only
// reaches the drive's cache, so F_FULLFSYNC is asked for first).
Status SyncFd(int fd, std::string_view what);

// TCP keep-alive on a socket: the first probe after `idle` without traffic,
// then one every `interval` (the system's probe count decides when the peer
// counts as dead). macOS calls the idle option TCP_KEEPALIVE.
struct TcpKeepAlive {
  std::chrono::seconds idle{0};
  std::chrono::seconds interval{0};
};
Status SetTcpKeepAlive(int fd, TcpKeepAlive timing);
// What a socket has set; nullopt when keep-alive is off or the socket cannot
// say (tests read the agent's own sockets with it).
std::optional<TcpKeepAlive> GetTcpKeepAlive(int fd);

// "op path: strerror(err)" for a failed system call on a path. The error
// carries err as a std::error_code of the generic category, found with
// Find<std::error_code>.
Error SystemError(std::string_view op, std::string_view path, int err);

// --- Open files --------------------------------------------------------------

// No limit, for OpenFilesTarget's limits and ceiling.
inline constexpr std::uint64_t kNoOpenFilesLimit = UINT64_MAX;

// The soft limit on open files to ask for, given the soft and hard limits in
// force and the platform's ceiling for a soft limit: the hard limit as far as
// the ceiling allows, never less than soft. An unlimited hard limit without a
// ceiling gives soft (there is no finite number to ask for).
std::uint64_t OpenFilesTarget(std::uint64_t soft, std::uint64_t hard, std::uint64_t ceiling);

// The platform's ceiling for a soft limit on open files: OPEN_MAX on macOS,
// which refuses more; kNoOpenFilesLimit elsewhere.
std::uint64_t OpenFilesCeiling();

// Raises this process's soft limit on open files to OpenFilesTarget and
// returns the soft limit then in force (kNoOpenFilesLimit when unlimited). A
// refused raise leaves the limit as it was.
std::uint64_t RaiseOpenFilesLimit();

// --- Browser launch (used by the web UI) -----------------------------------

// The system command that opens a URL in the user's browser: "open" on macOS,
// "xdg-open" elsewhere. Run it with the URL as its one argument, never through a shell.
std::string_view BrowserLauncher();

}  // namespace ferrovane::base
