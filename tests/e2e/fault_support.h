#pragma once
// What the fault and hostile-input suites share: a seeded random source whose
// seed is logged (set FERROVANE_FAULT_SEED to replay a run), the number of
// rounds of a longer run (FERROVANE_FAULT_ROUNDS), a job book that
// plays the job server's side of a run of jobs on the fake job server, and a
// fault proxy that sits between the agent and the fake job server and spoils
// chosen calls (an error status, a reset, no answer, a slow answer, an answer
// lost after the server acted, a truncated answer, a hang).

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_job_server.h"

namespace ferrovane::e2e {

// ----- seeds -----------------------------------------------------------------

// The run's seed: FERROVANE_FAULT_SEED when set, otherwise a fresh one. It is
// printed and recorded with the test, so a failing run can be replayed.
inline std::uint64_t RunSeed(const std::string& what) {
  std::uint64_t seed = 0;
  if (const char* env = std::getenv("FERROVANE_FAULT_SEED"); env != nullptr && *env != '\0') {
    seed = std::strtoull(env, nullptr, 10);
  } else {
    std::random_device rd;
    seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }
  std::cout << "[ seed     ] " << what << ": " << seed << " (replay with FERROVANE_FAULT_SEED=" << seed << ")\n";
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

// How many rounds a suite that offers them runs: FERROVANE_FAULT_ROUNDS (a
// whole number from 1) for longer runs outside CI, otherwise one.
inline int FaultRounds() {
  int rounds = 1;
  if (const char* env = std::getenv("FERROVANE_FAULT_ROUNDS"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (*end != '\0' || n < 1 || n > 1'000'000) {
      ADD_FAILURE() << "FERROVANE_FAULT_ROUNDS is not a whole number from 1: " << env;
    } else {
      rounds = static_cast<int>(n);
    }
  }
  std::cout << "[ rounds   ] " << rounds << " (set FERROVANE_FAULT_ROUNDS for more)\n";
  return rounds;
}

inline std::string RandomBytes(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// FNV-1a, 64 bits: the checksum the suites compare files by.
inline std::uint64_t Checksum(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Polls cond every few milliseconds until it holds or timeout passes.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ----- job book --------------------------------------------------------------

struct BookJob {
  std::string id;
  nlohmann::json instruction;              // the job's download instruction
  nlohmann::json download_path = nullptr;  // the payload's "download_path"
};

// A single-mode job fetching url into name, with a dedupe key.
inline BookJob HttpJob(const std::string& id, const std::string& url, const std::string& name,
                       std::int64_t expected_size) {
  BookJob job;
  job.id = id;
  job.instruction = {{"mode", "single"},
                     {"video_url", url},
                     {"expected_size", expected_size},
                     {"dedupe_key", "key-" + id},
                     {"output", {{"filename_video", name}}}};
  return job;
}

// One completion request as the job server saw it.
struct BookReport {
  std::string job_id;
  std::string attempt_id;
  std::string status;
  std::string error;
  nlohmann::json data;
  int answer = 0;  // the status the server answered with
};

// The job server's side of a run of jobs. Jobs are leased in order, each
// lease a new attempt; a job closes with its first accepted "SUCCESS" report
// (or, for one-shot jobs, with any accepted report) and is leased again until
// then. A report for an attempt that already reported is answered 409
// "attempt_not_open"; a "SUCCESS" for a job that already succeeded counts as
// a double success (and is answered 409 too).
class JobBook {
 public:
  JobBook(std::vector<BookJob> jobs, nlohmann::json runtime_config, bool one_shot = false)
      : jobs_(std::move(jobs)), runtime_(std::move(runtime_config)), one_shot_(one_shot) {
    state_.resize(jobs_.size());
  }

  // Optional: an answer to a heartbeat in place of {"ok":true}.
  using HeartbeatHook =
      std::function<std::optional<testing::Answer>(const std::string& job_id, const std::string& attempt_id)>;
  void SetHeartbeatHook(HeartbeatHook hook) {
    std::lock_guard lock(mu_);
    heartbeat_hook_ = std::move(hook);
  }

  void Install(testing::FakeJobServer& server) {
    using testing::Answer;
    using testing::RecordedRequest;
    server.Handle("GET", "/api/client/v1/config", [this](const RecordedRequest&) {
      if (runtime_.is_null()) return Answer::Json(404, R"({"error":"not_found"})");
      return Answer::Json(200, runtime_.dump());
    });
    server.Handle("POST", "/api/client/v1/jobs/lease", [this](const RecordedRequest&) { return Lease(); });
    server.Handle("POST", "/api/client/v1/dedupe/claim",
                  [](const RecordedRequest&) { return Answer::Json(200, R"({"status":"CLAIMED","claim_id":"c"})"); });
    server.Handle("POST", "/api/client/v1/jobs/*/heartbeat", [this](const RecordedRequest& r) { return Beat(r); });
    server.Handle("POST", "/api/client/v1/jobs/*/complete", [this](const RecordedRequest& r) { return Complete(r); });
  }

  std::size_t Size() const { return jobs_.size(); }

  // From now on every lease is answered without a job.
  void StopLeasing() { LeaseUpTo(0); }
  // From now on only the first n jobs are leased; a lease finds no job once
  // those have closed (all of them are leased until this is called).
  void LeaseUpTo(std::size_t n) {
    std::lock_guard lock(mu_);
    lease_limit_ = n;
  }
  // Every job that was ever leased has closed.
  bool LeasedClosed() const {
    std::lock_guard lock(mu_);
    return std::all_of(state_.begin(), state_.end(), [](const State& s) { return s.attempts.empty() || s.closed; });
  }

  bool Closed(std::size_t i) const {
    std::lock_guard lock(mu_);
    return state_[i].closed;
  }
  bool AllClosed() const {
    std::lock_guard lock(mu_);
    return std::all_of(state_.begin(), state_.end(), [](const State& s) { return s.closed; });
  }
  // Attempts handed out for job i, oldest first.
  std::vector<std::string> Attempts(std::size_t i) const {
    std::lock_guard lock(mu_);
    return state_[i].attempts;
  }
  int AcceptedSuccesses(std::size_t i) const {
    std::lock_guard lock(mu_);
    return state_[i].accepted_successes;
  }
  int DoubleSuccesses() const {
    std::lock_guard lock(mu_);
    return double_successes_;
  }
  std::vector<BookReport> Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::vector<BookReport> ReportsOf(const std::string& attempt) const {
    std::lock_guard lock(mu_);
    std::vector<BookReport> out;
    for (const auto& r : reports_) {
      if (r.attempt_id == attempt) out.push_back(r);
    }
    return out;
  }
  // The accepted report that closed job i, if any.
  std::optional<BookReport> Final(std::size_t i) const {
    std::lock_guard lock(mu_);
    for (const auto& r : reports_) {
      if (r.job_id == jobs_[i].id && r.answer == 200 && (one_shot_ || r.status == "SUCCESS")) return r;
    }
    return std::nullopt;
  }

 private:
  struct State {
    std::vector<std::string> attempts;
    std::set<std::string> reported;  // attempts with an accepted report
    int accepted_successes = 0;
    bool closed = false;
  };

  std::optional<std::size_t> IndexOf(const std::string& id) const {
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      if (jobs_[i].id == id) return i;
    }
    return std::nullopt;
  }

  static std::string JobIDFromPath(const std::string& path) {
    // /api/client/v1/jobs/<id>/<call>
    const std::string prefix = "/api/client/v1/jobs/";
    std::string rest = path.substr(prefix.size());
    return rest.substr(0, rest.find('/'));
  }

  testing::Answer Lease() {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < std::min(lease_limit_, jobs_.size()); ++i) {
      if (state_[i].closed) continue;
      const std::string attempt = fmt::format("{}-a{}", jobs_[i].id, state_[i].attempts.size() + 1);
      state_[i].attempts.push_back(attempt);
      nlohmann::json job = {
          {"job_id", jobs_[i].id},
          {"type", "download"},
          {"lease", {{"attempt_id", attempt}, {"expires_at", nullptr}}},
          {"payload",
           {{"download", {{"instruction", jobs_[i].instruction}, {"download_path", jobs_[i].download_path}}}}}};
      return testing::Answer::Json(200, nlohmann::json{{"job", job}}.dump());
    }
    return testing::Answer::Json(200, R"({"job":null,"retry_after_seconds":1})");
  }

  testing::Answer Beat(const testing::RecordedRequest& r) {
    HeartbeatHook hook;
    {
      std::lock_guard lock(mu_);
      hook = heartbeat_hook_;
    }
    if (hook) {
      const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
      const std::string attempt = body.is_object() ? body.value("attempt_id", "") : "";
      if (auto a = hook(JobIDFromPath(r.path), attempt)) return *a;
    }
    return testing::Answer::Json(200, R"({"ok":true})");
  }

  testing::Answer Complete(const testing::RecordedRequest& r) {
    const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    BookReport rep;
    rep.job_id = JobIDFromPath(r.path);
    if (body.is_object()) {
      rep.attempt_id = body.value("attempt_id", "");
      const nlohmann::json result = body.value("result", nlohmann::json::object());
      rep.status = result.value("status", "");
      rep.error = result.value("error", "");
      rep.data = result.value("data", nlohmann::json::object());
    }
    std::lock_guard lock(mu_);
    const std::optional<std::size_t> i = IndexOf(rep.job_id);
    State* st = i ? &state_[*i] : nullptr;
    if (st == nullptr || std::find(st->attempts.begin(), st->attempts.end(), rep.attempt_id) == st->attempts.end()) {
      rep.answer = 404;
    } else if (st->reported.count(rep.attempt_id) != 0) {
      rep.answer = 409;
    } else if (rep.status == "SUCCESS" && st->accepted_successes > 0) {
      ++double_successes_;
      rep.answer = 409;
    } else {
      st->reported.insert(rep.attempt_id);
      rep.answer = 200;
      if (rep.status == "SUCCESS") ++st->accepted_successes;
      if (rep.status == "SUCCESS" || one_shot_) st->closed = true;
    }
    reports_.push_back(rep);
    switch (rep.answer) {
      case 200:
        return testing::Answer::Json(200, "{}");
      case 404:
        return testing::Answer::Json(404, R"({"error":"attempt_not_found"})");
      default:
        return testing::Answer::Json(409, R"({"error":"attempt_not_open"})");
    }
  }

  const std::vector<BookJob> jobs_;
  const nlohmann::json runtime_;
  const bool one_shot_;
  mutable std::mutex mu_;
  std::vector<State> state_;
  std::vector<BookReport> reports_;
  int double_successes_ = 0;
  std::size_t lease_limit_ = SIZE_MAX;
  HeartbeatHook heartbeat_hook_;
};

// ----- fault proxy -----------------------------------------------------------

enum class Fault {
  kNone,        // forwarded, answer relayed
  kStatus503,   // answered 503 by the proxy; the server never sees the call
  kReset,       // the connection is reset once the request is read; never forwarded
  kNoAnswer,    // held for a while, then closed without an answer; never forwarded
  kSlow,        // forwarded after a delay; the answer arrives late but whole
  kLostAnswer,  // forwarded and answered by the server, then the connection is reset
  kTruncated,   // forwarded; the answer is cut off half-way through its body
  kHang,        // held without an answer until the client gives up
};

inline const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kNone:
      return "none";
    case Fault::kStatus503:
      return "503";
    case Fault::kReset:
      return "reset";
    case Fault::kNoAnswer:
      return "no answer";
    case Fault::kSlow:
      return "slow answer";
    case Fault::kLostAnswer:
      return "answer lost";
    case Fault::kTruncated:
      return "truncated answer";
    case Fault::kHang:
      return "hang";
  }
  return "?";
}

struct FaultTimings {
  std::chrono::milliseconds slow{1500};       // the delay of a slow answer
  std::chrono::milliseconds no_answer{2000};  // how long a call without answer is held
};

class FaultProxy {
 public:
  struct Call {
    std::string method;
    std::string path;
    Fault fault = Fault::kNone;
    int status = 0;          // the answer's status as relayed, 0 when none was
    std::string answer;      // the answer's body as relayed whole, empty otherwise
    bool delivered = false;  // the whole answer went back to the client
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point ended;  // when the client saw the end of the exchange
  };
  using Plan = std::function<Fault(const std::string& method, const std::string& path)>;

