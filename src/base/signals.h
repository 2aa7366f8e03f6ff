#pragma once
// A context cancelled by process signals: the first of the watched signals
// cancels it; every later one is absorbed, so the process no longer ends by
// itself on those signals.
//
//   auto watch = base::SignalContext::Notify(base::Context::Background(), {SIGINT, SIGTERM});
//   runner.Run((*watch)->Context());
//
// The handlers only write a byte to a pipe; a watcher thread does the
// cancelling. The calling thread (and so every thread it starts afterwards)
// blocks the watched signals, so they reach the watcher rather than
// interrupting system calls elsewhere.

#include <signal.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ferrovane::base {

class SignalContext {
 public:
  // Installs the handlers and starts the watcher. One watch at a time per
  // process: a second Notify while one is alive fails.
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
  void Watch();

  Ctx ctx_;
  CancelFunc cancel_;
  std::vector<int> signals_;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> first_{0};
  std::thread watcher_;
  std::thread::id owner_;
  sigset_t old_mask_{};
};

}  // namespace ferrovane::base
