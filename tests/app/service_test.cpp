// The application service with fake job runners: starting, stopping and
// re-pairing runs, the stop mode a runner sees, a revoked runner, the
// connection test and the download folder.

#include "app/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/service_fakes.h"
#include "support/fake_job_server.h"

namespace ferrovane::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ferrovane::testing::Answer;
using ferrovane::testing::FakeJobServer;
using ferrovane::testing::Gate;
using ferrovane::testing::kConfigRoute;
using ferrovane::testing::kRegisterPoll;
using ferrovane::testing::kRegisterStart;
using ferrovane::testing::PairingPoll;
using ferrovane::testing::PairingStart;
using testfakes::Harness;
using testfakes::WaitFor;


// A job server that hands out pairing codes and keeps every pairing pending.
void ServePendingPairing(FakeJobServer& server) {
  server.Handle("POST", kRegisterStart, [](const auto&) { return PairingStart("p1", "ABC-123"); });
  server.Handle("POST", kRegisterPoll, [](const auto&) { return PairingPoll("PENDING"); });
}

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() { ServePendingPairing(server_); }

  FakeJobServer server_;
  Harness h_{server_.BaseURL()};
};

TEST_F(ServiceTest, StartMarksPairedAndRunningAtOnceAndIsIdempotent) {
  Service& svc = h_.Make();
  ASSERT_TRUE(svc.Start());
  // Marked before the job runner has done anything.
  observe::Snapshot snap = h_.Snap();
  EXPECT_TRUE(snap.Running);
  EXPECT_TRUE(snap.Paired);
  ASSERT_TRUE(h_.factory->WaitCount(1));
  auto runner = h_.factory->Runner(0);
  ASSERT_TRUE(runner->WaitStarted());
  EXPECT_EQ(runner->observer, h_.state) << "the status store observes the runner";
  EXPECT_EQ(runner->ReasonAtStart(), std::nullopt) << "a run without a local stop has no stop reason";

  // A second Start changes nothing, not even the status store.
  h_.state->SetPaired(false);
  h_.state->SetRunning(false);
  ASSERT_TRUE(svc.Start());
  EXPECT_EQ(h_.factory->Count(), 1u);
  EXPECT_EQ(svc.ThreadCount(), 1u);
  EXPECT_FALSE(h_.Snap().Paired);
  EXPECT_FALSE(h_.Snap().Running);
  EXPECT_FALSE(runner->Ctx()->Done());
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ServiceTest, StartWithBlankTokenPairsAndMarksNothing) {
  h_.cfg->With([](config::Config& c) { c.ClientToken = " \t"; });
  Service& svc = h_.Make();
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.sleep.WaitForWaits(1));
  EXPECT_EQ(h_.factory->Count(), 0u);
  EXPECT_FALSE(h_.Snap().Running);
  EXPECT_EQ(server_.RequestsTo("POST", kRegisterStart).size(), 1u);
  // While pairing, Start does nothing either.
  ASSERT_TRUE(svc.Start());
  EXPECT_EQ(svc.ThreadCount(), 1u);
  EXPECT_EQ(server_.RequestsTo("POST", kRegisterStart).size(), 1u);
}

TEST_F(ServiceTest, StopWhileIdleLeavesNotRunningNotConnected) {
  Service& svc = h_.Make();
  h_.state->SetRunning(true);
  h_.state->SetConnected(true);
  h_.state->JobLeased("job-1", "download");
  h_.state->DownloadStarted("file.bin");
  ASSERT_TRUE(svc.Stop());
  observe::Snapshot snap = h_.Snap();
  EXPECT_FALSE(snap.Running);
  EXPECT_FALSE(snap.Connected);
  EXPECT_EQ(snap.CurrentJob, "");
  EXPECT_FALSE(snap.ActiveDownload.has_value());
  EXPECT_EQ(svc.ThreadCount(), 0u);
}

