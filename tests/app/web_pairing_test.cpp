// Pairing through the status page against the scripted job server, with the
// waits and the clock in the test's hands: what the status store shows, when
// codes are replaced, stops at every point of the flow, and the approval.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "app/service.h"
#include "app/service_fakes.h"
#include "support/fake_job_server.h"

namespace ferrovane::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ferrovane::testing::Answer;
using ferrovane::testing::FakeJobServer;
using ferrovane::testing::Gate;
using ferrovane::testing::kRegisterPoll;
using ferrovane::testing::kRegisterStart;
using ferrovane::testing::PairingApproved;
using ferrovane::testing::PairingPoll;
using ferrovane::testing::PairingStart;
using testfakes::Harness;
using testfakes::WaitFor;


// The status texts the status store shows while a code waits for approval, and after the server
// reports it expired or rejected; the tests compare snapshots against them exactly, so changing
// the shown wording means changing these too.
constexpr std::string_view kWaiting = "Warte auf Bestätigung";
constexpr std::string_view kExpired = "Code abgelaufen, neuer Code wird erstellt";
constexpr std::string_view kRejected = "Pairing abgelehnt, neuer Code wird erstellt";

// An unpaired client against a scripted job server.
class WebPairingTest : public ::testing::Test {
 protected:
  // The base URL gets a trailing "//" and both id and token are empty, so every Start here begins
  // pairing; the tests check that PairingURL joins its path without doubling the slash while
  // ServerURL keeps the configured text as given.
  WebPairingTest() : h_(server_.BaseURL() + "//", "", "") {
    // Everything not scripted stays pending.
    server_.Handle("POST", kRegisterPoll, [](const auto&) { return PairingPoll("PENDING"); });
  }

  std::string PollingID(std::size_t i) {
    auto polls = server_.RequestsTo("POST", kRegisterPoll);
    if (i >= polls.size()) return "<none>";
    return nlohmann::json::parse(polls[i].body).value("pairing_id", "");
  }

  // server_ must stay declared before h_: members are built in declaration order and h_'s
  // initializer reads server_.BaseURL().
  FakeJobServer server_;
  Harness h_;
};

TEST_F(WebPairingTest, PublishesTheCodeAndWaitsBeforeEveryPoll) {
  server_.Enqueue("POST", kRegisterStart, PairingStart("p1", "ABC-123"));
  server_.Enqueue("POST", kRegisterPoll, PairingPoll("PENDING", 7));
  server_.Enqueue("POST", kRegisterPoll, PairingPoll("PENDING", 0));
  Service& svc = h_.Make();
  // Start runs pairing on a thread; the fake sleep records each requested wait and blocks until
  // the test grants it, so the steps below are taken one at a time.
  ASSERT_TRUE(svc.Start());

  // The code shows once the start answer is in; the first poll waits.
  ASSERT_TRUE(h_.sleep.WaitForWaits(1));
  // Taken once the first wait is asked for, so the start answer has been handled but no poll has
  // been sent yet.
  observe::Snapshot snap = h_.Snap();
  EXPECT_EQ(snap.PairingCode, "ABC-123");
  EXPECT_EQ(snap.PairingURL, server_.BaseURL() + "/clients/new");
  // The expiry comes from the scripted start answer and is shown in the status time format.
  EXPECT_EQ(snap.PairingExpiry, observe::FormatStatusTime(base::Time::Date(2030, 1, 2, 3, 4, 5)));
  EXPECT_TRUE(snap.PairingActive);
  EXPECT_EQ(snap.PairingStatus, kWaiting);
  EXPECT_FALSE(snap.Running);
  // Pairing waits before every poll, the first one included, so no poll exists yet.
  EXPECT_EQ(server_.RequestsTo("POST", kRegisterPoll).size(), 0u);

  auto starts = server_.RequestsTo("POST", kRegisterStart);
  ASSERT_EQ(starts.size(), 1u);
  auto body = nlohmann::json::parse(starts[0].body);
  EXPECT_EQ(body, nlohmann::json::parse(
                      R"({"client_name":"box","platform":"darwin","arch":"arm64","version":"main"})"));
  // The start request carries the client's name, platform, arch and version, and no Authorization
  // header, since an unpaired client has no token to send.
  EXPECT_FALSE(starts[0].Header("Authorization").has_value());

  // 3 s by default; a PENDING answer's own wait replaces it, a zero keeps it.
  h_.sleep.Grant(3);
  // Traced: the first wait is the 3 s default; the first poll answers PENDING with 7, so the next
  // wait is 7 s; the second answers PENDING with 0, which keeps 7 s; the third falls to the
  // handler's PENDING with no wait of its own and keeps 7 s again, giving 3, 7, 7, 7.
  ASSERT_TRUE(h_.sleep.WaitForWaits(4));
  EXPECT_THAT(h_.sleep.Waits(), ElementsAre(3s, 7s, 7s, 7s));
  EXPECT_EQ(PollingID(0), "p1");
  EXPECT_EQ(h_.Snap().PairingStatus, kWaiting);
  // A pending pairing makes no job runner.
  EXPECT_EQ(h_.factory->Count(), 0u);
}

