#include "webui/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <httplib.h>

#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net.h"
#include "base/text.h"
#include "observe/state.h"
#include "webui/connections.h"
#include "webui/guard.h"
#include "webui/page.h"

namespace ferrovane::webui {

namespace {

constexpr std::string_view kTitle = "ferrovane status";
constexpr std::string_view kJSON = "application/json";

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

// "error" then "ok": the members form a map, written in key order. The
// message may carry a job server's answer (a failed connection test): shown
// as the status store shows texts, on one line and bounded.
std::string FailureBody(std::string_view message) {
  json::Object obj{{"error", json::Value(base::OneLine(message))}, {"ok", json::Value(false)}};
  return json::Encode(obj, {.trailing_newline = true}).value_or("{\"ok\":false}\n");
}

constexpr std::string_view kSuccessBody = "{\"ok\":true}\n";

void WriteJSON(Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), std::string(kJSON));
}

void WriteJSONError(Response& res, int status, const base::Error& err) {
  WriteJSON(res, status, FailureBody(err.Message()));
}

// The routes run before the library reads a body, so its own limit never
// applies: judge the announced length here.
bool BodyTooLarge(const Request& req, std::size_t max) {
  if (!req.has_header("Content-Length")) return false;
  const auto length = base::ParseContentLength(req.get_header_value("Content-Length"));
  return !length || static_cast<std::uint64_t>(*length) > max;
}

void WriteMethodNotAllowed(Response& res) {
  res.status = 405;
  res.set_content("method not allowed\n", "text/plain; charset=utf-8");
}

detail::Provenance ProvenanceOf(const Request& req) {
  detail::Provenance p;
  if (req.has_header("Sec-Fetch-Site")) p.sec_fetch_site = req.get_header_value("Sec-Fetch-Site");
  auto [first, last] = req.headers.equal_range("Origin");
  for (auto it = first; it != last; ++it) p.origins.push_back(it->second);
  p.host = req.get_header_value("Host");
  return p;
}

bool IsKnownMethod(std::string_view m) {
  for (std::string_view k : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"}) {
    if (m == k) return true;
  }
  return false;
}

// Splits "host:port", "[v6]:port" or ":port". The port must be a number in
// 0..65535; the host may be empty (every address).
base::Status SplitListenAddr(std::string_view addr, std::string& host, int& port) {
  auto bad = [&](std::string_view why) {
    return base::Fail(fmt::format("listen tcp {}: address {}: {}", addr, addr, why));
  };
  base::Result<base::HostPort> split = base::SplitHostPort(addr);
  if (!split) return bad(split.error().Message());
  std::optional<std::uint16_t> p = base::ParsePort(*split->port);
  if (!p) return bad("invalid port");
  host = split->host.empty() ? "0.0.0.0" : std::string(split->host);
  port = *p;
  return {};
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// One listening socket per address and port: without SO_REUSEPORT a second
// instance fails with "address already in use" instead of sharing the port.
void ListenSocketOptions(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#ifdef SO_NOSIGPIPE
  ::setsockopt(sock, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
}

}  // namespace

struct Server::Impl {
  Impl(std::string a, std::shared_ptr<observe::State> st, std::shared_ptr<service> sv, const Limits& limits)
      : addr(std::move(a)), state(std::move(st)), svc(std::move(sv)), page(detail::RenderPage(detail::PageTemplate(), kTitle)),
        max_body_bytes(limits.max_body_bytes), http(limits) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    requests_ctx = std::move(ctx);
    cancel_requests = std::move(cancel);
  }

  const std::string addr;
  const std::shared_ptr<observe::State> state;
  const std::shared_ptr<service> svc;
  const std::string page;  // filled once, here
  const std::size_t max_body_bytes;
  detail::HttpServer http;
  // Parent of every request's context; cancelled when a shutdown runs out of time.
  base::Ctx requests_ctx;
  base::CancelFunc cancel_requests;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool started = false;    // Start was called
  bool stopping = false;   // Shutdown was called
  bool stop_sent = false;  // the listening socket has been closed
  bool finished = false;   // the serving thread has ended
  std::optional<int> bound_port;
  std::optional<base::Error> listen_error;

  void Setup();
  void Serve();
  void Finish(std::optional<base::Error> err);
  HandlerResponse Route(const Request& req, Response& res);
  void HandleIndex(Response& res) const;
  void HandleStatus(Response& res) const;
  void HandleControl(const Request& req, Response& res, base::Status (service::*op)()) const;
  void HandleTest(const Request& req, Response& res) const;
};

