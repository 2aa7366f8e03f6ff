// The job server failing at every call in turn, seen by the running agent
// through a fault proxy: runtime settings, lease, dedupe claim, heartbeat and
// completion each meet an error status, a reset, no answer, a slow answer, an
// answer lost after the server acted and a truncated answer. The agent must
// keep running, every job it received must end in a report (or, for a lost
// attempt, in none), and no job may be reported twice as a success.

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "fault_support.h"
#include "support/status_page.h"

namespace ferrovane::e2e {
namespace {

using ::testing::HasSubstr;

// The calls of the job protocol by path.
std::string CallOf(const std::string& path) {
  if (path == "/api/client/v1/config") return "config";
  if (path == "/api/client/v1/jobs/lease") return "lease";
  if (path == "/api/client/v1/dedupe/claim") return "claim";
  if (FakeJobServer::Match("/api/client/v1/jobs/*/heartbeat", path)) return "heartbeat";
  if (FakeJobServer::Match("/api/client/v1/jobs/*/complete", path)) return "complete";
  if (path == "/api/client/v1/register/start") return "pairing start";
  if (path == "/api/client/v1/register/poll") return "pairing poll";
  return "other";
}

// Which fault the n-th request of each call gets; requests beyond the list
// pass untouched.
class Schedule {
 public:
  explicit Schedule(std::map<std::string, std::vector<Fault>> plan) : plan_(std::move(plan)) {}

  Fault Next(const std::string& path) {
    std::lock_guard lock(mu_);
    const std::string call = CallOf(path);
    const std::size_t n = seen_[call]++;
    const auto it = plan_.find(call);
    return it != plan_.end() && n < it->second.size() ? it->second[n] : Fault::kNone;
  }
  bool Exhausted() const {
    std::lock_guard lock(mu_);
    for (const auto& [call, faults] : plan_) {
      const auto it = seen_.find(call);
      if (it == seen_.end() || it->second < faults.size()) return false;
    }
    return true;
  }
  std::string Progress() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [call, faults] : plan_) {
      const auto it = seen_.find(call);
      out += fmt::format("{} {}/{}; ", call, it == seen_.end() ? 0 : it->second, faults.size());
    }
    return out;
  }

 private:
  const std::map<std::string, std::vector<Fault>> plan_;
  mutable std::mutex mu_;
  std::map<std::string, std::size_t> seen_;
};

class FaultServerTest : public E2ETest {
 protected:
  // nginx paces "/slow/" at 4 KiB a quarter second from the first byte on.
  // The failure's text when it cannot start.
  std::string StartNginx() {
    std::string err = E2ETest::StartNginx("    location /slow/ { limit_rate 16k; sendfile_max_chunk 4k; }\n");
    if (err.empty()) fs::create_directories(www_ / "slow");
    return err;
  }

  // n jobs of random content, each about 1.2 s long at nginx's pace.
  std::vector<BookJob> MakeJobs(int n, std::mt19937_64& rng) {
    std::vector<BookJob> jobs;
    for (int i = 0; i < n; ++i) {
      const std::string name = fmt::format("s{:02}.bin", i);
      contents_[name] = RandomBytes(rng, 18 * 1024 + rng() % 4096);
      testing::WriteFile(www_ / "slow" / name, contents_[name]);
      jobs.push_back(HttpJob(fmt::format("j{:02}", i), nginx_->BaseUrl() + "/slow/" + name, name,
                             static_cast<std::int64_t>(contents_[name].size())));
    }
    return jobs;
  }

  // The final file of every job that the book closed is there and whole;
  // there is no other.
  void ExpectFilesWhole(const JobBook& book) {
    std::size_t closed = 0;
    for (std::size_t i = 0; i < book.Size(); ++i) {
      if (!book.Closed(i)) continue;
      ++closed;
      const std::string name = fmt::format("s{:02}.bin", i);
      const fs::path p = DownloadDir() / name;
      ASSERT_TRUE(fs::exists(p)) << name;
      EXPECT_EQ(Checksum(testing::ReadFile(p)), Checksum(contents_[name])) << name;
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(DownloadDir())) ++files;
    EXPECT_EQ(files, closed);
  }

  // Heartbeats every second; the rest as the server would send it.
  static nlohmann::json Runtime() {
    return {{"poll_interval_sec", 1},      {"max_parallel_downloads", 1}, {"bandwidth_limit_kib_per_sec", 0},
            {"heartbeat_interval_sec", 1}, {"heartbeat_extend_sec", 600}, {"dedupe_claim_ttl_sec", 1800}};
  }

  std::map<std::string, std::string> contents_;
};

