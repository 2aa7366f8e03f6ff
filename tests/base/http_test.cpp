#include "base/http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "support/fake_env.h"
#include "support/keepalive.h"
#include "support/nginx.h"  // MakeTestCertificates
#include "support/temp_dir.h"

// Requests and options below name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ferrovane::base {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const Sentinel kCallbackStop{"callback stop"};

// ---------------------------------------------------------------------------
// An in-process HTTP server on an ephemeral loopback port that records every
// request it answers.

struct Recorded {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // as httplib keeps them
  std::string body;
  int remote_port = 0;
};

// Without SO_REUSEPORT (httplib's default), so no second server shares the
// port; TCP_NODELAY (inherited by accepted sockets) spares small answers the
// delayed-acknowledgement wait.
void NoReusePort(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

class TestServer {
 public:
  // setup adds the routes; every routed request is recorded.
  explicit TestServer(const std::function<void(httplib::Server&)>& setup, httplib::Server* server = nullptr)
      : owned_(server ? nullptr : std::make_unique<httplib::Server>()), server_(server ? server : owned_.get()) {
    server_->set_socket_options(NoReusePort);
    // After the route: only then has httplib read the body.
    server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      Recorded r;
      r.method = req.method;
      r.path = req.path;
      for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
      r.body = req.body;
      r.remote_port = req.remote_port;
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
    });
    setup(*server_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // httplib ignores a stop() that comes before its accept loop runs.
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TestServer() {
    // The client keeps connections for reuse; the server would wait them out.
    HttpCloseIdleConnections();
    server_->stop();
    thread_.join();
  }

  std::string Url(std::string_view path, std::string_view scheme = "http") const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
  }
  int port() const { return port_; }
  std::vector<Recorded> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::unique_ptr<httplib::Server> owned_;
  httplib::Server* server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
};

// ---------------------------------------------------------------------------
// A raw socket server for answers no real server gives on demand (a body
// shorter than its Content-Length, endless headers, no answer at all). Each
// connection runs the script on its own thread.

class RawConn {
 public:
  RawConn(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  // Reads the request head (through the blank line); empty when the peer left.
  std::string ReadHead() {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!WaitReadable()) return {};
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {};
      head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
  }
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Waits until the peer closes the connection or the server stops.
  void Hold() {
    char buf[4096];
    while (WaitReadable()) {
      if (recv(fd_, buf, sizeof buf, 0) <= 0) return;
    }
  }

 private:
  bool WaitReadable() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0) return false;
    return (fds[1].revents & POLLIN) == 0;
  }
  int fd_;
  int stop_fd_;
};

class RawServer {
 public:
  explicit RawServer(std::function<void(RawConn&)> script) : script_(std::move(script)) {
    if (pipe(stop_pipe_) != 0) std::abort();
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    NoReusePort(listen_fd_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~RawServer() {
    (void)!write(stop_pipe_[1], "x", 1);
    accept_thread_.join();
    for (auto& t : conn_threads_) t.join();
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
  }

  std::string Url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int connections() const { return connections_.load(); }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) return;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      connections_.fetch_add(1);
      conn_threads_.emplace_back([this, fd] {
        RawConn conn(fd, stop_pipe_[0]);
        script_(conn);
        close(fd);
      });
    }
  }

  std::function<void(RawConn&)> script_;
  int stop_pipe_[2] = {-1, -1};
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  std::vector<std::thread> conn_threads_;  // touched by the accept thread only until the join
};

// A port nothing listens on.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

template <class F>
std::chrono::milliseconds Elapsed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Cancels after a delay from another thread, as a user's stop would.
class CancelLater {
 public:
  CancelLater(CancelFunc cancel, std::chrono::milliseconds delay)
      : thread_([cancel = std::move(cancel), delay] {
          std::this_thread::sleep_for(delay);
          cancel();
        }) {}
  ~CancelLater() { thread_.join(); }

 private:
  std::thread thread_;
};

// ---------------------------------------------------------------------------