void Server::Impl::Setup() {
  http.set_socket_options(ListenSocketOptions);
  // Wake the accept loop regularly so that a stop is seen on every platform.
  http.set_idle_interval(std::chrono::milliseconds(100));
  // The control routes take no body; the status route needs none.
  http.set_payload_max_length(max_body_bytes);
  http.set_pre_routing_handler([this](const Request& req, Response& res) { return Route(req, res); });
  http.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    WriteJSON(res, 500, FailureBody("internal error"));
  });
  // The library answers a request line with an unknown method (such as "post")
  // with an empty 400 before routing; such a method is not allowed anywhere.
  http.set_error_handler(httplib::Server::HandlerWithResponse([](const Request& req, Response& res) {
    if (res.status == 400 && req.path.empty() && !req.method.empty() && !IsKnownMethod(req.method)) {
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Connection", "close");
      WriteMethodNotAllowed(res);
      return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
  }));
}

HandlerResponse Server::Impl::Route(const Request& req, Response& res) {
  try {
    res.set_header("X-Content-Type-Options", "nosniff");
    if (req.get_header_value_count("Host") != 1 || !detail::IsAllowedHost(req.get_header_value("Host"))) {
      WriteJSONError(res, 403, base::Error("host not allowed"));
      return HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD" && detail::IsCrossSite(ProvenanceOf(req))) {
      WriteJSONError(res, 403, base::Error("cross-site request refused"));
      return HandlerResponse::Handled;
    }
    if (BodyTooLarge(req, max_body_bytes)) {
      WriteJSONError(res, 413, base::Error("request body too large"));
      return HandlerResponse::Handled;
    }
    const std::string& path = req.path;
    if (path == "/api/status") {
      HandleStatus(res);
    } else if (path == "/api/start") {
      HandleControl(req, res, &service::Start);
    } else if (path == "/api/stop") {
      HandleControl(req, res, &service::Stop);
    } else if (path == "/api/test") {
      HandleTest(req, res);
    } else if (path == "/api/repair") {
      HandleControl(req, res, &service::StartRePair);
    } else {
      HandleIndex(res);
    }
  } catch (const std::exception& e) {
    res.headers.clear();
    res.set_header("X-Content-Type-Options", "nosniff");
    WriteJSON(res, 500, FailureBody(std::string("internal error: ") + e.what()));
  } catch (...) {
    res.headers.clear();
    res.set_header("X-Content-Type-Options", "nosniff");
    WriteJSON(res, 500, FailureBody("internal error"));
  }
  return HandlerResponse::Handled;
}

void Server::Impl::HandleIndex(Response& res) const {
  res.status = 200;
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy", std::string(detail::kPageSecurityPolicy));
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
  res.set_content(page, "text/html; charset=utf-8");
}

void Server::Impl::HandleStatus(Response& res) const {
  observe::Snapshot snap = state ? state->Snapshot() : observe::Snapshot{};
  // A figure that JSON cannot carry (a speed that is not a number) is written
  // as null rather than costing the page the whole record.
  json::Writer w;
  json::Write(w, snap);
  std::string body = w.Take();
  body.push_back('\n');
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(body), std::string(kJSON));
}

void Server::Impl::HandleControl(const Request& req, Response& res, base::Status (service::*op)()) const {
  if (req.method != "POST") {
    WriteMethodNotAllowed(res);
    return;
  }
  base::Status st = svc ? ((*svc).*op)() : base::Fail("service missing");
  if (!st) {
    WriteJSONError(res, 500, st.error());
    return;
  }
  WriteJSON(res, 200, std::string(kSuccessBody));
}

