#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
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

// The signal mask and ignored signals of the calling thread (the program
// blocks SIGINT and SIGTERM for its signal watcher and ignores SIGPIPE) are
// not passed on to the launcher and so to the browser.
TEST(OpenBrowser, LauncherStartsWithDefaultSignalState) {
  if (!fs::exists("/proc/self/status") || !fs::exists("/bin/bash")) GTEST_SKIP() << "needs /proc and bash";
  testing::TempDir dir;
  fs::path script = dir / std::string(base::BrowserLauncher());
  // bash, unlike dash, keeps the mask it was started with.
  testing::WriteFile(script,
                     "#!/bin/bash\n"
                     "out=\"$(dirname \"$0\")/sig\"\n"
                     "grep -E '^Sig(Blk|Ign):' /proc/$$/status > \"$out.tmp\"\n"
                     "mv \"$out.tmp\" \"$out\"\n");
  ::chmod(script.c_str(), 0755);
  PathOverride path(dir.path().string() + ":/usr/bin:/bin");

  sigset_t watched, old_mask;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &watched, &old_mask), 0);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  base::Status st = OpenBrowser("http://127.0.0.1:23324");
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  std::optional<std::string> raw;
  for (int i = 0; i < 500 && !raw; ++i) {
    if (fs::exists(dir / "sig")) {
      raw = testing::ReadFile(dir / "sig");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(raw.has_value()) << "launcher did not run";
  auto mask = [&](const std::string& name) -> unsigned long long {
    std::size_t at = raw->find(name + ":");
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(raw->substr(at + name.size() + 1), nullptr, 16);
  };
  auto bit = [](int sig) { return 1ULL << (sig - 1); };
  EXPECT_EQ(mask("SigBlk") & (bit(SIGINT) | bit(SIGTERM)), 0u) << *raw;
  EXPECT_EQ(mask("SigIgn") & bit(SIGPIPE), 0u) << *raw;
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