TEST_F(FaultServerTest, EveryCallFailingInTurnLeavesEveryJobReportedOnce) {
  if (const std::string err = StartNginx(); !err.empty()) GTEST_SKIP() << err;
  std::mt19937_64 rng(RunSeed("fault order"));

  // Each call meets every fault, in an order drawn from the seed. A failure
  // is followed by a clean request, so a retry gets through and no back-off
  // or retry wait grows; a slow answer is no failure.
  const std::vector<Fault> kinds = {Fault::kStatus503,  Fault::kReset,     Fault::kNoAnswer,
                                    Fault::kLostAnswer, Fault::kTruncated, Fault::kSlow};
  std::map<std::string, std::vector<Fault>> plan;
  for (const std::string call : {"lease", "claim", "heartbeat", "complete"}) {
    std::vector<Fault> order = kinds;
    std::shuffle(order.begin(), order.end(), rng);
    for (Fault f : order) {
      plan[call].push_back(f);
      if (f != Fault::kSlow) plan[call].push_back(Fault::kNone);
    }
  }
  // The runtime settings are fetched at start-up and then before a lease
  // whenever the last fetch failed (otherwise every 30 s): back to back, the
  // slow (successful) one last.
  {
    std::vector<Fault> order(kinds.begin(), kinds.end() - 1);
    std::shuffle(order.begin(), order.end(), rng);
    order.push_back(Fault::kSlow);
    plan["config"] = order;
  }
  Schedule schedule(plan);
  FaultProxy proxy(
      server_.Port(), [&schedule](const std::string&, const std::string& path) { return schedule.Next(path); },
      FaultTimings{.slow = 1200ms, .no_answer = 1500ms});

  JobBook book(MakeJobs(20, rng), Runtime());
  // One heartbeat, the first of the fourth or a later job (heartbeats come
  // once the runtime settings have been fetched), answers that the attempt
  // is gone: that job is dropped without a report and leased again.
  std::mutex lost_mu;
  std::string lost_job, lost_attempt;
  book.SetHeartbeatHook([&](const std::string& job, const std::string& attempt) -> std::optional<Answer> {
    std::lock_guard lock(lost_mu);
    if (lost_attempt.empty() && job >= "j03") {
      lost_job = job;
      lost_attempt = attempt;
    }
    if (attempt != lost_attempt) return std::nullopt;
    return Answer::Json(404, R"({"error":"attempt_not_found"})");
  });
  book.Install(server_);
  WriteSettings({{"server_base_url", proxy.BaseURL()}});

  std::unique_ptr<Process> p = Launch({"--headless"});
  ASSERT_TRUE(p);
  // Once every fault has been met, no new jobs: those under way finish.
  auto lost_seen = [&] {
    std::lock_guard lock(lost_mu);
    return !lost_attempt.empty();
  };
  ASSERT_TRUE(WaitUntil([&] { return schedule.Exhausted() && lost_seen(); }, 150s)) << schedule.Progress() << "\n"
                                                                                    << p->Stderr();
  book.StopLeasing();
  ASSERT_TRUE(WaitUntil([&] { return book.LeasedClosed(); }, 30s)) << p->Stderr();
  // Still working: it asks for the next job.
  const std::size_t calls = proxy.Calls().size();
  EXPECT_TRUE(WaitUntil([&] { return proxy.Calls().size() > calls; }, 5s));
  EXPECT_TRUE(p->Running());
  ASSERT_TRUE(p->Signal(SIGTERM));
  const ExitStatus st = Ended(*p);
  EXPECT_TRUE(st.Exited(0)) << st.Describe();
  const std::string log = p->Stderr();

  ExpectFilesWhole(book);
  EXPECT_EQ(book.DoubleSuccesses(), 0);
  std::size_t jobs = 0;
  for (std::size_t i = 0; i < book.Size(); ++i) {
    if (book.Attempts(i).empty()) continue;
    ++jobs;
    EXPECT_EQ(book.AcceptedSuccesses(i), 1) << "job " << i;
  }

  // Every attempt the agent received ended in a report, the lost one
  // excepted; every attempt whose lease answer it never got, in none. The
  // reports of one attempt are one report sent again.
  std::set<std::string> delivered;
  for (const auto& c : proxy.Calls()) {
    if (CallOf(c.path) != "lease" || !c.delivered || c.status != 200) continue;
    const nlohmann::json answer = nlohmann::json::parse(c.answer, nullptr, false);
    if (answer.is_object() && answer["job"].is_object())
      delivered.insert(answer["job"]["lease"].value("attempt_id", ""));
  }
  int reported = 0;
  for (std::size_t i = 0; i < book.Size(); ++i) {
    for (const std::string& attempt : book.Attempts(i)) {
      SCOPED_TRACE(attempt);
      const std::vector<BookReport> reports = book.ReportsOf(attempt);
      if (delivered.count(attempt) == 0 || attempt == lost_attempt) {
        EXPECT_THAT(reports, ::testing::IsEmpty());
        continue;
      }
      ASSERT_FALSE(reports.empty()) << log;
      ++reported;
      EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const BookReport& r) { return r.answer == 200; }), 1);
      for (const BookReport& r : reports) {
        EXPECT_EQ(r.status, reports.front().status);
        EXPECT_EQ(r.error, reports.front().error);
      }
    }
  }
  EXPECT_FALSE(lost_attempt.empty()) << "no heartbeat for the lost attempt came";

  // Each fault was met and handled where the design puts it.
  EXPECT_THAT(log, HasSubstr("runtime config refresh failed: "));
  EXPECT_THAT(log, HasSubstr("lease error: "));
  EXPECT_THAT(log, HasSubstr("heartbeat transport error job="));
  EXPECT_THAT(log, HasSubstr("heartbeat non-200 job="));
  EXPECT_THAT(log, HasSubstr(fmt::format("heartbeat 404 attempt_not_found, giving up job={} attempt={}", lost_job,
                                         lost_attempt)));
  EXPECT_THAT(log, HasSubstr("complete retry 1/3 failed job="));
  EXPECT_THAT(log, HasSubstr("complete 409 (late complete), job lost: "));
  const auto reports = book.Reports();
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const BookReport& r) {
    return r.status == "RETRYABLE_ERROR" && r.error.starts_with("dedupe_claim_failed: ");
  }));

  std::map<std::string, int> applied;
  if (std::getenv("FERROVANE_FAULT_TRACE") != nullptr) {
    const auto t0 = proxy.Calls().front().started;
    for (const auto& c : proxy.Calls()) {
      std::cout << fmt::format("{:8.3f} {:8.3f} {} {} {}\n", std::chrono::duration<double>(c.started - t0).count(),
                               std::chrono::duration<double>(c.ended - t0).count(), c.path, FaultName(c.fault),
                               c.status);
    }
  }
  for (const auto& c : proxy.Calls()) {
    if (c.fault != Fault::kNone) ++applied[CallOf(c.path)];
  }
  std::string per_call;
  for (const auto& [call, n] : applied) per_call += fmt::format("{} {}, ", call, n);
  const std::string summary =
      fmt::format("faults applied: {}jobs={} attempts reported={} accepted successes={} double successes={}", per_call,
                  jobs, reported, jobs, book.DoubleSuccesses());
  std::cout << "[ summary  ] " << summary << "\n";
  RecordProperty("summary", summary);
  for (const std::string call : {"config", "lease", "claim", "heartbeat", "complete"}) {
    EXPECT_GE(applied[call], 6) << call;
  }
}

