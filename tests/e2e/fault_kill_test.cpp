// The agent killed with SIGKILL at random points and started again: fifty
// HTTP downloads from a slow nginx, each cut at least once, must all end as
// whole files that match their checksums, with no file ever moved into place
// short and every partial file a true prefix of its source (more rounds of
// fifty with FERROVANE_FAULT_ROUNDS); and a settings file written over and
// over while the agent is killed must always parse.

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "fault_support.h"
#include "support/nginx.h"

namespace ferrovane::e2e {
namespace {

using testing::Nginx;

// Where the kills of a run landed, and what came of them.
struct KillFigures {
  int kills = 0;         // one in each download
  int startup = 0;       // one more, now and then, while the agent starts
  int before_body = 0;   // the job leased, no byte of its body yet
  int mid_body = 0;      // part of the body in the partial file
  int after_move = 0;    // the file moved into place, not yet reported
  int after_report = 0;  // the job reported
  int resumed = 0;       // transfers that went on by range (answered 206)
  int corrupted = 0;     // final files that do not match their source

  KillFigures& operator+=(const KillFigures& o) {
    kills += o.kills;
    startup += o.startup;
    before_body += o.before_body;
    mid_body += o.mid_body;
    after_move += o.after_move;
    after_report += o.after_report;
    resumed += o.resumed;
    corrupted += o.corrupted;
    return *this;
  }
  std::string Describe() const {
    return fmt::format(
        "kills={} (one in each of {} downloads) + {} during start-up; at the kill: {} before the body, {} mid-body, "
        "{} moved but not reported, {} reported; resumed by range: {}; corrupted files: {}",
        kills + startup, kills, startup, before_body, mid_body, after_move, after_report, resumed, corrupted);
  }
};

class FaultKillTest : public E2ETest {
 protected:
  // Fifty downloads into a folder of the round's own, each cut by a kill at
  // a random point, then a last start that works off the rest.
  void KillRound(int round, Nginx& nginx, FaultProxy& proxy, std::mt19937_64& rng, KillFigures& figures);

  TempDir www_;
};

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::int64_t SizeOr(const fs::path& p, std::int64_t fallback) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? fallback : static_cast<std::int64_t>(n);
}

// Watches the download folder from the outside, every millisecond or so:
// a final file must be whole the first time it is seen (the move into place
// is the last step), and must match its checksum.
class FolderWatch {
 public:
  FolderWatch(fs::path dir, const std::map<std::string, std::string>* contents)
      : dir_(std::move(dir)), contents_(contents), thread_([this] { Run(); }) {}
  ~FolderWatch() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> Violations() const {
    std::lock_guard lock(mu_);
    return violations_;
  }

