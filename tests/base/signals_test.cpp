// The signal context: the first watched signal cancels it, later ones are
// absorbed instead of ending the process, and a new watch starts afresh.

#include "base/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <future>

#include "base/context.h"

namespace ferrovane::base {
namespace {

using namespace std::chrono_literals;

bool WaitDone(const Ctx& ctx) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ctx->Done() && std::chrono::steady_clock::now() < deadline) (void)SleepFor(ctx, 5ms);
  return ctx->Done();
}

TEST(SignalContextConcurrentTest, FirstSignalCancelsLaterOnesAreAbsorbed) {
  auto watch = SignalContext::Notify(Context::Background(), {SIGINT, SIGTERM});
  ASSERT_TRUE(watch) << watch.error().Message();
  const Ctx ctx = (*watch)->Context();
  EXPECT_FALSE(ctx->Done());
  EXPECT_EQ((*watch)->Received(), 0);

  // Process-directed, as from kill(1): delivered to whichever thread takes it.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(WaitDone(ctx));
  EXPECT_TRUE(Is(ctx->Err(), kCancelled));
  EXPECT_EQ((*watch)->Received(), SIGTERM);

  // Neither a second signal nor one after the watch has ended ends the process.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ((*watch)->Received(), SIGTERM);
  watch->reset();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  std::this_thread::sleep_for(20ms);
}

TEST(SignalContextConcurrentTest, OneWatchAtATimeAndEachStartsAfresh) {
  auto first = SignalContext::Notify(Context::Background(), {SIGINT});
  ASSERT_TRUE(first);
  EXPECT_FALSE(SignalContext::Notify(Context::Background(), {SIGINT}));
  first->reset();

  auto [parent, cancel] = WithCancel(Context::Background());
  auto second = SignalContext::Notify(parent, {SIGINT});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE((*second)->Context()->Done());  // nothing left over from earlier watches
  cancel();  // the parent's end reaches the watch's context too
  EXPECT_TRUE(WaitDone((*second)->Context()));
  EXPECT_EQ((*second)->Received(), 0);
}

// Blocked from the start, as the program does first thing in main: a signal
// that comes before the watch is held, and the watch takes it as the first
// before Notify returns. Sent to this thread, where only this thread's own
// unblocking can take it.
TEST(SignalContextConcurrentTest, ASignalHeldByTheBlockBeforeTheWatchIsTheFirst) {
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  BlockSignals({SIGINT, SIGTERM});
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGTERM), 0);
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(::sigismember(&pending, SIGTERM), 1);

  auto watch = SignalContext::Notify(Context::Background(), {SIGINT, SIGTERM});
  ASSERT_TRUE(watch) << watch.error().Message();
  EXPECT_TRUE((*watch)->Context()->Done());
  EXPECT_TRUE(Is((*watch)->Context()->Err(), kCancelled));
  EXPECT_EQ((*watch)->Received(), SIGTERM);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(::sigismember(&pending, SIGTERM), 0);

  watch->reset();
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The platform's helper threads (the deadline timer among them) start from
// whatever thread needs them first, perhaps one that blocks nothing; a
// process signal must still reach the watch, not a helper's handler.
TEST(SignalContextConcurrentTest, HelperThreadsTakeNoProcessSignal) {
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  sigset_t none;
  sigemptyset(&none);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &none, nullptr), 0);

  std::promise<sigset_t> seen;
  StartDetachedWithoutSignals([&seen] {
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    seen.set_value(mask);
  });
  const sigset_t helper = seen.get_future().get();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(::sigismember(&helper, sig), 1);
  }
  EXPECT_EQ(::sigismember(&helper, SIGSEGV), 0);  // a crash there is still reported

  // The timer thread exists from here on, started with nothing blocked.
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 1h);
  auto watch = SignalContext::Notify(Context::Background(), {SIGINT, SIGTERM});
  ASSERT_TRUE(watch) << watch.error().Message();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(WaitDone((*watch)->Context()));
  EXPECT_EQ((*watch)->Received(), SIGTERM);
  watch->reset();
  cancel_timed();
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
}  // namespace ferrovane::base
