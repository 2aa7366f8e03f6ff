/*
 * Finds the peers' binaries, starts them with posix_spawn sending stdout and stderr to a log file,
 * and stops, polls and reaps them by pid. MakePeerDir gives them a temporary folder that others
 * can read.
 */
#include "support/peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace ferrovane::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<fs::path> FindProgram(const std::string& name) {
  // These fixed folders are searched before PATH, in this order.
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin", "/opt/homebrew/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string dir; std::getline(ss, dir, ':');) {
      fs::path p = fs::path(dir) / name;
      // Empty PATH entries are skipped.
      if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return std::nullopt;
}

base::Result<PeerProcess> SpawnPeer(const std::vector<std::string>& args, const fs::path& log, bool pipe_stdin) {
  // posix_spawn takes non-const char*, so argv points into a mutable copy that lives until the
  // spawn.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2] = {-1, -1};
  if (pipe_stdin && ::pipe(in) != 0) return base::Fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in order: fd 1 is opened on the log, then fd 2 is made a copy of it, so both
  // streams append to the same file.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[0]);
    posix_spawn_file_actions_addclose(&actions, in[1]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path, as FindProgram returns; the child
  // gets this process's whole environment.
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The read end now belongs only to the child.
  if (pipe_stdin) ::close(in[0]);
  if (rc != 0) {
    if (pipe_stdin) ::close(in[1]);
    return base::Fail(fmt::format("spawn {}: {}", args[0], std::strerror(rc)));
  }
  // Close-on-exec keeps later spawned children from inheriting the write end, which would keep
  // this peer's stdin from reaching end of file after the caller closes its copy.
  if (pipe_stdin) ::fcntl(in[1], F_SETFD, FD_CLOEXEC);
  return PeerProcess{pid, pipe_stdin ? in[1] : -1};
}

void StopPeer(pid_t pid) {
  // A pid of -1 (never started) makes this a no-op.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A negative result means there is nothing of ours left to reap.
    if (r == pid || r < 0) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

bool PeerRunning(pid_t pid) {
  int status = 0;
  // waitpid gives 0 only while the child runs; it gives the pid when it has ended (reaping it) or
  // -1 when it was already reaped, and both count as not running.
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

fs::path MakePeerDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX and creates the folder with mode 0700; an empty path signals
  // failure to callers.
  if (!::mkdtemp(tmpl.data())) return {};
  ::chmod(tmpl.c_str(), 0755);
  return tmpl;
}

}  // namespace ferrovane::testing