TEST_F(ServiceTest, StopThenStartWhileTheOldRunnerReturnsLate) {
  Service& svc = h_.Make();
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.factory->WaitCount(1));
  auto old_runner = h_.factory->Runner(0);
  old_runner->HoldAfterStop();
  ASSERT_TRUE(old_runner->WaitStarted());

  ASSERT_TRUE(svc.Stop());
  EXPECT_FALSE(h_.Snap().Running);
  ASSERT_TRUE(old_runner->WaitStopped());
  EXPECT_FALSE(old_runner->Returned());

  // The new run starts at once, without waiting for the old one.
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.factory->WaitCount(2));
  auto new_runner = h_.factory->Runner(1);
  ASSERT_TRUE(new_runner->WaitStarted());
  EXPECT_NE(new_runner->Ctx(), old_runner->Ctx());
  EXPECT_TRUE(h_.Snap().Running);

  // The old runner returns: the new run's marks and display stay.
  old_runner->Release();
  ASSERT_TRUE(old_runner->WaitReturned());
  ASSERT_TRUE(WaitFor([&] { return svc.ThreadCount() == 1; }));
  EXPECT_TRUE(h_.Snap().Running);
  EXPECT_FALSE(new_runner->Ctx()->Done());
  ASSERT_TRUE(svc.Start());
  EXPECT_EQ(h_.factory->Count(), 2u) << "the new run is still marked active";

  // The new run still ends normally.
  new_runner->Finish(base::Error(base::kCancelled));
  ASSERT_TRUE(svc.WaitThreadsDone(5s));
  EXPECT_FALSE(h_.Snap().Running);
}

TEST_F(ServiceTest, StopReasonSeenByTheRunner) {
  struct Case {
    std::string name;
    std::function<base::Status(Service&)> stop;
    worker::StopReason want;
  };
  const std::vector<Case> cases = {
      {"Stop", [](Service& s) { return s.Stop(); }, worker::StopReason::kPause},
      {"Pause", [](Service& s) { return s.Pause(); }, worker::StopReason::kPause},
      {"Shutdown", [](Service& s) { return s.Shutdown(); }, worker::StopReason::kShutdown},
      {"StartRePair", [](Service& s) { return s.StartRePair(); }, worker::StopReason::kShutdown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJobServer server;
    ServePendingPairing(server);
    Harness h(server.BaseURL());
    Service& svc = h.Make();
    ASSERT_TRUE(svc.Start());
    ASSERT_TRUE(h.factory->WaitCount(1));
    auto runner = h.factory->Runner(0);
    ASSERT_TRUE(runner->WaitStarted());
    ASSERT_TRUE(c.stop(svc));
    ASSERT_TRUE(runner->WaitReturned());
    EXPECT_EQ(runner->ReasonAtStop(), c.want);
    // The reason stays with the stopped run, also after the service let go of it.
    EXPECT_EQ(worker::StopReasonOf(runner->Ctx()), c.want);
  }
}

TEST_F(ServiceTest, RunnerEndingWithRevocationLeavesTheServiceIdle) {
  Service& svc = h_.Make();
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.factory->WaitCount(1));
  h_.factory->Runner(0)->Finish(worker::ErrClientRevoked);
  ASSERT_TRUE(svc.WaitThreadsDone(5s));

  observe::Snapshot snap = h_.Snap();
  EXPECT_EQ(snap.LastError, "client revoked or deleted by server");
  EXPECT_FALSE(snap.Running);
  EXPECT_FALSE(h_.SettingsFile().has_value()) << "a revocation does not write the settings file";
  EXPECT_FALSE(h_.cfg->Get().RevokedAt.has_value());

  // Nothing restarts by itself; a later Start runs again with the same identity.
  EXPECT_EQ(h_.factory->Count(), 1u);
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.factory->WaitCount(2));
  EXPECT_EQ(h_.factory->Runner(1)->client_id, "cid");
}

TEST_F(ServiceTest, RunnerEndingByCancellationKeepsTheLastError) {
  Service& svc = h_.Make();
  h_.state->Error(base::Error("earlier trouble"));
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.factory->WaitCount(1));
  ASSERT_TRUE(svc.Stop());
  ASSERT_TRUE(svc.WaitThreadsDone(5s));
  EXPECT_EQ(h_.Snap().LastError, "earlier trouble");
}

