#include "base/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

namespace ferrovane::base {
namespace {

// The pipe the handlers write to. Made once and never closed: a handler may
// run at any moment until the process ends.
int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_watching{false};
std::atomic<HelperMaskProbe> g_helper_mask_probe{nullptr};

extern "C" void onSignal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  // Non-blocking: when the pipe is full the signal is simply absorbed.
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

Status makePipe(int fds[2], std::string_view what) {
  if (::pipe(fds) != 0) return Fail(fmt::format("{}: pipe: {}", what, std::strerror(errno)));
  for (int i = 0; i < 2; ++i) {
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
  return {};
}

Status signalPipe() {
  static std::once_flag once;
  static Status made;
  std::call_once(once, [] { made = makePipe(g_signal_pipe, "signal watch"); });
  return made;
}

void drain(int fd) {
  unsigned char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

sigset_t setOf(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  return set;
}

}  // namespace

void BlockSignals(std::initializer_list<int> signals) {
  const sigset_t set = setOf(signals);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartDetachedWithoutSignals(std::function<void()> f) {
  sigset_t all;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, fault);
  sigset_t old;
  // The new thread inherits the mask in force when it is created.
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread(std::move(f)).detach();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void SetHelperMaskProbe(HelperMaskProbe probe) { g_helper_mask_probe.store(probe); }

void ReportHelperMask(std::string_view helper) {
  const HelperMaskProbe probe = g_helper_mask_probe.load();
  if (probe == nullptr) return;
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  probe(helper, mask);
}

Result<std::unique_ptr<SignalContext>> SignalContext::Notify(const Ctx& parent, std::initializer_list<int> signals) {
  if (signals.size() == 0) return Fail("signal watch: no signals");
  if (Status s = signalPipe(); !s) return Fail(s.error());
  if (g_watching.exchange(true)) return Fail("signal watch: already watching");

  std::unique_ptr<SignalContext> w(new SignalContext());
  w->stop_signal_ = *signals.begin();
  std::tie(w->ctx_, w->cancel_) = WithCancel(parent);
  // Whatever an earlier watch left unread is not a signal for this one.
  drain(g_signal_pipe[0]);

  const sigset_t set = setOf(signals);
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
  }
  // Threads started from here on inherit the mask.
  ::pthread_sigmask(SIG_BLOCK, &set, &w->old_mask_);
  // A signal that came while the signals were blocked (during start-up) may
  // be pending on this very thread, out of the watcher's reach. Opening the
  // mask for a moment hands it to the handler before the unblocking call
  // returns, so the context is already cancelled when Notify returns.
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  w->Take();
  w->owner_ = std::this_thread::get_id();
  w->watcher_ = std::thread([raw = w.get(), set] { raw->Watch(set); });
  return w;
}

void SignalContext::Watch(sigset_t set) {
  // Taken from the pending set rather than through a handler: nothing runs
  // asynchronously, and a signal pending since start-up is there at once.
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0 || stopping_.load()) return;
    int expected = 0;
    if (first_.compare_exchange_strong(expected, sig)) cancel_();
  }
}

void SignalContext::Take() {
  unsigned char buf[64];
  if (::read(g_signal_pipe[0], buf, sizeof buf) > 0) {
    int expected = 0;
    if (first_.compare_exchange_strong(expected, buf[0])) cancel_();
  }
}

SignalContext::~SignalContext() {
  if (watcher_.joinable()) {
    // The watcher blocks the signal, so it waits for it in sigwait.
    stopping_ = true;
    ::pthread_kill(watcher_.native_handle(), stop_signal_);
    watcher_.join();
  }
  // The notifying thread gets its signal mask back; the handlers stay, so a
  // signal is still absorbed.
  if (std::this_thread::get_id() == owner_) ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  g_watching = false;
}

int SignalContext::Received() const { return first_.load(); }

}  // namespace ferrovane::base
