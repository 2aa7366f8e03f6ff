#pragma once
// The program as a user runs it: the built binary in a separate process with
// a private HOME (and XDG_CONFIG_HOME), a download folder of its own, and the
// fake job server of this test process as its server.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_job_server.h"
#include "support/loopback.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ferrovane::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answer;
using testing::ExitStatus;
using testing::FakeJobServer;
using testing::Process;
using testing::ProcessOptions;
using testing::RecordedRequest;
using testing::TempDir;

// The job server's routes.
using testing::kComplete;
using testing::kConfigRoute;
using testing::kHeartbeat;
using testing::kLease;
using testing::kRegisterPoll;
using testing::kRegisterStart;

inline constexpr const char* kRevoked = R"({"error":"CLIENT_REVOKED_OR_MISSING"})";

// Generous: the binary may be a sanitizer build.
inline constexpr auto kExitWait = 20s;

// A leased download job "j1" (attempt "a1") fetching url into name.
inline std::string JobFor(const std::string& url, const std::string& name) {
  return fmt::format(
      R"({{"job":{{"job_id":"j1","type":"download","lease":{{"attempt_id":"a1","expires_at":null}},)"
      R"("payload":{{"download":{{"instruction":{{"mode":"single","video_url":"{}","output":{{"filename_video":"{}"}}}},)"
      R"("download_path":null}}}}}}}})",
      url, name);
}

inline constexpr const char* kNoJob = R"({"job":null,"retry_after_seconds":30})";

// The "result" of a completion request's body.
inline nlohmann::json ResultOf(const RecordedRequest& r) {
  return nlohmann::json::parse(r.body, nullptr, false).value("result", nlohmann::json::object());
}

// The date and time that start each of the program's log lines.
inline const std::regex& LogLinePrefix() {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return prefix;
}

// How many lines of text are log lines (local date and time prefix) whose
// message is exactly message.
inline std::size_t CountLogLines(const std::string& text, const std::string& message) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, LogLinePrefix()) && line.substr(m.length()) == message) ++n;
  }
  return n;
}

// True when some line of text is a log line whose message is exactly message.
inline bool HasLogLine(const std::string& text, const std::string& message) {
  return CountLogLines(text, message) > 0;
}

// The first line of a sanitizer's report in a child's standard error, or
// nullopt: AddressSanitizer's and LeakSanitizer's "==<pid>==ERROR: ...",
// ThreadSanitizer's "WARNING: ThreadSanitizer: ...", UndefinedBehaviorSanitizer's
// "<file>:<line>:<column>: runtime error: ...". The program's own log lines
// (date and time first) never count, whatever outside text they quote.
inline std::optional<std::string> SanitizerReport(const std::string& err) {
  static const std::regex report(R"((ERROR|WARNING): [A-Za-z]+Sanitizer|: runtime error: )");
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, LogLinePrefix())) continue;
    if (std::regex_search(line, report)) return line;
  }
  return std::nullopt;
}

// Fails the test when a child reported what a sanitizer build found, however
// it ended: a report on standard error, or the status 23 of the leak check
// that the program runs itself before it ends.
inline void ExpectNoSanitizerReport(const ExitStatus& st, const std::string& err) {
  EXPECT_FALSE(st.Exited(23)) << "the leak check found a leak\nstderr:\n" << err;
  if (const std::optional<std::string> report = SanitizerReport(err)) {
    ADD_FAILURE() << "a sanitizer reported: " << *report << "\n" << st.Describe() << "\nstderr:\n" << err;
  }
}

// A loopback port nothing listens on right now.
inline int FreePort() { return testing::FreeLoopbackPort(); }

class E2ETest : public ::testing::Test {
 protected:
  fs::path ConfigDir() const { return home_ / ".config" / "ferrovane"; }
  fs::path SettingsFile() const { return ConfigDir() / "client.json"; }
  fs::path DownloadDir() const { return home_ / "downloads"; }
  std::string Settings() const { return testing::ReadFile(SettingsFile()); }

  // Stores an identity (and anything else given) in the default settings file.
  void WriteSettings(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json j = {{"server_base_url", server_.BaseURL()},
                        {"client_id", "cid"},
                        {"client_token", "tok"},
                        {"download_dir", DownloadDir().string()}};
    j.update(extra);
    fs::create_directories(ConfigDir());
    testing::WriteFile(SettingsFile(), j.dump(2) + "\n");
  }