TEST_F(ServiceTest, StartRePairWithWritableSettingsFileStartsPairing) {
  Service& svc = h_.Make();
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.factory->WaitCount(1));
  auto runner = h_.factory->Runner(0);
  h_.state->SetConnected(true);

  ASSERT_TRUE(svc.StartRePair());
  ASSERT_TRUE(runner->WaitReturned());
  EXPECT_EQ(runner->ReasonAtStop(), worker::StopReason::kShutdown);

  config::Config record = h_.cfg->Get();
  EXPECT_EQ(record.ClientID, "");
  EXPECT_EQ(record.ClientToken, "");
  EXPECT_FALSE(record.PairedAt.has_value());
  auto file = h_.SettingsFile();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->ClientID, "");
  EXPECT_EQ(file->ClientToken, "");
  EXPECT_EQ(h_.api->ClientID(), "");
  EXPECT_EQ(h_.api->ClientToken(), "");

  // Pairing begins on its own; its code shows once the server has answered.
  ASSERT_TRUE(h_.sleep.WaitForWaits(1));
  observe::Snapshot snap = h_.Snap();
  EXPECT_FALSE(snap.Paired);
  EXPECT_FALSE(snap.Connected);
  EXPECT_FALSE(snap.Running);
  EXPECT_EQ(snap.PairingCode, "ABC-123");
  EXPECT_EQ(h_.factory->Count(), 1u);

  // The connection test now finds no credentials.
  base::Status test = svc.TestConnection(base::Context::Background());
  ASSERT_FALSE(test);
  EXPECT_EQ(test.error().Message(), "client not paired yet");
  EXPECT_EQ(h_.Snap().LastError, "client not paired yet");
  EXPECT_FALSE(h_.Snap().Connected);
}

TEST_F(ServiceTest, StartRePairWithUnwritableSettingsFileReturnsTheWriteError) {
  Service& svc = h_.Make();
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.factory->WaitCount(1));
  auto runner = h_.factory->Runner(0);
  h_.MakeSettingsUnwritable();

  base::Status repair = svc.StartRePair();
  ASSERT_FALSE(repair);
  EXPECT_THAT(repair.error().Message(), HasSubstr("blocker"));

  // The run is stopped, and no pairing starts.
  ASSERT_TRUE(runner->WaitReturned());
  EXPECT_EQ(runner->ReasonAtStop(), worker::StopReason::kShutdown);
  ASSERT_TRUE(svc.WaitThreadsDone(5s));
  EXPECT_EQ(server_.RequestCount(), 0u);
  observe::Snapshot snap = h_.Snap();
  EXPECT_FALSE(snap.Running);
  EXPECT_FALSE(snap.Connected);
  EXPECT_TRUE(snap.Paired) << "the store still shows the client paired";
  // The record's identity is gone in memory; the API client keeps its credentials.
  EXPECT_EQ(h_.cfg->Get().ClientID, "");
  EXPECT_EQ(h_.api->ClientID(), "cid");

  // A later Start finds no identity and pairs.
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.sleep.WaitForWaits(1));
  EXPECT_EQ(server_.RequestsTo("POST", kRegisterStart).size(), 1u);
  EXPECT_EQ(h_.factory->Count(), 1u);
}

// Re-pairing shuts the run down and clears the identity in one step: a Start
// racing with it never leaves a job runner running once re-pairing is done
// (its credentials would be blanked under it).
TEST_F(ServiceTest, StartRacingWithRePairLeavesNoRunnerRunning) {
  Service& svc = h_.Make();
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    h_.cfg->With([](config::Config& c) {
      c.ClientID = "cid";
      c.ClientToken = "tok";
    });
    h_.api->SetCredentials("cid", "tok");
    ASSERT_TRUE(svc.Start());
    std::thread starter([&] {
      for (int i = 0; i < 20; ++i) (void)svc.Start();
    });
    ASSERT_TRUE(svc.StartRePair());
    starter.join();
    for (const auto& runner : h_.factory->All()) {
      ASSERT_TRUE(runner->WaitStarted());
      EXPECT_TRUE(runner->Ctx()->Done()) << "a job runner still runs after re-pairing";
    }
    EXPECT_EQ(h_.cfg->Get().ClientID, "");
    ASSERT_TRUE(svc.Shutdown());
  }
  ASSERT_TRUE(svc.WaitThreadsDone(10s));
}

