// Why a run stopped, as a value its context carries.

#include "worker/stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace ferrovane::worker {
namespace {

TEST(StopReasonTest, AStopSaysWhyAndIsStillACancellation) {
  for (StopReason reason : {StopReason::kPause, StopReason::kShutdown}) {
    SCOPED_TRACE(static_cast<int>(reason));
    auto [ctx, stop] = base::WithCancelCause(base::Context::Background());
    EXPECT_EQ(StopReasonOf(ctx), std::nullopt) << "a running run has no reason";
    stop(StopCause(reason));
    EXPECT_EQ(StopReasonOf(ctx), reason);
    // Found through the run's children, such as a download's job context.
    EXPECT_EQ(StopReasonOf(base::WithCancel(ctx).first), reason);
    // Every check for a cancellation holds as before, texts included.
    ASSERT_TRUE(ctx->Err());
    EXPECT_TRUE(base::Is(*ctx->Err(), base::kCancelled));
    EXPECT_EQ(ctx->Err()->Message(), "context canceled");
  }
}

TEST(StopReasonTest, TheFirstReasonStays) {
  auto [ctx, stop] = base::WithCancelCause(base::Context::Background());
  stop(StopCause(StopReason::kPause));
  stop(StopCause(StopReason::kShutdown));
  EXPECT_EQ(StopReasonOf(ctx), StopReason::kPause);
}

TEST(StopReasonTest, OtherEndsHaveNoReason) {
  auto [plain, cancel] = base::WithCancel(base::Context::Background());
  cancel();  // terminal mode's signal
  EXPECT_EQ(StopReasonOf(plain), std::nullopt);
  auto [timed, release] = base::WithTimeout(base::Context::Background(), std::chrono::nanoseconds(0));
  EXPECT_EQ(StopReasonOf(timed), std::nullopt);
  release();
  EXPECT_EQ(StopReasonOf(base::Context::Background()), std::nullopt);
}

}  // namespace
}  // namespace ferrovane::worker
