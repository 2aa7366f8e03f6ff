#pragma once
// Two agents and one download folder: the file a scripted server serves (held
// mid-way by a gate when asked), what shows that a file or a folder was left
// alone, and a second private home for the other agent.

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "e2e_fixture.h"
#include "support/fake_http_server.h"
#include "support/gate.h"

namespace ferrovane::e2e {

// Big enough to be cut in the middle, small enough for a sanitizer build.
inline constexpr std::size_t kSize = 1 << 20;
// Where a held answer stops until its gate opens, or a cut answer falls silent.
inline constexpr std::size_t kHeld = 256 * 1024;

// The file the scripted server serves: no run of equal bytes, so a splice
// or a shift shows.
inline std::string Source() {
  std::string s(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

// The file, its first kHeld bytes sent at once and the rest once gate opens
// (at once without a gate).
inline testing::FakeHttpResponse Gated(const std::string& body, std::shared_ptr<testing::Gate> gate) {
  testing::FakeHttpResponse r;
  r.headers = {{"ETag", "\"v1\""}};
  r.body = body;
  if (gate) {
    r.gate = std::move(gate);
    r.gate_after = kHeld;
  }
  return r;
}

inline std::int64_t SizeOf(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? -1 : static_cast<std::int64_t>(n);
}

// The names in a folder and everything below it.
inline std::set<std::string> Tree(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(fs::relative(it->path(), dir).string());
  }
  return names;
}

// What shows that a file was left alone: its bytes, and the same file (a
// rewrite replaces it) unchanged since.
struct FileMark {
  std::string bytes;
  ino_t inode = 0;
  struct timespec changed {};

  static FileMark Of(const fs::path& p) {
    FileMark m;
    m.bytes = testing::ReadFile(p);
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    m.inode = st.st_ino;
    m.changed = st.st_ctim;
    return m;
  }
  friend bool operator==(const FileMark& a, const FileMark& b) {
    return a.bytes == b.bytes && a.inode == b.inode && a.changed.tv_sec == b.changed.tv_sec &&
           a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

class TwoAgentsTest : public E2ETest {
 protected:
  // A second private home, HOME and XDG_CONFIG_HOME pointing into it.
  std::vector<std::pair<std::string, std::string>> OtherHome() const {
    return {{"HOME", home2_.path().string()}, {"XDG_CONFIG_HOME", (home2_ / ".config").string()}};
  }
  // Stores an identity on server with folder in the second home's settings file.
  void WriteOtherSettings(const std::string& server, const fs::path& folder) {
    const nlohmann::json j = {
        {"server_base_url", server}, {"client_id", "cid2"}, {"client_token", "tok2"}, {"download_dir", folder}};
    fs::create_directories(home2_ / ".config" / "ferrovane");
    testing::WriteFile(home2_ / ".config" / "ferrovane" / "client.json", j.dump(2) + "\n");
  }
  // The command line of an agent working for server in folder: in terminal
  // mode, or with the web UI on a free port.
  static std::vector<std::string> AgentArgs(const FakeJobServer& server, const std::string& folder, bool web_ui) {
    std::vector<std::string> args = {"--server", server.BaseURL(), "--dir", folder};
    if (web_ui) {
      args.push_back(fmt::format("--webui-addr=127.0.0.1:{}", FreePort()));
      args.push_back("--no-browser");
    } else {
      args.push_back("--headless");
    }
    return args;
  }

  // The line of an agent that found its download folder held by another.
  static std::string InUseLine(const std::string& folder) {
    return "another agent is using the download folder " + base::Quote(folder);
  }

  // Waits until the agent ends and returns how; nullopt (the test fails,
  // showing its output) when it still runs after kExitWait or when gone_wrong
  // holds first, which it must never do: it is killed then.
  std::optional<ExitStatus> EndedUnless(Process& agent, const std::function<bool()>& gone_wrong) {
    const bool settled = testing::WaitFor([&] { return !agent.Running() || gone_wrong(); }, kExitWait, 10ms);
    if (agent.Running()) {
      ADD_FAILURE() << (settled ? "went wrong while running" : "still running") << "\nstderr:\n" << agent.Stderr();
      agent.Signal(SIGKILL);
      (void)agent.Wait(kExitWait);
      return std::nullopt;
    }
    return Ended(agent);
  }

  // An agent refused at start: it ends with status 3 and the one line given,
  // having sent server no request and written nothing to standard output.
  void ExpectRefusedAtStart(Process& agent, const FakeJobServer& server, const std::string& line) {
    const std::optional<ExitStatus> st = EndedUnless(agent, [&] { return server.RequestCount() > 0; });
    if (!st) return;
    EXPECT_TRUE(st->Exited(3)) << st->Describe() << "\n" << agent.Stderr();
    const std::string err = agent.Stderr();
    EXPECT_TRUE(HasLogLine(err, line)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(agent.Stdout(), "");
    EXPECT_EQ(server.RequestCount(), 0u);
  }

  // Stops an agent that must still be running: SIGTERM, status 0.
  void Stop(Process& agent) {
    EXPECT_TRUE(agent.Running()) << agent.Stderr();
    agent.Signal(SIGTERM);
    const ExitStatus st = Ended(agent);
    EXPECT_TRUE(st.Exited(0)) << st.Describe() << "\n" << agent.Stderr();
  }

  // Waits until the job server has the job's report, and returns its result.
  nlohmann::json ReportOn(FakeJobServer& server, Process& agent) {
    EXPECT_TRUE(testing::WaitFor(
        [&] { return !server.RequestsTo("POST", kComplete).empty() || !agent.Running(); }, 30s, 10ms))
        << agent.Stderr();
    const std::vector<RecordedRequest> reports = server.RequestsTo("POST", kComplete);
    return reports.empty() ? nlohmann::json::object() : ResultOf(reports.front());
  }

  TempDir home2_;
};

}  // namespace ferrovane::e2e
