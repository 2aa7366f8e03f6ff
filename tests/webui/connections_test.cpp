#include <poll.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/wait.h"
#include "webui/connections.h"
#include "webui_fixture.h"

namespace ferrovane::webui::testing {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Reading the request head

struct HeadCase {
  std::string bytes;
  bool complete;
};

TEST(WebuiRequestHead, IsCompleteAtTheFirstEmptyLine) {
  const std::vector<HeadCase> cases = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"POST /api/stop HTTP/1.1\r\nHost: a\r\n\r\nPOST /api/start HTTP/1.1\r\n\r\n", true},
      // A header line ended by a bare line feed is skipped; the empty line still ends the head.
      {"GET / HTTP/1.1\r\nX-A: b\n\r\n", true},
      {"", false},
      {"GET / HTTP/1.1", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", false},
      // The empty line must be "\r\n": a bare line feed is skipped, not an end.
      {"GET / HTTP/1.1\r\nHost: a\n\n", false},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(detail::HeadComplete(c.bytes), c.complete);
  }
}

struct LaneCase {
  std::string request_line;
  bool may_test;
};

TEST(WebuiRequestHead, EveryRequestThatMayRunAConnectionTestIsToldApart) {
  const std::vector<LaneCase> cases = {
      {"POST /api/test HTTP/1.1\r\n", true},
      {"POST /api/test?x=1 HTTP/1.1\r\n", true},
      {"POST  /api/test   HTTP/1.1\r\n", true},
      {"\tPOST\t /api/test HTTP/1.1\r\n", true},
      {"POST /api/%74est HTTP/1.1\r\n", true},  // decoded by the library
      {"POST ?/api/start HTTP/1.1\r\n", true},  // odd spellings wait with the tests
      {"POST /api/start/ HTTP/1.1\r\n", true},
      {"POST / HTTP/1.1\r\n", true},
      {"POST /api/status HTTP/1.1\r\n", false},
      {"POST /api/start HTTP/1.1\r\n", false},
      {"POST /api/stop HTTP/1.1\r\n", false},
      {"POST /api/repair?next=1 HTTP/1.1\r\n", false},
      {"POST /api/start HTTP/1.1", false},
      {"GET /api/test HTTP/1.1\r\n", false},   // 405 at once
      {"post /api/test HTTP/1.1\r\n", false},  // 405 at once
      {"PUT /api/test HTTP/1.1\r\n", false},
      {"POST\r\n", false},
      {"", false},
  };
  for (const LaneCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.request_line));
    EXPECT_EQ(detail::MayTestConnection(c.request_line + "Host: a\r\n\r\n"), c.may_test);
  }
}

// ---------------------------------------------------------------------------
// Raw connections

