// A cancel that says why: the cause is the context's error, the first one
// wins, and children take their parent's.

#include "base/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace ferrovane::base {
namespace {

inline const Sentinel kWhy{"why"};
inline const Sentinel kOther{"other"};

// Builds a cause that matches both its own sentinel and kCancelled, because it wraps the plain
// cancellation, and whose message is "stopped".
Error Because(const Sentinel& s) { return Error::WithIdentity(s, "stopped", Error(kCancelled)); }

TEST(ContextCauseTest, TheFirstCauseIsTheErrorHereAndInEveryChild) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_FALSE(ctx->Err());
  // Only this first cause is kept; the second call and the child's own plain cancel that follow
  // leave both contexts' error unchanged.
  cancel(Because(kWhy));
  cancel(Because(kOther));
  cancel_child();
  for (const Ctx& c : {ctx, child}) {
    ASSERT_TRUE(c->Done());
    std::optional<Error> err = c->Err();
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(*err, kWhy));
    EXPECT_FALSE(Is(*err, kOther));
    EXPECT_TRUE(Is(*err, kCancelled)) << "a cause wrapping the cancellation is still one";
    EXPECT_EQ(err->Message(), "stopped");
  }
  // The context is already done, so the hour-long sleep returns failure at once instead of
  // waiting.
  EXPECT_FALSE(SleepFor(ctx, std::chrono::hours(1)));
  EXPECT_TRUE(Is(SleepFor(child, std::chrono::hours(1)).error(), kWhy)) << "a wait ends with the cause";
}

TEST(ContextCauseTest, AParentsStopWinsOverTheChildsLaterCause) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancelCause(parent);
  // The parent stops first, so the child already holds the parent's plain cancellation, and the
  // cause passed next is dropped.
  cancel_parent();
  cancel_child(Because(kWhy));
  ASSERT_TRUE(child->Err());
  EXPECT_FALSE(Is(*child->Err(), kWhy));
  EXPECT_TRUE(Is(*child->Err(), kCancelled));
}

TEST(ContextCauseTest, WithoutCancelNeitherStopsNorCarriesTheCause) {
  auto [ctx, cancel] = WithCancelCause(WithValue(Context::Background(), "k", std::string("v")));
  cancel(Because(kWhy));
  // The cancelled parent's values still reach through, but its done state and error do not.
  const Ctx free = WithoutCancel(ctx);
  EXPECT_FALSE(free->Done());
  EXPECT_FALSE(free->Err());
  ASSERT_NE(free->ValueAs<std::string>("k"), nullptr);
  EXPECT_EQ(*free->ValueAs<std::string>("k"), "v");
}

}  // namespace
}  // namespace ferrovane::base