void Server::Impl::HandleTest(const Request& req, Response& res) const {
  if (req.method != "POST") {
    WriteMethodNotAllowed(res);
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(requests_ctx, kTestTimeout);
  base::Status st = svc ? svc->TestConnection(ctx) : base::Fail("service missing");
  cancel();
  if (!st) {
    WriteJSONError(res, 502, st.error());
    return;
  }
  WriteJSON(res, 200, std::string(kSuccessBody));
}

void Server::Impl::Finish(std::optional<base::Error> err) {
  // Logged before anyone waiting learns of the end, so the line is there by then.
  if (err) base::Logf("local ui server failed: {}", err->Message());
  {
    std::lock_guard lock(mu);
    finished = true;
    if (err) listen_error = *err;
  }
  cv.notify_all();
}

void Server::Impl::Serve() {
  {
    std::lock_guard lock(mu);
    if (stopping) {
      finished = true;
      cv.notify_all();
      return;
    }
  }
  std::string host;
  int port = 0;
  if (base::Status st = SplitListenAddr(addr, host, port); !st) {
    Finish(st.error());
    return;
  }
  errno = 0;
  int bound = port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    int err = errno;
    std::string why = err != 0 ? ErrnoText(err) : "cannot bind";
    Finish(base::Error(fmt::format("listen tcp {}: bind: {}", addr, why)));
    return;
  }
  {
    std::lock_guard lock(mu);
    bound_port = bound;
  }
  cv.notify_all();
  // Returns once stop() closed the listening socket and every request in
  // hand has been answered.
  bool ok = http.Serve();
  std::optional<base::Error> err;
  {
    std::lock_guard lock(mu);
    if (!ok && !stopping) err = base::Error(fmt::format("accept tcp {}: {}", addr, ErrnoText(errno)));
  }
  Finish(err);
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!thread_.joinable()) return;
  bool shut_down = false;
  {
    std::lock_guard lock(impl_->mu);
    shut_down = impl_->finished || impl_->stopping;
  }
  if (!shut_down) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShutdownGrace);
    (void)Shutdown(ctx);
    cancel();
    // A Shutdown that finished has joined the thread already.
    if (!thread_.joinable()) return;
  }
  bool done = false;
  {
    std::lock_guard lock(impl_->mu);
    done = impl_->finished;
  }
  if (done) {
    thread_.join();
  } else {
    // Still busy after the grace period: the thread owns a reference to
    // everything it uses and ends on its own.
    thread_.detach();
  }
}

void Server::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->started) return;
  impl_->started = true;
  std::shared_ptr<Impl> impl = impl_;
  thread_ = std::thread([impl] { impl->Serve(); });
}

std::string Server::URL() const { return "http://" + impl_->addr; }

base::Status Server::Shutdown(const base::Ctx& ctx) {
  std::unique_lock lock(impl_->mu);
  impl_->stopping = true;
  if (!impl_->started) return {};
  while (!impl_->finished) {
    // stop() only takes effect once the accept loop runs; once it does, one
    // call closes the listening socket for good.
    if (!impl_->stop_sent && impl_->http.is_running()) {
      impl_->http.stop();
      impl_->stop_sent = true;
    }
    if (ctx->Done()) {
      lock.unlock();
      impl_->cancel_requests();
      return base::Fail(*ctx->Err());
    }
    impl_->cv.wait_for(lock, std::chrono::milliseconds(5));
  }
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  return {};
}

base::Result<int> Server::WaitListening(const base::Ctx& ctx) const {
  std::unique_lock lock(impl_->mu);
  while (true) {
    if (impl_->bound_port) return *impl_->bound_port;
    if (impl_->listen_error) return base::Fail(*impl_->listen_error);
    if (impl_->finished || (impl_->stopping && !impl_->started)) return base::Fail("local ui server is shut down");
    if (ctx->Done()) return base::Fail(*ctx->Err());
    impl_->cv.wait_for(lock, std::chrono::milliseconds(5));
  }
}

Limits ForOpenFiles(std::size_t open_files, Limits limits) {
  // The waiting room, and as many again accepted in a burst before the
  // waiter takes them in: a quarter in all.
  limits.max_pending = std::min(limits.max_pending, std::max<std::size_t>(open_files / 8, 1));
  limits.max_queued = std::min(limits.max_queued, std::max<std::size_t>(open_files / 16, 1));
  return limits;
}

std::unique_ptr<Server> New(std::string addr, std::shared_ptr<observe::State> state, std::shared_ptr<service> svc,
                            const Limits& limits) {
  base::IgnoreSigpipe();
  auto impl = std::make_shared<Server::Impl>(std::move(addr), std::move(state), std::move(svc), limits);
  impl->Setup();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace ferrovane::webui
