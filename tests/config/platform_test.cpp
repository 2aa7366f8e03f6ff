// The platform layer's names and folders as this build sees them.

#include <gtest/gtest.h>

#include "base/platform.h"

namespace ferrovane::base {
namespace {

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
  auto env = [](std::optional<std::string> home) {
    return [home](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      return std::nullopt;
    };
  };
  EXPECT_FALSE(UserConfigDir(env(std::nullopt)));
  EXPECT_FALSE(UserConfigDir(env("")));
#if defined(__APPLE__)
  EXPECT_EQ(UserConfigDir(env("/Users/me")), "/Users/me/Library/Application Support");
#else
  EXPECT_EQ(UserConfigDir(env("/home/me")), "/home/me/.config");
#endif
}

}  // namespace
}  // namespace ferrovane::base
