#pragma once
// The program's run: start-up, then one of two modes until a signal (the
// first SIGINT or SIGTERM; later ones are absorbed) or a revocation ends it.
//
// At start the soft limit on open files is raised towards the hard limit.
// Web-UI mode (web UI on, not headless): the loopback status server and the
// application service; on SIGINT or SIGTERM the service is shut down and the
// server stopped within 5 s, without waiting for the run thread.
// Terminal mode: pairing on the terminal when no identity is stored, then one
// job runner on the calling thread until a signal or a revocation.

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace ferrovane::app {

// The line logged when the server revokes the client in terminal mode.
inline constexpr std::string_view kRevokedExit = "[fatal] client revoked or deleted by server \u2013 exiting";

// Runs the program with its settings record. A refusal at start-up is
// logged and is no failure, except the download folder held by another
// agent: that refusal is returned unlogged (identity base::kFolderHeld). A
// signal or a revocation in terminal mode ends the run without a failure.
// The only other failure is that of the terminal pairing, "pairing failed:
// <cause>". The caller ends the process without running destructors: what
// start-up made, the folder's hold included, lasts until then.
base::Status Run(config::Config cfg, std::string_view version);

}  // namespace ferrovane::app