TEST(HttpClientTest, SendsMethodHeadersAndBodyAsGivenAndNothingElse) {
  TestServer server([](httplib::Server& s) {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Method", req.method);
      res.set_content(req.body, "application/octet-stream");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Patch("/echo", echo);
    s.Delete("/echo", echo);
    s.Options("/echo", echo);
  });
  HttpClient client;
  const std::string nul_body("a\0b\0\0c", 6);
  const std::string big_body = Pattern(2 * 1024 * 1024);  // large enough for curl to want "Expect: 100-continue"
  struct Case {
    std::string method;
    std::string body;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {"GET", "", ""},
      {"HEAD", "", ""},
      {"POST", nul_body, "application/json"},
      {"POST", "", ""},
      {"POST", big_body, ""},
      {"PUT", nul_body, "text/plain"},
      {"PATCH", "{}", "application/json"},
      {"DELETE", "", ""},
      {"OPTIONS", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " body of " + std::to_string(c.body.size()));
    HttpRequest req;
    req.method = c.method;
    req.url = server.Url("/echo");
    req.headers = {{"X-Custom", "value with  spaces"}, {"Authorization", "Client a:b"}};
    if (!c.content_type.empty()) req.headers.push_back({"Content-Type", c.content_type});
    req.body = c.body;
    auto res = client.Do(Context::Background(), req);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    if (c.method != "HEAD" && c.method != "OPTIONS") {
      EXPECT_TRUE(res->body == c.body) << "answer of " << res->body.size() << " bytes differs";
      EXPECT_EQ(res->Header("x-method"), c.method);
    }

    auto seen = server.Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_TRUE(seen.body == c.body) << "received " << seen.body.size() << " bytes, not the body";
    std::set<std::string> names;
    for (const auto& [k, v] : seen.headers) {
      // httplib's own connection facts, not sent by the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      names.insert(k);
    }
    std::set<std::string> expected = {"Host", "Accept", "X-Custom", "Authorization"};
    if (c.method != "GET" && c.method != "HEAD") expected.insert("Content-Length");
    if (!c.content_type.empty()) expected.insert("Content-Type");
    EXPECT_EQ(names, expected);
    auto header = [&seen](const std::string& name) {
      auto it = seen.headers.find(name);
      return it == seen.headers.end() ? std::string("<absent>") : it->second;
    };
    EXPECT_EQ(header("X-Custom"), "value with  spaces");
    if (!c.content_type.empty()) {
      EXPECT_EQ(header("Content-Type"), c.content_type);
    }
    if (expected.contains("Content-Length")) {
      EXPECT_EQ(header("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST(HttpClientTest, SendsAnEmptyHeaderValueAsAnEmptyHeader) {
  std::mutex mu;
  std::string head;
  RawServer server([&](RawConn& c) {
    std::string h = c.ReadHead();
    {
      std::lock_guard lock(mu);
      head = h;
    }
    c.Send("HTTP/1.1 204 No Content\r\n\r\n");
    c.Hold();
  });
  HttpClient client;
  auto res =
      client.Do(Context::Background(),
                {.method = "POST", .url = server.Url("/"), .headers = {{"X-Empty", ""}, {"X-Full", "v"}}, .body = "b"});
  ASSERT_TRUE(res) << res.error().Message();
  std::lock_guard lock(mu);
  EXPECT_THAT(head, HasSubstr("\r\nX-Empty:\r\nX-Full: v\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Expect")));
  EXPECT_THAT(head, Not(HasSubstr("Content-Type")));
}

TEST(HttpClientTest, EveryStatusIsAResponse) {
  TestServer server([](httplib::Server& s) {
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      if (res.status != 204 && res.status != 304) res.set_content("answer", "text/plain");
      if (res.status / 100 == 3) res.set_header("Location", "/elsewhere");
    });
  });
  HttpClient client;
  for (int status : {200, 201, 204, 206, 301, 302, 304, 400, 403, 404, 409, 416, 500, 503}) {
    SCOPED_TRACE(status);
    auto res = client.Do(Context::Background(), {.url = server.Url(fmt::format("/status/{}", status))});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, status == 204 || status == 304 ? "" : "answer");
  }
}

TEST(HttpClientTest, KeepsTheHeadersOfTheFinalResponseOnly) {
  RawServer server([](RawConn& c) {
    if (c.ReadHead().empty()) return;
    c.Send(
        "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
        "HTTP/1.1 200 OK\r\nX-Final: a\r\nx-final: b\r\nX-Spaced:   padded value  \r\n"
        "X-Folded: first\r\n  second\r\nContent-Length: 2\r\n\r\nok");
    c.Hold();
  });
  HttpClient client;
  auto res = client.Do(Context::Background(), {.url = server.Url("/")});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(res->Header("X-FINAL"), "a");
  EXPECT_EQ(res->Header("x-spaced"), "padded value");
  EXPECT_EQ(res->Header("X-Folded"), "first second");
  EXPECT_EQ(res->Header("X-Interim"), std::nullopt);
  std::vector<std::string> names;
  for (const auto& h : res->headers) names.push_back(h.name);
  EXPECT_THAT(names, ElementsAre("X-Final", "x-final", "X-Spaced", "X-Folded", "Content-Length"));
}

TEST(HttpClientTest, FollowsRedirectsOnlyWhenAskedTo) {
  TestServer server([](httplib::Server& s) {
    s.Get("/hop", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Hop", "1");
      res.set_redirect("/final", 302);
    });
    s.Get("/final", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Final", "1");
      res.set_content("along=" + req.get_header_value("X-Along"), "text/plain");
    });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  });

  HttpClient plain;
  auto res = plain.Do(Context::Background(), {.url = server.Url("/hop")});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->Header("Location"), "/final");
  EXPECT_EQ(res->Header("X-Hop"), "1");

  HttpClient following({.follow_redirects = true});
  res = following.Do(Context::Background(), {.url = server.Url("/hop"), .headers = {{"X-Along", "yes"}}});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "along=yes");  // the request's headers go along
  EXPECT_EQ(res->Header("X-Final"), "1");
  EXPECT_EQ(res->Header("X-Hop"), std::nullopt);
  EXPECT_EQ(res->Header("Location"), std::nullopt);

  // An endless chain ends in an error, not a hang.
  res = following.Do(Context::Background(), {.url = server.Url("/loop")});
  ASSERT_FALSE(res);
  EXPECT_LT(server.Requests().size(), 20u);
}

TEST(HttpClientTest, SpeaksOnlyHttpAndHttpsAlsoAcrossRedirects) {
  TestServer server([](httplib::Server& s) {
    s.Get(R"(/to/(.+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(std::string(req.matches[1]), 302);
    });
  });
  HttpClient following({.follow_redirects = true});
  for (std::string target : {"file:///etc/passwd", "ftp://127.0.0.1:1/x", "gopher://127.0.0.1:1/x"}) {
    SCOPED_TRACE(target);
    auto res = following.Do(Context::Background(), {.url = server.Url("/to/" + target)});
    EXPECT_FALSE(res) << "followed to " << target;

    res = following.Do(Context::Background(), {.url = target});
    EXPECT_FALSE(res) << "fetched " << target;
  }
}