// Web-UI mode without an identity: the pairing's start and poll meet every
// fault in turn. Each failure is shown on the page and ends that pairing;
// the program and its page stay up, the next press of "start" pairs anew,
// and the last pairing goes through.
// The suite's name holds "Concurrent": the pairing threads, the page's
// requests and the service's restarts also run under ThreadSanitizer in CI.
class FaultPairingConcurrentTest : public FaultServerTest {};

TEST_F(FaultPairingConcurrentTest, EachPairingCallFailingInTurnLeavesThePageUpAndPairingPossible) {
  std::mt19937_64 rng(RunSeed("pairing fault order"));
  std::vector<Fault> failures = {Fault::kStatus503, Fault::kReset, Fault::kNoAnswer, Fault::kLostAnswer,
                                 Fault::kTruncated};
  std::shuffle(failures.begin(), failures.end(), rng);
  // The start fails each way, then (slow but whole) succeeds; then each poll
  // fails once, every one after a new, clean start; the last poll is slow.
  std::vector<Fault> starts = failures;
  starts.push_back(Fault::kSlow);
  std::vector<Fault> polls = failures;
  polls.push_back(Fault::kSlow);
  Schedule schedule({{"pairing start", starts}, {"pairing poll", polls}});
  FaultProxy proxy(
      server_.Port(), [&schedule](const std::string&, const std::string& path) { return schedule.Next(path); },
      FaultTimings{.slow = 1200ms, .no_answer = 1500ms});

  std::atomic<int> codes{0};
  server_.Handle("POST", kRegisterStart, [&codes](const RecordedRequest&) {
    const int n = ++codes;
    return testing::PairingStart(fmt::format("p{}", n), fmt::format("CODE-{}", n), 1);
  });
  server_.Handle("POST", kRegisterPoll,
                 [](const RecordedRequest&) { return testing::PairingApproved("cid-web", "tok-web"); });
  server_.Handle("POST", kLease, [](const RecordedRequest&) { return Answer::Json(200, kNoJob); });
  const int port = FreePort();
  std::unique_ptr<Process> p = Launch(
      {"--server", proxy.BaseURL(), "--dir", DownloadDir().string(), fmt::format("--webui-addr=127.0.0.1:{}", port)});
  ASSERT_TRUE(p);
  testing::StatusPage page(port);
  httplib::Client& http = page.http();

  auto calls_to = [&](const char* path) {
    const auto calls = proxy.Calls();  // those whose exchange has ended
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const FaultProxy::Call& c) { return c.path == path; }));
  };
  // Eleven pairings: five that fail at the start request, five that fail at
  // the poll, and the last one.
  const std::size_t pairings = starts.size() + polls.size() - 1;
  std::set<std::string> shown;
  for (std::size_t n = 1; n <= pairings; ++n) {
    SCOPED_TRACE(fmt::format("pairing {}", n));
    // The first pairing begins by itself; each later one with "start".
    ASSERT_TRUE(WaitUntil(
        [&] {
          if (proxy.Seen(kRegisterStart) >= n) return true;
          if (n > 1) http.Post("/api/start");
          std::this_thread::sleep_for(50ms);
          return false;
        },
        20s))
        << p->Stderr();
    if (n == pairings) break;
    // Its failing call ends; the failure is on the page, and nothing runs.
    const bool at_start = n < starts.size();
    ASSERT_TRUE(WaitUntil(
        [&] { return at_start ? calls_to(kRegisterStart) >= n : calls_to(kRegisterPoll) >= n - starts.size() + 1; },
        20s));
    ASSERT_TRUE(WaitUntil(
        [&] {
          const nlohmann::json s = page.Status();
          return s.is_object() && !s.value("pairing_active", true) && !s.value("paired", true) &&
                 !s.value("running", true) && !s.value("pairing_status", "").empty() &&
                 s.value("pairing_status", "") == s.value("last_error", "");
        },
        20s))
        << page.Status().dump() << "\n"
        << p->Stderr();
    shown.insert(page.Status().value("pairing_status", ""));
    ASSERT_TRUE(p->Running());
  }
  ASSERT_TRUE(WaitUntil([&] { return page.Status().value("paired", false); }, 20s))
      << page.Status().dump() << "\n"
      << p->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return !server_.RequestsTo("POST", kLease).empty(); }, 10s)) << p->Stderr();
  EXPECT_EQ(server_.RequestsTo("POST", kLease).front().Header("Authorization").value_or(""), "Client cid-web:tok-web");
  EXPECT_EQ(nlohmann::json::parse(Settings()).value("client_id", ""), "cid-web");
  EXPECT_TRUE(schedule.Exhausted()) << schedule.Progress();
  const std::string summary = fmt::format("pairings={}, failure texts shown: {}", pairings, fmt::join(shown, " | "));
  std::cout << "[ summary  ] " << summary << "\n";
  RecordProperty("summary", summary);
  ASSERT_TRUE(p->Signal(SIGTERM));
  const ExitStatus st = Ended(*p);
  EXPECT_TRUE(st.Exited(0)) << st.Describe();
}

