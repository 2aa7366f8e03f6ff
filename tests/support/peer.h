#pragma once
// Starting and stopping the real peers (nginx, ngircd, iroffer) by pid.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ferrovane::testing {

// The program found in the usual places or on PATH, or nullopt.
std::optional<std::filesystem::path> FindProgram(const std::string& name);

// A spawned peer: its pid and, when asked for, the write end of its stdin.
struct PeerProcess {
  pid_t pid = -1;
  int stdin_fd = -1;
};
// Starts argv with stdout and stderr appended to log; stdin from /dev/null
// or, with pipe_stdin, from a pipe whose write end is returned.
base::Result<PeerProcess> SpawnPeer(const std::vector<std::string>& argv, const std::filesystem::path& log,
                                    bool pipe_stdin = false);
// SIGTERM, up to 5 s to end, then SIGKILL; reaps the child.
void StopPeer(pid_t pid);
// True while the child runs (reaps it when it has ended).
bool PeerRunning(pid_t pid);
// A fresh folder that an unprivileged user can read (the peers drop root).
std::filesystem::path MakePeerDir(const std::string& prefix);

}  // namespace ferrovane::testing