void SendAll(int fd, const std::string& bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

// What a client reads until the server's end of stream, and the error that
// ended the reading instead (0 when the stream ended).
struct Received {
  std::string bytes;
  int error = 0;
};

Received ReadToEnd(int fd) {
  Received r;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return r;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = errno;
      return r;
    }
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// Everything the server sends until it closes (or resets: a connection closed
// before it was accepted, or with bytes still unread); nullopt when it does
// not close within the receive time-out.
std::optional<std::string> ReadUntilClosed(int fd) {
  Received r = ReadToEnd(fd);
  if (r.error != 0 && r.error != ECONNRESET) return std::nullopt;
  return std::move(r.bytes);
}

// Nothing has arrived and the server has not closed.
bool StillOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

class Sockets {
 public:
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
  int Open(int port) {
    int fd = DialLoopback(port);
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
  std::vector<int> fds;
};

// ---------------------------------------------------------------------------
// Connections that send no request, and long connection tests

class WebuiConnectionsConcurrent : public WebuiServerTest {
 protected:
  WebuiConnectionsConcurrent() { limits.head_timeout = std::chrono::hours(1); }
};

TEST_F(WebuiConnectionsConcurrent, StatusIsAnsweredWhileManyConnectionsSendNoRequest) {
  Sockets idle;
  for (int i = 0; i < 200; ++i) {
    int fd = idle.Open(port);
    ASSERT_GE(fd, 0);
    // Half say nothing at all, half stop in the middle of their head.
    if (i % 2 == 1) SendAll(fd, "GET /api/status HTTP/1.1\r\nHost: " + Host() + "\r\n");
  }
  RawResponse r = Send("GET", "/api/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(Send("POST", "/api/stop").status, 200);
  for (int fd : idle.fds) EXPECT_TRUE(StillOpen(fd));
}

TEST_F(WebuiConnectionsConcurrent, StatusIsAnsweredWhileConnectionTestsHoldTheirWorkers) {
  Limits l = limits;
  l.test_threads = 2;
  ASSERT_NO_FATAL_FAILURE(RestartWith(l));
  svc->test_blocks = true;
  std::vector<std::future<std::optional<RawResponse>>> tests;
  for (int i = 0; i < 5; ++i) {
    tests.push_back(std::async(std::launch::async, [&] { return RawExchange(port, RequestText("POST", "/api/test", Host())); }));
  }
  ASSERT_TRUE(svc->WaitTestsRunning(2, 10s));

  EXPECT_EQ(Send("GET", "/api/status").status, 200);
  EXPECT_EQ(Send("GET", "/").status, 200);
  EXPECT_EQ(Send("POST", "/api/start").status, 200);
  for (auto& t : tests) EXPECT_EQ(t.wait_for(0s), std::future_status::timeout);

  svc->ReleaseTest();
  for (auto& t : tests) {
    std::optional<RawResponse> r = t.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
  }
  EXPECT_EQ(svc->test_calls, 5);
  EXPECT_EQ(svc->MostTestsRunning(), 2);
}

TEST_F(WebuiConnectionsConcurrent, RequestsBeyondTheWaitingRoomAreClosedUnanswered) {
  Limits l = limits;
  l.test_threads = 1;
  l.max_queued = 1;
  ASSERT_NO_FATAL_FAILURE(RestartWith(l));
  svc->test_blocks = true;
  auto first = std::async(std::launch::async, [&] { return RawExchange(port, RequestText("POST", "/api/test", Host())); });
  ASSERT_TRUE(svc->WaitTestsRunning(1, 10s));
  Sockets s;
  const int waits = s.Open(port);
  SendAll(waits, RequestText("POST", "/api/test", Host()));
  const int turned_away = s.Open(port);
  SendAll(turned_away, RequestText("POST", "/api/test", Host()));
  EXPECT_EQ(ReadUntilClosed(turned_away), "");
  EXPECT_EQ(Send("GET", "/api/status").status, 200);

  svc->ReleaseTest();
  ASSERT_TRUE(first.get().has_value());
  std::optional<std::string> answer = ReadUntilClosed(waits);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
  EXPECT_EQ(svc->test_calls, 2);
}

TEST_F(WebuiConnectionsConcurrent, TheOldestConnectionWithoutARequestMakesRoomForANewOne) {
  Limits l = limits;
  l.max_pending = 3;
  ASSERT_NO_FATAL_FAILURE(RestartWith(l));
  Sockets s;
  const int oldest = s.Open(port);
  const int second = s.Open(port);
  SendAll(second, "GET / HTTP/1.1\r\n");
  const int third = s.Open(port);
  const int newest = s.Open(port);
  EXPECT_EQ(ReadUntilClosed(oldest), "");
  EXPECT_TRUE(StillOpen(second));
  EXPECT_TRUE(StillOpen(third));
  EXPECT_TRUE(StillOpen(newest));
  EXPECT_EQ(Send("GET", "/api/status").status, 200);
}

TEST_F(WebuiConnectionsConcurrent, ShutdownClosesConnectionsThatSentNoRequest) {
  Sockets s;
  const int idle = s.Open(port);
  const int partial = s.Open(port);
  SendAll(partial, "POST /api/start HTTP/1.1\r\n");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  ASSERT_TRUE(server->Shutdown(ctx).has_value());
  cancel();
  EXPECT_EQ(ReadUntilClosed(idle), "");
  EXPECT_EQ(ReadUntilClosed(partial), "");
  EXPECT_EQ(svc->start_calls, 0);
}

// The connection handling alone, its head waiter held from the start: the
// connections are accepted but none is taken in until the test lets go.
class WebuiWaitingRoomConcurrent : public ::testing::Test {
 protected:
  void TearDown() override { StopServing(); }

  void StartHeld(const Limits& limits) {
    {
      std::lock_guard lock(mu_);
      held_ = true;
    }
    http_ = std::make_unique<detail::HttpServer>(limits, detail::Hooks{.before_take_in = [this] { WaitUntilLetGo(); }});
    http_->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", "text/plain"); });
    port = http_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    serving_ = std::thread([this] { http_->Serve(); });
    // stop() only takes once the accept loop runs.
    ASSERT_TRUE(ferrovane::testing::WaitFor([&] { return http_->is_running(); }, 10s));
  }

  void LetGo() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

  void StopServing() {
    if (!http_) return;
    LetGo();
    http_->stop();
    if (serving_.joinable()) serving_.join();
    http_.reset();
  }

  int port = 0;

 private:
  void WaitUntilLetGo() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
  }

  std::unique_ptr<detail::HttpServer> http_;
  std::thread serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = true;
};

TEST_F(WebuiWaitingRoomConcurrent, ABurstNotYetTakenInClosesItsOldestConnectionsAndKeepsTheNewest) {
  struct Case {
    std::size_t cap;
    std::size_t opened;
  };
  const std::vector<Case> cases = {{1, 3}, {3, 5}, {4, 12}, {3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("a cap of {}, {} connections", c.cap, c.opened));
    Limits l;
    l.max_pending = c.cap;
    l.head_timeout = std::chrono::hours(1);
    ASSERT_NO_FATAL_FAILURE(StartHeld(l));
    Sockets s;
    for (std::size_t i = 0; i < c.opened; ++i) ASSERT_GE(s.Open(port), 0);
    // Each connection past the cap closes one: once that many are closed,
    // the newest has come in.
    const std::size_t surplus = c.opened - std::min(c.opened, c.cap);
    auto closed = [&] {
      std::vector<bool> v;
      for (int fd : s.fds) v.push_back(!StillOpen(fd));
      return v;
    };
    ASSERT_TRUE(ferrovane::testing::WaitFor([&] { return std::cmp_greater_equal(std::ranges::count(closed(), true), surplus); }, 10s));
    std::vector<bool> want(c.opened, false);
    std::fill_n(want.begin(), surplus, true);
    EXPECT_EQ(closed(), want);

    // Let go, the waiter takes the kept ones in, and each is answered.
    LetGo();
    for (std::size_t i = surplus; i < c.opened; ++i) {
      SendAll(s.fds[i], "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
      std::optional<std::string> answer = ReadUntilClosed(s.fds[i]);
      ASSERT_TRUE(answer.has_value());
      EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << *answer;
    }
    StopServing();
  }
}

class WebuiHeadTimeoutConcurrent : public WebuiServerTest {
 protected:
  WebuiHeadTimeoutConcurrent() { limits.head_timeout = 100ms; }
};

TEST_F(WebuiHeadTimeoutConcurrent, AConnectionWithoutAWholeRequestIsClosedUnanswered) {
  const std::vector<std::string> sent = {"", "GE", "GET /api/status HTTP/1.1\r\n",
                                         "POST /api/start HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Length: 0\r\n"};
  Sockets s;
  for (const std::string& bytes : sent) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    const int fd = s.Open(port);
    if (!bytes.empty()) SendAll(fd, bytes);
    EXPECT_EQ(ReadUntilClosed(fd), "");
  }
  // Header lines that keep coming do not put the end off.
  const int slow = s.Open(port);
  SendAll(slow, "GET /api/status HTTP/1.1\r\n");
  bool closed = false;
  for (int i = 0; i < 2000 && !closed; ++i) {
    if (::send(slow, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) < 0) break;
    pollfd p{slow, POLLIN, 0};
    closed = ::poll(&p, 1, 10) > 0;
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(svc->Calls(), 0);
  EXPECT_EQ(Send("GET", "/api/status").status, 200);
}

// ---------------------------------------------------------------------------
// Heads past their limit

class WebuiHeadLimitConcurrent : public WebuiServerTest {
 protected:
  WebuiHeadLimitConcurrent() {
    limits.max_head_bytes = 1024;
    // Only the refusal can end these connections.
    limits.head_timeout = std::chrono::hours(1);
  }
};

// A head of exactly size bytes: the request line, Host, one padding header
// and the empty line when ended, else cut off at size.
std::string HeadOfSize(const std::string& start, std::size_t size, bool ended) {
  std::string head = start + "X-Pad: ";
  const std::string end = "\r\n\r\n";
  const std::size_t pad = size - head.size() - (ended ? end.size() : 0);
  head += std::string(pad, 'p');
  if (ended) head += end;
  return head;
}

TEST_F(WebuiHeadLimitConcurrent, AHeadPastTheLimitIsAnswered431AndClosedWithoutReachingTheRoutes) {
  const std::string get = "GET /api/status HTTP/1.1\r\nHost: " + Host() + "\r\n";
  const std::string post = "POST /api/stop HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Length: 0\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET ending at the limit", HeadOfSize(get, 1024, true), 200},
      {"POST ending at the limit", HeadOfSize(post, 1024, true), 200},
      {"GET without end at the limit", HeadOfSize(get, 1024, false), 431},
      {"POST without end past the limit", HeadOfSize(post, 3000, false), 431},
      {"POST ending past the limit", HeadOfSize(post, 1025, true), 431},
      {"one endless request line", "GET /" + std::string(5000, 'a'), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sockets s;
    const int fd = s.Open(port);
    SendAll(fd, c.bytes);
    std::optional<std::string> answer = ReadUntilClosed(fd);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << *answer;
    if (c.status == 431) {
      EXPECT_TRUE(answer->ends_with("\r\n\r\n{\"error\":\"request header fields too large\",\"ok\":false}\n")) << *answer;
      EXPECT_NE(answer->find("Connection: close\r\n"), std::string::npos) << *answer;
    }
  }
  EXPECT_EQ(svc->stop_calls, 1);
}

// Bytes sent on fd that the peer's system has not acknowledged yet.
std::optional<int> Unacknowledged(int fd) {
  int n = 0;
#ifdef __APPLE__
  socklen_t len = sizeof n;
  if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &n, &len) != 0) return std::nullopt;
#else
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return std::nullopt;
#endif
  return n;
}

