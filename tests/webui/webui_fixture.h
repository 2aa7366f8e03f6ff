#pragma once
// A real webui::Server on an ephemeral loopback port over a real status store
// and a scripted service, plus a raw HTTP/1.1 client that can send what
// ordinary clients will not (a lower-case method, a foreign Host, no Host).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "observe/state.h"
#include "support/loopback.h"
#include "webui/server.h"

namespace ferrovane::webui::testing {

// Answers each operation from a script and counts the calls.
class FakeService : public service {
 public:
  base::Status Start() override { return Call(start_calls, start_error); }
  base::Status StartRePair() override { return Call(repair_calls, repair_error); }
  base::Status Stop() override { return Call(stop_calls, stop_error); }
  base::Status TestConnection(const base::Ctx& ctx) override {
    {
      std::lock_guard lock(mu_);
      test_deadline = ctx->Deadline();
      ++test_calls;
      test_entered = true;
      most_tests_running = std::max(most_tests_running, ++tests_running_);
    }
    cv_.notify_all();
    struct Leave {
      FakeService* s;
      ~Leave() {
        std::lock_guard lock(s->mu_);
        --s->tests_running_;
      }
    } leave{this};
    if (test_blocks) {
      // Until the server gives up on the request (or a safety bound).
      std::stop_callback wake(ctx->StopToken(), [this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ctx->Done() || release_test; });
      if (ctx->Done()) return base::Fail(*ctx->Err());
    }
    std::lock_guard lock(mu_);
    if (test_throws) throw std::runtime_error("test exploded");
    if (test_error) return base::Fail(*test_error);
    return {};
  }

  bool WaitTestEntered(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return test_entered; });
  }
  // Until n connection tests run at the same time.
  bool WaitTestsRunning(int n, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return tests_running_ >= n; });
  }
  int MostTestsRunning() {
    std::lock_guard lock(mu_);
    return most_tests_running;
  }
  void ReleaseTest() {
    {
      std::lock_guard lock(mu_);
      release_test = true;
    }
    cv_.notify_all();
  }
  int Calls() const { return start_calls + repair_calls + stop_calls + test_calls; }

  std::atomic<int> start_calls{0}, repair_calls{0}, stop_calls{0}, test_calls{0};
  std::optional<base::Error> start_error, repair_error, stop_error, test_error;
  bool start_throws = false;
  bool test_throws = false;
  bool test_blocks = false;
  std::optional<base::Context::TimePoint> test_deadline;

 private:
  base::Status Call(std::atomic<int>& counter, const std::optional<base::Error>& err) {
    ++counter;
    if (&counter == &start_calls && start_throws) throw std::runtime_error("start exploded");
    if (err) return base::Fail(*err);
    return {};
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool test_entered = false;
  bool release_test = false;
  int tests_running_ = 0;
  int most_tests_running = 0;
};

struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  std::size_t HeaderCount(const std::string& lower_name) const { return headers.count(lower_name); }
};

// A connection to the port on 127.0.0.1 whose reads give up after 20 s (a
// bound that only catches a hang); -1 when it cannot connect.
inline int DialLoopback(int port) {
  const int fd = ferrovane::testing::DialLoopback(port);
  if (fd < 0) return -1;
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends the bytes as they are and reads the whole answer (the connection is
// asked to close). nullopt when nothing comes back.
inline std::optional<RawResponse> RawExchange(int port, const std::string& request) {
  int fd = DialLoopback(port);
  if (fd < 0) return std::nullopt;
  for (std::size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    // Stop at the end of the first answer's body.
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const std::string lower = base::ToLowerASCII(raw.substr(0, end));
    std::size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos && raw.size() >= end + 4 + std::stoul(lower.substr(cl + 17))) break;
  }
  ::close(fd);
  std::size_t head_end = raw.find("\r\n\r\n");
  if (raw.empty() || head_end == std::string::npos) return std::nullopt;
  RawResponse r;
  std::string head = raw.substr(0, head_end);
  r.body = raw.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  r.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = base::ToLowerASCII(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(name, value);
    }
    pos = e + 2;
  }
  // The server answers with Content-Length; keep exactly that much.
  if (std::string cl = r.Header("content-length"); !cl.empty()) r.body.resize(std::stoul(cl));
  return r;
}

// A request with the given method and path; extra header lines go verbatim.
// host == nullopt: no Host header at all.
inline std::string RequestText(const std::string& method, const std::string& target,
                               std::optional<std::string> host, const std::vector<std::string>& extra = {}) {
  std::string s = method + " " + target + " HTTP/1.1\r\n";
  if (host) s += "Host: " + *host + "\r\n";
  for (const std::string& h : extra) s += h + "\r\n";
  s += "Connection: close\r\n";
  if (method == "POST" || method == "post" || method == "PUT") s += "Content-Length: 0\r\n";
  s += "\r\n";
  return s;
}

class WebuiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = observe::NewState("https://jobs.example", "", "desk", 200);
    svc = std::make_shared<FakeService>();
    server = New("127.0.0.1:0", state, svc, limits);
    server->Start();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    base::Result<int> p = server->WaitListening(ctx);
    cancel();
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    port = *p;
    // One request before any concurrent ones: the prebuilt HTTP library sets
    // up function-local statics on its first request, published in a way that
    // ThreadSanitizer cannot see into (the library is not instrumented).
    ASSERT_TRUE(RawExchange(port, RequestText("GET", "/api/status", Host())).has_value());
  }
  void TearDown() override {
    if (server) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
      (void)server->Shutdown(ctx);
      cancel();
      server.reset();
    }
  }

  // A fresh server, store and service with other limits.
  void RestartWith(const Limits& l) {
    TearDown();
    limits = l;
    SetUp();
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port); }
  RawResponse Send(const std::string& method, const std::string& target, const std::vector<std::string>& extra = {}) {
    std::optional<RawResponse> r = RawExchange(port, RequestText(method, target, Host(), extra));
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(RawResponse{});
  }

  Limits limits;  // a derived fixture sets them before SetUp
  std::shared_ptr<observe::State> state;
  std::shared_ptr<FakeService> svc;
  std::unique_ptr<Server> server;
  int port = 0;
};

}  // namespace ferrovane::webui::testing
