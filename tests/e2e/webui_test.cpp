// Web-UI mode: the status server on loopback, the service driven through the
// page's routes, pairing through the page, SIGTERM ending the program within
// the grace period, and a listen address that is already taken. The suite's
// name holds "Concurrent" so the whole multi-threaded program also runs under
// ThreadSanitizer in CI.

#include <gmock/gmock.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "e2e_fixture.h"
#include "support/status_page.h"

namespace ferrovane::e2e {
namespace {

using ::testing::HasSubstr;

class WebUIModeConcurrentTest : public E2ETest {
 protected:
  // SIGTERM ends the program cleanly within the grace period.
  void ExpectEndsSoonAfterSigterm(Process& p) {
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.Signal(SIGTERM));
    const ExitStatus st = Ended(p);
    EXPECT_TRUE(st.Exited(0)) << st.Describe() << "\n" << p.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 7s);
  }

  // With the program's open files limited as given, a local client holds 300
  // idle connections to the page (each one the program closes is opened
  // again) while a download job runs: the job succeeds. Checks on the running
  // program go in while_running.
  void ExpectDownloadBesideIdleConnections(ProcessOptions::OpenFiles open_files,
                                           const std::function<void(Process&)>& while_running = {}) {
    testing::WriteFile(www_ / "clip.bin", std::string(64 * 1024, 'z'));
    WriteSettings();
    // The job is handed out once the connections are in place.
    auto gate = std::make_shared<testing::Gate>();
    Answer job = Answer::Json(200, JobFor(nginx_->BaseUrl() + "/clip.bin", "clip.bin"));
    job.hold = gate;
    server_.Enqueue("POST", kLease, job);
    server_.Handle("POST", kLease, [](const RecordedRequest&) { return Answer::Json(200, kNoJob); });
    server_.Handle("POST", kHeartbeat, [](const RecordedRequest&) { return Answer::Json(200, R"({"ok":true})"); });
    server_.Handle("POST", kComplete, [](const RecordedRequest&) { return Answer::Json(200, "{}"); });
    const int port = FreePort();
    std::unique_ptr<Process> p = Launch({fmt::format("--webui-addr=127.0.0.1:{}", port)}, {}, open_files);
    ASSERT_TRUE(p);
    testing::StatusPage page(port, 15s);
    ASSERT_TRUE(page.WaitForStatus().is_object()) << p->Stderr();
    ASSERT_TRUE(gate->WaitForWaiting(1, 15000ms)) << p->Stderr();
    if (while_running) while_running(*p);

    {
      testing::IdleConnections idle(port, 300);
      // The program has taken connections in and closed some to make room.
      ASSERT_TRUE(testing::WaitFor([&] { return idle.Reopened() > 0; }, 15s, 10ms)) << p->Stderr();
      gate->Open();
      ASSERT_TRUE(WaitForRequestTo("POST", kComplete)) << p->Stderr();
    }
    const auto reports = server_.RequestsTo("POST", kComplete);
    EXPECT_EQ(ResultOf(reports.front()).value("status", ""), "SUCCESS") << reports.front().body << "\n" << p->Stderr();
    EXPECT_EQ(testing::ReadFile(DownloadDir() / "clip.bin"), std::string(64 * 1024, 'z'));
    ExpectEndsSoonAfterSigterm(*p);
  }
};

// The soft and hard limits on open files of a running process as Linux
// shows them; nullopt elsewhere.
std::optional<std::pair<std::string, std::string>> OpenFilesLimits(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/limits", pid));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::pair<std::string, std::string> limits;
    fields >> limits.first >> limits.second;
    return limits;
  }
  return std::nullopt;
}

