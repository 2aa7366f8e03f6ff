/*
 * Tests api::Client against a fake job server that answers queued or fallback responses and
 * records each request. The Call helper runs any of the seven operations with fixed arguments and
 * folds each result shape into one Outcome, so one table can check status, error text, revocation
 * and error bodies for every call. Further tests check the exact wire form of requests, path
 * escaping of job ids, socket keep-alive, the answer-size cap, base-URL and credential rules,
 * transport failures, cancellation, TLS trust through the environment, and credential swaps under
 * concurrent calls.
 */
#include "api/client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "support/fake_env.h"
#include "support/fake_http_server.h"
#include "support/fake_job_server.h"
#include "support/keepalive.h"
#include "support/nginx.h"
#include "support/temp_dir.h"

namespace ferrovane::api {
namespace {

using testing::Answer;
using testing::FakeJobServer;
using testing::Gate;
using testing::RecordedRequest;

// The job id "job-1" matches the one Call passes to Heartbeat and Complete.
constexpr const char* kHeartbeatPath = "/api/client/v1/jobs/job-1/heartbeat";
constexpr const char* kCompletePath = "/api/client/v1/jobs/job-1/complete";

// The operations Call can run; the loops below walk all or some of them.
enum class Op { kRegisterStart, kRegisterPoll, kRuntimeConfig, kLease, kDedupe, kHeartbeat, kComplete };

// One outcome shape for every operation.
struct Outcome {
  // Only the heartbeat and completion calls return a status, so every other operation leaves -1.
  long status = -1;  // -1: the operation gives no status
  std::optional<std::string> error;
  bool revoked = false;
  bool cancelled = false;
  bool answer = false;      // an answer record (or, for the runtime settings, found)
  bool error_body = false;  // heartbeat only
  APIErrorResponse body;    // heartbeat only
};

// Each call gets fixed arguments. Client-id fields are passed as "ignored" so the request tests
// can show the client's own id replacing them. Both the Result-returning calls and the
// status-carrying structs of Heartbeat and Complete end up in the same fields.
Outcome Call(Client& c, Op op, const base::Ctx& ctx = base::Context::Background()) {
  Outcome o;
  // Revocation is read through IsRevoked and cancellation through base::Is, so both are found even
  // when the error is wrapped.
  auto take_error = [&](const base::Error& err) {
    o.error = err.Message();
    o.revoked = IsRevoked(err);
    o.cancelled = base::Is(err, base::kCancelled);
  };
  // Generic over every base::Result type: success marks an answer and failure copies the error.
  auto take = [&](const auto& r) {
    if (r) {
      o.answer = true;
    } else {
      take_error(r.error());
    }
  };
  switch (op) {
    case Op::kRegisterStart:
      take(c.RegisterStart(ctx, {"name", "darwin", "arm64", "main"}));
      break;
    case Op::kRegisterPoll:
      take(c.RegisterPoll(ctx, {"p-1"}));
      break;
    case Op::kRuntimeConfig: {
      auto r = c.GetRuntimeConfig(ctx);
      take(r);
      // On success, take has already set answer to true; here it is overwritten with whether
      // settings were found, so a 404 reads as no error and no answer.
      if (r) o.answer = r->has_value();
      break;
    }
    case Op::kLease:
      take(c.LeaseJob(ctx));
      break;
    case Op::kDedupe:
      take(c.DedupeClaim(ctx, {"ignored", "job-1", "att-1", "dk", 60, {}, {}}));
      break;
    case Op::kHeartbeat: {
      // Attempt att-1, a 30-second extension and a "starting" progress record, which shows up in
      // the expected request body further down.
      HeartbeatResult r = c.Heartbeat(ctx, "job-1", {"ignored", "att-1", 30, ProgressInfo{"starting", 0, 0, {}, {}}, ""});
      o.status = r.status;
      o.answer = r.response.has_value();
      o.error_body = r.error_body.has_value();
      if (r.error_body) o.body = *r.error_body;
      // An error can come together with an error body, as in the revoked heartbeat, so both are
      // recorded.
      if (r.error) take_error(*r.error);
      break;
    }
    case Op::kComplete: {
      CallResult r = c.Complete(ctx, "job-1", {"ignored", "att-1", {"SUCCESS", "", {}}});
      o.status = r.status;
      if (r.error) take_error(*r.error);
      break;
    }
  }
  return o;
}

struct Route {
  const char* method;
  const char* path;
};

// Gives the method and path each operation uses, for queuing answers and for trace labels. The
// trailing return is reached only for a value outside the enum's members.
Route RouteOf(Op op) {
  switch (op) {
    case Op::kRegisterStart:
      return {"POST", testing::kRegisterStart};
    case Op::kRegisterPoll:
      return {"POST", testing::kRegisterPoll};
    case Op::kRuntimeConfig:
      return {"GET", testing::kConfigRoute};
    case Op::kLease:
      return {"POST", testing::kLease};
    case Op::kDedupe:
      return {"POST", testing::kDedupeClaim};
    case Op::kHeartbeat:
      return {"POST", kHeartbeatPath};
    case Op::kComplete:
      return {"POST", kCompletePath};
  }
  return {"", ""};
}

// Each test of the fixture gets a fresh fake server and a client with id-1 and tok-1.
class ClientTest : public ::testing::Test {
 protected:
  FakeJobServer server;
  std::shared_ptr<Client> client = New(server.BaseURL(), "id-1", "tok-1");
};

// Each case queues one answer on its operation's route, makes the call and compares every Outcome
// field. The final count check shows that each case sent exactly one request.
TEST_F(ClientTest, StatusAndBodyTable) {
  struct Case {
    const char* name;
    Op op;
    Answer answer;
    long status;  // -1 where the operation gives none
    std::optional<std::string> error;
    bool revoked = false;
    bool answer_record = false;
    bool error_body = false;
    const char* body_error = "";
    bool body_canceled = false;
  };
  const std::string revoked_body = R"({"error":"CLIENT_REVOKED_OR_MISSING"})";
  // The lease cases show that null and 201 still count as answers, that an empty body fails with
  // EOF, and that the revoked code is matched without regard to case but only on 403 and without
  // trimming. In the heartbeat cases, only 200 is decoded as an answer. An unparsable canceled_at
  // still sets CanceledAt on the heartbeat error body, while null leaves it unset. In the lease
  // error text an unparsable time prints as the zero time.
  const Case cases[] = {
      // Lease: every call sharing doJSON behaves alike.
      {"lease ok", Op::kLease, Answer::Json(200, R"({"retry_after_seconds":5})"), -1, std::nullopt, false, true},
      {"lease null", Op::kLease, Answer::Json(200, "null"), -1, std::nullopt, false, true},
      {"lease 201", Op::kLease, Answer::Json(201, "{}"), -1, std::nullopt, false, true},
      {"lease empty", Op::kLease, Answer::Json(200, ""), -1, "EOF"},
      {"lease array", Op::kLease, Answer::Json(200, "[]"), -1, "json: cannot read array into a record"},
      {"lease bad number", Op::kLease, Answer::Json(200, R"({"retry_after_seconds":1.5})"), -1,
       "json: cannot read number 1.5 into an integer (at retry_after_seconds)"},
      {"lease 500 not json", Op::kLease, Answer::Text(500, "<html>oops</html>"), -1,
       "POST /api/client/v1/jobs/lease failed: status=500 body={ <nil>}"},
      {"lease 404", Op::kLease, Answer::Json(404, R"({"error":"not_found"})"), -1,
       "POST /api/client/v1/jobs/lease failed: status=404 body={not_found <nil>}"},
      {"lease 409 with cancel time", Op::kLease,
       Answer::Json(409, R"({"error":"conflict","canceled_at":"2024-05-01T12:00:00.25Z"})"), -1,
       "POST /api/client/v1/jobs/lease failed: status=409 body={conflict 2024-05-01 12:00:00.25 +0000 UTC}"},
      {"lease 409 with bad cancel time", Op::kLease, Answer::Json(409, R"({"error":"x","canceled_at":"bad"})"), -1,
       "POST /api/client/v1/jobs/lease failed: status=409 body={x 0001-01-01 00:00:00 +0000 UTC}"},
      {"lease revoked", Op::kLease, Answer::Json(403, revoked_body), -1, "CLIENT_REVOKED_OR_MISSING", true},
      {"lease revoked lower case", Op::kLease, Answer::Json(403, R"({"error":"client_revoked_or_missing"})"), -1,
       "CLIENT_REVOKED_OR_MISSING", true},
      {"lease revoked with blank", Op::kLease, Answer::Json(403, R"({"error":" CLIENT_REVOKED_OR_MISSING"})"), -1,
       "POST /api/client/v1/jobs/lease failed: status=403 body={ CLIENT_REVOKED_OR_MISSING <nil>}"},
      {"lease 401 with the code", Op::kLease, Answer::Json(401, revoked_body), -1,
       "POST /api/client/v1/jobs/lease failed: status=401 body={CLIENT_REVOKED_OR_MISSING <nil>}"},
      // Dedupe claim and pairing.
      {"dedupe ok", Op::kDedupe, Answer::Json(200, R"({"status":"CLAIMED"})"), -1, std::nullopt, false, true},
      {"dedupe revoked", Op::kDedupe, Answer::Json(403, revoked_body), -1, "CLIENT_REVOKED_OR_MISSING", true},
      {"dedupe 500", Op::kDedupe, Answer::Json(500, R"({"error":"internal"})"), -1,
       "POST /api/client/v1/dedupe/claim failed: status=500 body={internal <nil>}"},
      {"start ok", Op::kRegisterStart, Answer::Json(200, R"({"pairing_id":"p","pairing_code":"C"})"), -1,
       std::nullopt, false, true},
      {"start 400", Op::kRegisterStart, Answer::Json(400, R"({"error":"bad_request"})"), -1,
       "POST /api/client/v1/register/start failed: status=400 body={bad_request <nil>}"},
      {"start bad expiry", Op::kRegisterStart, Answer::Json(200, R"({"expires_at":"soon"})"), -1,
       "json: at expires_at: parsing time \"soon\" as RFC 3339: want a date YYYY-MM-DD"},
      {"poll ok", Op::kRegisterPoll, Answer::Json(200, R"({"status":"PENDING"})"), -1, std::nullopt, false, true},
      {"poll 410", Op::kRegisterPoll, Answer::Empty(410), -1,
       "POST /api/client/v1/register/poll failed: status=410 body={ <nil>}"},
      // Completion: the status always comes back.
      {"complete 200 object", Op::kComplete, Answer::Json(200, "{}"), 200, std::nullopt},
      {"complete 200 null", Op::kComplete, Answer::Json(200, "null"), 200, std::nullopt},
      {"complete 204 empty", Op::kComplete, Answer::Empty(204), 204, "EOF"},
      {"complete 200 array", Op::kComplete, Answer::Json(200, "[1]"), 200, "json: cannot read array into a record"},
      {"complete 409", Op::kComplete, Answer::Json(409, R"({"error":"attempt_not_open"})"), 409,
       "POST /api/client/v1/jobs/job-1/complete failed: status=409 body={attempt_not_open <nil>}"},
      {"complete revoked", Op::kComplete, Answer::Json(403, revoked_body), 403, "CLIENT_REVOKED_OR_MISSING", true},
      // Heartbeat: only 200 is decoded as an answer; every other status gives the error record.
      {"heartbeat ok", Op::kHeartbeat, Answer::Json(200, R"({"ok":true})"), 200, std::nullopt, false, true},
      {"heartbeat 200 empty", Op::kHeartbeat, Answer::Json(200, ""), 200, "EOF"},
      {"heartbeat 200 bad time", Op::kHeartbeat, Answer::Json(200, R"({"ok":true,"lease_expires_at":"x"})"), 200,
       "json: at lease_expires_at: parsing time \"x\" as RFC 3339: want a date YYYY-MM-DD"},
      {"heartbeat 204", Op::kHeartbeat, Answer::Empty(204), 204, std::nullopt, false, false, true},
      {"heartbeat 201 with ok", Op::kHeartbeat, Answer::Json(201, R"({"ok":true})"), 201, std::nullopt, false, false,
       true},
      {"heartbeat canceled", Op::kHeartbeat,
       Answer::Json(409, R"({"error":"job_canceled","canceled_at":"2024-05-01T12:00:00Z"})"), 409, std::nullopt,
       false, false, true, "job_canceled", true},
      {"heartbeat canceled, bad time", Op::kHeartbeat, Answer::Json(409, R"({"error":"job_canceled","canceled_at":"?"})"),
       409, std::nullopt, false, false, true, "job_canceled", true},
      {"heartbeat canceled, null time", Op::kHeartbeat,
       Answer::Json(409, R"({"error":"job_canceled","canceled_at":null})"), 409, std::nullopt, false, false, true,
       "job_canceled", false},
      {"heartbeat attempt lost", Op::kHeartbeat, Answer::Json(404, R"({"error":"attempt_not_found"})"), 404,
       std::nullopt, false, false, true, "attempt_not_found"},
      {"heartbeat 500 html", Op::kHeartbeat, Answer::Text(500, "<html>"), 500, std::nullopt, false, false, true},
      {"heartbeat revoked", Op::kHeartbeat, Answer::Json(403, revoked_body), 403, "CLIENT_REVOKED_OR_MISSING", true,
       false, true, "CLIENT_REVOKED_OR_MISSING"},
      {"heartbeat 403 other", Op::kHeartbeat, Answer::Json(403, R"({"error":"FORBIDDEN"})"), 403, std::nullopt, false,
       false, true, "FORBIDDEN"},
      // Runtime settings: 404 is "not found", not an error.
      {"config ok", Op::kRuntimeConfig, Answer::Json(200, R"({"poll_interval_sec":10})"), -1, std::nullopt, false,
       true},
      {"config 404", Op::kRuntimeConfig, Answer::Json(404, R"({"error":"x"})"), -1, std::nullopt, false, false},
      {"config 200 empty", Op::kRuntimeConfig, Answer::Json(200, ""), -1, "EOF"},
      {"config forbidden", Op::kRuntimeConfig, Answer::Json(403, R"({"error":"FORBIDDEN"})"), -1,
       "GET /api/client/v1/config failed: status=403 body={FORBIDDEN <nil>}"},
      {"config 502", Op::kRuntimeConfig, Answer::Text(502, "bad gateway"), -1,
       "GET /api/client/v1/config failed: status=502 body={ <nil>}"},
      {"config revoked", Op::kRuntimeConfig, Answer::Json(403, revoked_body), -1, "CLIENT_REVOKED_OR_MISSING", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route route = RouteOf(c.op);
    // Queued answers are taken by method and path, one per request.
    server.Enqueue(route.method, route.path, c.answer);
    Outcome o = Call(*client, c.op);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.revoked, c.revoked);
    EXPECT_EQ(o.answer, c.answer_record);
    EXPECT_EQ(o.error_body, c.error_body);
    // With no error body, body keeps its defaults: an empty Error and no CanceledAt, which is what
    // the cases that omit these fields expect.
    EXPECT_EQ(o.body.Error, c.body_error);
    EXPECT_EQ(o.body.CanceledAt.has_value(), c.body_canceled);
  }
  // One request per case means no call retried or was skipped.
  EXPECT_EQ(server.RequestCount(), std::size(cases));
}

TEST_F(ClientTest, RevokedErrorKind) {
  server.Enqueue("POST", testing::kLease, Answer::Json(403, R"({"error":"CLIENT_REVOKED_OR_MISSING"})"));
  base::Result<LeaseResponse> r = client->LeaseJob(base::Context::Background());
  ASSERT_FALSE(r);
  // base::Find digs the typed revocation error out of the returned error.
  const RevokedError* e = base::Find<RevokedError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 403);
  EXPECT_EQ(e->Msg, "CLIENT_REVOKED_OR_MISSING");
  // Found through wrapping, never by its text.
  EXPECT_TRUE(IsRevoked(base::Error::Wrap("lease", r.error())));
  // The same text in a plain error is not a revocation: only the type counts.
  EXPECT_FALSE(IsRevoked(base::Error("CLIENT_REVOKED_OR_MISSING")));
  // An empty optional error is never a revocation.
  EXPECT_FALSE(IsRevoked(std::optional<base::Error>()));
  // The type's own message differs from the server code it keeps in Msg.
  EXPECT_EQ(RevokedError{}.Error(), "client revoked or missing");
}

TEST_F(ClientTest, RequestsCarryExactlyTheirMethodPathHeadersAndBody) {
  // The fallback answers every request with 200 and an empty object, so each call succeeds and its
  // request can be inspected.
  server.SetFallback([](const RecordedRequest&) { return Answer::Json(200, "{}"); });
  // The credentials go out as "Client id:token".
  const std::string auth = "Client id-1:tok-1";
  struct Case {
    Op op;
    const char* method;
    const char* path;
    const char* body;  // nullptr: no body and no Content-Type
  };
  const Case cases[] = {
      {Op::kRegisterStart, "POST", testing::kRegisterStart,
       "{\"client_name\":\"name\",\"platform\":\"darwin\",\"arch\":\"arm64\",\"version\":\"main\"}\n"},
      {Op::kRegisterPoll, "POST", testing::kRegisterPoll, "{\"pairing_id\":\"p-1\"}\n"},
      {Op::kRuntimeConfig, "GET", testing::kConfigRoute, nullptr},
      {Op::kLease, "POST", testing::kLease, "{\"client_id\":\"id-1\"}\n"},
      // The client's own id replaces whatever the caller put there.
      {Op::kDedupe, "POST", testing::kDedupeClaim,
       "{\"client_id\":\"id-1\",\"job_id\":\"job-1\",\"attempt_id\":\"att-1\",\"dedupe_key\":\"dk\",\"ttl_seconds\":60,"
       "\"quality\":{}}\n"},
      {Op::kHeartbeat, "POST", kHeartbeatPath,
       "{\"client_id\":\"id-1\",\"attempt_id\":\"att-1\",\"extend_seconds\":30,"
       "\"progress\":{\"phase\":\"starting\",\"pct\":0,\"bytes_done\":0}}\n"},
      {Op::kComplete, "POST", kCompletePath,
       "{\"client_id\":\"id-1\",\"attempt_id\":\"att-1\",\"result\":{\"status\":\"SUCCESS\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared per case, so exactly one recorded request belongs to each call.
    server.ClearRequests();
    Outcome o = Call(*client, c.op);
    // The message is dereferenced only when the expectation fails, that is, when an error is
    // present.
    EXPECT_FALSE(o.error) << *o.error;
    std::vector<RecordedRequest> reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const RecordedRequest& r = reqs[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.path);
    EXPECT_EQ(r.Header("Authorization"), auth);
    // JSON bodies end in a newline, and Content-Length must match the body's exact byte count.
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.Header("Content-Type"), std::nullopt);
    }
    // No request carries a Cookie header.
    EXPECT_EQ(r.Header("Cookie"), std::nullopt);
  }
}

