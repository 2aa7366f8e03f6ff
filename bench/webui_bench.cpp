// Responsiveness of the status server: how long "GET /api/status" takes while
// local clients hold connections open without sending a request and while
// connection tests are in flight, and how many threads the server runs.
//
// The server (webui::New over a status store and a service whose connection
// test takes --test-seconds, like one against a job server that does not
// answer) runs in a child process, so that its thread count can be read from
// /proc (the threads the process had before the server are not counted).
// Five scenarios, each for --seconds: quiet; --idle connections held
// open (one closed by the server is opened again at once); --tests connection
// tests kept in flight; both at once; --oversized connections that send a
// request head without end, as fast as the server takes it (one closed by the
// server is opened again at once). Meanwhile one status request at a time,
// every --interval ms, each timed from connect to the end of the answer. The
// server's resident memory is sampled with its threads.
//
//   webui_bench [--idle N] [--tests N] [--oversized N] [--seconds S] [--test-seconds S] [--interval MS]
//
// Linux only for the thread count and memory (/proc); the latencies are portable.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "args.h"

#include "base/context.h"
#include "observe/state.h"
#include "support/loopback.h"
#include "webui/server.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUsage =
    "webui_bench [--idle N] [--tests N] [--oversized N] [--seconds S] [--test-seconds S] [--interval MS]\n"
    "  --idle N          connections held open without a request (200)\n"
    "  --tests N         connection tests kept in flight (8)\n"
    "  --oversized N     connections sending a request head without end (4)\n"
    "  --seconds S       length of each scenario (15)\n"
    "  --test-seconds S  how long one connection test takes (10)\n"
    "  --interval MS     pause between two status requests (50)";

struct Options {
  int idle = 200;
  int tests = 8;
  int oversized = 4;
  int seconds = 15;
  int test_seconds = 10;
  int interval_ms = 50;
};

// A connection test that takes its time, or less when the server gives up.
class SlowService : public ferrovane::webui::service {
 public:
  explicit SlowService(std::chrono::seconds d) : d_(d) {}
  ferrovane::base::Status Start() override { return {}; }
  ferrovane::base::Status StartRePair() override { return {}; }
  ferrovane::base::Status Stop() override { return {}; }
  ferrovane::base::Status TestConnection(const ferrovane::base::Ctx& ctx) override {
    return ferrovane::base::SleepFor(ctx, d_);
  }

 private:
  std::chrono::seconds d_;
};

// A number field of /proc/<pid>/status ("Threads:", "VmRSS:" in KiB), 0 when unknown.
long ProcStatus(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  }
  return 0;
}

int ThreadCount(pid_t pid) { return static_cast<int>(ProcStatus(pid, "Threads:")); }

// What the child tells the parent once it serves.
struct Started {
  int port = -1;
  int threads_before = 0;  // the process's threads before the server (main, the contexts' timer)
};

// The child: serves until the parent closes the control pipe.
[[noreturn]] void ServeChild(int started_out, int control_in, const Options& o) {
  using namespace ferrovane;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);  // starts the timer thread
  Started started{.threads_before = ThreadCount(::getpid())};
  auto state = observe::NewState("https://jobs.example", "", "bench", 200);
  auto server = webui::New("127.0.0.1:0", state, std::make_shared<SlowService>(std::chrono::seconds(o.test_seconds)));
  server->Start();
  base::Result<int> port = server->WaitListening(ctx);
  cancel();
  started.port = port.value_or(-1);
  (void)!::write(started_out, &started, sizeof started);
  ::close(started_out);
  char c;
  while (::read(control_in, &c, 1) > 0) {
  }
  auto [stop, cancel_stop] = base::WithTimeout(base::Context::Background(), 5s);
  (void)server->Shutdown(stop);
  cancel_stop();
  std::_Exit(0);
}