TEST(HttpClientTest, ACancelEndsTheExchangeAtOnce) {
  RawServer silent([](RawConn& c) {
    c.ReadHead();
    c.Hold();
  });
  // Answers the headers and a first block of a long body, then nothing more.
  RawServer stalling([](RawConn& c) {
    if (c.ReadHead().empty()) return;
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x'));
    c.Hold();
  });
  HttpClient client;

  {  // waiting for the answer
    auto [ctx, cancel] = WithCancel(Context::Background());
    Result<HttpResponse> res;
    auto took = Elapsed([&] {
      CancelLater later(cancel, 50ms);
      res = client.Do(ctx, {.url = silent.Url("/slow")});
    });
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), kCancelled)) << res.error().Message();
    EXPECT_FALSE(Is(res.error(), kDeadlineExceeded));
    EXPECT_LT(took, 1000ms);
  }
  {  // in the middle of the body
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::size_t received = 0;
    HttpStreamHandler handler{
        .on_headers = [](long, const std::vector<HttpHeader>&) -> Status { return {}; },
        .on_body = [&](std::span<const char> block) -> Status {
          received += block.size();
          cancel();
          return {};
        },
    };
    Result<long> res;
    auto took = Elapsed([&] { res = client.Stream(ctx, {.url = stalling.Url("/")}, handler); });
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), kCancelled)) << res.error().Message();
    EXPECT_EQ(received, 1000u);
    EXPECT_LT(took, 1000ms);
  }
  {  // cancelled before it starts: nothing is sent
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto res = client.Do(ctx, {.url = silent.Url("/")});
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), kCancelled));
  }
  EXPECT_EQ(silent.connections(), 1);
}

TEST(HttpClientTest, TheContextDeadlineEndsTheExchange) {
  RawServer silent([](RawConn& c) {
    c.ReadHead();
    c.Hold();
  });
  HttpClient client;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 80ms);
  Result<HttpResponse> res;
  auto took = Elapsed([&] { res = client.Do(ctx, {.url = silent.Url("/slow")}); });
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kDeadlineExceeded)) << res.error().Message();
  EXPECT_FALSE(Is(res.error(), kCancelled));
  EXPECT_GE(took, 70ms);
  EXPECT_LT(took, 1000ms);
}

TEST(HttpClientTest, TheClientTimeoutIsATransportError) {
  RawServer silent([](RawConn& c) {
    c.ReadHead();
    c.Hold();
  });
  HttpClient client({.timeout = 100ms});
  Result<HttpResponse> res;
  auto took = Elapsed([&] { res = client.Do(Context::Background(), {.url = silent.Url("/slow?token=secret")}); });
  ASSERT_FALSE(res);
  EXPECT_FALSE(Is(res.error(), kCancelled));
  EXPECT_FALSE(Is(res.error(), kDeadlineExceeded));
  EXPECT_THAT(res.error().Message(), HasSubstr("GET " + silent.Url("/slow") + ": "));
  EXPECT_THAT(res.error().Message(), Not(HasSubstr("secret")));
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 2000ms);
}

TEST(HttpClientTest, EveryConnectionProbesASilentPeerWithKeepAlive) {
  std::mutex mu;
  std::optional<testing::KeepAliveSettings> seen;  // on the client's end, while the call runs
  TestServer server([&](httplib::Server& s) {
    s.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
      auto settings = testing::KeepAliveOfOwnSocket(req.remote_port, req.local_port);
      std::lock_guard lock(mu);
      seen = settings;
      res.set_content("ok", "text/plain");
    });
  });
  HttpClient client;
  const HttpStreamHandler handler{.on_headers = {}, .on_body = [](std::span<const char>) -> Status { return {}; }};
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "read whole");
    HttpCloseIdleConnections();  // a new connection for each call
    {
      std::lock_guard lock(mu);
      seen.reset();
    }
    const bool ok = streamed ? client.Stream(Context::Background(), {.url = server.Url("/")}, handler).has_value()
                             : client.Do(Context::Background(), {.url = server.Url("/")}).has_value();
    ASSERT_TRUE(ok);
    std::lock_guard lock(mu);
    ASSERT_TRUE(seen) << "the client's socket was not found";
    EXPECT_EQ(*seen, testing::AgentKeepAlive());
  }
}

TEST(HttpClientTest, AnExchangeThatReceivesNothingForItsStallLimitEnds) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  struct Case {
    const char* name;
    bool head_sent;  // else nothing at all
    bool streamed;
  };
  const Case cases[] = {
      {"silent before the head, read whole", false, false},
      {"silent before the head, streamed", false, true},
      {"silent inside the body, read whole", true, false},
      {"silent inside the body, streamed", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](RawConn& conn) {
      if (conn.ReadHead().empty()) return;
      if (c.head_sent) conn.Send(head + "abc");
      conn.Hold();
    });
    HttpClient client;
    const HttpRequest request{.url = server.Url("/f"), .stall_limit = 50ms};
    std::string received;
    const HttpStreamHandler handler{.on_headers = {}, .on_body = [&](std::span<const char> block) -> Status {
                                      received.append(block.data(), block.size());
                                      return {};
                                    }};
    std::optional<Error> err;
    if (c.streamed) {
      if (auto r = client.Stream(Context::Background(), request, handler); !r) err = r.error();
    } else {
      if (auto r = client.Do(Context::Background(), request); !r) err = r.error();
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(*err, kStalled)) << err->Message();
    EXPECT_EQ(err->Message(), "GET " + server.Url("/f") + ": nothing received for 50 ms");
    EXPECT_EQ(received, c.streamed && c.head_sent ? "abc" : "");
  }
}