// Ends the client's sending side and waits until the server's system has
// acknowledged everything the client sent (its end included) or has reset
// the connection instead; returns the error the connection holds then (0:
// none). The system sends either answer at once, whatever the server program
// does, so the wait ends either way and a reset is never missed for coming
// late.
int EndSendingAndSettle(int fd) {
  ::shutdown(fd, SHUT_WR);
  const bool settled = ferrovane::testing::WaitFor(
      [&] {
        pollfd p{fd, 0, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0) return true;
        return Unacknowledged(fd) == 0;
      },
      10s);
  EXPECT_TRUE(settled);
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

// A client that is still sending when the refusal comes must read the answer
// and a clean end, not a reset: a socket closed with bytes unread, or one that
// bytes reach after its close, makes the system reset the connection, and
// most clients then report the reset instead of the answer.
TEST_F(WebuiHeadLimitConcurrent, AClientStillSendingAfterThe431ReadsTheWholeAnswerAndNoReset) {
  const std::string get = "GET /api/status HTTP/1.1\r\nHost: " + Host() + "\r\n";
  const std::string answer =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: 55\r\n\r\n"
      "{\"error\":\"request header fields too large\",\"ok\":false}\n";
  struct Case {
    std::string name;
    std::string head;  // sent before reading the answer
    std::size_t more;  // sent after it
  };
  const std::vector<Case> cases = {
      {"a head that reaches the limit, then more", HeadOfSize(get, 1024, false), 300},
      {"a head past the limit in one write", HeadOfSize(get, 1024 + 700, false), 0},
      {"a head past the limit by as much again, in one write", HeadOfSize(get, 2 * 1024, false), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sockets s;
    const int fd = s.Open(port);
    SendAll(fd, c.head);
    const Received got = ReadToEnd(fd);
    EXPECT_EQ(got.error, 0) << std::strerror(got.error);
    EXPECT_EQ(got.bytes, answer);
    if (c.more > 0) SendAll(fd, std::string(c.more, 'm'));
    const int err = EndSendingAndSettle(fd);
    EXPECT_EQ(err, 0) << std::strerror(err);
  }
  EXPECT_EQ(svc->Calls(), 0);
  EXPECT_EQ(Send("GET", "/api/status").status, 200);
}

TEST_F(WebuiHeadLimitConcurrent, AClientThatNeverEndsItsHeadIsClosedAfterABoundedRead) {
  Sockets s;
  const int fd = s.Open(port);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: " + Host() + "\r\nX-Pad: ");
  // Far more than the server may keep: it must close while the client still
  // sends, not read on for the hour the head may take.
  const std::string chunk(64 * 1024, 'a');
  constexpr std::size_t kGiveUp = 256u << 20;
  std::size_t sent = 0;
  bool closed = false;
  while (!closed && sent < kGiveUp) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0) {
      EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
      closed = true;
    } else {
      sent += static_cast<std::size_t>(n);
    }
  }
  EXPECT_TRUE(closed) << sent << " bytes sent and still open";
  EXPECT_EQ(Send("GET", "/api/status").status, 200);
}