// The id is percent-escaped only for spaces, control bytes, non-ASCII bytes and the query and
// fragment marks; slashes, dots and existing escapes such as %2F pass through untouched. For
// example, "jöb" goes out as "j%C3%B6b".
TEST_F(ClientTest, JobIdGoesIntoThePathUnchangedButForBytesARequestLineCannotHoldAndQueryOrFragmentMarks) {
  server.SetFallback([](const RecordedRequest&) { return Answer::Json(200, "{}"); });
  struct Case {
    std::string job_id;
    std::string sent;
  };
  const Case cases[] = {
      {"a/b", "a/b"},
      // Dot segments are not collapsed: the call stays under its job.
      {"../../../x", "../../../x"},
      {"./x/..", "./x/.."},
      {"a%2Fb", "a%2Fb"},
      {"job 1", "job%201"},
      {"jöb", "j%C3%B6b"},
      {"a\r\nX-Injected: 1", "a%0D%0AX-Injected:%201"},
      // A query or fragment mark would cut the path (and the call) off.
      {"a#b", "a%23b"},
      {"a?b=1", "a%3Fb=1"},
      {"#?/..", "%23%3F/.."},
  };
  base::Ctx ctx = base::Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job_id);
    server.ClearRequests();
    // Empty requests are enough: only the target path is checked.
    EXPECT_EQ(client->Heartbeat(ctx, c.job_id, {}).status, 200);
    EXPECT_EQ(client->Complete(ctx, c.job_id, {}).status, 200);
    std::vector<RecordedRequest> reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/api/client/v1/jobs/" + c.sent + "/heartbeat");
    EXPECT_EQ(reqs[1].target, "/api/client/v1/jobs/" + c.sent + "/complete");
    // The escaped CR LF never becomes a header line.
    EXPECT_EQ(reqs[1].Header("X-Injected"), std::nullopt);
  }
}