  // The binary with args, HOME and XDG_CONFIG_HOME in the private home, the
  // extra environment (which replaces a variable of the same name), the
  // limits on open files, and the working folder (the private home when
  // empty). Fails the test when it
  // cannot be started, and when the run leaves a sanitizer's report (whether
  // or not the test looks at how it ended).
  std::unique_ptr<Process> Launch(std::vector<std::string> args,
                                  std::vector<std::pair<std::string, std::string>> env = {},
                                  std::optional<ProcessOptions::OpenFiles> open_files = std::nullopt,
                                  const fs::path& cwd = {}) {
    ProcessOptions o;
    o.args = std::move(args);
    o.open_files = open_files;
    o.env = {{"HOME", home_.path().string()}, {"XDG_CONFIG_HOME", (home_ / ".config").string()}, {"TZ", "UTC"}};
    for (auto& [name, value] : env) {
      auto same = std::find_if(o.env.begin(), o.env.end(), [&name](const auto& e) { return e.first == name; });
      if (same != o.env.end()) {
        same->second = std::move(value);
      } else {
        o.env.emplace_back(std::move(name), std::move(value));
      }
    }
    o.cwd = cwd.empty() ? home_.path() : cwd;
    o.on_end = ExpectNoSanitizerReport;
    base::Result<std::unique_ptr<Process>> p = Process::Start(FERROVANE_BINARY, o);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    return p ? std::move(*p) : nullptr;
  }

  // The usual command line of a run against the fake server.
  std::vector<std::string> Args(std::vector<std::string> more = {}) const {
    std::vector<std::string> a{"--server", server_.BaseURL(), "--dir", DownloadDir().string()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  // Waits for the process to end; the test fails (showing its output) when
  // it does not within timeout.
  ExitStatus Ended(Process& p, std::chrono::milliseconds timeout = kExitWait) {
    std::optional<ExitStatus> st = p.Wait(timeout);
    EXPECT_TRUE(st) << "still running after " << timeout.count() << " ms\nstderr:\n" << p.Stderr();
    return st.value_or(ExitStatus{});
  }

  // Waits until a request to method and pattern has been recorded n times.
  bool WaitForRequestTo(const std::string& method, const std::string& pattern, std::size_t n = 1,
                        std::chrono::milliseconds timeout = 15s) {
    return testing::WaitFor([&] { return server_.RequestsTo(method, pattern).size() >= n; }, timeout, 10ms);
  }

  // One job on the fake job server: url leased into name once, then no more
  // jobs; heartbeats and reports are taken.
  void ServeOneJob(const std::string& url, const std::string& name) { ServeOneJobOn(server_, url, name); }
  static void ServeOneJobOn(FakeJobServer& server, const std::string& url, const std::string& name) {
    server.Enqueue("POST", kLease, Answer::Json(200, JobFor(url, name)));
    server.Handle("POST", kLease, [](const RecordedRequest&) { return Answer::Json(200, kNoJob); });
    server.Handle("POST", kHeartbeat, [](const RecordedRequest&) { return Answer::Json(200, R"({"ok":true})"); });
    server.Handle("POST", kComplete, [](const RecordedRequest&) { return Answer::Json(200, "{}"); });
  }

  // Waits until the file holds bytes (a transfer into it is under way).
  static bool WaitForBytes(const fs::path& file, std::chrono::milliseconds timeout = 15s) {
    return testing::WaitFor(
        [&] {
          std::error_code ec;
          return fs::exists(file, ec) && fs::file_size(file, ec) > 0 && !ec;
        },
        timeout, 10ms);
  }

  // Starts nginx serving www_, with these location lines added; the reason
  // when it cannot start (the test then skips), else empty.
  std::string StartNginx(const std::string& extra_locations = "") {
    auto started = testing::Nginx::Start({.root = www_.path(), .extra_locations = extra_locations});
    if (!started) return "nginx unavailable: " + started.error().Message();
    nginx_ = std::move(*started);
    return {};
  }

  TempDir home_;
  FakeJobServer server_;
  TempDir www_;                            // what nginx serves
  std::unique_ptr<testing::Nginx> nginx_;  // once StartNginx has succeeded
};

}  // namespace ferrovane::e2e
