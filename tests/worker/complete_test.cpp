/*
 * Tests Reporter::completeWithRetry against a ScriptedJobServer whose completion answers are
 * consumed in order, on a fake clock that records each retry wait instead of sleeping. Each case
 * checks four things: how many calls reached the server, the log lines, the recorded waits and the
 * returned status. Together the cases pin down the policy. It makes up to three calls, waiting 2 s
 * and then 5 s between them. A 409 counts as delivered but logs the job as lost. A revocation ends
 * the loop at once and is checked before 409. Cancellation ends a wait early. The last test runs
 * the real api client over HTTP against FakeJobServer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/json.h"
#include "runner_fakes.h"
#include "support/fake_job_server.h"
#include "worker/outcome.h"

namespace ferrovane::worker {
namespace {

using namespace std::chrono_literals;
using testing::FakeTime;
using testing::LogCapture;
using testing::Answered;
using testing::ScriptedJobServer;

// A failed call with this HTTP status, whose error message is text; the retry log lines and the
// final error repeat that text verbatim.
api::CallResult Fail(long status, std::string text) { return {.status = status, .error = base::Error(std::move(text))}; }
// The error always carries Status 403, whatever status the call itself reports, so
// RevokedAnswer(409) tests whether revocation is recognised before the 409 rule.
api::CallResult RevokedAnswer(long status = 403) {
  return {.status = status, .error = api::MakeRevokedError({.Status = 403, .Msg = "CLIENT_REVOKED_OR_MISSING"})};
}

// The reports of client_id to server, on the fake clock.
Reporter ReportingTo(std::shared_ptr<JobServer> server, FakeTime& time, std::string client_id = "") {
  // Uses the fake clock's environment, so every retry wait lands in time.sleeps and returns at
  // once. The default empty client_id shows up as ClientID in the requests.
  return Reporter(std::move(server), std::move(client_id), observe::NopObserver::Shared(), Timings{}, time.Env());
}

// One scripted answer sequence with every effect it must have.
struct RetryCase {
  const char* name;
  std::vector<api::CallResult> answers;
  // Equals the number of answers consumed, since each call takes the next scripted answer.
  std::size_t want_calls;
  std::vector<std::string> want_logs;
  // One wait sits between consecutive calls; three failing calls give {2s, 5s}, and nothing is
  // waited after the last.
  std::vector<std::chrono::nanoseconds> want_sleeps;
  std::string want_error;  // "" success, "REVOKED" ErrClientRevoked, else the error text
};

TEST(CompleteWithRetryTest, AnswerSequences) {
  // n/3 counts the failed call; the error message is appended, e.g. r1 + "e1".
  const std::string r1 = "complete retry 1/3 failed job=j1 attempt=a1 status=FAILED err=";
  const std::string r2 = "complete retry 2/3 failed job=j1 attempt=a1 status=FAILED err=";
  const std::string r3 = "complete retry 3/3 failed job=j1 attempt=a1 status=FAILED err=";
  const std::vector<RetryCase> cases = {
      {"delivered", {Answered(200)}, 1, {}, {}, ""},
      {"late complete", {Fail(409, "POST x failed: status=409")}, 1,
       {"complete 409 (late complete), job lost: j1"}, {}, ""},
      {"three failures", {Fail(500, "e1"), Fail(0, "e2"), Fail(502, "e3")}, 3,
       {r1 + "e1", r2 + "e2", r3 + "e3"}, {2s, 5s}, "e3"},
      {"second delivers", {Fail(0, "e1"), Answered(200)}, 2, {r1 + "e1"}, {2s}, ""},
      {"third delivers", {Fail(0, "e1"), Fail(0, "e2"), Answered(201)}, 3, {r1 + "e1", r2 + "e2"}, {2s, 5s}, ""},
      {"empty 2xx body fails", {Fail(204, "EOF"), Answered(200)}, 2, {r1 + "EOF"}, {2s}, ""},
      {"409 after a failure", {Fail(0, "e1"), Fail(409, "gone")}, 2,
       {r1 + "e1", "complete 409 (late complete), job lost: j1"}, {2s}, ""},
      {"revoked at once", {RevokedAnswer()}, 1, {}, {}, "REVOKED"},
      {"revoked on the second", {Fail(0, "e1"), RevokedAnswer()}, 2, {r1 + "e1"}, {2s}, "REVOKED"},
      {"revocation is tested before 409", {RevokedAnswer(409)}, 1, {}, {}, "REVOKED"},
  };
  // Fresh logs, clock and server per case, so no answers, sleeps or lines carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeTime time;
    auto server = std::make_shared<ScriptedJobServer>();
    server->completes.assign(c.answers.begin(), c.answers.end());
    Reporter r = ReportingTo(server, time, "cid");
    // Every call, including retries, must resend exactly this job, attempt, status, error and data
    // (checked in the loop below).
    base::Status st = r.completeWithRetry(base::Context::Background(), testing::MakeJob("j1", "a1"), "FAILED", "boom",
                                          {{"k", "v"}});
    EXPECT_EQ(server->completions.size(), c.want_calls);
    EXPECT_EQ(logs.Lines(), c.want_logs);
    EXPECT_EQ(time.sleeps, c.want_sleeps);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else if (c.want_error == "REVOKED") {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(base::Is(st.error(), ErrClientRevoked));
      // The message is fixed and does not echo the server's Msg.
      EXPECT_EQ(st.error().Message(), "client revoked or deleted by server");
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want_error);
    }
    for (const auto& call : server->completions) {
      EXPECT_EQ(call.job_id, "j1");
      EXPECT_EQ(call.req.ClientID, "cid");
      EXPECT_EQ(call.req.AttemptID, "a1");
      EXPECT_EQ(call.req.Result.Status, "FAILED");
      EXPECT_EQ(call.req.Result.Error, "boom");
      EXPECT_EQ(call.req.Result.Data, (json::Object{{"k", "v"}}));
    }
  }
}

TEST(CompleteWithRetryTest, CancellationDuringAWaitEndsAtOnce) {
  LogCapture logs;
  FakeTime time;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Fires cancel inside the first retry wait, so the loop must return kCancelled before a second
  // call: one call, one 2 s wait, one log line.
  time.on_sleep = [cancel = cancel](std::chrono::nanoseconds) { cancel(); };
  auto server = std::make_shared<ScriptedJobServer>();
  server->completes = {Fail(0, "e1"), Fail(0, "e2"), Fail(0, "e3")};
  Reporter r = ReportingTo(server, time);
  base::Status st = r.completeWithRetry(ctx, testing::MakeJob("j1", "a1"), "SUCCESS", "", {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::kCancelled));
  EXPECT_EQ(server->completions.size(), 1u);
  EXPECT_EQ(time.sleeps, (std::vector<std::chrono::nanoseconds>{2s}));
  EXPECT_EQ(logs.Lines().size(), 1u);
}

TEST(CompleteWithRetryTest, AlreadyCancelledContextStillMakesOneCall) {
  LogCapture logs;
  FakeTime time;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call: one call is still made, with a context already done (ctx_done), and
  // its failure is logged as 1/3.
  cancel();
  auto server = std::make_shared<ScriptedJobServer>();
  server->completes = {Fail(0, "context canceled")};
  Reporter r = ReportingTo(server, time);
  base::Status st = r.completeWithRetry(ctx, testing::MakeJob("j1", "a1"), "FAILED", "x", {});
  ASSERT_FALSE(st.has_value());
  // The result is kCancelled rather than the call's own error text.
  EXPECT_TRUE(base::Is(st.error(), base::kCancelled));
  ASSERT_EQ(server->completions.size(), 1u);
  EXPECT_TRUE(server->completions[0].ctx_done);
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "complete retry 1/3 failed job=j1 attempt=a1 status=FAILED err=context canceled"}));
}

// Over the wire: the real client against the fake job server, with the
// retry waits recorded rather than slept through.
TEST(CompleteWithRetryTest, OverTheWire) {
  using ferrovane::testing::Answer;
  using ferrovane::testing::FakeJobServer;
  // Cases for the real client: a 200 with {} or with null counts as delivered. An empty 204 is
  // retried. A 409 is delivered whatever its body. A 403 with the revoked error maps to
  // ErrClientRevoked. After three 500s the error names the path, the status and the decoded body.
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::size_t want_calls;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"object", {Answer::Json(200, "{}")}, 1, ""},
      {"null", {Answer::Json(200, "null")}, 1, ""},
      {"204 then object", {Answer::Empty(204), Answer::Json(200, "{}")}, 2, ""},
      {"409 any body", {Answer::Text(409, "late")}, 1, ""},
      {"revoked", {Answer::Json(403, R"({"error":"client_revoked_or_missing"})")}, 1, "REVOKED"},
      {"three 500s",
       {Answer::Json(500, "{}"), Answer::Json(500, "{}"), Answer::Json(500, R"({"error":"internal"})")},
       3,
       "POST /api/client/v1/jobs/j1/complete failed: status=500 body={internal <nil>}"},
  };
  // One server for every case: each case uses up exactly its own answers.
  FakeJobServer server;
  // One api client serves every case; its "cid" is the client_id sent on the wire, even though
  // each Reporter gets "ignored".
  auto api_client = JobServerFor(api::New(server.BaseURL(), "cid", "tok"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // Cleared per case, so the request count covers only this case's calls; the wildcard lets any
    // job id match the queued answers.
    server.ClearRequests();
    for (const auto& a : c.answers) server.Enqueue("POST", "/api/client/v1/jobs/*/complete", a);
    FakeTime time;
    Reporter r = ReportingTo(api_client, time, "ignored");
    base::Status st = r.completeWithRetry(base::Context::Background(), testing::MakeJob("j1", "a1"), "SUCCESS", "",
                                          {{"n", 1234.0}});
    auto reqs = server.RequestsTo("POST", "/api/client/v1/jobs/j1/complete");
    EXPECT_EQ(reqs.size(), c.want_calls);
    for (const auto& req : reqs) {
      // The body is the same on every retry. 1234.0 is sent as 1234, the empty error is left out
      // of result, and a trailing newline ends the body.
      EXPECT_EQ(req.body, R"({"client_id":"cid","attempt_id":"a1","result":{"status":"SUCCESS","data":{"n":1234}}})"
                          "\n");
    }
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else if (c.want_error == "REVOKED") {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(base::Is(st.error(), ErrClientRevoked));
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace ferrovane::worker