// The server's handler finds the client's end of the connection through the peer port while the
// call is still open, and records its keep-alive settings. Each operation must show the agent's
// settings.
TEST(ClientConnectionTest, EveryCallProbesASilentServerWithKeepAlive) {
  std::mutex mu;
  std::optional<testing::KeepAliveSettings> seen;  // on the agent's end, while the call runs
  // Held in an optional so the handler can refer to server->Port() once the server exists.
  std::optional<testing::FakeHttpServer> server;
  server.emplace([&](const testing::FakeHttpRequest& req) {
    auto settings = testing::KeepAliveOfOwnSocket(req.peer_port, server->Port());
    std::lock_guard lock(mu);
    seen = settings;
    testing::FakeHttpResponse answer;
    answer.body = "{}";
    return answer;
  });
  auto client = New(server->BaseUrl(), "id-1", "tok-1");
  for (Op op : {Op::kRegisterStart, Op::kRegisterPoll, Op::kRuntimeConfig, Op::kLease, Op::kDedupe, Op::kHeartbeat,
                Op::kComplete}) {
    SCOPED_TRACE(RouteOf(op).path);
    {
      std::lock_guard lock(mu);
      // Cleared before each call so an earlier operation's settings cannot satisfy the next check.
      seen.reset();
    }
    (void)Call(*client, op);
    std::lock_guard lock(mu);
    ASSERT_TRUE(seen) << "the call's socket was not found";
    EXPECT_EQ(*seen, testing::AgentKeepAlive());
  }
}

