// The program's start: the refusals (logged, status 0), the command line's
// own ends (help 0, a bad option 2), and re-pairing after a revocation.

#include <gmock/gmock.h>
#include <signal.h>

#include <fstream>

#include "e2e_fixture.h"

namespace ferrovane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class StartupTest : public E2ETest {};

TEST_F(StartupTest, EachRefusalIsLoggedAndEndsWithStatusZero) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string line;
    std::vector<std::pair<std::string, std::string>> env = {};
  };
  // The fake job server's address without a scheme: libcurl would guess http
  // and reach it. With a stored identity start-up would fetch the settings.
  const std::string bare = fmt::format("127.0.0.1:{}", server_.Port());
  const std::string no_scheme = fmt::format("SERVER_BASE_URL \"{}\" does not start with http:// or https://", bare);
  const std::vector<Case> cases = {
      {"empty server", [] {}, {"--server=", "--dir", "/tmp/x"}, "SERVER_BASE_URL missing"},
      {"server without a scheme", [this] { WriteSettings(); }, {"--server", bare}, no_scheme},
      {"stored server without a scheme", [this, bare] { WriteSettings({{"server_base_url", bare}}); }, {}, no_scheme},
      {"empty folder", [] {}, {"--server", "http://127.0.0.1:1", "--dir="}, "DOWNLOAD_DIR missing"},
      {"identity marked revoked",
       [this] { WriteSettings({{"revoked_at", "2024-05-01T12:30:00.5+02:00"}}); },
       {},
       "client is marked revoked since 2024-05-01T12:30:00+02:00; please re-pair manually (--re-pair)"},
      {"a home folder by ~ without a home",
       [] {},
       {"--server", "http://127.0.0.1:1", "--dir=~/dl"},
       R"(DOWNLOAD_DIR "~/dl" names the home folder, but HOME is not set)",
       {{"HOME", ""}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::error_code ec;
    fs::remove_all(ConfigDir(), ec);
    tc.prepare();
    const std::string before = fs::exists(SettingsFile()) ? Settings() : "";
    // The web UI would listen on this port if start-up got that far.
    const int port = FreePort();
    std::vector<std::string> args = tc.args;
    args.push_back(fmt::format("--webui-addr=127.0.0.1:{}", port));
    std::unique_ptr<Process> p = Launch(args, tc.env);
    ASSERT_TRUE(p);
    const ExitStatus st = Ended(*p);
    EXPECT_TRUE(st.Exited(0)) << st.Describe() << "\n" << p->Stderr();
    EXPECT_TRUE(HasLogLine(p->Stderr(), tc.line)) << p->Stderr();
    EXPECT_THAT(p->Stderr(), Not(HasSubstr("listening")));
    EXPECT_EQ(p->Stdout(), "");
    // Nothing is written by a refusal.
    EXPECT_EQ(fs::exists(SettingsFile()) ? Settings() : "", before);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
  // Not even in the working folder: a folder named "~" there invites "rm -rf ~".
  EXPECT_FALSE(fs::exists(home_ / "~"));
}

TEST_F(StartupTest, ATildeFolderFromAnySourceIsMadeInTheHomeFolderAndStoredSo) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    nlohmann::json settings;  // merged into the stored settings
  };
  const std::vector<Case> cases = {
      {"--dir=~/…", {"--dir=~/from-option"}, {}, nlohmann::json::object()},
      {"DOWNLOAD_DIR", {}, {{"DOWNLOAD_DIR", "~/from-env"}}, nlohmann::json::object()},
      {"settings file", {}, {}, {{"download_dir", "~/from-file"}}},
  };
  const std::vector<std::string> folders = {"from-option", "from-env", "from-file"};
  // A name from the server makes the agent write its settings back.
  server_.Handle("GET", kConfigRoute,
                 [](const RecordedRequest&) { return Answer::Json(200, R"({"client_name":"renamed"})"); });
  server_.Handle("POST", kLease, [](const RecordedRequest&) { return Answer::Json(200, kNoJob); });
  // The agent works in a folder of its own, away from its home.
  const fs::path work = home_ / "work";
  fs::create_directories(work);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    nlohmann::json stored = {{"download_dir", ""}, {"client_name", "before"}};
    stored.update(tc.settings);
    WriteSettings(stored);
    std::vector<std::string> args = {"--headless", "--server", server_.BaseURL()};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    std::unique_ptr<Process> p = Launch(args, tc.env, std::nullopt, work);
    ASSERT_TRUE(p);
    ASSERT_TRUE(testing::WaitFor([&] { return Settings().find("renamed") != std::string::npos; }, 15s, 10ms))
        << p->Stderr();
    p->Signal(SIGTERM);
    const ExitStatus st = Ended(*p);
    EXPECT_TRUE(st.Exited(0)) << st.Describe() << "\n" << p->Stderr();

    const fs::path want = home_ / folders[i];
    EXPECT_TRUE(fs::is_directory(want)) << want;
    EXPECT_EQ(nlohmann::json::parse(Settings()).value("download_dir", ""), want.string());
    EXPECT_FALSE(fs::exists(work / "~"));
    EXPECT_FALSE(fs::exists(home_ / "~"));
  }
}