// A callback that takes an hour on the stall clock (as a bandwidth limiter's
// wait would) leaves the exchange its whole stall limit once it returns. The
// server sends the rest only after that callback has begun, so the exchange
// is still open when the silence is next measured.
TEST(HttpClientTest, TheTimeACallbackTakesIsNoSilence) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  for (const bool in_headers : {true, false}) {
    SCOPED_TRACE(in_headers ? "in the headers callback" : "in the body callback");
    std::atomic<std::int64_t> fake_ns{0};
    std::promise<void> began;
    std::shared_future<void> go = began.get_future().share();
    RawServer server([&](RawConn& conn) {
      if (conn.ReadHead().empty()) return;
      conn.Send(in_headers ? head : head + "abc");
      if (go.wait_for(10s) != std::future_status::ready) return;
      conn.Send(in_headers ? "abcdefghij" : "defghij");
      conn.Hold();
    });
    HttpClient client({.clock = [&] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(fake_ns.load()));
    }});
    bool waited = false;
    auto long_wait = [&] {
      if (waited) return;
      waited = true;
      began.set_value();
      fake_ns += std::chrono::nanoseconds(1h).count();
    };
    std::string received;
    const HttpStreamHandler handler{
        .on_headers = [&](long, const std::vector<HttpHeader>&) -> Status {
          if (in_headers) long_wait();
          return {};
        },
        .on_body = [&](std::span<const char> block) -> Status {
          if (!in_headers) long_wait();
          received.append(block.data(), block.size());
          return {};
        }};
    auto res = client.Stream(Context::Background(), {.url = server.Url("/"), .stall_limit = 1min}, handler);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(received, "abcdefghij");
    EXPECT_TRUE(waited);
  }
}

TEST(HttpClientTest, ABodyShorterThanItsContentLengthIsAnError) {
  RawServer server([](RawConn& c) {
    if (c.ReadHead().empty()) return;
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    // closes after ten bytes
  });
  HttpClient client;
  auto res = client.Do(Context::Background(), {.url = server.Url("/file")});
  ASSERT_FALSE(res) << "a truncated body was taken for a success";
  EXPECT_THAT(res.error().Message(), HasSubstr("GET " + server.Url("/file") + ": "));

  std::string got;
  auto streamed = client.Stream(Context::Background(), {.url = server.Url("/file")},
                                {.on_headers = [](long, const std::vector<HttpHeader>&) -> Status { return {}; },
                                 .on_body = [&](std::span<const char> b) -> Status {
                                   got.append(b.data(), b.size());
                                   return {};
                                 }});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(got, "0123456789");
}

TEST(HttpClientTest, EndlessResponseHeadersAreRefused) {
  RawServer server([](RawConn& c) {
    if (c.ReadHead().empty()) return;
    c.Send("HTTP/1.1 200 OK\r\n");
    const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    for (int i = 0; i < 400; ++i) c.Send(line);
    c.Send("Content-Length: 0\r\n\r\n");
    c.Hold();
  });
  HttpClient client;
  auto res = client.Do(Context::Background(), {.url = server.Url("/")});
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Message(), HasSubstr("GET " + server.Url("/") + ": response headers larger than"));
}

TEST(HttpClientTest, TransportFailuresAreShortErrorsWithoutSecrets) {
  HttpClient client;
  const int port = ClosedPort();
  HttpRequest req{.method = "POST",
                  .url = fmt::format("http://user:hunter2@127.0.0.1:{}/api/path?token=secret#frag", port),
                  .headers = {{"Authorization", "Client id:topsecret"}},
                  .body = "{}"};
  auto res = client.Do(Context::Background(), req);
  ASSERT_FALSE(res);
  const std::string& msg = res.error().Message();
  EXPECT_THAT(msg, HasSubstr(fmt::format("POST http://127.0.0.1:{}/api/path: ", port)));
  for (const char* secret : {"hunter2", "secret", "topsecret", "frag"}) EXPECT_THAT(msg, Not(HasSubstr(secret)));
  EXPECT_LT(msg.size(), 200u) << msg;
}

TEST(HttpClientTest, RefusesRequestsThatWouldInjectIntoTheProtocol) {
  TestServer server([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  });
  HttpClient client;
  struct Case {
    std::string what;
    HttpRequest req;
  };
  const std::string url = server.Url("/");
  const std::vector<Case> cases = {
      {"CR LF in a value", {.url = url, .headers = {{"X-A", "secret\r\nX-Evil: 1"}}}},
      {"LF in a value", {.url = url, .headers = {{"X-A", "a\nb"}}}},
      {"NUL in a value", {.url = url, .headers = {{"X-A", std::string("a\0b", 3)}}}},
      {"blank in a name", {.url = url, .headers = {{"X Evil", "1"}}}},
      {"colon in a name", {.url = url, .headers = {{"X-Evil:1", "1"}}}},
      {"empty name", {.url = url, .headers = {{"", "1"}}}},
      {"line break in the method", {.method = "GET / HTTP/1.1\r\nX:", .url = url}},
      {"empty method", {.method = "", .url = url}},
      {"line break in the URL", {.url = url + "\r\nX-Evil: 1"}},
      {"NUL in the URL", {.url = url + std::string("\0/x", 3)}},
      {"GET with a body", {.url = url, .body = "data"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = client.Do(Context::Background(), c.req);
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().Message(), Not(HasSubstr("secret")));
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpUrlTest, PercentEncodingForTheWireTouchesOnlyBytesARequestLineCannotHold) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"/plain/path-1_2.3~x?q=a&b=c#f", "/plain/path-1_2.3~x?q=a&b=c#f"},
      {"/a/../b/./c", "/a/../b/./c"},
      {"/already%20encoded%2F", "/already%20encoded%2F"},
      {"/my file.bin", "/my%20file.bin"},
      {"/Grüße.bin", "/Gr%C3%BC%C3%9Fe.bin"},
      {"/tab\there", "/tab%09here"},
      {"a\r\nb", "a%0D%0Ab"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"del\x7f", "del%7F"},
      {"\xff\x80", "%FF%80"},
      {"!$&'()*+,;=:@[]<>\"{}|\\^`", "!$&'()*+,;=:@[]<>\"{}|\\^`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentEncodeForWire(c.in), c.out);
  }
}

