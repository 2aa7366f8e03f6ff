// The program's entry: builds the settings record and runs.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <utility>

#include "app/run.h"
#include "base/file.h"
#include "base/http.h"
#include "base/log.h"
#include "base/net.h"
#include "base/signals.h"
#include "config/config.h"

// gcc names an AddressSanitizer build with a macro, clang with a feature; the
// ThreadSanitizer build has no leak checker.
#if defined(__SANITIZE_ADDRESS__)
#define FERROVANE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FERROVANE_LEAK_CHECK 1
#endif
#endif
#ifdef FERROVANE_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The build's version text, sent to the job server when pairing.
constexpr std::string_view version = "main";

// Exit statuses besides 0: the run failed (the terminal pairing), another
// agent holds the download folder.
constexpr int kFailed = 1;
constexpr int kFolderInUse = 3;

#ifdef FERROVANE_LEAK_CHECK
// The leak checker's own exit status.
constexpr int kLeaked = 23;
#endif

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
    status = base::Is(result.error(), base::kFolderHeld) ? kFolderInUse : kFailed;
  }
  // Threads may still be winding down (a stopped run sending its last report,
  // a transfer noticing its stop): end here without tearing down statics
  // under them.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef FERROVANE_LEAK_CHECK
  // _Exit skips the leak check that a sanitizer build runs at exit: run it
  // here. What the threads still winding down hold is reachable from their
  // stacks, so it is not reported.
  if (__lsan_do_recoverable_leak_check() != 0) status = kLeaked;
#endif
  std::_Exit(status);
}
