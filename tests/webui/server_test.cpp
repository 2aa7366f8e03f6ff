/*
 * Runs a real server through the fixture and checks its routing, method handling, status JSON,
 * error mapping, host and cross-site refusals, Content-Length reading and lifecycle. Fixture tests
 * send raw requests with a valid Host through Send. Each test then reads FakeService call counters
 * before and after to prove whether a request reached the service. Lifecycle tests build servers
 * with New themselves and bound every wait with Bound contexts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/log_capture.h"
#include "webui/page.h"
#include "webui_fixture.h"

namespace ferrovane::webui::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ferrovane::testing::LogCapture;

constexpr const char* kMethodNotAllowed = "method not allowed\n";

// Encodes the store's current snapshot with a trailing newline, so a status body can be compared
// byte for byte; value() throws if encoding fails.
std::string StatusJSON(const observe::State& st) {
  return json::Encode(st.Snapshot(), {.trailing_newline = true}).value();
}

base::Ctx Bound(std::chrono::milliseconds d) {
  // The cancel functions are stored and never called, so each returned context ends only by its
  // own timeout.
  static std::vector<base::CancelFunc> keep;  // released with the test process
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  keep.push_back(cancel);
  return ctx;
}

// ---------------------------------------------------------------------------
// Routes and methods

struct RouteCase {
  std::string method;
  std::string target;
  // Expected HTTP status of this single request.
  int status;
  std::string content_type;  // "" = the page
  std::string body;          // "" = the page; "STATUS" = the status JSON
  // Expected number of calls to each service operation caused by this request alone.
  int start, stop, test, repair;
};

// The status route answers any method, even DELETE with a query. The action routes need exactly
// POST in upper case, else 405. Every other path, including a trailing slash, upper-case or
// mixed-case spelling, falls through to the page with 200.
TEST_F(WebuiServerTest, RouteMethodTable) {
  // The log line carries markup and an ampersand, so both the page and the status body hold
  // characters that need escaping.
  state->AppendLog("2024/05/01 12:00:00 hello <b>&</b>");
  const std::string page = detail::RenderPage(detail::PageTemplate(), "ferrovane status");
  const std::vector<RouteCase> cases = {
      {"GET", "/api/status", 200, "application/json", "STATUS", 0, 0, 0, 0},
      {"POST", "/api/status", 200, "application/json", "STATUS", 0, 0, 0, 0},
      {"DELETE", "/api/status?x=1", 200, "application/json", "STATUS", 0, 0, 0, 0},
      {"POST", "/api/start", 200, "application/json", "{\"ok\":true}\n", 1, 0, 0, 0},
      {"POST", "/api/stop", 200, "application/json", "{\"ok\":true}\n", 0, 1, 0, 0},
      {"POST", "/api/test", 200, "application/json", "{\"ok\":true}\n", 0, 0, 1, 0},
      {"POST", "/api/repair", 200, "application/json", "{\"ok\":true}\n", 0, 0, 0, 1},
      {"POST", "/api/start?next=1", 200, "application/json", "{\"ok\":true}\n", 1, 0, 0, 0},
      {"GET", "/api/start", 405, "text/plain; charset=utf-8", kMethodNotAllowed, 0, 0, 0, 0},
      {"GET", "/api/stop", 405, "text/plain; charset=utf-8", kMethodNotAllowed, 0, 0, 0, 0},
      {"GET", "/api/test", 405, "text/plain; charset=utf-8", kMethodNotAllowed, 0, 0, 0, 0},
      {"GET", "/api/repair", 405, "text/plain; charset=utf-8", kMethodNotAllowed, 0, 0, 0, 0},
      {"PUT", "/api/start", 405, "text/plain; charset=utf-8", kMethodNotAllowed, 0, 0, 0, 0},
      {"DELETE", "/api/repair", 405, "text/plain; charset=utf-8", kMethodNotAllowed, 0, 0, 0, 0},
      {"post", "/api/start", 405, "text/plain; charset=utf-8", kMethodNotAllowed, 0, 0, 0, 0},
      {"post", "/api/repair", 405, "text/plain; charset=utf-8", kMethodNotAllowed, 0, 0, 0, 0},
      {"GET", "/", 200, "", "", 0, 0, 0, 0},
      {"POST", "/", 200, "", "", 0, 0, 0, 0},
      {"GET", "/api/status/", 200, "", "", 0, 0, 0, 0},
      {"GET", "/API/STATUS", 200, "", "", 0, 0, 0, 0},
      {"GET", "/api/Start", 200, "", "", 0, 0, 0, 0},
      {"GET", "/favicon.ico", 200, "", "", 0, 0, 0, 0},
      {"GET", "/some/deep/path?q=<x>", 200, "", "", 0, 0, 0, 0},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Resetting the counters per case keeps the expected counts tied to the one request.
    svc->start_calls = svc->stop_calls = svc->test_calls = svc->repair_calls = 0;
    RawResponse r = Send(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    // An empty expected body marks a case that must return the rendered page.
    if (c.body.empty()) {
      EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.body, page);
      // The page forbids framing twice, by X-Frame-Options and by the CSP frame-ancestors
      // directive.
      EXPECT_EQ(r.Header("x-frame-options"), "DENY");
      EXPECT_THAT(r.Header("content-security-policy"), HasSubstr("frame-ancestors 'none'"));
    } else {
      EXPECT_EQ(r.Header("content-type"), c.content_type);
      EXPECT_EQ(r.body, c.body == "STATUS" ? StatusJSON(*state) : c.body);
    }
    if (c.status == 405) {
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    }
    // Every answer, not only a 405, carries exactly one nosniff header, so a duplicate also fails.
    EXPECT_EQ(r.HeaderCount("x-content-type-options"), 1u);
    EXPECT_EQ(svc->start_calls, c.start);
    EXPECT_EQ(svc->stop_calls, c.stop);
    EXPECT_EQ(svc->test_calls, c.test);
    EXPECT_EQ(svc->repair_calls, c.repair);
  }
}

TEST_F(WebuiServerTest, StatusIsTheSnapshotJSON) {
  RawResponse empty = Send("GET", "/api/status");
  // The field order is fixed; server_url and client_name come from the fixture's NewState
  // arguments.
  EXPECT_THAT(empty.body, StartsWith("{\"running\":false,\"connected\":false,\"server_url\":\"https://jobs.example\","
                                     "\"client_name\":\"desk\",\"client_id\":\"\","));
  // An empty log list is encoded as null, not as an empty array.
  EXPECT_THAT(empty.body, HasSubstr(",\"logs\":null}\n"));
  // The download object is left out entirely while no download is active.
  EXPECT_THAT(empty.body, Not(HasSubstr("active_download")));

  state->SetIdentity("", "client-7");
  state->DownloadStarted("file <1>.bin");
  state->AppendLog("line & more");
  RawResponse later = Send("GET", "/api/status");
  EXPECT_EQ(later.body, StatusJSON(*state));
  // Setting a client id also makes the snapshot report paired as true.
  EXPECT_THAT(later.body, HasSubstr("\"client_id\":\"client-7\""));
  EXPECT_THAT(later.body, HasSubstr("\"paired\":true"));
  EXPECT_THAT(later.body, HasSubstr("\"logs\":[\"line \\u0026 more\"]"));
  EXPECT_THAT(later.body, HasSubstr("\"active_download\":{\"target\":\"file \\u003c1\\u003e.bin\""));
  EXPECT_EQ(later.Header("access-control-allow-origin"), "");
}

// JSON has no NaN or infinity, so speed_bps must come out as 0 or null. The rest of the object
// stays intact, and eta_seconds is 1 from the duration passed in.
TEST_F(WebuiServerTest, StatusWithASpeedThatIsNotANumberStillReachesThePage) {
  state->DownloadStarted("big.iso");
  state->AppendLog("still here");
  for (double speed : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    state->DownloadProgress("big.iso", 10, 100, speed, std::chrono::seconds(1));
    RawResponse r = Send("GET", "/api/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, StartsWith("{\"running\":false,"));
    EXPECT_THAT(r.body, ::testing::ContainsRegex("\"logs\":\\[\"still here\"\\],\"active_download\":\\{\"target\":\"big.iso\","
                                                 "\"downloaded\":10,\"total\":100,\"speed_bps\":(0|null),\"eta_seconds\":1\\}\\}\n$"));
  }
}

struct FailureCase {
  std::string path;
  std::string error;
  int status;
  std::string body;
};

// Start, stop and repair failures map to 500 and connection-test failures to 502, with the error
// before ok in the body. In the long case the newline is first turned into a backslash and n,
// giving 1,048,579 bytes. A 1,001-byte prefix plus the three-byte ellipsis and the 20-byte note
// fills exactly 1,024 bytes, so 1,048,579 − 1,001 = 1,047,578 bytes are reported cut.
TEST_F(WebuiServerTest, ServiceErrorsBecomeFailureObjects) {
  const std::vector<FailureCase> cases = {
      {"/api/start", "cannot start", 500, "{\"error\":\"cannot start\",\"ok\":false}\n"},
      {"/api/stop", "cannot stop", 500, "{\"error\":\"cannot stop\",\"ok\":false}\n"},
      {"/api/repair", "open /cfg/client.json: permission denied", 500,
       "{\"error\":\"open /cfg/client.json: permission denied\",\"ok\":false}\n"},
      {"/api/test", "client not paired yet", 502, "{\"error\":\"client not paired yet\",\"ok\":false}\n"},
      {"/api/test", "bad <status> & \"more\"", 502,
       "{\"error\":\"bad \\u003cstatus\\u003e \\u0026 \\\"more\\\"\",\"ok\":false}\n"},
      // A job server's answer of a megabyte in the message: one line, cut at 1 KiB.
      {"/api/test", "x\n" + std::string(1 << 20, 'y'), 502,
       "{\"error\":\"x\\\\n" + std::string(998, 'y') + "\u2026 (1047578 bytes cut)\",\"ok\":false}\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.path + " " + c.error);
    // Every error slot gets the message, so whichever route the case hits fails with it.
    svc->start_error = svc->stop_error = svc->repair_error = svc->test_error = base::Error(c.error);
    RawResponse r = Send("POST", c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.body, c.body);
  }
}

// The deadline is measured from before the send, so the window of 11 to 13 seconds absorbs request
// time and clock slack around the 12-second bound.
TEST_F(WebuiServerTest, ConnectionTestGetsATwelveSecondContext) {
  auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(Send("POST", "/api/test").status, 200);
  ASSERT_TRUE(svc->test_deadline.has_value());
  auto left = *svc->test_deadline - before;
  EXPECT_GT(left, std::chrono::seconds(11));
  EXPECT_LE(left, std::chrono::seconds(13));
}

// A thrown exception becomes a 500 whose error is the message after "internal error: ". The last
// request shows that the server keeps serving afterwards.
TEST_F(WebuiServerTest, ExceptionsInHandlersBecome500AndServingGoesOn) {
  svc->start_throws = true;
  RawResponse r = Send("POST", "/api/start");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.body, "{\"error\":\"internal error: start exploded\",\"ok\":false}\n");
  svc->test_throws = true;
  EXPECT_EQ(Send("POST", "/api/test").status, 500);
  EXPECT_EQ(Send("GET", "/api/status").status, 200);
}

// ---------------------------------------------------------------------------
// Host and cross-site checks

TEST_F(WebuiServerTest, ForeignHostIsRefusedOnEveryRoute) {
  // The list includes a missing Host, an empty one, an unbracketed IPv6, an out-of-range port and
  // a non-numeric port. The check runs before routing, so even the page route answers 403 JSON.
  const std::vector<std::optional<std::string>> refused = {
      "evil.example", "evil.example:" + std::to_string(port), "127.0.0.1.nip.io", "localhost.evil.example",
      "", std::nullopt, "::1", "127.0.0.1:99999", "localhost:abc"};
  for (const auto& host : refused) {
    for (const std::string method : {"GET", "POST"}) {
      for (const std::string path : {"/", "/api/status", "/api/start", "/api/repair", "/api/test"}) {
        SCOPED_TRACE(method + " " + path + " Host=" + host.value_or("<none>"));
        std::optional<RawResponse> r = RawExchange(port, RequestText(method, path, host));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(r->Header("content-type"), "application/json");
        EXPECT_EQ(r->body, "{\"error\":\"host not allowed\",\"ok\":false}\n");
      }
    }
  }
  // Two Host headers, one of them fine.
  std::optional<RawResponse> twice =
      RawExchange(port, RequestText("POST", "/api/start", Host(), {"Host: evil.example"}));
  // A second Host header is refused even when the first one is valid.
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->status, 403);
  // No refused request in the whole test reached the service.
  EXPECT_EQ(svc->Calls(), 0);
}

TEST_F(WebuiServerTest, LocalHostsAreServed) {
  const std::string p = std::to_string(port);
  // A LAN literal address is served too, so the check accepts literal addresses and not only
  // loopback ones.
  for (const std::string& host : std::vector<std::string>{"127.0.0.1:" + p, "127.0.0.1", "localhost", "LocalHost:" + p, "[::1]:" + p, "[::1]",
                                 "192.168.1.20:" + p}) {
    SCOPED_TRACE(host);
    std::optional<RawResponse> r = RawExchange(port, RequestText("POST", "/api/stop", host));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
  }
  // Seven hosts were sent, and each reached Stop once.
  EXPECT_EQ(svc->stop_calls, 7);
}

struct OriginCase {
  std::vector<std::string> headers;
  bool refused;
};

TEST_F(WebuiServerTest, CrossSitePostsAreRefused) {
  const std::string own = "http://" + Host();
  const std::vector<OriginCase> cases = {
      {{}, false},  // curl, scripts
      {{"Origin: " + own}, false},
      {{"Origin: " + own, "Sec-Fetch-Site: same-origin"}, false},
      {{"Sec-Fetch-Site: none"}, false},
      {{"Origin: http://evil.example"}, true},
      {{"Origin: null"}, true},
      {{"Origin: https://" + Host()}, true},
      {{"Origin: http://localhost:" + std::to_string(port)}, true},  // another origin, same machine
      {{"Origin: " + own, "Origin: http://evil.example"}, true},
      {{"Sec-Fetch-Site: cross-site"}, true},
      {{"Sec-Fetch-Site: same-site"}, true},
      {{"Origin: " + own, "Sec-Fetch-Site: cross-site"}, true},
  };
  for (const std::string path : {"/api/start", "/api/stop", "/api/test", "/api/repair"}) {
    for (const OriginCase& c : cases) {
      SCOPED_TRACE(path + " " + ::testing::PrintToString(c.headers));
      // The snapshot lets a refused request prove it left the service untouched.
      int calls = svc->Calls();
      RawResponse r = Send("POST", path, c.headers);
      if (c.refused) {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "{\"error\":\"cross-site request refused\",\"ok\":false}\n");
        EXPECT_EQ(svc->Calls(), calls);
      } else {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(svc->Calls(), calls + 1);
      }
    }
  }
  // Reading stays possible for a same-origin page; another site's page gets
  // no CORS grant, so its browser keeps the answer from it.
  RawResponse read = Send("GET", "/api/status", {"Origin: http://evil.example", "Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.HeaderCount("access-control-allow-origin"), 0u);
}

// The announced body length is read as every other Content-Length: a list
// of equal figures is that figure; unequal figures are no length.
TEST_F(WebuiServerTest, AnnouncedBodyLengthIsAFigureOrAListOfEqualOnes) {
  // "2, 2" and "2,2" read as 2. Unequal or non-numeric lists get 413. "70000, 70000" agrees but
  // still gets 413 with no body sent, so the server judges by the announced length alone.
  struct Case {
    std::string length;
    std::string body;
    int status;
  } cases[] = {
      {"2", "{}", 200},
      {"2, 2", "{}", 200},
      {"2,2", "{}", 200},
      {"2, 3", "{}", 413},
      {"2, x", "{}", 413},
      {"70000, 70000", "", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const int calls = svc->Calls();
    std::optional<RawResponse> r =
        RawExchange(port, "POST /api/start HTTP/1.1\r\nHost: " + Host() + "\r\nConnection: close\r\nContent-Length: " +
                              c.length + "\r\n\r\n" + c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // The service is called only when the request is accepted.
    EXPECT_EQ(svc->Calls(), calls + (c.status == 200 ? 1 : 0));
  }
}

// ---------------------------------------------------------------------------
// Lifecycle

TEST(WebuiServerLifecycle, URLIsTheAddressAsGiven) {
  auto st = observe::NewState("", "", "", 10);
  // The URL is built from the address string without resolving it, so an empty host stays empty.
  EXPECT_EQ(New("127.0.0.1:23324", st, nullptr)->URL(), "http://127.0.0.1:23324");
  EXPECT_EQ(New(":23324", st, nullptr)->URL(), "http://:23324");
  EXPECT_EQ(New("[::1]:8080", st, nullptr)->URL(), "http://[::1]:8080");
}

TEST(WebuiServerLifecycle, SecondInstanceOnThePortFailsWithAddressInUse) {
  LogCapture log;
  auto st = observe::NewState("", "", "", 10);
  auto svc = std::make_shared<FakeService>();
  auto first = New("127.0.0.1:0", st, svc);
  first->Start();
  // Port 0 makes the first server take an ephemeral port, which the second server then tries to
  // bind.
  base::Result<int> port = first->WaitListening(Bound(std::chrono::seconds(10)));
  ASSERT_TRUE(port.has_value());

  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  auto second = New(addr, st, svc);
  second->Start();  // returns at once; the failure is logged
  base::Result<int> again = second->WaitListening(Bound(std::chrono::seconds(10)));
  // The bind failure comes back through WaitListening and the log, not through Start.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_THAT(log.Text(), HasSubstr("local ui server failed: listen tcp " + addr + ": bind: address already in use\n"));
  // Shutting down a server that never listened still succeeds.
  EXPECT_TRUE(second->Shutdown(Bound(std::chrono::seconds(1))).has_value());

  // The first one still serves.
  std::optional<RawResponse> r = RawExchange(*port, RequestText("GET", "/api/status", addr));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(first->Shutdown(Bound(std::chrono::seconds(5))).has_value());
}

TEST(WebuiServerLifecycle, BadAddressIsLoggedNotThrown) {
  LogCapture log;
  auto server = New("127.0.0.1", observe::NewState("", "", "", 10), nullptr);
  server->Start();
  base::Result<int> port = server->WaitListening(Bound(std::chrono::seconds(10)));
  ASSERT_FALSE(port.has_value());
  // An address without a port fails at listen time and is only logged.
  EXPECT_THAT(log.Text(), HasSubstr("local ui server failed: listen tcp 127.0.0.1: address 127.0.0.1: missing port"));
}

TEST(WebuiServerLifecycle, ShutdownEndsWithoutLogLine) {
  LogCapture log;
  // Odd iterations never start. Iterations 0, 4, 8 and so on wait for listening, while 2, 6 and so
  // on may shut down before the listener exists. Each path must end within 2 s and log nothing.
  for (int i = 0; i < 20; ++i) {
    auto server = New("127.0.0.1:0", observe::NewState("", "", "", 10), nullptr);
    if (i % 2 == 0) server->Start();  // and once never started
    // Sometimes before the serving thread has begun to listen, sometimes after.
    if (i % 4 == 0) {
      ASSERT_TRUE(server->WaitListening(Bound(std::chrono::seconds(10))).has_value());
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(server->Shutdown(Bound(std::chrono::seconds(5))).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
  EXPECT_EQ(log.Text(), "");
}

TEST(WebuiServerLifecycle, DestroyingAServingServerShutsItDown) {
  LogCapture log;
  auto server = New("127.0.0.1:0", observe::NewState("", "", "", 10), std::make_shared<FakeService>());
  server->Start();
  base::Result<int> port = server->WaitListening(Bound(std::chrono::seconds(10)));
  ASSERT_TRUE(port.has_value());
  auto t0 = std::chrono::steady_clock::now();
  // The destructor alone stops listening: a later connection fails, within 2 s, and nothing is
  // logged.
  server.reset();  // no Shutdown before
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(RawExchange(*port, RequestText("GET", "/api/status", "127.0.0.1")).has_value());
  EXPECT_EQ(log.Text(), "");
}

TEST_F(WebuiServerTest, ShutdownWhileAConnectionTestBlocksIsBounded) {
  svc->test_blocks = true;
  auto reply = std::async(std::launch::async, [&] { return RawExchange(port, RequestText("POST", "/api/test", Host())); });
  ASSERT_TRUE(svc->WaitTestEntered(std::chrono::seconds(10)));

  // The program allows kShutdownGrace; a short bound shows the same path.
  auto t0 = std::chrono::steady_clock::now();
  // The 300 ms bound runs out while the blocked test is still in hand, so Shutdown returns a
  // deadline error no sooner than 300 ms.
  base::Status st = server->Shutdown(Bound(std::chrono::milliseconds(300)));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::kDeadlineExceeded));
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(2));

  // The test that held the request was cancelled and answered.
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::optional<RawResponse> r = reply.get();
  ASSERT_TRUE(r.has_value());
  // Cancelling the request's context wakes FakeService, which returns the context error; the
  // server maps it to 502.
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "{\"error\":\"context canceled\",\"ok\":false}\n");

  // Destroying the server right away neither hangs nor crashes.
  t0 = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(WebuiServerTest, ShutdownWaitsForARequestInHand) {
  svc->test_blocks = true;
  auto reply = std::async(std::launch::async, [&] { return RawExchange(port, RequestText("POST", "/api/test", Host())); });
  ASSERT_TRUE(svc->WaitTestEntered(std::chrono::seconds(10)));
  // Releasing the test after 100 ms, well inside the 5 s bound, lets Shutdown finish by waiting
  // rather than by timing out.
  auto releaser = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    svc->ReleaseTest();
  });
  EXPECT_TRUE(server->Shutdown(Bound(std::chrono::seconds(5))).has_value());
  std::optional<RawResponse> r = reply.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);  // finished, not cut off
  // Nothing listens any more.
  EXPECT_FALSE(RawExchange(port, RequestText("GET", "/", Host())).has_value());
}

TEST_F(WebuiServerTest, IdleKeepAliveConnectionDoesNotHoldShutdown) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Without Connection: close, HTTP/1.1 keeps this connection open and idle after the answer.
  std::string req = "GET /api/status HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n";
  ASSERT_GT(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), 0);
  char buf[4096];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // answered; the connection stays open
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server->Shutdown(Bound(std::chrono::seconds(5))).has_value());
  // The answered but idle connection must not keep Shutdown waiting for the full 5 s bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  ::close(fd);
}

}  // namespace
}  // namespace ferrovane::webui::testing