  FaultProxy(int upstream_port, Plan plan, FaultTimings timings = {})
      : upstream_port_(upstream_port), plan_(std::move(plan)), timings_(timings) {
    if (::pipe(stop_pipe_) != 0) throw std::runtime_error("fault proxy: pipe");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("fault proxy: cannot listen on 127.0.0.1");
    }
    // Accepting never blocks (AcceptLoop accepts under the lock).
    ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~FaultProxy() {
    stopping_ = true;
    (void)!::write(stop_pipe_[1], "x", 1);
    if (accept_thread_.joinable()) accept_thread_.join();
    std::list<Conn> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (Conn& c : conns) c.thread.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The calls whose exchange has ended, in the order they ended.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // How many requests for path have been read so far, ended or not.
  std::size_t Seen(const std::string& path) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(seen_.begin(), seen_.end(), path));
  }
  // No connection is being served and none waits to be accepted. Once the
  // client has ended, whatever it sent has then reached the server (and been
  // answered) or never will: a request of a killed client cannot land later.
  bool Idle() const {
    std::lock_guard lock(mu_);
    pollfd p{listen_fd_, POLLIN, 0};
    return std::all_of(conns_.begin(), conns_.end(), [](const Conn& c) { return c.served; }) &&
           ::poll(&p, 1, 0) == 0;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Waits until fd is readable, the proxy stops or the deadline passes.
  bool Readable(int fd, Clock::time_point deadline) const {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      const int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 1000)));
      if (n < 0 && errno != EINTR) return false;
      if (p[1].revents != 0) return false;
      if (p[0].revents != 0) return true;
    }
  }
  // Sleeps for d, or less when the proxy stops.
  void Pause(std::chrono::milliseconds d) const {
    pollfd p{stop_pipe_[0], POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(d.count()));
  }
  static bool SendAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  static void Reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void AcceptLoop() {
    while (!stopping_) {
      if (!Readable(listen_fd_, Clock::now() + std::chrono::hours(1))) continue;
      std::vector<std::thread> ended;
      {
        // Accepted and listed under one lock, so that Idle sees every
        // connection either waiting or listed.
        std::lock_guard lock(mu_);
        if (const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
          Conn& conn = conns_.emplace_back();
          conn.thread = std::thread([this, fd, c = &conn] {
            Serve(fd);
            std::lock_guard done(mu_);
            c->served = true;
          });
        }
        // The threads of served connections are joined as we go: a long run
        // makes thousands.
        for (auto it = conns_.begin(); it != conns_.end();) {
          if (!it->served) {
            ++it;
            continue;
          }
          ended.push_back(std::move(it->thread));
          it = conns_.erase(it);
        }
      }
      for (auto& t : ended) t.join();
    }
  }

  // One request per connection: every answer the proxy relays or makes says
  // "Connection: close" (the fake job server closes after each exchange).
  void Serve(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request;
    std::size_t head_end = std::string::npos;
    std::size_t need = 0;
    char buf[16384];
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (head_end == std::string::npos || request.size() < need) {
      if (!Readable(fd, deadline)) {
        ::close(fd);
        return;
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      request.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
        const std::string head = Lower(request.substr(0, head_end));
        std::size_t length = 0;
        if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
          length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
        }
        need = head_end + 4 + length;
      }
    }
    Call call;
    call.started = Clock::now();
    {
      const std::string line = request.substr(0, request.find("\r\n"));
      const std::size_t sp1 = line.find(' ');
      const std::size_t sp2 = line.find(' ', sp1 + 1);
      call.method = line.substr(0, sp1);
      const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      call.path = target.substr(0, target.find('?'));
    }
    call.fault = plan_(call.method, call.path);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(call.path);
    }
    Exchange(fd, request, call);
    call.ended = Clock::now();
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  void Exchange(int fd, const std::string& request, Call& call) {
    switch (call.fault) {
      case Fault::kStatus503: {
        const std::string body = R"({"error":"service_unavailable"})";
        const std::string answer = fmt::format(
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
            "Connection: close\r\n\r\n{}",
            body.size(), body);
        call.status = 503;
        call.delivered = SendAll(fd, answer.data(), answer.size());
        call.answer = body;
        ::close(fd);
        return;
      }
      case Fault::kReset:
        Reset(fd);
        return;
      case Fault::kNoAnswer:
        Pause(timings_.no_answer);
        ::close(fd);
        return;
      case Fault::kHang: {
        // Until the client closes its end (its time-out) or the proxy stops.
        char b[256];
        while (Readable(fd, Clock::now() + std::chrono::hours(1))) {
          if (::recv(fd, b, sizeof b, 0) <= 0) break;
        }
        ::close(fd);
        return;
      }
      case Fault::kSlow:
        Pause(timings_.slow);
        break;
      case Fault::kNone:
      case Fault::kLostAnswer:
      case Fault::kTruncated:
        break;
    }
    std::optional<std::string> answer = Forward(request);
    if (!answer) {
      Reset(fd);
      return;
    }
    const std::size_t head_end = answer->find("\r\n\r\n");
    const std::size_t body_at = head_end == std::string::npos ? answer->size() : head_end + 4;
    const int status = std::atoi(answer->c_str() + std::min<std::size_t>(answer->size(), 9));
    if (call.fault == Fault::kLostAnswer) {
      Reset(fd);
      return;
    }
    if (call.fault == Fault::kTruncated) {
      const std::size_t body_size = answer->size() - body_at;
      (void)SendAll(fd, answer->data(), body_at + body_size / 2);
      ::close(fd);
      return;
    }
    call.status = status;
    call.delivered = SendAll(fd, answer->data(), answer->size());
    call.answer = answer->substr(body_at);
    // Let the client read the whole answer before the close.
    ::shutdown(fd, SHUT_WR);
    char b[256];
    while (Readable(fd, Clock::now() + std::chrono::seconds(2))) {
      if (::recv(fd, b, sizeof b, 0) <= 0) break;
    }
    ::close(fd);
  }

  // The fake job server's whole answer (it closes after each exchange).
  std::optional<std::string> Forward(const std::string& request) const {
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !SendAll(up, request.data(), request.size())) {
      ::close(up);
      return std::nullopt;
    }
    std::string answer;
    char buf[16384];
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Readable(up, deadline)) {
      const ssize_t n = ::recv(up, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(up);
    if (answer.empty()) return std::nullopt;
    return answer;
  }

  const int upstream_port_;
  const Plan plan_;
  const FaultTimings timings_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  struct Conn {
    std::thread thread;
    bool served = false;  // the thread has done all it does
  };
  std::list<Conn> conns_;  // a node stays put while its thread runs
  std::vector<Call> calls_;
  std::vector<std::string> seen_;
};

}  // namespace ferrovane::e2e