// Every rule that judges a Content-Length reads it here: one figure, or a
// list of equal figures standing for it; anything else is no length.
TEST(ContentLengthTest, AFigureOrAListOfEqualFiguresIsALengthAndAnythingElseIsNot) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string text;
    std::expected<std::int64_t, DecimalError> want;
  };
  const auto syntax = std::unexpected(DecimalError::kSyntax);
  const auto range = std::unexpected(DecimalError::kRange);
  const Case cases[] = {
      {"0", 0},
      {"200000", 200000},
      {" 200000\t", 200000},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"200000, 200000", 200000},
      {"200000,200000,200000", 200000},
      {"200000 ,\t200000", 200000},
      {"200000, 0200000", 200000},
      {"9223372036854775807, 9223372036854775807", kMax},
      {"200000, 200001", syntax},
      {"1, 2, 1", syntax},
      {"200000,", syntax},
      {",200000", syntax},
      {"200000, , 200000", syntax},
      {"200000; 200000", syntax},
      {"200000 200000", syntax},
      {"", syntax},
      {",", syntax},
      {"-1", syntax},
      {"+5", syntax},
      {"5.0", syntax},
      {"1e3", syntax},
      {"0x10", syntax},
      {"9223372036854775808", range},
      {"99999999999999999999, 99999999999999999999", range},
      {"99999999999999999999, 5", syntax},
      {"99999999999999999999, x", syntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseContentLength(c.text), c.want);
  }
}

TEST(HttpUrlTest, OnlyHttpAndHttpsSchemesInAnyCaseCount) {
  for (const char* url : {"http://x", "https://x", "HTTP://x", "HtTpS://x/p", "http://"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(HasHttpScheme(url));
  }
  for (const char* url : {"", "jobs.example.org", "127.0.0.1:8080", "//127.0.0.1/x", "http:/x", "http:x", "https:",
                          " http://x", "httpx://x", "ftp://x", "file:///etc/passwd"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(HasHttpScheme(url));
  }
}

TEST(HttpClientTest, AUrlWithoutAnHttpSchemeIsRefusedNotGuessed) {
  RawServer server([](RawConn& c) {
    if (c.ReadHead().empty()) return;
    c.Send("HTTP/1.1 204 No Content\r\n\r\n");
    c.Hold();
  });
  const std::string host = server.Url("").substr(std::string("http://").size());  // "127.0.0.1:<port>"
  HttpClient client;
  for (const std::string& url : {host, host + "/x", "//" + host + "/x"}) {
    SCOPED_TRACE(url);
    auto res = client.Do(Context::Background(), {.method = "POST", .url = url, .body = "secret"});
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().Message(), HasSubstr("not an http:// or https:// URL"));
  }
  EXPECT_EQ(server.connections(), 0);
  // The scheme's letter case does not matter.
  auto res = client.Do(Context::Background(), {.url = "HTTP://" + host + "/"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 204);
}

TEST(HttpClientTest, SendsThePathAsGivenWithUnsafeBytesEncoded) {
  std::mutex mu;
  std::vector<std::string> lines;
  RawServer server([&](RawConn& c) {
    for (;;) {
      std::string head = c.ReadHead();
      if (head.empty()) return;
      {
        std::lock_guard lock(mu);
        lines.push_back(head.substr(0, head.find("\r\n")));
      }
      c.Send("HTTP/1.1 204 No Content\r\n\r\n");
    }
  });
  struct Case {
    std::string path;
    std::string sent;
  };
  const Case cases[] = {
      {"/api/jobs/../../../x/complete", "/api/jobs/../../../x/complete"},
      {"/a/./b//c", "/a/./b//c"},
      {"/dir/my file.bin", "/dir/my%20file.bin"},
      {"/dir/Grüße.bin?name=a b", "/dir/Gr%C3%BC%C3%9Fe.bin?name=a%20b"},
      {"/dir/already%20encoded", "/dir/already%20encoded"},
      {"/tab\there", "/tab%09here"},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.Do(Context::Background(), {.url = server.Url(c.path)});
    ASSERT_TRUE(res) << res.error().Message();
    std::lock_guard lock(mu);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "GET " + c.sent + " HTTP/1.1");
  }
}

TEST(HttpClientTest, ABodyReadWholeIsBoundedAndAStreamedOneIsNot) {
  constexpr std::size_t kMax = 1024;
  TestServer server([](httplib::Server& s) {
    s.Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "application/octet-stream");
    });
    s.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t size = std::stoul(req.matches[1]);
      res.set_chunked_content_provider("application/octet-stream", [size](std::size_t offset, httplib::DataSink& sink) {
        const std::string block(std::min<std::size_t>(100, size - offset), 'b');
        if (!sink.write(block.data(), block.size())) return false;
        if (offset + block.size() == size) sink.done();
        return true;
      });
    });
  });
  // Headers that announce a huge body, then nothing: refused at once, not
  // after the client's time-out.
  RawServer announcing([](RawConn& c) {
    if (c.ReadHead().empty()) return;
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n");
    c.Hold();
  });
  // The same length as a list of equal figures.
  RawServer announcing_list([](RawConn& c) {
    if (c.ReadHead().empty()) return;
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000, 1000000000000\r\n\r\n");
    c.Hold();
  });
  HttpClient client({.timeout = 60s, .max_body_bytes = kMax});
  const std::string too_large = fmt::format("response body larger than {} bytes", kMax);

  struct Case {
    std::string url;
    bool taken;
  };
  const Case cases[] = {
      {server.Url(fmt::format("/sized/{}", kMax)), true},
      {server.Url(fmt::format("/sized/{}", kMax + 1)), false},
      {server.Url(fmt::format("/chunked/{}", kMax)), true},
      {server.Url(fmt::format("/chunked/{}", kMax + 1)), false},
      {server.Url(fmt::format("/chunked/{}", 64 * kMax)), false},
      {announcing.Url("/"), false},
      {announcing_list.Url("/"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = client.Do(Context::Background(), {.url = c.url});
    if (c.taken) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->body.size(), kMax);
    } else {
      ASSERT_FALSE(res);
      EXPECT_THAT(res.error().Message(), HasSubstr(too_large));
    }
  }
  // A HEAD answer names the length of a body it does not carry.
  auto head = client.Do(Context::Background(), {.method = "HEAD", .url = server.Url(fmt::format("/sized/{}", 2 * kMax))});
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(2 * kMax));

  std::size_t streamed = 0;
  auto res = client.Stream(Context::Background(), {.url = server.Url(fmt::format("/chunked/{}", 64 * kMax))},
                           {.on_headers = [](long, const std::vector<HttpHeader>&) -> Status { return {}; },
                            .on_body = [&](std::span<const char> block) -> Status {
                              streamed += block.size();
                              return {};
                            }});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(streamed, 64 * kMax);
}