// Sends the request and reads the answer to its end (the server closes).
// The status code, or nullopt when no answer came.
std::optional<int> Exchange(int fd, std::string_view request) {
  timeval tv{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  if (raw.size() < 12 || !raw.starts_with("HTTP/1.1 ")) return std::nullopt;
  std::from_chars(raw.data() + 9, raw.data() + 12, status);
  return status;
}

constexpr std::string_view kStatusRequest =
    "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
constexpr std::string_view kTestRequest =
    "POST /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Keeps n connection tests in flight; ends them by shutting their sockets.
class TestLoad {
 public:
  TestLoad(int port, int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, port] {
        while (!stop_) {
          int fd = ferrovane::testing::DialLoopback(port);
          if (fd < 0) continue;
          {
            std::lock_guard lock(mu_);
            open_.push_back(fd);
          }
          std::optional<int> status = Exchange(fd, kTestRequest);
          {
            std::lock_guard lock(mu_);
            std::erase(open_, fd);
          }
          ::close(fd);
          if (status && !stop_) ++answered_;
        }
      });
    }
  }
  ~TestLoad() {
    stop_ = true;
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }
  int Answered() const { return answered_; }

 private:
  std::mutex mu_;
  std::vector<int> open_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::vector<std::thread> threads_;
};

// Keeps n connections sending a request head that never ends, in pieces of
// 16 KiB, and opens a new one for each the server closes.
class OversizedHeads {
 public:
  OversizedHeads(int port, int n) : port_(port), fds_(static_cast<std::size_t>(n), -1) {
    thread_ = std::thread([this] { Run(); });
  }
  ~OversizedHeads() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int Closed() const { return closed_; }

 private:
  int Open() {
    const int fd = ferrovane::testing::DialLoopback(port_);
    if (fd < 0) return -1;
    constexpr std::string_view start = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
    if (::send(fd, start.data(), start.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(start.size())) {
      ::close(fd);
      return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }

  void Run() {
    const std::string pad(16 * 1024, 'a');
    std::vector<pollfd> p;
    while (!stop_) {
      p.clear();
      for (int& fd : fds_) {
        if (fd < 0) fd = Open();
        p.push_back({fd, static_cast<short>(POLLIN | POLLOUT), 0});
      }
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < p.size(); ++i) {
        int& fd = fds_[i];
        if (fd < 0 || p[i].revents == 0) continue;
        bool gone = (p[i].revents & (POLLERR | POLLHUP)) != 0;
        char buf[4096];
        if (!gone && (p[i].revents & POLLIN) != 0) gone = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
        if (!gone && (p[i].revents & POLLOUT) != 0) {
          gone = ::send(fd, pad.data(), pad.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
        }
        if (gone) {
          ::close(fd);
          fd = -1;
          ++closed_;
        }
      }
    }
  }

  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// The server's peak thread count and resident memory while it lives.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : thread_([this, pid] {
    while (!stop_) {
      threads_ = std::max(threads_.load(), ThreadCount(pid));
      rss_kib_ = std::max(rss_kib_.load(), ProcStatus(pid, "VmRSS:"));
      std::this_thread::sleep_for(10ms);
    }
  }) {}
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }
  int Threads() const { return threads_; }
  double RssMiB() const { return static_cast<double>(rss_kib_) / 1024.0; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> threads_{0};
  std::atomic<long> rss_kib_{0};
  std::thread thread_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size()) + 0.999999);
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

struct Load {
  int idle = 0;
  int tests = 0;
  int oversized = 0;
};

