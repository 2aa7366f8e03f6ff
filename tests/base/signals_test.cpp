// The signal context: the first watched signal cancels it, later ones are
// absorbed instead of ending the process, and a new watch starts afresh.

#include "base/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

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

}  // namespace
}  // namespace ferrovane::base
