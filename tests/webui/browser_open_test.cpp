#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "support/temp_dir.h"
#include "webui/server.h"

namespace ferrovane::webui {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Sets PATH while alive.
class PathOverride {
 public:
  explicit PathOverride(const std::string& path) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathOverride() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A stand-in for the platform's launcher that records its arguments,
// NUL-separated, after their count.
fs::path InstallFakeLauncher(const testing::TempDir& dir) {
  fs::path script = dir / std::string(base::BrowserLauncher());
  testing::WriteFile(script,
                     "#!/bin/sh\n"
                     "out=\"$(dirname \"$0\")/args\"\n"
                     "{ printf '%s\\0' \"$#\"; printf '%s\\0' \"$@\"; } > \"$out.tmp\"\n"
                     "mv \"$out.tmp\" \"$out\"\n");
  ::chmod(script.c_str(), 0755);
  return dir / "args";
}

std::optional<std::vector<std::string>> WaitForArgs(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(file)) {
      std::string raw = testing::ReadFile(file);
      std::vector<std::string> parts;
      for (std::size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
        parts.push_back(raw.substr(start, end - start));
      }
      return parts;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST(OpenBrowser, HostileURLReachesTheLauncherAsOneArgument) {
  testing::TempDir dir;
  fs::path args = InstallFakeLauncher(dir);
  const std::string marker = (dir / "pwned").string();
  const std::string url = "http://127.0.0.1:23324/?a=1&b=$(touch " + marker + ")`touch " + marker + "`;touch " +
                          marker + " | cat 'x' \"y\" \\ *\n\tnext line ~ $HOME %s";
  // The fake comes first; the system folders serve its own commands.
  PathOverride path(dir.path().string() + ":/usr/bin:/bin");
  ASSERT_TRUE(OpenBrowser(url).has_value());
  std::optional<std::vector<std::string>> got = WaitForArgs(args);
  ASSERT_TRUE(got.has_value()) << "launcher did not run";
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], "1");
  EXPECT_EQ((*got)[1], url);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(OpenBrowser, MissingLauncherIsTheError) {
  testing::TempDir empty;
  PathOverride path(empty.path().string());
  base::Status st = OpenBrowser("http://127.0.0.1:23324");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "exec: \"" + std::string(base::BrowserLauncher()) + "\": executable file not found in $PATH");
}

TEST(OpenBrowser, TextThatTheLauncherWouldTakeAsAnOptionIsRefused) {
  testing::TempDir dir;
  fs::path args = InstallFakeLauncher(dir);
  PathOverride path(dir.path().string() + ":/usr/bin:/bin");
  for (const std::string& url : {std::string("--help"), std::string("-a Calculator"), std::string("http://x/\0y", 11)}) {
    base::Status st = OpenBrowser(url);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Message(), HasSubstr("not a URL"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(args));
}

}  // namespace
}  // namespace ferrovane::webui