TEST_F(StartupTest, ARevocationAnswerAtStartIsRecordedAndTheNextStartRefuses) {
  WriteSettings();
  server_.Handle("GET", kConfigRoute, [](const RecordedRequest&) { return Answer::Json(403, kRevoked); });

  std::unique_ptr<Process> p = Launch({"--webui=false"});
  ASSERT_TRUE(p);
  const ExitStatus st = Ended(*p);
  EXPECT_TRUE(st.Exited(0)) << st.Describe();
  EXPECT_TRUE(HasLogLine(p->Stderr(), "client revoked or deleted by server")) << p->Stderr();
  const nlohmann::json file = nlohmann::json::parse(Settings());
  ASSERT_TRUE(file.contains("revoked_at")) << Settings();
  EXPECT_EQ(file.value("client_id", ""), "cid");
  EXPECT_EQ(server_.RequestsTo("POST", kLease).size(), 0u);

  std::unique_ptr<Process> again = Launch({"--webui=false"});
  ASSERT_TRUE(again);
  EXPECT_TRUE(Ended(*again).Exited(0));
  EXPECT_THAT(again->Stderr(), HasSubstr("client is marked revoked since "));
  EXPECT_THAT(again->Stderr(), HasSubstr("; please re-pair manually (--re-pair)"));
  EXPECT_EQ(server_.RequestsTo("GET", kConfigRoute).size(), 1u);
}

TEST_F(StartupTest, RePairDropsTheRevokedIdentityAndPairsAgain) {
  WriteSettings({{"revoked_at", "2024-05-01T12:30:00Z"}, {"paired_at", "2024-01-01T00:00:00Z"}});
  server_.Enqueue("POST", kRegisterStart, testing::PairingStart("p1", "NEW-1"));
  server_.Enqueue("POST", kRegisterPoll, testing::PairingPoll("REJECTED"));

  std::unique_ptr<Process> p = Launch({"--headless", "--re-pair"});
  ASSERT_TRUE(p);
  const ExitStatus st = Ended(*p);
  // The rejected code ends the terminal pairing: status 1 after the logged cause.
  EXPECT_TRUE(st.Exited(1)) << st.Describe() << "\n" << p->Stderr();
  EXPECT_TRUE(HasLogLine(p->Stderr(), "pairing failed: pairing rejected")) << p->Stderr();
  EXPECT_THAT(p->Stdout(), HasSubstr("Pairing code: NEW-1\n"));
  const std::string file = Settings();
  EXPECT_THAT(file, Not(HasSubstr("revoked_at")));
  EXPECT_THAT(file, Not(HasSubstr("paired_at")));
  EXPECT_THAT(file, Not(HasSubstr("\"cid\"")));
}

