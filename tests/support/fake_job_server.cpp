#include "support/fake_job_server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

#include "base/text.h"

namespace ferrovane::testing {
namespace {

// Writes the next block of a streamed answer (its head, then blanks) from
// offset; false when the client has gone.
bool WriteStreamBlock(const Answer& a, std::size_t offset, httplib::DataSink& sink) {
  // Each block is the next slice of at most 64 KiB of the streamed size: blanks, overwritten by
  // whatever part of body falls inside it. With streamed_size 100000 and a 20-byte body, offset 0
  // gives 65536 bytes starting with the body, and offset 65536 gives 34464 blanks.
  constexpr std::size_t kBlock = 64 * 1024;
  const std::size_t end = std::min(*a.streamed_size, offset + kBlock);
  std::string block(end - offset, ' ');
  if (offset < a.body.size()) a.body.copy(block.data(), std::min(block.size(), a.body.size() - offset), offset);
  if (!sink.write(block.data(), block.size())) return false;
  // sent counts only bytes the sink accepted. In chunked mode, done() after the last block ends
  // the stream; otherwise the length given to set_content_provider bounds it.
  if (a.sent) *a.sent += block.size();
  if (a.chunked && end == *a.streamed_size) sink.done();
  return true;
}

// httplib's own additions to the request headers, not sent by the client.
bool IsPseudoHeader(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::ToLowerASCII(k) == base::ToLowerASCII(name)) return v;
  }
  return std::nullopt;
}

// ----- Answer -----