TEST_F(ServiceTest, UpdateDownloadDir) {
  Service& svc = h_.Make();
  base::Status blank = svc.UpdateDownloadDir(" \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "download path missing");

  // Idle: stored trimmed and cleaned, nothing starts.
  const std::string base = (h_.dir / "a").string();
  ASSERT_TRUE(svc.UpdateDownloadDir("  " + base + "//b/./c/../d/  "));
  const std::string cleaned = base + "/b/d";
  EXPECT_EQ(svc.DownloadDir(), cleaned);
  ASSERT_TRUE(h_.SettingsFile().has_value());
  EXPECT_EQ(h_.SettingsFile()->DownloadDir, cleaned);
  EXPECT_EQ(svc.ThreadCount(), 0u);
  EXPECT_EQ(h_.factory->Count(), 0u);
  EXPECT_EQ(svc.ConfigPath(), h_.SettingsPath().string());

  // Running: the run is shut down and a new one takes the new folder.
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.factory->WaitCount(1));
  EXPECT_EQ(h_.factory->Runner(0)->download_dir, cleaned);
  ASSERT_TRUE(svc.UpdateDownloadDir(h_.dir.path().string() + "/other"));
  ASSERT_TRUE(h_.factory->WaitCount(2));
  ASSERT_TRUE(h_.factory->Runner(0)->WaitReturned());
  EXPECT_EQ(h_.factory->Runner(0)->ReasonAtStop(), worker::StopReason::kShutdown);
  EXPECT_EQ(h_.factory->Runner(1)->download_dir, h_.dir.path().string() + "/other");
  EXPECT_TRUE(h_.Snap().Running);

  // A failed write keeps the folder in memory and restarts nothing.
  h_.MakeSettingsUnwritable();
  base::Status failed = svc.UpdateDownloadDir("/elsewhere");
  ASSERT_FALSE(failed);
  EXPECT_EQ(svc.DownloadDir(), "/elsewhere");
  EXPECT_EQ(h_.factory->Count(), 2u);
  ASSERT_TRUE(h_.factory->Runner(1)->WaitStarted());
  EXPECT_FALSE(h_.factory->Runner(1)->Ctx()->Done());
}

// True while some hold of this process or another has folder: a new hold on
// it fails (and is let go again at once when it does not).
bool Held(const std::filesystem::path& folder) {
  base::Result<base::HeldFolder> probe =
      base::HeldFolder::Take(folder.string(), {.patience = std::chrono::milliseconds(0)});
  if (!probe && !base::Is(probe.error(), base::kFolderHeld)) ADD_FAILURE() << probe.error().Message();
  return !probe && base::Is(probe.error(), base::kFolderHeld);
}