TEST(HttpClientTest, StreamDeliversHeadersOnceBeforeTheBody) {
  const std::string big = Pattern(3 * 1024 * 1024 + 17);
  TestServer server([&big](httplib::Server& s) {
    s.Get("/big", [&big](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Kind", "big");
      res.set_content(big, "application/octet-stream");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Kind", "empty");
      res.set_content("", "text/plain");
    });
    s.Get("/none", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
  });
  HttpClient client;

  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  for (const auto& c :
       std::vector<Case>{{"/big", 200, big}, {"/empty", 200, ""}, {"/none", 204, ""}, {"/missing", 404, "not here"}}) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> events;
    std::string body;
    HttpStreamHandler handler{
        .on_headers = [&](long status, const std::vector<HttpHeader>& headers) -> Status {
          events.push_back(fmt::format("headers {} {}", status, headers.size()));
          EXPECT_TRUE(body.empty());
          return {};
        },
        .on_body = [&](std::span<const char> block) -> Status {
          if (events.empty() || events.back() != "body") events.push_back("body");
          body.append(block.data(), block.size());
          return {};
        },
    };
    auto res = client.Stream(Context::Background(), {.url = server.Url(c.path)}, handler);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(*res, c.status);
    EXPECT_TRUE(body == c.body) << "body of " << body.size() << " bytes differs";
    ASSERT_FALSE(events.empty());
    EXPECT_THAT(events.front(), HasSubstr(fmt::format("headers {} ", c.status)));
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.starts_with("headers"); }), 1);
    EXPECT_EQ(events.size(), c.body.empty() ? 1u : 2u);
  }
}

// The final answer is handed over when its headers end, so that a body that
// breaks off before its first byte still leaves the caller its status; an
// interim answer and a followed redirect are never handed over.
TEST(HttpClientTest, StreamDeliversTheFinalHeadersWhenTheyEndAlsoIfTheBodyBreaksOff) {
  RawServer server([](RawConn& c) {
    for (;;) {
      const std::string head = c.ReadHead();
      if (head.empty()) return;
      if (head.starts_with("GET /hop ")) {
        c.Send("HTTP/1.1 302 Found\r\nLocation: /cut\r\nX-Hop: 1\r\nContent-Length: 0\r\n\r\n");
        continue;
      }
      const std::string status = head.starts_with("GET /missing ") ? "404 Not Found" : "200 OK";
      c.Send("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 " + status +
             "\r\nX-Final: 1\r\nContent-Length: 100\r\n\r\n");
      return;  // closes before the body
    }
  });
  struct Case {
    std::string path;
    bool follow;
    std::string seen;  // what on_headers was given
  } cases[] = {
      {"/cut", false, "200 X-Final,Content-Length"},
      {"/missing", false, "404 X-Final,Content-Length"},
      {"/hop", true, "200 X-Final,Content-Length"},
      {"/hop", false, "302 Location,X-Hop,Content-Length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.follow ? " followed" : ""));
    HttpClient client({.follow_redirects = c.follow});
    std::vector<std::string> seen;
    HttpStreamHandler handler{
        .on_headers = [&](long status, const std::vector<HttpHeader>& headers) -> Status {
          std::string names;
          for (const auto& h : headers) names += (names.empty() ? "" : ",") + h.name;
          seen.push_back(fmt::format("{} {}", status, names));
          return {};
        },
        .on_body = [](std::span<const char>) -> Status { return {}; },
    };
    auto res = client.Stream(Context::Background(), {.url = server.Url(c.path)}, handler);
    EXPECT_THAT(seen, ElementsAre(c.seen));
    if (c.seen.starts_with("302")) {
      EXPECT_TRUE(res) << res.error().Message();
    } else {
      ASSERT_FALSE(res);
      EXPECT_THAT(res.error().Message(), HasSubstr("100 bytes remaining"));
    }

    // Refused at once: the exchange ends with the caller's error, not the
    // transport's.
    res = client.Stream(Context::Background(), {.url = server.Url(c.path)},
                        {.on_headers = [](long, const std::vector<HttpHeader>&) -> Status {
                           return std::unexpected(Error(kCallbackStop));
                         },
                         .on_body = [](std::span<const char>) -> Status { return {}; }});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Identity(), &kCallbackStop) << res.error().Message();
  }
}