// For every operation and for both a 200 and a 500, an answer one byte over 4 MiB, sent with a
// Content-Length, fails with the size error. The oversized answer yields no status, or status 0,
// and no error body.
TEST_F(ClientTest, AnswerBodiesAreBoundedToFourMiB) {
  constexpr std::size_t kCap = 4 * 1024 * 1024;
  const std::string too_large = fmt::format("response body larger than {} bytes", kCap);
  // Every call reads its answer the same way, error answers included.
  for (Op op : {Op::kRegisterStart, Op::kRegisterPoll, Op::kRuntimeConfig, Op::kLease, Op::kDedupe, Op::kHeartbeat,
                Op::kComplete}) {
    for (int status : {200, 500}) {
      SCOPED_TRACE(fmt::format("{} {}", RouteOf(op).path, status));
      server.Enqueue(RouteOf(op).method, RouteOf(op).path, Answer::Large(status, "{}", kCap + 1, false));
      Outcome o = Call(*client, op);
      ASSERT_TRUE(o.error);
      EXPECT_THAT(*o.error, ::testing::HasSubstr(too_large));
      EXPECT_TRUE(o.status == -1 || o.status == 0);
      EXPECT_FALSE(o.error_body);
    }
  }
  // Up to the cap an answer is read as usual.
  server.Enqueue("POST", testing::kLease, Answer::Large(200, R"({"retry_after_seconds":5})", kCap, false));
  base::Result<LeaseResponse> lease = client->LeaseJob(base::Context::Background());
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_EQ(lease->RetryAfterSeconds, 5);
}