TEST_F(WebPairingTest, StartAnswerWithItsOwnWait) {
  // The start answer's own wait of 11 replaces the 3 s default before the first poll.
  server_.Enqueue("POST", kRegisterStart, PairingStart("p1", "ABC-123", 11));
  Service& svc = h_.Make();
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.sleep.WaitForWaits(1));
  EXPECT_THAT(h_.sleep.Waits(), ElementsAre(11s));
}

// An EXPIRED or REJECTED poll makes pairing ask for a new code at once; the second start answer is
// held at a gate so the state between the old and the new code can be looked at.
TEST_F(WebPairingTest, ExpiredOrRejectedCodeIsReplaced) {
  struct Case {
    std::string status;
    std::string_view text;
  };
  for (const Case& c : {Case{"EXPIRED", kExpired}, Case{"REJECTED", kRejected}}) {
    SCOPED_TRACE(c.status);
    FakeJobServer server;
    Harness h(server.BaseURL(), "", "");
    auto gate = std::make_shared<Gate>();
    server.Enqueue("POST", kRegisterStart, PairingStart("p1", "OLD-111"));
    Answer second = PairingStart("p2", "NEW-222");
    second.hold = gate;
    server.Enqueue("POST", kRegisterStart, second);
    server.Enqueue("POST", kRegisterPoll, PairingPoll(c.status));
    server.Handle("POST", kRegisterPoll, [](const auto&) { return PairingPoll("PENDING"); });
    // Set before Make, so the start requests take the client name from the config record.
    h.cfg->With([](config::Config& cfg) { cfg.ClientName = "renamed"; });
    Service& svc = h.Make();
    ASSERT_TRUE(svc.Start());
    ASSERT_TRUE(h.sleep.WaitForWaits(1));
    // Lets the first wait end, so the scripted EXPIRED or REJECTED poll is sent.
    h.sleep.Grant();

    // A new code is asked for at once, without a wait.
    ASSERT_TRUE(gate->WaitForWaiting(1, 5000ms));
    observe::Snapshot during = h.Snap();
    EXPECT_EQ(during.PairingStatus, c.text);
    // The old code stays shown until the new start answer is in.
    EXPECT_EQ(during.PairingCode, "OLD-111");
    EXPECT_EQ(h.sleep.Waits().size(), 1u);

    gate->Open();
    // Once the gate opens, the new code is published and pairing waits again before polling it.
    ASSERT_TRUE(h.sleep.WaitForWaits(2));
    observe::Snapshot after = h.Snap();
    EXPECT_EQ(after.PairingCode, "NEW-222");
    EXPECT_EQ(after.PairingStatus, kWaiting);
    auto starts = server.RequestsTo("POST", kRegisterStart);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(starts[1].body).value("client_name", ""), "renamed");

    h.sleep.Grant();
    // Four requests: two starts and two polls, the second poll asking about the new pairing id.
    ASSERT_TRUE(server.WaitForRequests(4, 5000ms));
    auto polls = server.RequestsTo("POST", kRegisterPoll);
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(polls[1].body).value("pairing_id", ""), "p2");
  }
}

