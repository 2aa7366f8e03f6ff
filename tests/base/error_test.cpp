/*
 * Checks that wrapped errors join their messages with ": " and still answer Is and Find for the
 * sentinel and payload deep inside, and that sentinels match by identity, not text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace ferrovane::base {
namespace {

const Sentinel kTestSentinel{"test sentinel"};

struct Payload {
  int code;
};

TEST(ErrorTest, WrapKeepsIdentityAndTypedKindsAlongTheChain) {
  Error inner = Error::Typed(Payload{7}, "typed", Error(kTestSentinel));
  Error outer = Error::Wrap("pairing failed", Error::Wrap("poll", inner));
  EXPECT_EQ(outer.Message(), "pairing failed: poll: typed");
  EXPECT_TRUE(Is(outer, kTestSentinel));
  EXPECT_FALSE(Is(outer, kCancelled));
  ASSERT_NE(Find<Payload>(outer), nullptr);
  EXPECT_EQ(Find<Payload>(outer)->code, 7);
  // Find searches by type; no int was attached anywhere, so it gives null.
  EXPECT_EQ(Find<int>(outer), nullptr);
}

TEST(ErrorTest, SentinelsWithTheSameTextAreDifferent) {
  const Sentinel other{"test sentinel"};
  EXPECT_FALSE(Is(Error(other), kTestSentinel));
  EXPECT_FALSE(Is(Error("test sentinel"), kTestSentinel));
}

}  // namespace
}  // namespace ferrovane::base