// A gigabyte, announced or chunked: the client stops reading soon after the
// cap (or at once, on the Content-Length) instead of taking it all.
TEST_F(ClientTest, AHugeAnswerIsNotReadToItsEnd) {
  // 2^30 bytes is 1 GiB.
  constexpr std::size_t kHuge = std::size_t{1} << 30;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    Answer huge = Answer::Large(200, "{}", kHuge, chunked);
    // The server counts the bytes it actually wrote, through a counter shared with the test.
    std::shared_ptr<std::atomic<std::size_t>> sent = huge.sent;
    server.Enqueue("POST", testing::kLease, huge);
    base::Result<LeaseResponse> r = client->LeaseJob(base::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("response body larger than 4194304 bytes"));
    // What went out is the cap and what the sockets buffer, nowhere near the whole.
    EXPECT_LT(sent->load(), kHuge / 8);
  }
}

// Any number of trailing slashes is stripped from the stored base URL, and a path prefix is kept
// in front of every request path.
TEST(ClientBaseURLTest, TrailingSlashesAndPrefixes) {
  FakeJobServer server;
  server.SetFallback([](const RecordedRequest&) { return Answer::Json(200, "{}"); });
  struct Case {
    std::string base;
    std::string stored;
    std::string path;
  };
  const std::string b = server.BaseURL();
  const Case cases[] = {
      {b, b, "/api/client/v1/jobs/lease"},
      {b + "/", b, "/api/client/v1/jobs/lease"},
      {b + "//", b, "/api/client/v1/jobs/lease"},
      {b + "/prefix/", b + "/prefix", "/prefix/api/client/v1/jobs/lease"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    server.ClearRequests();
    std::shared_ptr<Client> client = New(c.base, "id", "tok");
    EXPECT_EQ(client->BaseURL(), c.stored);
    ASSERT_TRUE(client->LeaseJob(base::Context::Background()));
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].target, c.path);
  }
  // White space is not removed, so the slash before it stays.
  EXPECT_EQ(New(b + "/ ", "id", "tok")->BaseURL(), b + "/ ");
  EXPECT_EQ(New(b + "/ /", "id", "tok")->BaseURL(), b + "/ ");
}