// A service that holds its download folder moves the hold with the folder:
// the new one first (refused, changing nothing, while another agent holds
// it), the old one let go once the change is stored; the same folder by
// another path keeps its hold; after a failed write the old folder stays
// held while the run still works in it.
TEST_F(ServiceTest, UpdateDownloadDirMovesTheFolderHold) {
  Service& svc = h_.Make();
  const std::filesystem::path a = h_.dir / "dl";
  const std::filesystem::path b = h_.dir / "b";
  base::Result<std::shared_ptr<worker::DownloadFolder>> first = worker::DownloadFolder::Take(a.string());
  ASSERT_TRUE(first) << first.error().Message();
  svc.HoldFolder(std::move(*first));
  ASSERT_TRUE(Held(a));

  ASSERT_TRUE(svc.UpdateDownloadDir(b.string()));
  EXPECT_TRUE(Held(b));
  EXPECT_FALSE(Held(a));

  // The same folder by other paths: no second hold that would conflict.
  std::filesystem::create_directory_symlink(b, h_.dir / "link");
  for (const std::string& same : {(h_.dir / "link").string(), (h_.dir / "dl" / ".." / "b").string(), b.string()}) {
    SCOPED_TRACE(same);
    base::Status st = svc.UpdateDownloadDir(same);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(Held(b));
  }
  EXPECT_EQ(svc.DownloadDir(), b.string());

  // Another agent's folder is refused; record, file and hold stay.
  const std::filesystem::path theirs = h_.dir / "theirs";
  base::Result<base::HeldFolder> other_agent = base::HeldFolder::Take(theirs.string());
  ASSERT_TRUE(other_agent);
  const std::string file_before = testing::ReadFile(h_.SettingsPath());
  base::Status refused = svc.UpdateDownloadDir(theirs.string() + "/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), base::kFolderHeld));
  EXPECT_EQ(refused.error().Message(), "another agent is using the download folder \"" + theirs.string() + "\"");
  EXPECT_EQ(svc.DownloadDir(), b.string());
  EXPECT_EQ(testing::ReadFile(h_.SettingsPath()), file_before);
  EXPECT_TRUE(Held(b));

  // Running: the new run's folder is held, the old one let go.
  const std::filesystem::path c = h_.dir / "c";
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.factory->WaitCount(1));
  ASSERT_TRUE(svc.UpdateDownloadDir(c.string()));
  ASSERT_TRUE(h_.factory->WaitCount(2));
  EXPECT_EQ(h_.factory->Runner(1)->download_dir, c.string());
  EXPECT_TRUE(Held(c));
  EXPECT_FALSE(Held(b));

  // A failed write restarts nothing: the run goes on in c, which stays held
  // with the record's new folder until the run ends.
  const std::filesystem::path d = h_.dir / "d";
  h_.MakeSettingsUnwritable();
  ASSERT_FALSE(svc.UpdateDownloadDir(d.string()));
  EXPECT_EQ(h_.factory->Count(), 2u);
  EXPECT_TRUE(Held(c));
  EXPECT_TRUE(Held(d));
  // Back to the run's own folder: its hold becomes the record's again.
  ASSERT_FALSE(svc.UpdateDownloadDir(c.string()));
  EXPECT_TRUE(Held(c));
  EXPECT_FALSE(Held(d));
  ASSERT_FALSE(svc.UpdateDownloadDir(d.string()));
  ASSERT_TRUE(svc.Stop());
  EXPECT_FALSE(Held(c));
  EXPECT_TRUE(Held(d));
}

// The hold follows the folder as the record stores it: trimmed; and when
// only the settings write fails while no run works in the old folder, the
// old one is let go at once.
TEST_F(ServiceTest, UpdateDownloadDirHoldsTheTrimmedFolderAndLetsAnIdleOldOneGo) {
  Service& svc = h_.Make();
  const std::filesystem::path a = h_.dir / "dl";
  const std::filesystem::path b = h_.dir / "b";
  const std::filesystem::path c = h_.dir / "c";
  base::Result<std::shared_ptr<worker::DownloadFolder>> first = worker::DownloadFolder::Take(a.string());
  ASSERT_TRUE(first) << first.error().Message();
  svc.HoldFolder(std::move(*first));

  ASSERT_TRUE(svc.UpdateDownloadDir(" \t" + b.string() + " \n"));
  EXPECT_EQ(svc.DownloadDir(), b.string());
  EXPECT_TRUE(Held(b));
  EXPECT_FALSE(Held(a));
  for (const auto& e : std::filesystem::directory_iterator(h_.dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find_first_of(" \t\n"), std::string::npos) << "a folder with blanks: \"" << name << "\"";
  }

  h_.MakeSettingsUnwritable();
  ASSERT_FALSE(svc.UpdateDownloadDir(c.string()));
  EXPECT_EQ(h_.factory->Count(), 0u);
  EXPECT_TRUE(Held(c));
  EXPECT_FALSE(Held(b));
}