// A Stop during the wait before a poll leaves code and status as they were, clears Connected and
// sets no error.
TEST_F(WebPairingTest, StopDuringTheWaitChangesNothingShown) {
  server_.Enqueue("POST", kRegisterStart, PairingStart("p1", "ABC-123"));
  server_.Enqueue("POST", kRegisterStart, PairingStart("p2", "NEW-222"));
  Service& svc = h_.Make();
  h_.state->SetConnected(true);
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.sleep.WaitForWaits(1));
  h_.sleep.Grant();
  ASSERT_TRUE(h_.sleep.WaitForWaits(2));  // after one PENDING

  ASSERT_TRUE(svc.Stop());
  ASSERT_TRUE(svc.WaitThreadsDone(5s));
  observe::Snapshot snap = h_.Snap();
  EXPECT_EQ(snap.PairingCode, "ABC-123");
  EXPECT_EQ(snap.PairingStatus, kWaiting);
  EXPECT_FALSE(snap.Running);
  EXPECT_FALSE(snap.Connected);
  EXPECT_EQ(snap.LastError, "");
  // Only one poll was sent: Stop ends the wait before the second one.
  EXPECT_EQ(server_.RequestsTo("POST", kRegisterPoll).size(), 1u);

  // The next Start publishes a new code.
  ASSERT_TRUE(svc.Start());
  // The second queued start answer is used, so a new code replaces the old one.
  ASSERT_TRUE(h_.sleep.WaitForWaits(3));
  EXPECT_EQ(h_.Snap().PairingCode, "NEW-222");
}

// A Stop while a poll request hangs shows the cancelled request's error as both the pairing status
// and the last error, and marks pairing inactive, unlike a Stop during a wait.
TEST_F(WebPairingTest, StopDuringAPollInFlightShowsTheInterruption) {
  server_.Enqueue("POST", kRegisterStart, PairingStart("p1", "ABC-123"));
  auto gate = std::make_shared<Gate>();
  Answer held = PairingPoll("PENDING");
  held.hold = gate;
  server_.Enqueue("POST", kRegisterPoll, held);
  Service& svc = h_.Make();
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.sleep.WaitForWaits(1));
  h_.sleep.Grant();
  ASSERT_TRUE(gate->WaitForWaiting(1, 5000ms));

  ASSERT_TRUE(svc.Stop());
  ASSERT_TRUE(svc.WaitThreadsDone(5s));
  // The gate opens only after the threads are done, so the service does not wait for the server's
  // answer to stop.
  gate->Open();
  observe::Snapshot snap = h_.Snap();
  EXPECT_THAT(snap.PairingStatus, HasSubstr("context canceled"));
  EXPECT_EQ(snap.LastError, snap.PairingStatus);
  EXPECT_FALSE(snap.PairingActive);
  EXPECT_FALSE(snap.Running);
}

TEST_F(WebPairingTest, UnreachableServer) {
  FakeJobServer gone;
  const std::string url = gone.BaseURL();
  // The server is stopped before use, so the start request cannot connect; the error names the
  // start route.
  gone.Stop();
  Harness h(url, "", "");
  Service& svc = h.Make();
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(svc.WaitThreadsDone(10s));
  observe::Snapshot snap = h.Snap();
  EXPECT_THAT(snap.PairingStatus, HasSubstr(kRegisterStart));
  EXPECT_EQ(snap.LastError, snap.PairingStatus);
  EXPECT_FALSE(snap.PairingActive);
  EXPECT_TRUE(h.sleep.Waits().empty()) << "no poll follows a failed start";

  // The pairing mark is clear again: the next Start tries anew.
  ASSERT_TRUE(svc.Start());
  // The second attempt fails the same way and still makes no runner.
  ASSERT_TRUE(svc.WaitThreadsDone(10s));
  EXPECT_EQ(h.factory->Count(), 0u);
}

// Each of these poll answers ends pairing with no retry, stores no identity and writes no settings
// file.
TEST_F(WebPairingTest, FailuresThatEndThePairing) {
  struct Case {
    std::string name;
    Answer poll;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"blank token", PairingApproved("cid", "  "), "pairing approved but credentials missing"},
      {"no id", Answer::Json(200, R"({"status":"APPROVED","client_token":"tok"})"),
       "pairing approved but credentials missing"},
      {"unknown status", PairingPoll("approved"), "unknown pairing status: approved"},
      {"server error", Answer::Json(500, R"({"error":"boom"})"), "status=500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJobServer server;
    server.Enqueue("POST", kRegisterStart, PairingStart("p1", "ABC-123"));
    server.Enqueue("POST", kRegisterPoll, c.poll);
    Harness h(server.BaseURL(), "", "");
    // Every wait passes at once, so the flow runs to its end without the test stepping it.
    h.sleep.AutoGrant();
    Service& svc = h.Make();
    ASSERT_TRUE(svc.Start());
    ASSERT_TRUE(svc.WaitThreadsDone(5s));
    observe::Snapshot snap = h.Snap();
    EXPECT_THAT(snap.PairingStatus, HasSubstr(c.want));
    EXPECT_EQ(snap.LastError, snap.PairingStatus);
    EXPECT_FALSE(snap.Running);
    EXPECT_FALSE(snap.Paired);
    EXPECT_EQ(h.cfg->Get().ClientID, "");
    EXPECT_EQ(h.cfg->Get().ClientToken, "");
    EXPECT_FALSE(h.SettingsFile().has_value()) << "nothing is stored";
    EXPECT_EQ(h.factory->Count(), 0u);
    EXPECT_EQ(server.RequestsTo("POST", kRegisterPoll).size(), 1u) << "nothing retries";
  }
}

