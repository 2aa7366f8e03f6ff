#include "base/signals.h"

#include <fcntl.h>
#include <poll.h>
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

}  // namespace

Result<std::unique_ptr<SignalContext>> SignalContext::Notify(const Ctx& parent, std::initializer_list<int> signals) {
  if (Status s = signalPipe(); !s) return Fail(s.error());
  if (g_watching.exchange(true)) return Fail("signal watch: already watching");

  std::unique_ptr<SignalContext> w(new SignalContext());
  if (Status s = makePipe(w->stop_pipe_, "signal watch"); !s) {
    g_watching = false;
    return Fail(s.error());
  }
  w->signals_.assign(signals.begin(), signals.end());
  std::tie(w->ctx_, w->cancel_) = WithCancel(parent);
  // Whatever an earlier watch left unread is not a signal for this one.
  drain(g_signal_pipe[0]);

  sigset_t set;
  sigemptyset(&set);
  for (int sig : w->signals_) {
    sigaddset(&set, sig);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
  }
  // Threads started from here on inherit the mask; the watcher unblocks the
  // signals for itself and so is where they are delivered.
  ::pthread_sigmask(SIG_BLOCK, &set, &w->old_mask_);
  w->owner_ = std::this_thread::get_id();
  w->watcher_ = std::thread([raw = w.get(), set] {
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raw->Watch();
  });
  return w;
}

void SignalContext::Watch() {
  pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      unsigned char buf[64];
      const ssize_t n = ::read(g_signal_pipe[0], buf, sizeof buf);
      if (n > 0) {
        int expected = 0;
        if (first_.compare_exchange_strong(expected, buf[0])) cancel_();
      }
    }
  }
}

SignalContext::~SignalContext() {
  if (watcher_.joinable()) {
    const unsigned char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(stop_pipe_[1], &byte, 1);
    watcher_.join();
  }
  // The notifying thread gets its signal mask back; the handlers stay, so a
  // signal is still absorbed.
  if (std::this_thread::get_id() == owner_) ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
  g_watching = false;
}

int SignalContext::Received() const { return first_.load(); }

}  // namespace ferrovane::base