void RunScenario(std::string_view name, const Started& started, pid_t server, const Options& o, Load l) {
  const int port = started.port;
  std::unique_ptr<ferrovane::testing::IdleConnections> holder =
      l.idle > 0 ? std::make_unique<ferrovane::testing::IdleConnections>(port, l.idle) : nullptr;
  std::unique_ptr<TestLoad> load = l.tests > 0 ? std::make_unique<TestLoad>(port, l.tests) : nullptr;
  std::unique_ptr<OversizedHeads> heads = l.oversized > 0 ? std::make_unique<OversizedHeads>(port, l.oversized) : nullptr;
  Sampler sampler(server);
  std::this_thread::sleep_for(300ms);  // the load in place

  std::vector<double> ms;
  int failed = 0;
  const auto end = Clock::now() + std::chrono::seconds(o.seconds);
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    int fd = ferrovane::testing::DialLoopback(port);
    std::optional<int> status = fd >= 0 ? Exchange(fd, kStatusRequest) : std::nullopt;
    if (fd >= 0) ::close(fd);
    const auto t1 = Clock::now();
    if (status == 200) {
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    } else {
      ++failed;
    }
    std::this_thread::sleep_until(t1 + std::chrono::milliseconds(o.interval_ms));
  }
  const int reopened = holder ? holder->Reopened() : 0;
  const int answered = load ? load->Answered() : 0;
  const int refused = heads ? heads->Closed() : 0;
  const int peak = sampler.Threads() - started.threads_before;
  const double rss = sampler.RssMiB();
  heads.reset();
  load.reset();
  holder.reset();
  std::printf("| %.*s | %zu | %d | %.2f | %.2f | %.2f | %d | %.1f | %d | %d | %d |\n", static_cast<int>(name.size()),
              name.data(), ms.size(), failed, Percentile(ms, 50), Percentile(ms, 99),
              ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), peak, rss, reopened, answered, refused);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bench::Args args(argc, argv, kUsage);
  while (args.Next()) {
    auto whole = [&] { return static_cast<int>(args.Int(0)); };
    if (args.Is("--idle")) o.idle = whole();
    else if (args.Is("--tests")) o.tests = whole();
    else if (args.Is("--oversized")) o.oversized = whole();
    else if (args.Is("--seconds")) o.seconds = whole();
    else if (args.Is("--test-seconds")) o.test_seconds = whole();
    else if (args.Is("--interval")) o.interval_ms = whole();
    else args.Unknown();
  }
  std::signal(SIGPIPE, SIG_IGN);

  // Fork before any thread exists.
  int started_pipe[2], control[2];
  if (::pipe(started_pipe) != 0 || ::pipe(control) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(started_pipe[0]);
    ::close(control[1]);
    ServeChild(started_pipe[1], control[0], o);
  }
  ::close(started_pipe[1]);
  ::close(control[0]);
  Started started;
  if (::read(started_pipe[0], &started, sizeof started) != sizeof started || started.port <= 0) {
    std::fprintf(stderr, "webui_bench: the server did not start\n");
    return 1;
  }
  const int port = started.port;
  // One request first: what the server sets up on its first request is not measured.
  if (int fd = ferrovane::testing::DialLoopback(port); fd >= 0) {
    (void)Exchange(fd, kStatusRequest);
    ::close(fd);
  }
  std::this_thread::sleep_for(200ms);
  std::printf("server threads after start and one request: %d\n", ThreadCount(child) - started.threads_before);
  std::printf("scenarios of %d s; a status request every %d ms; a connection test takes %d s\n\n", o.seconds,
              o.interval_ms, o.test_seconds);
  std::printf(
      "| load | status requests | failed | p50 ms | p99 ms | max ms | server threads (peak) | server RSS MiB (peak) |"
      " idle reopened | tests answered | oversized closed |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  const std::string idle = fmt::format("{} idle connections", o.idle);
  const std::string tests = fmt::format("{} connection tests in flight", o.tests);
  RunScenario("quiet", started, child, o, {});
  RunScenario(idle, started, child, o, {.idle = o.idle});
  RunScenario(tests, started, child, o, {.tests = o.tests});
  // Tests cut off by the client run on in the server until their time is up.
  std::this_thread::sleep_for(std::chrono::seconds(o.test_seconds) + 500ms);
  RunScenario(idle + " + " + tests, started, child, o, {.idle = o.idle, .tests = o.tests});
  RunScenario(fmt::format("{} connections sending endless heads", o.oversized), started, child, o,
              {.oversized = o.oversized});

  ::close(control[1]);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  return 0;
}
