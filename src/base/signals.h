#pragma once
// A context cancelled by process signals: the first of the watched signals
// cancels it; every later one is absorbed, so the process no longer ends by
// itself on those signals.
//
//   base::BlockSignals({SIGINT, SIGTERM});  // first thing in main
//   ...
//   auto watch = base::SignalContext::Notify(base::Context::Background(), {SIGINT, SIGTERM});
//   runner.Run((*watch)->Context());
//
// Every thread blocks the watched signals, and a watcher thread takes them
// with sigwait: no handler interrupts system calls elsewhere, and a signal
// that came during start-up, before the watch, waits as pending instead of
// ending the process and counts as the first. The mask is inherited, so it
// must be set before any thread starts: BlockSignals first thing in main, or
// Notify itself (it blocks them in the calling thread). Handlers stay
// installed for threads that do not block the signals; those absorb them.

#include <signal.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace ferrovane::base {

// Blocks the signals in the calling thread and so in every thread it starts
// afterwards: call it before any thread exists. A child process inherits the
// mask, so spawn children with a mask of their own (POSIX_SPAWN_SETSIGMASK).
void BlockSignals(std::initializer_list<int> signals);

// Starts f on a detached thread that blocks every asynchronous signal,
// whatever the mask of the thread that starts it: the platform's own helper
// threads (the deadline timer, the resolver) must never take a process
// signal that the program's watch waits for. Faults (SIGSEGV and the like)
// stay open, so a crash there is still reported.
void StartDetachedWithoutSignals(std::function<void()> f);

// A seam for tests of the helper threads' masks: once set, each helper thread
// reports its own signal mask, on itself, with its name ("resolver" as it
// starts, "deadline timer" each time it wakes, so also long after it
// started). The probe must be safe to call from any thread; no helper holds
// a lock of its own while it runs. Null (the default) turns reporting off.
using HelperMaskProbe = void (*)(std::string_view helper, const sigset_t& mask);
void SetHelperMaskProbe(HelperMaskProbe probe);
// Called by a helper thread on itself: hands its mask to the probe, if any.
void ReportHelperMask(std::string_view helper);

class SignalContext {
 public:
  // Installs the handlers, blocks the signals in the calling thread and
  // starts the watcher; a watched signal already pending (held by
  // BlockSignals) counts as the first, so the context is then cancelled on
  // return. One watch at a time per process: a second Notify while one is
  // alive fails.
  static Result<std::unique_ptr<SignalContext>> Notify(const Ctx& parent, std::initializer_list<int> signals);

  // Stops and joins the watcher and, on the thread that called Notify, gives
  // back its signal mask. The handlers stay installed, so the watched signals
  // are still absorbed until the process ends.
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  // Cancelled at the first watched signal.
  const Ctx& Context() const { return ctx_; }
  // The first signal that arrived, or 0.
  int Received() const;

 private:
  SignalContext() = default;
  void Watch(sigset_t set);
  // Reads what the handlers wrote while Notify opened the mask; the first
  // signal read cancels.
  void Take();

  Ctx ctx_;
  CancelFunc cancel_;
  int stop_signal_ = 0;  // sent to the watcher to end its wait
  std::atomic<int> first_{0};
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
  std::thread::id owner_;
  sigset_t old_mask_{};
};

}  // namespace ferrovane::base