Answer Answer::Json(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

Answer Answer::Empty(int status) {
  Answer a;
  a.status = status;
  // An empty content_type sends the handler down the branch that assigns res.body directly, which
  // adds no Content-Type.
  a.content_type.clear();
  return a;
}

Answer Answer::Large(int status, std::string body, std::size_t size, bool chunked) {
  Answer a = Json(status, std::move(body));
  a.streamed_size = size;
  a.chunked = chunked;
  // The counter is shared, so a test keeping its copy of the Answer sees the bytes counted through
  // the copy that the response lambda holds.
  a.sent = std::make_shared<std::atomic<std::size_t>>(0);
  return a;
}

Answer Answer::Text(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = "text/plain";
  return a;
}

Answer PairingStart(std::string_view pairing_id, std::string_view code, std::int64_t poll_after) {
  // Doubled braces are fmt's escape for literal braces.
  return Answer::Json(200, fmt::format(R"({{"pairing_id":"{}","pairing_code":"{}",)"
                                       R"("expires_at":"2030-01-02T03:04:05Z","poll_after_seconds":{}}})",
                                       pairing_id, code, poll_after));
}

Answer PairingPoll(std::string_view status, std::int64_t poll_after) {
  return Answer::Json(200, fmt::format(R"({{"status":"{}","poll_after_seconds":{}}})", status, poll_after));
}

Answer PairingApproved(std::string_view client_id, std::string_view client_token) {
  return Answer::Json(200, fmt::format(R"({{"status":"APPROVED","client_id":"{}","client_token":"{}"}})",
                                       client_id, client_token));
}

// ----- FakeJobServer -----

FakeJobServer::FakeJobServer() : server_(std::make_unique<httplib::Server>()) {
  // httplib sets SO_REUSEPORT by default, which lets a second server bind the
  // same port silently; keep only SO_REUSEADDR.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // One exchange per connection: a kept-alive idle connection would hold up
  // Stop for the whole keep-alive time-out.
  server_->set_keep_alive_max_count(1);
  // Answers go out at once rather than waiting on a delayed ACK.
  server_->set_tcp_nodelay(true);

  // Runs on httplib's worker threads, so several requests can be inside it at once. The request is
  // recorded before Dispatch, so a waiting test sees it even while its answer is held.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target.empty() ? req.path : req.target;
    // An empty target falls back to path. With no query, find returns npos and substr keeps the
    // whole target.
    r.path = r.target.substr(0, r.target.find('?'));
    for (const auto& [k, v] : req.headers) {
      if (!IsPseudoHeader(k)) r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    recorded_.notify_all();

    Answer a = Dispatch(r);
    // Hold blocks this worker thread until the gate opens; Stop opens it.
    if (a.hold) a.hold->Hold();
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    // The content providers capture a by value because httplib calls them after this handler has
    // returned.
    if (a.streamed_size && a.chunked) {
      res.set_chunked_content_provider(a.content_type, [a](std::size_t offset, httplib::DataSink& sink) {
        return WriteStreamBlock(a, offset, sink);
      });
    } else if (a.streamed_size) {
      res.set_content_provider(*a.streamed_size, a.content_type,
                               [a](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return WriteStreamBlock(a, offset, sink);
                               });
    } else if (a.content_type.empty()) {
      res.body = a.body;
    } else {
      res.set_content(a.body, a.content_type.c_str());
    }
  };
  // Every path, also one whose decoded form holds a line break (".*" would stop there).
  const std::string any = "[\\s\\S]*";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Delete(any, handler);
  server_->Patch(any, handler);
  server_->Options(any, handler);

  // bind_to_any_port reports failure as a non-positive port.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake job server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the loop runs; connections queue meanwhile.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeJobServer::~FakeJobServer() { Stop(); }

void FakeJobServer::Stop() {
  std::vector<std::shared_ptr<Gate>> gates;
  {
    std::lock_guard lock(mu_);
    // stopped_ is set under the same lock that Dispatch checks, so a hold made after this point is
    // opened at once rather than parked in gates_. The gates are opened outside the lock.
    stopped_ = true;
    gates = gates_;
  }
  for (const auto& g : gates) g->Open();
  // After the first join thread_ is no longer joinable, so a second Stop skips stopping and
  // joining.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string FakeJobServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

FakeJobServer::Route& FakeJobServer::RouteFor(const std::string& method, const std::string& pattern) {
  for (Route& r : routes_) {
    if (r.method == method && r.pattern == pattern) return r;
  }
  // The returned reference points into routes_ and is used at once under mu_, before any later
  // push_back can move the elements.
  routes_.push_back(Route{method, pattern, {}, nullptr});
  return routes_.back();
}

void FakeJobServer::Handle(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(mu_);
  RouteFor(method, pattern).handler = std::move(handler);
}

void FakeJobServer::Enqueue(std::string method, std::string pattern, Answer answer) {
  std::lock_guard lock(mu_);
  RouteFor(method, pattern).queue.push_back(std::move(answer));
}

void FakeJobServer::SetFallback(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

Answer FakeJobServer::Dispatch(const RecordedRequest& req) {
  Handler handler;
  std::optional<Answer> canned;
  {
    std::lock_guard lock(mu_);
    // Routes in the order they were first scripted; the first that matches
    // with a queued answer or a handler takes the request.
    for (Route& r : routes_) {
      // Method names are compared exactly. A matching route with an empty queue and no handler is
      // passed over: after one Enqueue on kLease and no Handle, the second lease request goes to
      // later routes or to the fallback.
      if (r.method != req.method || !Match(r.pattern, req.path)) continue;
      if (!r.queue.empty()) {
        canned = std::move(r.queue.front());
        r.queue.pop_front();
        break;
      }
      if (r.handler) {
        handler = r.handler;
        break;
      }
    }
    // fallback_ may itself be empty, which leads to the 404 below.
    if (!canned && !handler) handler = fallback_;
  }
  // Handlers run without the lock: they may script the server themselves.
  Answer a = canned ? std::move(*canned) : handler ? handler(req) : Answer::Json(404, R"({"error":"not_found"})");
  if (a.hold) {
    std::lock_guard lock(mu_);
    // Once Stop has run, nothing would open this gate later, so it is opened here.
    if (stopped_) {
      a.hold->Open();
    } else {
      gates_.push_back(a.hold);
    }
  }
  return a;
}

std::vector<RecordedRequest> FakeJobServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeJobServer::RequestsTo(std::string_view method, std::string_view pattern) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : requests_) {
    // Matching is done on path, so a query string never changes which requests are returned.
    if (r.method == method && Match(pattern, r.path)) out.push_back(r);
  }
  return out;
}

std::size_t FakeJobServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeJobServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is rechecked under mu_ after each notify from the handler; ClearRequests lowers
  // the count a waiter compares against.
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeJobServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool FakeJobServer::Match(std::string_view pattern, std::string_view path) {
  // An empty pattern matches only an empty path.
  if (pattern.empty()) return path.empty();
  // "**" is tested before "*" because it also starts with '*'. It tries every suffix of path, the
  // empty one included.
  if (pattern.starts_with("**")) {
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (Match(pattern.substr(2), path.substr(i))) return true;
    }
    return false;
  }
  if (pattern.front() == '*') {
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (Match(pattern.substr(1), path.substr(i))) return true;
      if (i < path.size() && path[i] == '/') break;
    }
    return false;
  }
  // Otherwise one literal character must match; a path that runs out first fails.
  return !path.empty() && pattern.front() == path.front() && Match(pattern.substr(1), path.substr(1));
}

}  // namespace ferrovane::testing
