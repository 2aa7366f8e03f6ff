// The platform layer's names, folders and open-file limit as this build sees them.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <vector>

#include "base/platform.h"

namespace ferrovane::base {
namespace {

// Only the names picked by this build's preprocessor macros are checked; on any other system or
// architecture the test asserts nothing.
TEST(PlatformTest, NamesOfThisBuild) {
#if defined(__APPLE__)
  EXPECT_EQ(OsName(), "darwin");
#elif defined(__linux__)
  EXPECT_EQ(OsName(), "linux");
#endif
#if defined(__aarch64__) || defined(__arm64__)
  EXPECT_EQ(BuildArch(), "arm64");
#elif defined(__x86_64__)
  EXPECT_EQ(BuildArch(), "x86_64");
#endif
}

TEST(PlatformTest, UserConfigDirNeedsAHome) {
  // UserConfigDir takes a lookup in place of the real environment; this one answers only HOME,
  // with the given value.
  auto env = [](std::optional<std::string> home) {
    return [home](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      return std::nullopt;
    };
  };
  // An unset HOME and an empty HOME both yield no folder.
  EXPECT_FALSE(UserConfigDir(env(std::nullopt)));
  EXPECT_FALSE(UserConfigDir(env("")));
#if defined(__APPLE__)
  EXPECT_EQ(UserConfigDir(env("/Users/me")), "/Users/me/Library/Application Support");
#else
  EXPECT_EQ(UserConfigDir(env("/home/me")), "/home/me/.config");
#endif
}

// The table shows the rule: raise the soft limit to the hard one, capped by the ceiling, never
// lowering it; for example soft 256, unlimited hard, ceiling 10240 gives 10240.
TEST(PlatformTest, TheOpenFilesTargetIsTheHardLimitUpToTheCeiling) {
  constexpr std::uint64_t kNone = kNoOpenFilesLimit;
  struct Case {
    std::uint64_t soft, hard, ceiling, want;
  };
  const std::vector<Case> cases = {
      {256, 1048576, kNone, 1048576},  // Linux
      {256, kNone, 10240, 10240},      // macOS: an unlimited hard limit, OPEN_MAX
      {256, 4096, 10240, 4096},        // the hard limit below the ceiling
      {256, 256, 10240, 256},          // nothing to raise
      {20000, 10240, 10240, 20000},    // never lowered
      {256, kNone, kNone, 256},        // no number to ask for
      {kNone, kNone, kNone, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.soft << " " << c.hard << " " << c.ceiling);
    EXPECT_EQ(OpenFilesTarget(c.soft, c.hard, c.ceiling), c.want);
  }
}

TEST(PlatformTest, RaisingTheOpenFileLimitReachesTheTarget) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The soft limit is dropped to 64 below; a finite hard limit at or under 64 leaves nothing to
  // raise.
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit low = own;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // An infinite hard limit maps to kNoOpenFilesLimit, so the expectation comes from
  // OpenFilesTarget with the same inputs the raise sees.
  const std::uint64_t hard = own.rlim_max == RLIM_INFINITY ? kNoOpenFilesLimit : own.rlim_max;
  const std::uint64_t want = OpenFilesTarget(64, hard, OpenFilesCeiling());

  // The limit is read back before the original is restored, so the checks see what the raise set.
  const std::uint64_t got = RaiseOpenFilesLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ::setrlimit(RLIMIT_NOFILE, &own);
  EXPECT_EQ(got, want);
  EXPECT_EQ(now.rlim_cur, static_cast<rlim_t>(want));
  // Only the soft limit may move; the hard limit must stay as it was.
  EXPECT_EQ(now.rlim_max, own.rlim_max);
}

}  // namespace
}  // namespace ferrovane::base
