#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/platform.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "webui/server.h"

namespace ferrovane::webui {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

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

// The content of a file that a launcher writes (it moves the file into
// place whole); nullopt when it has not come within five seconds.
std::optional<std::string> WaitForFile(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(file)) return testing::ReadFile(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> WaitForArgs(const fs::path& file) {
  std::optional<std::string> raw = WaitForFile(file);
  if (!raw) return std::nullopt;
  std::vector<std::string> parts;
  for (std::size_t start = 0, end; (end = raw->find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(raw->substr(start, end - start));
  }
  return parts;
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

  std::optional<std::string> raw = WaitForFile(dir / "sig");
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

// The agent holds descriptors without close-on-exec (libcurl's connections
// to the job server and its socket pairs among them). Passed on, they would
// stay open in the launcher, and in the browser it starts, after the agent
// has ended.
TEST(OpenBrowser, LauncherGetsNoDescriptorButStandardInputOutputAndError) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "needs /proc";
  testing::TempDir dir;
  fs::path script = dir / std::string(base::BrowserLauncher());
  // ls lists the descriptors it was started with, plus the one it reads the
  // listing through (it points at /proc/<pid>/fd and is left out below).
  // Those the shell was given reach ls; its own (the script, saved ones
  // around a redirection) are close-on-exec, except that dash leaves the
  // script's without when it lands above 9, which takes leaked ones below.
  testing::WriteFile(script,
                     "#!/bin/sh\n"
                     "out=\"$(dirname \"$0\")/fds\"\n"
                     "LC_ALL=C ls -ln /proc/self/fd > \"$out.tmp\"\n"
                     "mv \"$out.tmp\" \"$out\"\n");
  ::chmod(script.c_str(), 0755);
  PathOverride path(dir.path().string() + ":/usr/bin:/bin");

  // A socket pair, a pipe and a TCP connection (both ends, and the
  // listener), all without close-on-exec.
  std::vector<base::Fd> held;
  int pair[2], pipe_ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::pipe(pipe_ends), 0);
  for (int fd : {pair[0], pair[1], pipe_ends[0], pipe_ends[1]}) held.emplace_back(fd);
  std::uint16_t port = 0;
  const int listener = testing::ListenLoopback(1, port, "browser test");
  held.emplace_back(listener);
  held.emplace_back(testing::DialLoopback(port));
  held.emplace_back(::accept(listener, nullptr, nullptr));
  for (const base::Fd& fd : held) {
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  }

  base::Status st = OpenBrowser("http://127.0.0.1:23324");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  std::optional<std::string> raw = WaitForFile(dir / "fds");
  ASSERT_TRUE(raw.has_value()) << "launcher did not run";

  // Lines of ls -l on /proc/<pid>/fd end in "<fd> -> <target>".
  const std::regex entry(R"((\d+) -> (.*))");
  const std::regex own_listing(R"(/proc/\d+/fd)");
  std::vector<std::string> passed_on;
  std::istringstream lines(*raw);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, entry)) continue;
    if (std::stoi(m[1]) <= 2 || std::regex_match(m[2].str(), own_listing)) continue;
    passed_on.push_back(m[1].str() + " -> " + m[2].str());
  }
  EXPECT_THAT(passed_on, IsEmpty()) << *raw;
  // Standard input and error stay where they are open here (standard output
  // is the listing).
  for (int fd : {0, 2}) {
    if (::fcntl(fd, F_GETFD) != -1) {
      EXPECT_THAT(*raw, HasSubstr(" " + std::to_string(fd) + " -> ")) << fd;
    }
  }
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
