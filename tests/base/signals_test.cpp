// The signal context: the first watched signal cancels it, later ones are
// absorbed instead of ending the process, and a new watch starts afresh.

#include "base/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/net.h"
#include "support/loopback.h"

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
  sigset_t after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(::sigismember(&after, sig), 0) << "the starting thread keeps its own mask";
  }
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

// What the helper threads reported of their own masks, by name.
struct HelperMasks {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, sigset_t, std::less<>> seen;
};

HelperMasks& Reported() {
  static HelperMasks masks;
  return masks;
}

void NoteHelperMask(std::string_view helper, const sigset_t& mask) {
  HelperMasks& m = Reported();
  std::lock_guard lock(m.mu);
  m.seen.insert_or_assign(std::string(helper), mask);
  m.cv.notify_all();
}

// The platform's own helper threads, the deadline timer and the resolver,
// start from whatever thread needs them first, perhaps one that blocks
// nothing, and the timer may have started long before this test: each
// reports its mask from itself, and that mask blocks every asynchronous
// signal whatever the starting thread blocks, while the starting thread
// keeps its own.
TEST(HelperThreadConcurrentTest, EachBlocksEveryAsynchronousSignalWhicheverThreadStartsIt) {
  const auto port = static_cast<std::uint16_t>(testing::FreeLoopbackPort());
  struct Case {
    const char* helper;
    std::function<void()> use;  // makes the helper run
  };
  const Case cases[] = {
      {"deadline timer",
       [] {
         auto [timed, cancel] = WithTimeout(Context::Background(), 1h);
         cancel();
       }},
      // A name, not an address: only a name is looked up on the helper.
      {"resolver", [port] { (void)Dial(Context::Background(), "localhost", port, {.timeout = 5s}); }},
  };
  const int asynchronous[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGPIPE};

  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  sigset_t none;
  sigemptyset(&none);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &none, nullptr), 0);
  SetHelperMaskProbe(NoteHelperMask);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper);
    HelperMasks& m = Reported();
    {
      std::lock_guard lock(m.mu);
      m.seen.clear();
    }
    c.use();
    std::optional<sigset_t> mask;
    {
      std::unique_lock lock(m.mu);
      if (m.cv.wait_for(lock, 5s, [&] { return m.seen.contains(c.helper); })) mask = m.seen.find(c.helper)->second;
    }
    ASSERT_TRUE(mask) << "the helper reported no mask";
    for (int sig : asynchronous) {
      SCOPED_TRACE(sig);
      EXPECT_EQ(::sigismember(&*mask, sig), 1);
    }
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
      SCOPED_TRACE(fault);
      EXPECT_EQ(::sigismember(&*mask, fault), 0);  // a crash there is still reported
    }
    sigset_t caller;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &caller), 0);
    for (int sig : asynchronous) {
      SCOPED_TRACE(sig);
      EXPECT_EQ(::sigismember(&caller, sig), 0) << "the starting thread keeps its own mask";
    }
  }
  SetHelperMaskProbe(nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Holds the deadline timer inside its report to the probe, so that a test can
// act while the timer neither holds its lock nor waits for a wake.
struct ReportGate {
  std::mutex mu;
  std::condition_variable cv;
  int reports = 0;      // the deadline timer's reports so far
  bool hold = false;    // the next report waits inside the probe...
  bool inside = false;  // ...and says so here, until the test clears it
};

// Never destroyed: the timer thread may be inside the probe when the program
// ends.
ReportGate& Gate() {
  static auto* gate = new ReportGate();
  return *gate;
}

void HoldTimerReport(std::string_view helper, const sigset_t&) {
  if (helper != "deadline timer") return;
  ReportGate& g = Gate();
  std::unique_lock lock(g.mu);
  ++g.reports;
  if (g.hold) {
    g.hold = false;
    g.inside = true;
    g.cv.notify_all();
    g.cv.wait(lock, [&] { return !g.inside; });
  }
  g.cv.notify_all();
}

// The deadline timer reports each wake outside its lock. A deadline added
// while it reports wakes nobody (the timer is not waiting), so the timer looks
// again once it has reported: a report follows that deadline too, at once
// rather than when some later deadline comes due, and the deadline still
// fires on time.
TEST(DeadlineTimerConcurrentTest, ADeadlineAddedWhileTheTimerReportsIsFollowedByAReportAndFiresOnTime) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
  };
  const Case cases[] = {
      {"an hour away: its report comes at once", 1h},
      {"50 ms away: it fires", 50ms},
  };
  ReportGate& g = Gate();
  SetHelperMaskProbe(HoldTimerReport);
  struct ProbeOff {
    ~ProbeOff() { SetHelperMaskProbe(nullptr); }
  } probe_off;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(g.mu);
      g.hold = true;
    }
    // Wakes the timer (or starts it), which then reports.
    auto [waker, cancel_waker] = WithTimeout(Context::Background(), 1h);
    bool held = false;
    {
      std::unique_lock lock(g.mu);
      held = g.cv.wait_for(lock, 5s, [&] { return g.inside; });
      g.hold = false;
    }
    ASSERT_TRUE(held) << "the timer did not report its wake";

    auto [timed, cancel_timed] = WithTimeout(Context::Background(), c.timeout);
    int seen = 0;
    {
      std::lock_guard lock(g.mu);
      seen = g.reports;
      g.inside = false;  // lets the timer go on
    }
    g.cv.notify_all();
    if (c.timeout == 1h) {
      std::unique_lock lock(g.mu);
      EXPECT_TRUE(g.cv.wait_for(lock, 5s, [&] { return g.reports > seen; }))
          << "no report followed the deadline added during the last one";
    } else {
      // Returns as the context stops, or after 5 s.
      (void)SleepFor(timed, 5s);
      EXPECT_TRUE(Is(timed->Err(), kDeadlineExceeded));
    }
    cancel_timed();
    cancel_waker();
  }
}

}  // namespace
}  // namespace ferrovane::base