TEST_F(WebUIModeConcurrentTest, ServesStatusStartsAJobAndEndsSoonAfterSigterm) {
  if (const std::string err = StartNginx(); !err.empty()) GTEST_SKIP() << err;
  testing::WriteFile(www_ / "clip.bin", std::string(64 * 1024, 'z'));

  WriteSettings();
  server_.Handle("POST", kLease, [](const RecordedRequest&) { return Answer::Json(200, kNoJob); });
  server_.Handle("POST", kComplete, [](const RecordedRequest&) { return Answer::Json(200, "{}"); });
  const int port = FreePort();

  // No browser launcher can be found: that is logged and changes nothing else.
  std::unique_ptr<Process> p =
      Launch({fmt::format("--webui-addr=127.0.0.1:{}", port), "--open-browser"}, {{"PATH", "/nonexistent"}});
  ASSERT_TRUE(p);
  testing::StatusPage page(port, 15s);
  httplib::Client& http = page.http();

  const nlohmann::json first = page.WaitForStatus();
  ASSERT_TRUE(first.is_object()) << p->Stderr();
  EXPECT_EQ(first.value("server_url", ""), server_.BaseURL());
  EXPECT_EQ(first.value("client_id", ""), "cid");
  EXPECT_TRUE(first.value("paired", false));
  EXPECT_TRUE(HasLogLine(p->Stderr(), fmt::format("local status UI listening on http://127.0.0.1:{}", port)))
      << p->Stderr();
  EXPECT_THAT(p->Stderr(), HasSubstr("could not open browser: "));

  // The service started on its own; stop it, put a job in line, start again.
  ASSERT_TRUE(WaitForRequestTo("POST", kLease)) << p->Stderr();
  auto stop = http.Post("/api/stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  EXPECT_EQ(stop->body, "{\"ok\":true}\n");
  EXPECT_FALSE(page.WaitForStatus().value("running", true));

  const std::string url = nginx_->BaseUrl() + "/clip.bin";
  server_.Handle("POST", kLease, [url, given = false](const RecordedRequest&) mutable {
    if (given) return Answer::Json(200, kNoJob);
    given = true;
    return Answer::Json(200, JobFor(url, "clip.bin"));
  });
  auto start = http.Post("/api/start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 200);
  EXPECT_TRUE(page.WaitForStatus().value("running", false));

  ASSERT_TRUE(WaitForRequestTo("POST", kComplete)) << p->Stderr();
  const auto reports = server_.RequestsTo("POST", kComplete);
  EXPECT_EQ(ResultOf(reports.front()).value("status", ""), "SUCCESS") << reports.front().body;
  EXPECT_TRUE(fs::exists(DownloadDir() / "clip.bin"));
  // The log lines reach the page too.
  const nlohmann::json later = page.WaitForStatus();
  ASSERT_TRUE(later.contains("logs") && later["logs"].is_array());
  EXPECT_THAT(later["logs"].dump(), HasSubstr("local status UI listening on"));

  ExpectEndsSoonAfterSigterm(*p);
}

TEST_F(WebUIModeConcurrentTest, IdleConnectionsToThePageLeaveDescriptorsForADownloadAtALimitOf256) {
  if (const std::string err = StartNginx(); !err.empty()) GTEST_SKIP() << err;
  // No room to raise the limit: the page's share must leave enough.
  ExpectDownloadBesideIdleConnections({.soft = 256, .hard = 256});
}

TEST_F(WebUIModeConcurrentTest, ASoftLimitOf256OpenFilesIsRaisedToTheHardLimit) {
  if (const std::string err = StartNginx(); !err.empty()) GTEST_SKIP() << err;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  ExpectDownloadBesideIdleConnections({.soft = 256, .hard = std::nullopt}, [&](Process& p) {
    const auto limits = OpenFilesLimits(p.Pid());
    if (!limits) return;  // not Linux
    EXPECT_EQ(limits->first, std::to_string(own.rlim_max));
    EXPECT_EQ(limits->second, std::to_string(own.rlim_max));
  });
}

TEST_F(WebUIModeConcurrentTest, WithoutAnIdentityThePagePairsAndTheRunnerFollows) {
  server_.Enqueue("POST", kRegisterStart, testing::PairingStart("p1", "PAGE-42", 1));
  auto gate = std::make_shared<testing::Gate>();
  Answer approved = testing::PairingApproved("cid-web", "tok-web");
  approved.hold = gate;
  server_.Enqueue("POST", kRegisterPoll, approved);
  server_.Handle("POST", kLease, [](const RecordedRequest&) { return Answer::Json(200, kNoJob); });
  const int port = FreePort();

  std::unique_ptr<Process> p = Launch(Args({fmt::format("--webui-addr=127.0.0.1:{}", port)}));
  ASSERT_TRUE(p);
  testing::StatusPage page(port);
  ASSERT_TRUE(gate->WaitForWaiting(1, 15000ms)) << p->Stderr();
  const nlohmann::json pairing = page.WaitForStatus();
  EXPECT_EQ(pairing.value("pairing_code", ""), "PAGE-42") << pairing.dump();
  EXPECT_EQ(pairing.value("pairing_url", ""), server_.BaseURL() + "/clients/new");
  EXPECT_FALSE(pairing.value("paired", true));
  EXPECT_EQ(p->Stdout(), "");  // nothing on the terminal in this mode

  gate->Open();
  ASSERT_TRUE(WaitForRequestTo("POST", kLease)) << p->Stderr();
  EXPECT_EQ(server_.RequestsTo("POST", kLease).front().Header("Authorization").value_or(""), "Client cid-web:tok-web");
  const nlohmann::json paired = page.WaitForStatus();
  EXPECT_TRUE(paired.value("paired", false)) << paired.dump();
  EXPECT_EQ(paired.value("client_id", ""), "cid-web");
  EXPECT_EQ(nlohmann::json::parse(Settings()).value("client_id", ""), "cid-web");

  ASSERT_TRUE(p->Signal(SIGINT));
  EXPECT_TRUE(Ended(*p).Exited(0)) << p->Stderr();
}

TEST_F(WebUIModeConcurrentTest, SigtermDuringADownloadEndsWithinTheGracePeriod) {
  fs::create_directories(www_ / "slow");
  testing::WriteFile(www_ / "slow" / "big.bin", std::string(8 * 1024 * 1024, 'q'));
  const std::string err = StartNginx("    location /slow/ { limit_rate 16k; }\n");
  if (!err.empty()) GTEST_SKIP() << err;

  WriteSettings();
  ServeOneJob(nginx_->BaseUrl() + "/slow/big.bin", "big.bin");

  std::unique_ptr<Process> p = Launch({fmt::format("--webui-addr=127.0.0.1:{}", FreePort())});
  ASSERT_TRUE(p);
  const fs::path part = DownloadDir() / "big.bin.part";
  ASSERT_TRUE(WaitForBytes(part)) << p->Stderr();

  ExpectEndsSoonAfterSigterm(*p);
}

TEST_F(WebUIModeConcurrentTest, AListenAddressInUseLeavesTheServiceRunning) {
  // Something else listens on the address.
  std::uint16_t port = 0;
  const int holder = testing::ListenLoopback(4, port, "holder");

  WriteSettings();
  server_.Handle("POST", kLease, [](const RecordedRequest&) { return Answer::Json(200, kNoJob); });
  std::unique_ptr<Process> p = Launch({fmt::format("--webui-addr=127.0.0.1:{}", port)});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->WaitForStderr("local ui server failed: ", 15s)) << p->Stderr();
  const std::string listening = fmt::format("local status UI listening on http://127.0.0.1:{}", port);
  EXPECT_TRUE(HasLogLine(p->Stderr(), listening));
  EXPECT_LT(p->Stderr().find(listening), p->Stderr().find("local ui server failed: ")) << "the address line comes first";
  // The service works without the page.
  EXPECT_TRUE(WaitForRequestTo("POST", kLease)) << p->Stderr();
  ASSERT_TRUE(p->Signal(SIGTERM));
  const ExitStatus st = Ended(*p);
  EXPECT_TRUE(st.Exited(0)) << st.Describe() << "\n" << p->Stderr();
  ::close(holder);
}

}  // namespace
}  // namespace ferrovane::e2e