TEST(HttpClientTest, AnErrorFromAStreamCallbackEndsTheExchangeAsItIs) {
  const std::string big = Pattern(16 * 1024 * 1024);
  TestServer server([&big](httplib::Server& s) {
    s.Get("/big", [&big](const httplib::Request&, httplib::Response& res) {
      res.set_content(big, "application/octet-stream");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  });
  HttpClient client;

  for (std::string path : {"/big", "/empty"}) {  // refused headers, with and without a body
    SCOPED_TRACE(path);
    int bodies = 0;
    auto res = client.Stream(Context::Background(), {.url = server.Url(path)},
                             {.on_headers = [](long, const std::vector<HttpHeader>&) -> Status {
                                return std::unexpected(Error(kCallbackStop));
                              },
                              .on_body = [&](std::span<const char>) -> Status {
                                ++bodies;
                                return {};
                              }});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Identity(), &kCallbackStop) << res.error().Message();
    EXPECT_EQ(res.error().Message(), "callback stop");
    EXPECT_EQ(bodies, 0);
  }

  std::size_t received = 0;
  auto res = client.Stream(Context::Background(), {.url = server.Url("/big")},
                           {.on_headers = [](long, const std::vector<HttpHeader>&) -> Status { return {}; },
                            .on_body = [&](std::span<const char> block) -> Status {
                              received += block.size();
                              return std::unexpected(Error::WithIdentity(kCallbackStop, "disk full"));
                            }});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Identity(), &kCallbackStop);
  EXPECT_EQ(res.error().Message(), "disk full");
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, big.size());

  // The client is fine afterwards.
  auto again = client.Do(Context::Background(), {.url = server.Url("/empty")});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->status, 204);
}

TEST(HttpClientTest, ReusesConnectionsAcrossCallsAndThreads) {
  TestServer server([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  });
  HttpClient client;
  auto first = client.Do(Context::Background(), {.url = server.Url("/")});
  ASSERT_TRUE(first) << first.error().Message();
  std::thread([&] {
    HttpClient other;  // another instance on another thread
    auto second = other.Do(Context::Background(), {.url = server.Url("/")});
    ASSERT_TRUE(second) << second.error().Message();
  }).join();
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port) << "a new connection for the second call";
}

TEST(HttpClientTest, EveryKindOfEndingLeavesTheNextExchangeWorking) {
  const std::string big = Pattern(2 * 1024 * 1024);
  TestServer server([&big](httplib::Server& s) {
    s.Get("/big", [&big](const httplib::Request&, httplib::Response& res) {
      res.set_content(big, "application/octet-stream");
    });
  });
  RawServer truncating([](RawConn& c) {
    if (c.ReadHead().empty()) return;
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  });
  HttpClient client;

  auto stream_ok = [&] {
    std::size_t received = 0;
    auto res = client.Stream(Context::Background(), {.url = server.Url("/big")},
                             {.on_headers = [](long, const std::vector<HttpHeader>&) -> Status { return {}; },
                              .on_body = [&](std::span<const char> block) -> Status {
                                received += block.size();
                                return {};
                              }});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(received, big.size());
  };
  auto do_ok = [&] {
    auto res = client.Do(Context::Background(), {.url = server.Url("/big")});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body.size(), big.size());
  };
  // Each ending is followed by both kinds of exchange, on the same thread
  // (which takes the same pooled session again).
  const std::vector<std::pair<std::string, std::function<void()>>> endings = {
      {"success", do_ok},
      {"streamed success", stream_ok},
      {"refused scheme", [&] { EXPECT_FALSE(client.Do(Context::Background(), {.url = "file:///etc/passwd"})); }},
      {"truncated body", [&] { EXPECT_FALSE(client.Do(Context::Background(), {.url = truncating.Url("/")})); }},
      {"refused connection",
       [&] {
         EXPECT_FALSE(client.Do(Context::Background(), {.url = fmt::format("http://127.0.0.1:{}/", ClosedPort())}));
       }},
      {"callback abort",
       [&] {
         EXPECT_FALSE(client.Stream(
             Context::Background(), {.url = server.Url("/big")},
             {.on_headers = [](long, const std::vector<HttpHeader>&) -> Status { return {}; },
              .on_body = [](std::span<const char>) -> Status { return std::unexpected(Error(kCallbackStop)); }}));
       }},
      {"cancel mid-body",
       [&] {
         auto [ctx, cancel] = WithCancel(Context::Background());
         EXPECT_FALSE(client.Stream(ctx, {.url = server.Url("/big")},
                                    {.on_headers = [](long, const std::vector<HttpHeader>&) -> Status { return {}; },
                                     .on_body = [&cancel](std::span<const char>) -> Status {
                                       cancel();
                                       return {};
                                     }}));
       }},
  };
  for (const auto& [name, ending] : endings) {
    SCOPED_TRACE("after " + name);
    ending();
    stream_ok();
    do_ok();
  }
}

// ---------------------------------------------------------------------------
// TLS with a private certificate, made here.

