// The program's entry: builds the settings record and runs.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <utility>

#include "app/run.h"
#include "base/http.h"
#include "base/log.h"
#include "base/net.h"
#include "base/signals.h"
#include "config/config.h"

namespace {

// The build's version text, sent to the job server when pairing.
constexpr std::string_view version = "main";

}  // namespace

int main(int argc, char** argv) {
  using namespace ferrovane;
  // First of all, before any thread exists (threads inherit the mask): a stop
  // signal that comes during start-up waits as pending instead of ending the
  // process, and the signal watch takes it as an ordinary stop once it is set up.
  base::BlockSignals({SIGINT, SIGTERM});
  // A peer that closes its end must give an error, not end the process.
  base::IgnoreSigpipe();
  base::HttpGlobalInit();

  config::Config cfg = config::Load(argc, argv);
  const base::Status result = app::Run(std::move(cfg), version);
  int status = 0;
  if (!result) {
    base::Log(result.error().Message());
    status = 1;
  }
  // Threads may still be winding down (a stopped run sending its last report,
  // a transfer noticing its stop): end here without tearing down statics
  // under them.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