// The approved id is padded with blanks and stored as given, untrimmed; a RevokedAt set beforehand
// is cleared by the approval.
TEST_F(WebPairingTest, ApprovalStoresTheIdentityAndRunsWithoutASecondStart) {
  server_.Enqueue("POST", kRegisterStart, PairingStart("p1", "ABC-123"));
  server_.Enqueue("POST", kRegisterPoll, PairingApproved(" cid ", "tok"));
  h_.cfg->With([](config::Config& c) { c.RevokedAt = base::Time::Date(2024, 1, 1); });
  h_.sleep.AutoGrant();
  Service& svc = h_.Make();
  ASSERT_TRUE(svc.Start());

  ASSERT_TRUE(h_.factory->WaitCount(1));
  auto runner = h_.factory->Runner(0);
  ASSERT_TRUE(runner->WaitStarted());
  EXPECT_EQ(runner->client_id, " cid ") << "the runner is made from the stored identity";
  EXPECT_EQ(runner->observer, h_.state);
  // The runner runs on the thread that did the pairing, so the service still counts one thread.
  EXPECT_EQ(svc.ThreadCount(), 1u) << "the runner runs on the pairing thread";

  observe::Snapshot snap = h_.Snap();
  EXPECT_EQ(snap.PairingStatus, "Gekoppelt");
  EXPECT_EQ(snap.ClientID, " cid ");
  // The status page shows the configured URL as given, trailing slashes included.
  EXPECT_EQ(snap.ServerURL, server_.BaseURL() + "//");
  EXPECT_TRUE(snap.Paired);
  EXPECT_TRUE(snap.Running);

  config::Config record = h_.cfg->Get();
  EXPECT_EQ(record.ClientID, " cid ");
  EXPECT_EQ(record.ClientToken, "tok");
  // PairedAt is the harness clock's time at approval.
  EXPECT_EQ(record.PairedAt, testfakes::kNow);
  EXPECT_FALSE(record.RevokedAt.has_value());
  EXPECT_EQ(h_.api->ClientToken(), "tok");
  auto file = h_.SettingsFile();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->ClientID, " cid ");
  EXPECT_EQ(file->ClientToken, "tok");
  EXPECT_EQ(file->PairedAt, testfakes::kNow);
  EXPECT_FALSE(file->RevokedAt.has_value());
  std::string raw = testing::ReadFile(h_.SettingsPath());
  // The settings file is checked as raw text: the key name and time format are fixed, and
  // revoked_at is left out entirely rather than written empty.
  EXPECT_THAT(raw, HasSubstr(R"("paired_at": "2024-05-01T12:00:00.5Z")"));
  EXPECT_THAT(raw, ::testing::Not(HasSubstr("revoked_at")));

  // While the paired run goes on, Start does nothing; once stopped, the next
  // Start runs a job runner directly.
  ASSERT_TRUE(svc.Start());
  EXPECT_EQ(h_.factory->Count(), 1u);
  ASSERT_TRUE(svc.Stop());
  ASSERT_TRUE(runner->WaitReturned());
  // A plain Stop gives the runner the pause reason.
  EXPECT_EQ(runner->ReasonAtStop(), worker::StopReason::kPause);
  ASSERT_TRUE(svc.WaitThreadsDone(5s));
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.factory->WaitCount(2));
  // Still one start request: with a stored identity Start makes a runner without pairing.
  EXPECT_EQ(server_.RequestsTo("POST", kRegisterStart).size(), 1u);
}

TEST_F(WebPairingTest, RevokedRunnerAfterApprovalLeavesBothMarksClear) {
  server_.Enqueue("POST", kRegisterStart, PairingStart("p1", "ABC-123"));
  server_.Enqueue("POST", kRegisterPoll, PairingApproved("cid", "tok"));
  h_.sleep.AutoGrant();
  Service& svc = h_.Make();
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.factory->WaitCount(1));
  // A revoked runner after approval clears both the running and the pairing marks; otherwise the
  // next Start would do nothing.
  h_.factory->Runner(0)->Finish(worker::ErrClientRevoked);
  ASSERT_TRUE(svc.WaitThreadsDone(5s));
  EXPECT_FALSE(h_.Snap().Running);
  EXPECT_EQ(h_.Snap().LastError, "client revoked or deleted by server");
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.factory->WaitCount(2)) << "both marks were clear";
}

