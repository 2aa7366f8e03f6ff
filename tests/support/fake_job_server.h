#pragma once
// A scripted job server on an ephemeral loopback port (cpp-httplib), for
// in-process tests and for tests that run the program as a separate process.
//
// Every request is recorded (method, raw path, headers, body) before it is
// answered. Answers come from a script kept per method and path pattern:
// first the queue of canned answers (each used once, in turn), then the
// route's handler; a request with neither gets the fallback (404 with
// {"error":"not_found"} unless replaced). In a pattern "*" stands for any
// text within one path segment and "**" for any text at all, so
// "/api/client/v1/jobs/*/heartbeat" matches every job's heartbeat.
//
// An answer can be held back until a Gate opens (to cancel a call in
// mid-request); the destructor opens every gate and stops the server.
//
//   FakeJobServer server;
//   server.Enqueue("POST", "/api/client/v1/jobs/lease", Answer::Json(200, R"({"retry_after_seconds":5})"));
//   server.Handle("POST", "/api/client/v1/jobs/*/complete",
//                 [](const RecordedRequest&) { return Answer::Json(200, "{}"); });
//   auto client = api::New(server.BaseURL(), "id", "token");
//   ...
//   EXPECT_EQ(server.RequestsTo("POST", "/api/client/v1/jobs/lease").size(), 1u);

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/gate.h"

namespace httplib {
class Server;
}

namespace ferrovane::testing {

// The job server's routes, as the tests script and check them.
inline constexpr const char* kConfigRoute = "/api/client/v1/config";
inline constexpr const char* kRegisterStart = "/api/client/v1/register/start";
inline constexpr const char* kRegisterPoll = "/api/client/v1/register/poll";
inline constexpr const char* kLease = "/api/client/v1/jobs/lease";
inline constexpr const char* kDedupeClaim = "/api/client/v1/dedupe/claim";
inline constexpr const char* kHeartbeat = "/api/client/v1/jobs/*/heartbeat";  // any job's
inline constexpr const char* kComplete = "/api/client/v1/jobs/*/complete";

struct RecordedRequest {
  std::string method;
  std::string path;    // as sent, without the query
  std::string target;  // as sent, path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any letter case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::string body;
  // Sent as Content-Type unless empty.
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Held until this gate opens (or the server stops).
  std::shared_ptr<Gate> hold;
  // When set, the body is streamed instead: body, then blanks up to this many
  // bytes in all, sent with a Content-Length or chunked without one, block by
  // block for as long as the client reads; sent counts the bytes that went out.
  std::optional<std::size_t> streamed_size;
  bool chunked = false;
  std::shared_ptr<std::atomic<std::size_t>> sent;

  static Answer Json(int status, std::string body);
  static Answer Empty(int status);  // no body, no Content-Type
  static Answer Text(int status, std::string body);
  // A JSON answer of size bytes: body padded with blanks, streamed as above.
  static Answer Large(int status, std::string body, std::size_t size, bool chunked);
};

// The job server's answers in a pairing: the start with its pairing id and
// code (expiring at 2030-01-02T03:04:05Z) and the wait before the first poll,
// a poll with its status and the wait before the next one, and the approval
// with the new identity. The texts go into the JSON as they stand, escapes
// and all.
Answer PairingStart(std::string_view pairing_id, std::string_view code, std::int64_t poll_after = 0);
Answer PairingPoll(std::string_view status, std::int64_t poll_after = 0);
Answer PairingApproved(std::string_view client_id, std::string_view client_token);

using Handler = std::function<Answer(const RecordedRequest&)>;

class FakeJobServer {
 public:
  // Listening on 127.0.0.1 at an ephemeral port once constructed.
  FakeJobServer();
  ~FakeJobServer();
  FakeJobServer(const FakeJobServer&) = delete;
  FakeJobServer& operator=(const FakeJobServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  int Port() const { return port_; }

  // The handler for a method and path pattern (replacing an earlier one).
  void Handle(std::string method, std::string pattern, Handler handler);
  // Adds a canned answer to the pattern's queue; queued answers go first.
  void Enqueue(std::string method, std::string pattern, Answer answer);
  // The answer for requests that no route takes.
  void SetFallback(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  // The recorded requests whose method and path match (pattern as above).
  std::vector<RecordedRequest> RequestsTo(std::string_view method, std::string_view pattern) const;
  std::size_t RequestCount() const;
  // Waits until at least n requests have been recorded; false on time-out.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  void ClearRequests();

  // Opens every gate and stops listening; idempotent (the destructor calls it).
  void Stop();

  // True when the path matches the pattern ("*": one segment's text, "**": anything).
  static bool Match(std::string_view pattern, std::string_view path);

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::deque<Answer> queue;
    Handler handler;
  };
  Answer Dispatch(const RecordedRequest& req);
  Route& RouteFor(const std::string& method, const std::string& pattern);  // mu_ held

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;
  std::vector<RecordedRequest> requests_;
  std::vector<Route> routes_;
  Handler fallback_;
  std::vector<std::shared_ptr<Gate>> gates_;
  bool stopped_ = false;
};

}  // namespace ferrovane::testing