 private:
  void Run() {
    while (!stop_) {
      std::error_code ec;
      for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A record is replaced through a temporary file beside it.
        if (EndsWith(name, ".part") || EndsWith(name, ".part.meta.json") || EndsWith(name, ".part.meta.json.tmp") ||
            seen_.count(name) != 0) {
          continue;
        }
        seen_.insert(name);
        const auto want = contents_->find(name);
        std::lock_guard lock(mu_);
        if (want == contents_->end()) {
          violations_.push_back("unexpected file " + name);
          continue;
        }
        const std::string got = testing::ReadFile(it->path());
        if (got.size() != want->second.size()) {
          violations_.push_back(
              fmt::format("{} moved into place with {} of {} bytes", name, got.size(), want->second.size()));
        } else if (Checksum(got) != Checksum(want->second)) {
          violations_.push_back(name + " moved into place with wrong content");
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  const fs::path dir_;
  const std::map<std::string, std::string>* contents_;
  std::set<std::string> seen_;
  mutable std::mutex mu_;
  std::vector<std::string> violations_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};


void FaultKillTest::KillRound(int round, Nginx& nginx, FaultProxy& proxy, std::mt19937_64& rng,
                              KillFigures& figures) {
  constexpr int kJobs = 50;
  constexpr double kRate = 128 * 1024;
  const std::string tag = fmt::format("r{:02}", round);
  const fs::path source_dir = www_ / "slow" / tag;
  const fs::path dir = home_ / ("downloads-" + tag);
  fs::create_directories(source_dir);
  fs::create_directories(dir);
  std::vector<BookJob> jobs;
  std::map<std::string, std::string> contents;  // final name -> content
  std::vector<std::string> names;
  for (int i = 0; i < kJobs; ++i) {
    const std::string name = fmt::format("f{:02}.bin", i);
    const std::size_t size = 24 * 1024 + rng() % (72 * 1024);
    contents[name] = RandomBytes(rng, size);
    testing::WriteFile(source_dir / name, contents[name]);
    jobs.push_back(HttpJob(fmt::format("{}-j{:02}", tag, i), fmt::format("{}/slow/{}/{}", nginx.BaseUrl(), tag, name),
                           name, static_cast<std::int64_t>(size)));
    names.push_back(name);
  }
  JobBook book(jobs, nullptr);
  book.Install(server_);
  WriteSettings({{"server_base_url", proxy.BaseURL()}, {"download_dir", dir.string()}});
  FolderWatch watch(dir, &contents);
  std::size_t resumed_before = 0;
  for (const auto& r : nginx.AccessLog()) resumed_before += r.status == 206 ? 1 : 0;

  // After every kill: the final files present are whole and right, and every
  // partial file holds the first bytes of its source and nothing else.
  std::vector<std::string> damage;
  auto inspect = [&](const std::string& when) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // A kill mid-write leaves the temporary record (the next start's
      // cleanup removes it), never a record that cannot be read.
      if (EndsWith(name, ".part.meta.json.tmp")) continue;
      if (EndsWith(name, ".part.meta.json")) {
        const nlohmann::json record = nlohmann::json::parse(testing::ReadFile(it->path()), nullptr, false);
        if (record.is_discarded() || !record.is_object() || record.value("url", "").empty()) {
          damage.push_back(fmt::format("{}: {} cannot be read: \"{}\"", when, name, testing::ReadFile(it->path())));
        }
        continue;
      }
      const bool partial = EndsWith(name, ".part");
      const std::string base = partial ? name.substr(0, name.size() - 5) : name;
      const auto want = contents.find(base);
      if (want == contents.end()) {
        damage.push_back(when + ": unexpected file " + name);
        continue;
      }
      const std::string got = testing::ReadFile(it->path());
      if (partial) {
        if (got.size() > want->second.size() || want->second.compare(0, got.size(), got) != 0) {
          damage.push_back(fmt::format("{}: {} ({} bytes) is not a prefix of its source", when, name, got.size()));
        }
      } else if (Checksum(got) != Checksum(want->second)) {
        damage.push_back(fmt::format("{}: {} has {} bytes and the wrong checksum", when, name, got.size()));
      }
    }
  };

  KillFigures f;
  std::unique_ptr<Process> agent;
  auto launch = [&] {
    agent = Launch({"--headless"});
    ASSERT_TRUE(agent);
  };
  // Once the killed agent is gone, every request it had sent has reached the
  // job server (or never will) before anything is counted or started: a late
  // report would otherwise close a job that the next start already leased.
  auto kill_agent = [&] {
    ASSERT_TRUE(agent->Signal(SIGKILL));
    const std::optional<ExitStatus> st = agent->Wait(kExitWait);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL) << st->Describe() << "\n" << agent->Stderr();
    agent.reset();
    ASSERT_TRUE(WaitUntil([&] { return proxy.Idle(); }, kExitWait)) << "a request of the killed agent hangs";
  };

  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(fmt::format("download {}", i));
    // No job beyond this one is leased: an agent that ran on into the next
    // job could finish it before its own download began, and it would then
    // never be cut (nor leased again).
    book.LeaseUpTo(static_cast<std::size_t>(i) + 1);
    const std::size_t leased_before = book.Attempts(i).size();
    ASSERT_NO_FATAL_FAILURE(launch());
    // Now and then one more kill during the start: the cleanup, the first
    // requests, the resume of the download cut last time.
    if (std::uniform_real_distribution<>(0, 1)(rng) < 0.2) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 120000));
      ASSERT_NO_FATAL_FAILURE(kill_agent());
      ++f.startup;
      inspect(fmt::format("start-up kill before download {}", i));
      ASSERT_NO_FATAL_FAILURE(launch());
    }
    ASSERT_TRUE(WaitUntil([&] { return book.Attempts(i).size() > leased_before; }, 20s))
        << "download " << i << " never leased\n"
        << agent->Stderr();

    const fs::path part = dir / (names[i] + ".part");
    const std::int64_t size = static_cast<std::int64_t>(contents.at(names[i]).size());
    if (std::uniform_real_distribution<>(0, 1)(rng) < 0.6) {
      // When the partial file has reached a random length.
      const std::int64_t at = 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(size - 1));
      WaitUntil([&] { return SizeOr(part, 0) >= at || fs::exists(dir / names[i]); }, 10s);
    } else {
      // At a random moment from the lease to a little past the transfer's end.
      const double transfer = static_cast<double>(size) / kRate;
      std::this_thread::sleep_for(std::chrono::microseconds(
          static_cast<std::int64_t>(std::uniform_real_distribution<>(0, 1.3 * transfer)(rng) * 1e6)));
    }
    ASSERT_NO_FATAL_FAILURE(kill_agent());
    ++f.kills;
    if (book.Closed(i)) {
      ++f.after_report;
    } else if (fs::exists(dir / names[i])) {
      ++f.after_move;
    } else if (SizeOr(part, 0) > 0) {
      ++f.mid_body;
    } else {
      ++f.before_body;
    }
    inspect(fmt::format("kill in download {}", i));
  }

  // The last start works off what is left. The stop comes once the agent has
  // asked for a job, never while it is still starting.
  book.LeaseUpTo(kJobs);
  const std::size_t leases = proxy.Seen(kLease);
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(WaitUntil([&] { return book.AllClosed() && proxy.Seen(kLease) > leases; }, 60s)) << agent->Stderr();
  ASSERT_TRUE(agent->Signal(SIGTERM));
  const ExitStatus st = Ended(*agent);
  EXPECT_TRUE(st.Exited(0)) << st.Describe() << "\n" << agent->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return proxy.Idle(); }, kExitWait)) << "a request of the stopped agent hangs";
  watch.Stop();

  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(names[i]);
    const fs::path final_path = dir / names[i];
    const std::string got = fs::exists(final_path) ? testing::ReadFile(final_path) : std::string();
    if (Checksum(got) != Checksum(contents.at(names[i])) || got.size() != contents.at(names[i]).size()) ++f.corrupted;
    EXPECT_FALSE(fs::exists(dir / (names[i] + ".part")));
    EXPECT_FALSE(fs::exists(dir / (names[i] + ".part.meta.json")));
    EXPECT_FALSE(fs::exists(dir / (names[i] + ".part.meta.json.tmp")));
    EXPECT_EQ(book.AcceptedSuccesses(i), 1);
    const std::optional<BookReport> success = book.Final(i);
    ASSERT_TRUE(success);
    EXPECT_EQ(success->data.value("file_path", ""), final_path.string());
    // A file moved into place by a killed run is reported by the next one as
    // already there; otherwise the report carries the bytes.
    if (success->data.value("reason", "") != "EXISTS") {
      EXPECT_EQ(success->data.value("bytes", std::int64_t{-1}), static_cast<std::int64_t>(contents.at(names[i]).size()));
    }
  }
  EXPECT_EQ(book.DoubleSuccesses(), 0);
  EXPECT_EQ(f.corrupted, 0);
  EXPECT_THAT(damage, ::testing::IsEmpty());
  EXPECT_THAT(watch.Violations(), ::testing::IsEmpty());

  for (const auto& r : nginx.AccessLog()) f.resumed += r.status == 206 ? 1 : 0;
  f.resumed -= static_cast<int>(resumed_before);
  figures = f;
  EXPECT_EQ(f.kills, kJobs);
  // Many kills must have cut a body, or the test proves little (a loaded
  // machine lets some thresholds pass before the kill lands).
  EXPECT_GE(f.mid_body, kJobs / 5) << f.Describe();

  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove_all(source_dir, ec);
}