TEST(ClientCredentialsTest, TrimmingAndHeaderRules) {
  FakeJobServer server;
  server.SetFallback([](const RecordedRequest&) { return Answer::Json(200, "{}"); });
  // Blanks around the id are trimmed, but the token is stored as given.
  std::shared_ptr<Client> client = New(server.BaseURL(), "  id-1 \t", " tok ");
  EXPECT_EQ(client->ClientID(), "id-1");
  EXPECT_EQ(client->ClientToken(), " tok ");
  ASSERT_TRUE(client->LeaseJob(base::Context::Background()));
  std::vector<RecordedRequest> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "{\"client_id\":\"id-1\"}\n");
  // The token is sent as stored (the server may trim the header's trailing blank).
  ASSERT_TRUE(reqs[0].Header("Authorization"));
  // Checked as a prefix, because the trailing blank may not survive.
  EXPECT_TRUE(reqs[0].Header("Authorization")->starts_with("Client id-1: tok")) << *reqs[0].Header("Authorization");
}

TEST(ClientCredentialsTest, BlankIdSendsNothingButThePairingCalls) {
  FakeJobServer server;
  server.SetFallback([](const RecordedRequest&) { return Answer::Json(200, "{}"); });
  // Ids that are empty or only blanks, including a tab and a no-break space, count as missing.
  for (const char* id : {"", "  ", "\t\u00a0"}) {
    SCOPED_TRACE(id);
    server.ClearRequests();
    std::shared_ptr<Client> client = New(server.BaseURL(), id, "tok");
    for (Op op : {Op::kRuntimeConfig, Op::kLease, Op::kDedupe, Op::kHeartbeat, Op::kComplete}) {
      Outcome o = Call(*client, op);
      EXPECT_EQ(o.error, "client_id missing");
      EXPECT_TRUE(o.status == -1 || o.status == 0);
      EXPECT_FALSE(o.error_body);
    }
    // Every credentialed call failed before anything was sent.
    EXPECT_EQ(server.RequestCount(), 0u);
    // The pairing calls go out, without credentials.
    EXPECT_FALSE(Call(*client, Op::kRegisterStart).error);
    EXPECT_FALSE(Call(*client, Op::kRegisterPoll).error);
    std::vector<RecordedRequest> reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const RecordedRequest& r : reqs) EXPECT_EQ(r.Header("Authorization"), std::nullopt);
  }
}

// Tokens that are empty or only blanks, including an ideographic space, still let the call go out,
// but with no Authorization header.
TEST(ClientCredentialsTest, BlankTokenSendsNoHeader) {
  FakeJobServer server;
  server.SetFallback([](const RecordedRequest&) { return Answer::Json(200, "{}"); });
  for (const char* token : {"", " ", "\u3000"}) {
    std::shared_ptr<Client> client = New(server.BaseURL(), "id-1", token);
    ASSERT_TRUE(client->LeaseJob(base::Context::Background()));
  }
  ASSERT_EQ(server.RequestCount(), 3u);
  for (const RecordedRequest& r : server.Requests()) EXPECT_EQ(r.Header("Authorization"), std::nullopt);
}