TEST(HttpClientTest, VerifiesThePeerAndItsName) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "good");
  std::filesystem::create_directories(dir / "wrong");
  const auto good = testing::MakeTestCertificates(dir / "good", "IP:127.0.0.1");
  const auto wrong_name = testing::MakeTestCertificates(dir / "wrong", "DNS:elsewhere.invalid");
  ASSERT_TRUE(good) << good.error().Message();
  ASSERT_TRUE(wrong_name) << wrong_name.error().Message();
  auto routes = [](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  };
  httplib::SSLServer good_tls(good->cert_file.c_str(), good->key_file.c_str());
  httplib::SSLServer wrong_tls(wrong_name->cert_file.c_str(), wrong_name->key_file.c_str());
  ASSERT_TRUE(good_tls.is_valid());
  ASSERT_TRUE(wrong_tls.is_valid());
  TestServer good_server(routes, &good_tls);
  TestServer wrong_server(routes, &wrong_tls);

  // Unknown issuer: refused with the system's trust.
  HttpClient system_trust;
  auto res = system_trust.Do(Context::Background(), {.url = good_server.Url("/", "https")});
  EXPECT_FALSE(res);

  HttpClient private_ca({.ca_file = good->ca_file.string()});
  res = private_ca.Do(Context::Background(), {.url = good_server.Url("/", "https")});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "secure");

  // Trusted, but issued for another name.
  HttpClient wrong_ca({.ca_file = wrong_name->ca_file.string()});
  res = wrong_ca.Do(Context::Background(), {.url = wrong_server.Url("/", "https")});
  EXPECT_FALSE(res);
  EXPECT_EQ(wrong_server.Requests().size(), 0u);
}

// SSL_CERT_FILE and SSL_CERT_DIR, as OpenSSL reads them for the IRC
// connection, decide what this client trusts too; read once, when it is made.
TEST(HttpClientTest, TrustFollowsSslCertFileAndDir) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "other");
  const auto certs = testing::MakeTestCertificates(dir.path(), "IP:127.0.0.1");
  const auto other = testing::MakeTestCertificates(dir / "other");
  ASSERT_TRUE(certs) << certs.error().Message();
  ASSERT_TRUE(other) << other.error().Message();
  httplib::SSLServer tls(certs->cert_file.c_str(), certs->key_file.c_str());
  ASSERT_TRUE(tls.is_valid());
  TestServer server(
      [](httplib::Server& s) {
        s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
      },
      &tls);

  std::vector<testing::TrustCase> cases = testing::TrustCases(*certs);
  cases.push_back(
      {"both", {{"SSL_CERT_FILE", certs->ca_file.string()}, {"SSL_CERT_DIR", certs->ca_dir.string()}}, true});
  cases.push_back(
      {"another CA", {{"SSL_CERT_FILE", other->ca_file.string()}, {"SSL_CERT_DIR", other->ca_dir.string()}}, false});
  cases.push_back({"a missing file", {{"SSL_CERT_FILE", (dir / "missing.pem").string()}}, false});
  for (const testing::TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> reads{0};
    HttpClient client({.env = [env = testing::FakeEnv(c.env), &reads](std::string_view name) {
      reads.fetch_add(1);
      return env(name);
    }});
    const int reads_at_construction = reads.load();
    for (int round = 0; round < 2; ++round) {
      auto res = client.Do(Context::Background(), {.url = server.Url("/", "https")});
      if (c.trusted) {
        ASSERT_TRUE(res) << res.error().Message();
        EXPECT_EQ(res->body, "secure");
      } else {
        ASSERT_FALSE(res);
        EXPECT_THAT(res.error().Message(), HasSubstr("certificate"));
      }
    }
    EXPECT_EQ(reads.load(), reads_at_construction);
  }
  // Only the trusting clients got through.
  EXPECT_EQ(server.Requests().size(), 2u * 3u);
}

// ---------------------------------------------------------------------------

TEST(HttpClientConcurrentTest, ManyThreadsShareOneClient) {
  const std::string big = Pattern(300 * 1000);
  TestServer server([&big](httplib::Server& s) {
    s.Get("/big", [&big](const httplib::Request&, httplib::Response& res) {
      res.set_content(big, "application/octet-stream");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Len", std::to_string(req.body.size()));
      res.set_content(req.body, "application/octet-stream");
    });
  });
  RawServer silent([](RawConn& c) {
    c.ReadHead();
    c.Hold();
  });
  HttpClient client({.timeout = 20s});

  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        switch ((t + i) % 3) {
          case 0: {
            std::string body = fmt::format("thread {} round {}", t, i);
            auto res = client.Do(Context::Background(), {.method = "POST", .url = server.Url("/echo"), .body = body});
            if (!res || res->status != 200 || res->body != body ||
                res->Header("x-len") != std::to_string(body.size())) {
              failures.fetch_add(1);
            }
            break;
          }
          case 1: {
            std::size_t received = 0;
            bool same = true;
            auto res = client.Stream(Context::Background(), {.url = server.Url("/big")},
                                     {.on_headers = [](long, const std::vector<HttpHeader>&) -> Status { return {}; },
                                      .on_body = [&](std::span<const char> block) -> Status {
                                        same = same && received + block.size() <= big.size() &&
                                               std::equal(block.begin(), block.end(),
                                                          big.begin() + static_cast<long>(received));
                                        received += block.size();
                                        return {};
                                      }});
            if (!res || *res != 200 || !same || received != big.size()) failures.fetch_add(1);
            break;
          }
          case 2: {
            auto [ctx, cancel] = WithCancel(Context::Background());
            CancelLater later(cancel, 5ms);
            auto res = client.Do(ctx, {.url = silent.Url("/")});
            if (res || !Is(res.error(), kCancelled)) failures.fetch_add(1);
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace ferrovane::base