TEST_F(FaultKillTest, FiftyDownloadsKilledAtRandomPointsEndAsWholeFiles) {
  // 8 KiB per send, 128 KiB/s: bodies arrive in small steps from the first
  // byte on, so a kill lands in the middle of one.
  auto started = Nginx::Start(
      {.root = www_.path(), .extra_locations = "    location /slow/ { limit_rate 128k; sendfile_max_chunk 8k; }\n"});
  if (!started) GTEST_SKIP() << "nginx unavailable: " << started.error().Message();
  std::unique_ptr<Nginx> nginx = std::move(*started);
  std::mt19937_64 rng(RunSeed("kill points"));
  const int rounds = FaultRounds();
  // Passes every call on; it tells when a killed agent's last requests have
  // been served.
  FaultProxy proxy(server_.Port(), [](const std::string&, const std::string&) { return Fault::kNone; });

  KillFigures total;
  int done = 0;
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    SCOPED_TRACE(fmt::format("round {} of {}", round + 1, rounds));
    KillFigures figures;
    KillRound(round, *nginx, proxy, rng, figures);
    if (rounds > 1) std::cout << "[ round    ] " << round + 1 << ": " << figures.Describe() << std::endl;
    total += figures;
    ++done;
  }
  const std::string summary = fmt::format("rounds={}; {}", done, total.Describe());
  std::cout << "[ summary  ] " << summary << "\n";
  RecordProperty("summary", summary);
}