TEST(ClientCredentialsTest, ControlCharactersAreRefusedBeforeSending) {
  FakeJobServer server;
  server.SetFallback([](const RecordedRequest&) { return Answer::Json(200, "{}"); });
  // CR, LF, NUL (kept by the explicit length of four), DEL and ESC, in either the token or the id.
  const std::pair<std::string, std::string> bad[] = {
      {"id-1", "tok\r\nX-Injected: 1"},
      {"id-1", "tok\n"},
      {"id-1", std::string("to\0k", 4)},
      {"id-1", "tok\x7f"},
      {"id-1", "tok\x1b"},
      {"id\r\nX-Injected: 1", "tok"},
      {"i\nd", "tok"},
  };
  for (const auto& [id, token] : bad) {
    SCOPED_TRACE(id + "/" + token);
    std::shared_ptr<Client> client = New(server.BaseURL(), "placeholder", "placeholder");
    // SetCredentials puts the bad pair in after the client was built with valid ones.
    client->SetCredentials(id, token);
    // Every operation, the pairing calls included, is refused before sending.
    for (Op op : {Op::kRegisterStart, Op::kRegisterPoll, Op::kRuntimeConfig, Op::kLease, Op::kDedupe, Op::kHeartbeat,
                  Op::kComplete}) {
      Outcome o = Call(*client, op);
      EXPECT_EQ(o.error, "client credentials hold a control character");
      EXPECT_TRUE(o.status == -1 || o.status == 0);
    }
  }
  EXPECT_EQ(server.RequestCount(), 0u);
  // A tab inside a token is legal in a header and goes out.
  std::shared_ptr<Client> client = New(server.BaseURL(), "id-1", "to\tk");
  ASSERT_TRUE(client->LeaseJob(base::Context::Background()));
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Client id-1:to\tk");
}

TEST(ClientTransportTest, NoServerGivesStatusZero) {
  // A port that nothing listens on: start a server, note its port, stop it.
  std::string base;
  {
    FakeJobServer gone;
    base = gone.BaseURL();
  }
  std::shared_ptr<Client> client = New(base, "id", "tok");
  // With no listener, each call fails with no status, or status 0, and is neither a revocation nor
  // an error body.
  for (Op op : {Op::kRegisterStart, Op::kRuntimeConfig, Op::kLease, Op::kHeartbeat, Op::kComplete}) {
    Outcome o = Call(*client, op);
    EXPECT_TRUE(o.error);
    EXPECT_TRUE(o.status == -1 || o.status == 0);
    EXPECT_FALSE(o.revoked);
    EXPECT_FALSE(o.error_body);
  }
}

// Without a scheme libcurl would guess plain HTTP: nothing may go out.
TEST(ClientBaseURLTest, OnlyHttpAndHttpsBaseURLsAreSpokenTo) {
  // A bare host:port, one with a trailing slash, a scheme-relative //host and an ftp URL are all
  // refused for every operation. The message quotes the stored base URL, after slash trimming.
  FakeJobServer server;
  server.SetFallback([](const RecordedRequest&) { return Answer::Json(200, "{}"); });
  const std::string host = fmt::format("127.0.0.1:{}", server.Port());
  for (const std::string& base : {host, host + "/", "//" + host, "ftp://" + host}) {
    SCOPED_TRACE(base);
    std::shared_ptr<Client> client = New(base, "id", "tok");
    for (Op op : {Op::kRegisterStart, Op::kRegisterPoll, Op::kRuntimeConfig, Op::kLease, Op::kDedupe, Op::kHeartbeat,
                  Op::kComplete}) {
      Outcome o = Call(*client, op);
      EXPECT_EQ(o.error, fmt::format("server base URL {} does not start with http:// or https://",
                                     base::Quote(client->BaseURL())));
      EXPECT_TRUE(o.status == -1 || o.status == 0);
      EXPECT_FALSE(o.error_body);
    }
  }
  EXPECT_EQ(server.RequestCount(), 0u);
  // The scheme in any letter case will do.
  ASSERT_TRUE(New("HTTP://" + host, "id", "tok")->LeaseJob(base::Context::Background()));
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(ClientTransportTest, UnparsableURLGivesStatusZero) {
  // None of these calls gets a status other than none or 0.
  std::shared_ptr<Client> client = New("::not a url::", "id", "tok");
  for (Op op : {Op::kRegisterPoll, Op::kRuntimeConfig, Op::kLease, Op::kDedupe, Op::kHeartbeat, Op::kComplete}) {
    Outcome o = Call(*client, op);
    EXPECT_TRUE(o.error);
    EXPECT_TRUE(o.status == -1 || o.status == 0);
  }
}

TEST(ClientCancelTest, CancelInMidRequestReturnsAtOnce) {
  FakeJobServer server;
  std::shared_ptr<Client> client = New(server.BaseURL(), "id", "tok");
  for (Op op : {Op::kLease, Op::kRuntimeConfig, Op::kHeartbeat, Op::kComplete, Op::kRegisterStart}) {
    // The gate holds the server's answer back until it is opened.
    auto gate = std::make_shared<Gate>();
    Route route = RouteOf(op);
    Answer held = Answer::Json(200, "{}");
    held.hold = gate;
    server.Enqueue(route.method, route.path, held);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The context is copied into the task so the call runs on it while this thread cancels.
    std::future<Outcome> call = std::async(std::launch::async, [&, c = ctx] { return Call(*client, op, c); });
    // Waits until the request sits at the gate, so the cancel lands mid-request.
    ASSERT_TRUE(gate->WaitForWaiting(1, std::chrono::seconds(10)));
    cancel();
    // The answer is still held: the call must come back without it.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Outcome o = call.get();
    EXPECT_TRUE(o.status == -1 || o.status == 0);
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(o.cancelled) << *o.error;
    // The gate is still closed, so the call returned without an answer; opening it afterwards lets
    // the held handler finish.
    EXPECT_FALSE(gate->IsOpen());
    gate->Open();
  }
}

TEST(ClientCancelTest, CancelledContextIdentityAndDeadline) {
  FakeJobServer server;
  auto gate = std::make_shared<Gate>();
  Answer held = Answer::Json(200, "{}");
  held.hold = gate;
  server.Enqueue("POST", testing::kLease, held);
  std::shared_ptr<Client> client = New(server.BaseURL(), "id", "tok");
  // The 100 ms deadline passes while the answer is held, and the error must be kDeadlineExceeded
  // rather than kCancelled.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  base::Result<LeaseResponse> r = client->LeaseJob(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded));
  cancel();
  // Releases the held lease answer so the server's handler can end.
  gate->Open();

  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  cancel2();
  // Already cancelled before the call, and with no answer queued for this route, the completion
  // still gives status 0 and kCancelled.
  CallResult c = client->Complete(ctx2, "j", {});
  EXPECT_EQ(c.status, 0);
  ASSERT_TRUE(c.error);
  EXPECT_TRUE(base::Is(*c.error, base::kCancelled));
}

// The job server behind nginx over TLS with a test CA: trusted through
// SSL_CERT_FILE or SSL_CERT_DIR, refused without them.
TEST(ClientTlsTest, TrustFollowsSslCertFileAndDir) {
  FakeJobServer server;
  server.SetFallback([](const RecordedRequest&) { return Answer::Json(200, R"({"poll_interval_sec":10})"); });
  testing::TempDir root;
  // nginx serves TLS with a test CA and proxies /api/ to the fake job server.
  auto nginx = testing::Nginx::Start(
      {.root = root.path(),
       .extra_locations = fmt::format("    location /api/ {{ proxy_pass {}; }}\n", server.BaseURL()),
       .tls = true});
  // The test is skipped where nginx cannot be started.
  if (!nginx) GTEST_SKIP() << "nginx unavailable: " << nginx.error().Message();
  for (const testing::TrustCase& c : testing::TrustCases((*nginx)->Certificates())) {
    SCOPED_TRACE(c.name);
    // Each trust case's environment goes to the client in place of the process environment.
    std::shared_ptr<Client> client = New((*nginx)->TlsBaseUrl(), "id", "tok", testing::FakeEnv(c.env));
    auto r = client->GetRuntimeConfig(base::Context::Background());
    if (c.trusted) {
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->PollIntervalSec, 10);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("certificate"));
    }
  }
  // Two requests reach the job server, since refused handshakes never get past nginx.
  EXPECT_EQ(server.RequestsTo("GET", testing::kConfigRoute).size(), 2u);
}