TEST_F(WebPairingTest, ApprovalWithUnwritableSettingsFile) {
  server_.Enqueue("POST", kRegisterStart, PairingStart("p1", "ABC-123"));
  server_.Enqueue("POST", kRegisterPoll, PairingApproved("cid", "tok"));
  // The settings write fails with the harness's blocker error, which becomes the pairing status
  // and the last error; no runner starts.
  h_.MakeSettingsUnwritable();
  h_.sleep.AutoGrant();
  Service& svc = h_.Make();
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(svc.WaitThreadsDone(5s));

  observe::Snapshot snap = h_.Snap();
  EXPECT_THAT(snap.PairingStatus, HasSubstr("blocker"));
  EXPECT_EQ(snap.LastError, snap.PairingStatus);
  EXPECT_FALSE(snap.Running);
  EXPECT_EQ(h_.factory->Count(), 0u);
  EXPECT_EQ(h_.cfg->Get().ClientID, "cid") << "the identity stays in memory";
  EXPECT_EQ(h_.api->ClientID(), "cid");

  // Both marks are clear, and the next Start runs with the identity held in memory.
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.factory->WaitCount(1));
  EXPECT_EQ(h_.factory->Runner(0)->client_id, "cid");
  EXPECT_EQ(server_.RequestsTo("POST", kRegisterStart).size(), 1u);
  // The page names the identity the run works with, not "-".
  snap = h_.Snap();
  EXPECT_TRUE(snap.Paired);
  EXPECT_EQ(snap.ClientID, "cid");
  EXPECT_EQ(snap.ServerURL, h_.cfg->Get().ServerBaseURL);
}

TEST_F(WebPairingTest, RePairingWhileTheRunnerRunsOnThePairingThread) {
  server_.Enqueue("POST", kRegisterStart, PairingStart("p1", "ABC-123"));
  server_.Enqueue("POST", kRegisterPoll, PairingApproved("cid", "tok"));
  server_.Enqueue("POST", kRegisterStart, PairingStart("p2", "NEW-222"));
  Service& svc = h_.Make();
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(h_.sleep.WaitForWaits(1));
  h_.sleep.Grant();
  ASSERT_TRUE(h_.factory->WaitCount(1));
  auto runner = h_.factory->Runner(0);
  // The runner is held after being stopped, so its pairing thread outlives the start of the new
  // pairing.
  runner->HoldAfterStop();
  ASSERT_TRUE(runner->WaitStarted());

  // Re-pairing starts the new pairing at once, without waiting for the old thread to end.
  ASSERT_TRUE(svc.StartRePair());
  ASSERT_TRUE(h_.sleep.WaitForWaits(2));  // the new pairing waits before its first poll
  EXPECT_EQ(h_.Snap().PairingCode, "NEW-222");
  ASSERT_TRUE(runner->WaitStopped());
  EXPECT_EQ(runner->ReasonAtStop(), worker::StopReason::kShutdown);

  // The old runner returns late; neither it nor its ending pairing thread
  // touches the new pairing.
  runner->Release();
  ASSERT_TRUE(runner->WaitReturned());
  // Once the old pairing thread has ended, one thread is left; its end must not clear the new
  // pairing's marks or display.
  ASSERT_TRUE(WaitFor([&] { return svc.ThreadCount() == 1; }));
  observe::Snapshot snap = h_.Snap();
  EXPECT_TRUE(snap.PairingActive);
  EXPECT_EQ(snap.PairingCode, "NEW-222");
  EXPECT_EQ(snap.PairingStatus, kWaiting);
  EXPECT_FALSE(snap.Running);
  ASSERT_TRUE(svc.Start());
  // Start while a pairing is marked active starts nothing.
  EXPECT_EQ(svc.ThreadCount(), 1u) << "the new pairing is still marked active";
  EXPECT_EQ(server_.RequestsTo("POST", kRegisterStart).size(), 2u);
  EXPECT_EQ(h_.factory->Count(), 1u);
}