TEST_F(StartupTest, TheCommandLineEndsTheProgramItself) {
  {
    std::unique_ptr<Process> p = Launch({"--no-such-option"});
    ASSERT_TRUE(p);
    const ExitStatus st = Ended(*p);
    EXPECT_TRUE(st.Exited(2)) << st.Describe();
    EXPECT_THAT(p->Stderr(), HasSubstr("no-such-option"));
    EXPECT_THAT(p->Stderr(), HasSubstr("-webui-addr"));  // the usage listing follows
  }
  {
    std::unique_ptr<Process> p = Launch({"--heartbeat-interval", "soon"});
    ASSERT_TRUE(p);
    EXPECT_TRUE(Ended(*p).Exited(2));
  }
  {
    std::unique_ptr<Process> p = Launch({"-h"});
    ASSERT_TRUE(p);
    const ExitStatus st = Ended(*p);
    EXPECT_TRUE(st.Exited(0)) << st.Describe();
    EXPECT_THAT(p->Stderr(), HasSubstr("-re-pair"));
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// True once the process runs the agent's own code: it is the built binary
// and has blocked SIGTERM, the first thing its main does (the spawn starts it
// with nothing blocked).
bool BlockedStopSignals(pid_t pid) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec || exe != fs::canonical(FERROVANE_BINARY)) return false;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:")) {
      return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
    }
  }
  return false;
}

// A stop signal that comes while the agent is still starting, before it
// watches for signals, is held and then taken as an ordinary stop: status 0,
// never death by the signal. It comes either as soon as the agent's main has
// run its first step or while the server holds the first runtime-settings
// fetch.
TEST_F(StartupTest, AStopSignalDuringStartUpEndsTheAgentAsAnOrdinaryStop) {
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "needs /proc";
  struct Case {
    std::string name;
    bool web_ui;
    bool during_fetch;  // else at the first step of main
    int sig;
  };
  const std::vector<Case> cases = {
      {"terminal, first step, SIGTERM", false, false, SIGTERM},
      {"terminal, settings fetch, SIGTERM", false, true, SIGTERM},
      {"terminal, settings fetch, SIGINT", false, true, SIGINT},
      {"web UI, first step, SIGTERM", true, false, SIGTERM},
      {"web UI, settings fetch, SIGTERM", true, true, SIGTERM},
  };
  WriteSettings();
  server_.Handle("POST", kLease, [](const RecordedRequest&) { return Answer::Json(200, kNoJob); });
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_.ClearRequests();
    auto gate = std::make_shared<testing::Gate>();
    if (tc.during_fetch) {
      Answer held = Answer::Json(404, R"({"error":"not_found"})");
      held.hold = gate;
      server_.Enqueue("GET", kConfigRoute, held);
    }
    std::vector<std::string> args = {"--headless"};
    if (tc.web_ui) args = {fmt::format("--webui-addr=127.0.0.1:{}", FreePort()), "--no-browser"};

    std::unique_ptr<Process> p = Launch(args);
    ASSERT_TRUE(p);
    if (tc.during_fetch) {
      ASSERT_TRUE(gate->WaitForWaiting(1, 15000ms)) << p->Stderr();
    } else {
      ASSERT_TRUE(testing::WaitFor([&] { return BlockedStopSignals(p->Pid()) || !p->Running(); }, 15s));
    }
    ASSERT_TRUE(p->Signal(tc.sig));
    gate->Open();

    const ExitStatus st = Ended(*p);
    EXPECT_TRUE(st.Exited(0)) << st.Describe() << "\n" << p->Stderr();
    // Held through the whole start-up, the stop is there before the job
    // runner begins. (At the first step it may also land later, during a
    // lease; that is an ordinary stop as well.)
    if (tc.during_fetch && !tc.web_ui) {
      EXPECT_EQ(server_.RequestsTo("POST", kLease).size(), 0u) << p->Stderr();
    }
  }
}

}  // namespace
}  // namespace ferrovane::e2e