// A real time-out: the first heartbeat hangs until the agent's own 60-second
// bound gives up on it. The transfer goes on meanwhile; the heartbeat is
// tried again and the job reported once.
TEST_F(FaultServerTest, AHeartbeatThatTimesOutIsTriedAgainAndTheJobReported) {
  if (const std::string err = StartNginx(); !err.empty()) GTEST_SKIP() << err;
  std::mt19937_64 rng(RunSeed("content"));
  Schedule schedule({{"heartbeat", {Fault::kHang}}});
  FaultProxy proxy(server_.Port(),
                   [&schedule](const std::string&, const std::string& path) { return schedule.Next(path); });
  JobBook book(MakeJobs(1, rng), Runtime());
  book.Install(server_);
  WriteSettings({{"server_base_url", proxy.BaseURL()}});

  std::unique_ptr<Process> p = Launch({"--headless"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitUntil([&] { return book.AllClosed(); }, 90s)) << p->Stderr();
  EXPECT_TRUE(p->Running());
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_TRUE(Ended(*p).Exited(0));

  ExpectFilesWhole(book);
  const std::vector<FaultProxy::Call> calls = proxy.Calls();
  const auto hung = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.fault == Fault::kHang; });
  ASSERT_NE(hung, calls.end());
  EXPECT_GE(hung->ended - hung->started, 59s);
  EXPECT_THAT(p->Stderr(), HasSubstr("heartbeat transport error job=j00 (try 1/4): "));
  const std::vector<BookReport> reports = book.Reports();
  ASSERT_EQ(reports.size(), 1u) << p->Stderr();
  EXPECT_EQ(reports[0].status, "SUCCESS");
  EXPECT_EQ(book.DoubleSuccesses(), 0);
}

}  // namespace
}  // namespace ferrovane::e2e