// An approval that arrives after its run was stopped or replaced: no marks,
// no display, and the identity only when none has taken its place.
TEST_F(WebPairingTest, LateApproval) {
  // Three ways the approving run can go stale before the approval stores anything: stopped,
  // replaced by a new pairing, or replaced by an identity set from outside with its own runner.
  enum class Then { kStopped, kSupersededByPairing, kSupersededByIdentity };
  struct Case {
    std::string name;
    Then then;
  };
  for (const Case& c : {Case{"stopped", Then::kStopped}, Case{"new pairing", Then::kSupersededByPairing},
                        Case{"new identity", Then::kSupersededByIdentity}}) {
    SCOPED_TRACE(c.name);
    FakeJobServer server;
    server.Enqueue("POST", kRegisterStart, PairingStart("p1", "ABC-123"));
    server.Enqueue("POST", kRegisterPoll, PairingApproved("late-id", "late-tok"));
    server.Enqueue("POST", kRegisterStart, PairingStart("p2", "NEW-222"));
    Harness h(server.BaseURL(), "", "");
    Service& svc = h.Make();
    ASSERT_TRUE(svc.Start());
    ASSERT_TRUE(h.sleep.WaitForWaits(1));
    // The approval is held where it takes the time, before it stores anything.
    h.clock.Hold();
    h.sleep.Grant();
    ASSERT_TRUE(h.clock.WaitForCalls(1));

    ASSERT_TRUE(svc.Stop());
    if (c.then == Then::kSupersededByPairing) {
      ASSERT_TRUE(svc.Start());
      ASSERT_TRUE(h.sleep.WaitForWaits(2));
    } else if (c.then == Then::kSupersededByIdentity) {
      h.cfg->With([](config::Config& cfg) {
        cfg.ClientID = "new-id";
        cfg.ClientToken = "new-tok";
      });
      h.api->SetCredentials("new-id", "new-tok");
      ASSERT_TRUE(svc.Start());
      ASSERT_TRUE(h.factory->WaitCount(1));
      ASSERT_TRUE(h.factory->Runner(0)->WaitStarted());
    }
    const observe::Snapshot before = h.Snap();
    const std::size_t threads_before = svc.ThreadCount();

    h.clock.Release();
    // Released, the approval finishes and its thread ends, so the count drops by one.
    ASSERT_TRUE(WaitFor([&] { return svc.ThreadCount() == threads_before - 1; }));
    observe::Snapshot after = h.Snap();
    // Log lines are cleared before comparing; everything else in the snapshot must stay exactly as
    // before.
    after.Logs.clear();
    observe::Snapshot want = before;
    want.Logs.clear();
    EXPECT_EQ(after, want) << "the display is unchanged";

    config::Config record = h.cfg->Get();
    // A newer identity wins: the late one is neither stored nor written, and the newer run goes
    // on.
    if (c.then == Then::kSupersededByIdentity) {
      EXPECT_EQ(record.ClientID, "new-id");
      EXPECT_EQ(h.api->ClientID(), "new-id");
      EXPECT_FALSE(h.SettingsFile().has_value());
      EXPECT_EQ(h.factory->Count(), 1u);
      EXPECT_FALSE(h.factory->Runner(0)->Ctx()->Done()) << "the newer run goes on";
    } else {
      // With no newer identity, the late one is kept in the record, the API client and the file,
      // but no runner starts for the stopped run.
      EXPECT_EQ(record.ClientID, "late-id");
      EXPECT_EQ(h.api->ClientID(), "late-id");
      ASSERT_TRUE(h.SettingsFile().has_value());
      EXPECT_EQ(h.SettingsFile()->ClientID, "late-id");
      EXPECT_EQ(h.factory->Count(), 0u) << "no job runner for a stopped run";
    }
    if (c.then == Then::kStopped) {
      EXPECT_EQ(svc.ThreadCount(), 0u);
      // Nothing is marked: the next Start runs with the stored identity.
      ASSERT_TRUE(svc.Start());
      ASSERT_TRUE(h.factory->WaitCount(1));
      EXPECT_EQ(h.factory->Runner(0)->client_id, "late-id");
    }
    if (c.then == Then::kSupersededByPairing) {
      // The newer pairing is still marked active.
      ASSERT_TRUE(svc.Start());
      // The newer pairing is still marked active, so Start makes no runner and adds no thread.
      EXPECT_EQ(h.factory->Count(), 0u);
      EXPECT_EQ(svc.ThreadCount(), 1u);
    }
  }
}

}  // namespace
}  // namespace ferrovane::app