// Credentials replaced while calls are in flight: every request must carry
// one consistent pair, taken when its call started.
TEST(ClientConcurrentTest, CredentialSwapDuringCalls) {
  FakeJobServer server;
  server.SetFallback([](const RecordedRequest&) { return Answer::Json(200, "{}"); });
  std::shared_ptr<Client> client = New(server.BaseURL(), "id-0", "tok-0");
  std::atomic<bool> done{false};
  // Swaps credentials without pause, each pair sharing its number (id-n with tok-n, n from 0 to
  // 49), until every caller is done.
  std::thread swapper([&] {
    for (int i = 1; !done.load(); ++i) {
      std::string n = std::to_string(i % 50);
      client->SetCredentials("id-" + n, "tok-" + n);
      std::this_thread::yield();
    }
  });
  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    // Each caller rotates through lease, heartbeat and completion, and also reads ClientID while
    // swaps go on.
    callers.emplace_back([&, t] {
      base::Ctx ctx = base::Context::Background();
      for (int i = 0; i < kCalls; ++i) {
        switch ((t + i) % 3) {
          case 0:
            EXPECT_TRUE(client->LeaseJob(ctx));
            break;
          case 1:
            EXPECT_EQ(client->Heartbeat(ctx, "j", {}).status, 200);
            break;
          default:
            EXPECT_FALSE(client->Complete(ctx, "j", {}).error);
        }
        (void)client->ClientID();
      }
    });
  }
  for (std::thread& t : callers) t.join();
  // Set only after all callers have joined, so swaps run through every call.
  done = true;
  swapper.join();

  std::vector<RecordedRequest> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), static_cast<std::size_t>(kThreads * kCalls));
  for (const RecordedRequest& r : reqs) {
    std::optional<std::string> auth = r.Header("Authorization");
    ASSERT_TRUE(auth);
    ASSERT_TRUE(auth->starts_with("Client id-"));
    std::string pair = auth->substr(std::string("Client ").size());
    std::string id = pair.substr(0, pair.find(':'));
    std::string token = pair.substr(pair.find(':') + 1);
    // id.substr(3) drops "id-", so the token must carry the same number. The body's client_id must
    // match the header's id, showing that one snapshot served both.
    EXPECT_EQ(token, "tok-" + id.substr(3)) << *auth;
    EXPECT_NE(r.body.find("\"client_id\":\"" + id + "\""), std::string::npos) << r.body << " vs " << *auth;
  }
}

}  // namespace
}  // namespace ferrovane::api