// A run that ends because another agent holds the folder now at the download
// folder's path ends what the service can do: Ended() stops with that error,
// which the status store shows too.
TEST_F(ServiceTest, ARunEndedByAnotherAgentsFolderEndsTheService) {
  Service& svc = h_.Make();
  EXPECT_FALSE(svc.Ended()->Done());
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.factory->WaitCount(1));
  const base::Error held =
      base::Error::WithIdentity(base::kFolderHeld, "another agent is using the download folder \"/x/dl\"");
  h_.factory->Runner(0)->Finish(held);
  ASSERT_TRUE(h_.factory->Runner(0)->WaitReturned());
  ASSERT_TRUE(testfakes::WaitFor([&] { return svc.Ended()->Done(); }));
  ASSERT_TRUE(svc.EndError());
  EXPECT_TRUE(base::Is(*svc.EndError(), base::kFolderHeld));
  EXPECT_EQ(svc.EndError()->Message(), held.Message());
  EXPECT_EQ(h_.Snap().LastError, held.Message());
  EXPECT_FALSE(h_.Snap().Running);

  // Any other end of a run leaves the service as it was.
  Service& other = h_.Make();
  ASSERT_TRUE(other.Start());
  ASSERT_TRUE(h_.factory->WaitCount(2));
  h_.factory->Runner(1)->Finish(base::Error("boom"));
  ASSERT_TRUE(h_.factory->Runner(1)->WaitReturned());
  ASSERT_TRUE(other.WaitThreadsDone(10s));
  EXPECT_FALSE(other.Ended()->Done());
  EXPECT_FALSE(other.EndError());
}

// ---- The connection test -------------------------------------------------------

struct TestCase {
  std::string name;
  bool with_api = true;
  std::string id = "cid";
  std::string token = "tok";
  std::optional<Answer> answer{};  // nullopt: no request expected
  bool hold = false;             // the answer never comes
  std::string want_error{};      // "" for success; else a part of the error text
};

TEST(ServiceConnectionTest, Table) {
  const std::vector<TestCase> cases = {
      {.name = "settings", .answer = Answer::Json(200, R"({"poll_interval_sec":30})")},
      {.name = "no settings (404)", .answer = Answer::Json(404, R"({"error":"not_found"})")},
      {.name = "no api client", .with_api = false, .want_error = "api client missing"},
      {.name = "blank id", .id = " ", .want_error = "client not paired yet"},
      {.name = "blank token", .token = "\t", .want_error = "client not paired yet"},
      {.name = "server error", .answer = Answer::Json(500, R"({"error":"boom"})"), .want_error = "500"},
      {.name = "revoked",
       .answer = Answer::Json(403, R"({"error":"CLIENT_REVOKED_OR_MISSING"})"),
       .want_error = "CLIENT_REVOKED_OR_MISSING"},
      {.name = "no answer in time", .answer = Answer::Json(200, "{}"), .hold = true, .want_error = "deadline"},
  };
  for (const TestCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJobServer server;
    auto gate = std::make_shared<Gate>();
    if (c.answer) {
      Answer a = *c.answer;
      if (c.hold) a.hold = gate;
      server.Enqueue("GET", kConfigRoute, a);
    }
    Harness h(server.BaseURL(), c.id, c.token);
    if (!c.with_api) h.api = nullptr;
    h.options.timings.test_timeout = 200ms;
    Service& svc = h.Make();
    h.state->Error(base::Error("earlier trouble"));
    h.state->SetConnected(!c.want_error.empty());

    // The caller allows far more time than the service does.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    base::Status got = svc.TestConnection(ctx);
    cancel();
    gate->Open();

    observe::Snapshot snap = h.Snap();
    EXPECT_EQ(server.RequestsTo("GET", kConfigRoute).size(), c.answer ? 1u : 0u);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(snap.Connected);
      EXPECT_EQ(snap.LastPoll, observe::FormatStatusTime(testfakes::kNow));
      EXPECT_EQ(snap.LastError, "earlier trouble") << "a success leaves the last error";
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want_error));
      EXPECT_FALSE(snap.Connected);
      EXPECT_EQ(snap.LastError, got.error().Message());
    }
    if (c.name == "revoked") {
      EXPECT_TRUE(api::IsRevoked(got.error())) << "returned unchanged";
    }
    EXPECT_EQ(svc.ThreadCount(), 0u) << "the test starts no run";
  }
}

}  // namespace
}  // namespace ferrovane::app