// The suite's name holds "Concurrent": the settings file is written from the
// page's request threads and the pairing thread at once, so this also runs
// under ThreadSanitizer in CI.
class FaultSettingsKillConcurrentTest : public FaultKillTest {};

TEST_F(FaultSettingsKillConcurrentTest, SettingsFileParsesAfterEveryKillDuringItsWrites) {
  std::mt19937_64 rng(RunSeed("settings kill points"));
  // Every re-pair rewrites the file (identity cleared); a pairing approved a
  // second later writes it again (identity stored).
  server_.Handle("POST", kRegisterStart, [](const RecordedRequest&) {
    return Answer::Json(200, R"({"pairing_id":"p1","pairing_code":"KILL-1","expires_at":"2030-01-01T00:00:00Z",)"
                             R"("poll_after_seconds":1})");
  });
  std::atomic<int> approvals{0};
  server_.Handle("POST", kRegisterPoll, [&approvals](const RecordedRequest&) {
    const int n = ++approvals;
    return Answer::Json(200,
                        fmt::format(R"({{"status":"APPROVED","client_id":"cid-{0}","client_token":"tok-{0}"}})", n));
  });
  server_.Handle("POST", kLease, [](const RecordedRequest&) { return Answer::Json(200, kNoJob); });
  WriteSettings();

  constexpr int kRounds = 24;
  int kills = 0;
  std::atomic<int> rewrites{0};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const int port = FreePort();
    std::unique_ptr<Process> p = Launch({fmt::format("--webui-addr=127.0.0.1:{}", port)});
    ASSERT_TRUE(p);
    ASSERT_TRUE(WaitUntil(
        [&] {
          httplib::Client c("127.0.0.1", port);
          auto res = c.Get("/api/status");
          return res && res->status == 200;
        },
        15s))
        << p->Stderr();
    // "Re-pair" pressed in bursts, as fast as the agent answers, with pauses
    // in which a pairing can be approved; the kill comes at a random moment.
    std::atomic<bool> stop{false};
    std::thread presser([&, port, burst_seed = rng()] {
      std::mt19937_64 local(burst_seed);
      httplib::Client c("127.0.0.1", port);
      c.set_connection_timeout(1);
      c.set_read_timeout(2);
      while (!stop) {
        const auto burst_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 + local() % 150);
        while (!stop && std::chrono::steady_clock::now() < burst_end) {
          auto res = c.Post("/api/repair");
          if (res && res->status == 200) ++rewrites;
        }
        for (auto pause = std::chrono::milliseconds(local() % 1300); !stop && pause > 0ms; pause -= 10ms) {
          std::this_thread::sleep_for(10ms);
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 1300));
    ASSERT_TRUE(p->Signal(SIGKILL));
    const std::optional<ExitStatus> st = p->Wait(kExitWait);
    stop = true;
    presser.join();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL) << st->Describe();
    ++kills;

    // One whole record: it parses, keeps what the user set, and holds both
    // halves of an identity or neither.
    const std::string text = Settings();
    const nlohmann::json file = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(file.is_object()) << "round " << round << ": settings file does not parse:\n" << text;
    EXPECT_EQ(file.value("server_base_url", ""), server_.BaseURL()) << text;
    EXPECT_EQ(file.value("download_dir", ""), DownloadDir().string()) << text;
    const bool has_id = !file.value("client_id", "").empty();
    const bool has_token = !file.value("client_token", "").empty();
    EXPECT_EQ(has_id, has_token) << text;
    if (has_id && file.value("client_id", "") != "cid") {
      EXPECT_EQ(file.value("client_token", ""), "tok-" + file.value("client_id", "").substr(4)) << text;
      EXPECT_TRUE(file.contains("paired_at")) << text;
    }
  }
  int leftovers = 0;
  for (const auto& e : fs::directory_iterator(ConfigDir())) {
    if (e.path().filename() != "client.json") ++leftovers;
  }
  const std::string summary = fmt::format(
      "kills={} while re-pairing; settings rewrites answered={}, approvals={}; unparsable files: 0; "
      "temporary files left by killed writes: {}",
      kills, rewrites.load(), approvals.load(), leftovers);
  std::cout << "[ summary  ] " << summary << "\n";
  RecordProperty("summary", summary);
  EXPECT_GE(rewrites.load(), kRounds) << "the kills must come while the file is being rewritten";
}

}  // namespace
}  // namespace ferrovane::e2e
