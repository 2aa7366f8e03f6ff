#pragma once
// What differs between the platforms we build for, kept in one place: the
// operating system and processor names, the per-user configuration folder,
// flushing a file to stable storage, the limit on open files, TCP keep-alive
// and starting a program with nothing of ours but the standard descriptors.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// --- Starting programs --------------------------------------------------------

// Starts the program args[0], looked up in PATH, with these arguments and
// the process environment, and does not wait for it. It begins with the
// signal state of a fresh process (nothing blocked, SIGPIPE, SIGINT and
// SIGTERM at their defaults) and with standard input, output and error as its
// only descriptors: ours without close-on-exec (libcurl's sockets and socket
// pairs among them) would otherwise stay open in it, and in whatever it
// starts, after we have ended. The child's pid, or the errno of the failed
// start (ENOENT when no such program is found).
std::expected<pid_t, int> StartProgram(std::vector<std::string> args);

// --- Browser launch (used by the web UI) -----------------------------------

// The system command that opens a URL in the user's browser: "open" on macOS,
// "xdg-open" elsewhere. Run it with the URL as its one argument, never through a shell.
std::string_view BrowserLauncher();

}  // namespace ferrovane::base
