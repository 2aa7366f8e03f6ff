// Terminal mode: pairing on the terminal, a job from lease to "SUCCESS" over
// a real nginx, a revocation, and SIGINT in the middle of a download.

#include <gmock/gmock.h>
#include <signal.h>

#include <optional>

#include "e2e_fixture.h"

namespace ferrovane::e2e {
namespace {

using ::testing::HasSubstr;

// nginx serving a folder, with "/slow/" held to 16 KiB/s.
class TerminalTest : public E2ETest {
 protected:
  // StartNginx returns an empty message once nginx runs; any other message skips the whole test,
  // so every test below may use nginx_.
  void SetUp() override {
    const std::string err = StartNginx("    location /slow/ { limit_rate 16k; }\n");
    if (!err.empty()) GTEST_SKIP() << err;
  }

  void ScriptPairing(const std::string& code) {
    // One pairing start that shows the given code, then one poll answer approving the identity
    // cid-new with token tok-new, which the tests later expect as "Client cid-new:tok-new".
    server_.Enqueue("POST", kRegisterStart, testing::PairingStart("p1", code));
    server_.Enqueue("POST", kRegisterPoll, testing::PairingApproved("cid-new", "tok-new"));
  }

  // The first completion request, once it has come.
  std::optional<RecordedRequest> FirstReport(std::chrono::milliseconds timeout = 15s) {
    // Returns nullopt when no completion came within the timeout, so the caller's ASSERT fails
    // with the agent's stderr instead of taking front() of an empty list.
    if (!WaitForRequestTo("POST", kComplete, 1, timeout)) return std::nullopt;
    return server_.RequestsTo("POST", kComplete).front();
  }
};

TEST_F(TerminalTest, PairsOnTheTerminalThenWorksAJobToSuccess) {
  // 300 KiB outside /slow/, so it downloads at full speed.
  const std::string content(300 * 1024, 'x');
  testing::WriteFile(www_ / "movie.bin", content);
  ScriptPairing("ABC-123");
  ServeOneJob(nginx_->BaseUrl() + "/movie.bin", "movie.bin");

  std::unique_ptr<Process> p = Launch(Args({"--headless", "--name", "Test PC"}));
  ASSERT_TRUE(p);
  // Once "Open: " is printed both pairing lines are there; the exact comparison then proves
  // nothing else reached stdout.
  ASSERT_TRUE(p->WaitForStdout("Open: ", 15s)) << p->Stderr();
  EXPECT_EQ(p->Stdout(), "Pairing code: ABC-123\nOpen: " + server_.BaseURL() + "/clients/new\n");

  std::optional<RecordedRequest> report = FirstReport();
  ASSERT_TRUE(report) << p->Stderr();
  EXPECT_EQ(ResultOf(*report).value("status", ""), "SUCCESS") << report->body << "\n" << p->Stderr();
  EXPECT_EQ(testing::ReadFile(DownloadDir() / "movie.bin"), content);
  EXPECT_FALSE(fs::exists(DownloadDir() / "movie.bin.part"));

  // The pairing start named the platform and the version; the job calls
  // carried the new identity.
  const auto start = server_.RequestsTo("POST", kRegisterStart);
  ASSERT_EQ(start.size(), 1u);
  const nlohmann::json start_body = nlohmann::json::parse(start[0].body);
  EXPECT_EQ(start_body.value("version", ""), "main");
  EXPECT_EQ(start_body.value("client_name", ""), "Test PC");
  EXPECT_EQ(report->Header("Authorization").value_or(""), "Client cid-new:tok-new");

  const nlohmann::json file = nlohmann::json::parse(Settings());
  EXPECT_EQ(file.value("client_id", ""), "cid-new");
  EXPECT_EQ(file.value("client_token", ""), "tok-new");
  EXPECT_TRUE(file.contains("paired_at"));

  // The job is reported by now, so SIGINT stops an idle runner and must end with status 0.
  ASSERT_TRUE(p->Signal(SIGINT));
  const ExitStatus st = Ended(*p);
  EXPECT_TRUE(st.Exited(0)) << st.Describe() << "\n" << p->Stderr();
}

TEST_F(TerminalTest, AnIdentityOfBlanksIsPairedAgain) {
  ScriptPairing("BLANK-1");
  server_.Handle("POST", kLease, [](const RecordedRequest&) { return Answer::Json(200, kNoJob); });

  std::unique_ptr<Process> p =
      Launch(Args({"--webui=false"}), {{"CLIENT_ID", "  "}, {"CLIENT_TOKEN", "\t"}});
  ASSERT_TRUE(p);
  // The first lease comes only after pairing, so the pairing output and new identity can be
  // checked from here on.
  ASSERT_TRUE(WaitForRequestTo("POST", kLease)) << p->Stderr();
  EXPECT_THAT(p->Stdout(), HasSubstr("Pairing code: BLANK-1\n"));
  EXPECT_EQ(server_.RequestsTo("POST", kLease).front().Header("Authorization").value_or(""),
            "Client cid-new:tok-new");
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_TRUE(Ended(*p).Exited(0));
}

TEST_F(TerminalTest, SigintDuringThePairingTakesEffectOnceItHasEnded) {
  // The gate holds the approving poll answer until Open, keeping the agent inside the pairing when
  // the signal arrives.
  auto gate = std::make_shared<testing::Gate>();
  server_.Enqueue("POST", kRegisterStart, testing::PairingStart("p1", "WAIT-1"));
  Answer approved = testing::PairingApproved("cid-new", "tok-new");
  approved.hold = gate;
  server_.Enqueue("POST", kRegisterPoll, approved);

  std::unique_ptr<Process> p = Launch(Args({"--headless"}));
  ASSERT_TRUE(p);
  // One request waiting at the gate means the poll is in flight.
  ASSERT_TRUE(gate->WaitForWaiting(1, 15000ms)) << p->Stderr();
  ASSERT_TRUE(p->Signal(SIGINT));
  // 200 ms would be enough for the signal to end the agent if the pairing reacted to it; still
  // running shows it is held.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(p->Running()) << "the pairing does not watch the signal";
  gate->Open();

  const ExitStatus st = Ended(*p);
  EXPECT_TRUE(st.Exited(0)) << st.Describe() << "\n" << p->Stderr();
  // The approved identity was stored; the job runner ended at once.
  EXPECT_EQ(nlohmann::json::parse(Settings()).value("client_id", ""), "cid-new");
  // The held stop ends the runner before its first lease.
  EXPECT_EQ(server_.RequestsTo("POST", kLease).size(), 0u);
}

TEST_F(TerminalTest, ARevocationAnswerToALeaseEndsTheProgram) {
  WriteSettings();
  // Every lease is answered 403 with the revocation body, so the first lease is enough to end the
  // program.
  server_.Handle("POST", kLease, [](const RecordedRequest&) { return Answer::Json(403, kRevoked); });

  std::unique_ptr<Process> p = Launch({"--headless"});
  ASSERT_TRUE(p);
  const ExitStatus st = Ended(*p);
  EXPECT_TRUE(st.Exited(0)) << st.Describe() << "\n" << p->Stderr();
  EXPECT_TRUE(HasLogLine(p->Stderr(), "[fatal] client revoked or deleted by server \u2013 exiting")) << p->Stderr();
  const nlohmann::json file = nlohmann::json::parse(Settings());
  EXPECT_TRUE(file.contains("revoked_at")) << Settings();
  // The identity stays in the file, only marked with revoked_at, which makes the next start
  // refuse.
  EXPECT_EQ(file.value("client_id", ""), "cid");
}

TEST_F(TerminalTest, SigintDuringADownloadReportsAShutdownAndEndsWithZero) {
  fs::create_directories(www_ / "slow");
  // 8 MiB at 16 KiB/s takes about 512 s, so the download is surely still running when the signal
  // comes.
  testing::WriteFile(www_ / "slow" / "big.bin", std::string(8 * 1024 * 1024, 'y'));
  WriteSettings();
  ServeOneJob(nginx_->BaseUrl() + "/slow/big.bin", "big.bin");

  std::unique_ptr<Process> p = Launch({"--headless"});
  ASSERT_TRUE(p);
  const fs::path part = DownloadDir() / "big.bin.part";
  // Bytes in the .part file show the download is under way before the signal is sent.
  ASSERT_TRUE(WaitForBytes(part)) << p->Stderr();

  // The second signal is absorbed: the first one's orderly end goes on.
  ASSERT_TRUE(p->Signal(SIGINT));
  p->Signal(SIGINT);
  const ExitStatus st = Ended(*p);
  EXPECT_TRUE(st.Exited(0)) << st.Describe() << "\n" << p->Stderr();
  const auto reports = server_.RequestsTo("POST", kComplete);
  ASSERT_EQ(reports.size(), 1u) << p->Stderr();
  const nlohmann::json result = ResultOf(reports[0]);
  // A stop mid-download is reported as retryable with the error client_shutdown, so the server may
  // hand the job out again.
  EXPECT_EQ(result.value("status", ""), "RETRYABLE_ERROR") << reports[0].body;
  EXPECT_EQ(result.value("error", ""), "client_shutdown") << reports[0].body;
  // The partial file stays for the next attempt to resume.
  EXPECT_TRUE(fs::exists(part));
  EXPECT_FALSE(fs::exists(DownloadDir() / "big.bin"));
}

}  // namespace
}  // namespace ferrovane::e2e