// ---------------------------------------------------------------------------
// The share of the open-file limit

TEST(WebuiLimits, ThePageTakesAShareOfTheOpenFileLimitAndNoMoreThanItsOwnLimits) {
  struct Case {
    std::size_t open_files;
    std::size_t pending;
    std::size_t queued;
  };
  const std::vector<Case> cases = {
      {SIZE_MAX, 256, 64}, {10240, 256, 64}, {1024, 128, 64}, {256, 32, 16},
      {100, 12, 6},        {15, 1, 1},       {3, 1, 1},        {0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open_files);
    const Limits l = ForOpenFiles(c.open_files);
    EXPECT_EQ(l.max_pending, c.pending);
    EXPECT_EQ(l.max_queued, c.queued);
    // What is not a share stays as given.
    EXPECT_EQ(l.max_head_bytes, Limits{}.max_head_bytes);
    EXPECT_EQ(l.test_threads, Limits{}.test_threads);
  }
  Limits given;
  given.max_pending = 3;
  given.max_queued = 2;
  const Limits small = ForOpenFiles(10240, given);
  EXPECT_EQ(small.max_pending, 3u);
  EXPECT_EQ(small.max_queued, 2u);
}

// ---------------------------------------------------------------------------
// One request per connection

TEST_F(WebuiServerTest, TwoRequestsInOneWriteGetOneAnswer) {
  Sockets s;
  const int fd = s.Open(port);
  std::string stop = RequestText("POST", "/api/stop", Host());
  stop.erase(stop.find("Connection: close\r\n"), 19);  // as a keep-alive client would
  SendAll(fd, stop + RequestText("POST", "/api/start", Host()));
  std::optional<std::string> answer = ReadUntilClosed(fd);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
  EXPECT_EQ(answer->find("HTTP/1.1", 1), std::string::npos) << *answer;
  EXPECT_NE(answer->find("Connection: close\r\n"), std::string::npos) << *answer;
  EXPECT_EQ(svc->stop_calls, 1);
  EXPECT_EQ(svc->start_calls, 0);
}

}  // namespace
}  // namespace ferrovane::webui::testing
