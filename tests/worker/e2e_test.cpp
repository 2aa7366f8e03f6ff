// The job runner end to end, in process: the fake job server, real nginx
// for HTTP, real ngircd and iroffer for XDCC. Clocks run ten times faster
// (a heartbeat period of 1 s is 100 ms here); the transfers run for real.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "base/http.h"
#include "download/transfer.h"
#include "supervise_fakes.h"
#include "support/bytes.h"
#include "support/fake_job_server.h"
#include "support/iroffer.h"
#include "support/nginx.h"
#include "support/ngircd.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "worker/runner.h"
#include "worker/stop.h"

namespace ferrovane::worker {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ferrovane::testing::Answer;
using ferrovane::testing::FakeJobServer;
using ferrovane::testing::kComplete;
using ferrovane::testing::kDedupeClaim;
using ferrovane::testing::kHeartbeat;
using ferrovane::testing::kLease;
using ferrovane::testing::RandomBytes;
using ferrovane::testing::RecordedRequest;
using ferrovane::testing::TempDir;
using testing::LogCapture;
using testing::RecordingObserver;


// A transfer whose first fetch runs on to its end whatever becomes of its job.
class SlowToNotice final : public download::Transfer {
 public:
  // calls is shared with the test, which reads it afterwards to count fetches across every wrapped
  // transfer.
  SlowToNotice(std::shared_ptr<const download::Transfer> real, std::shared_ptr<std::atomic<int>> calls)
      : real_(std::move(real)), calls_(std::move(calls)) {}
  std::int64_t ExpectedSize() const override { return real_->ExpectedSize(); }
  // fetch_add returns the old value, so exactly one call ever sees 0, even across threads. That
  // first fetch gets WithoutCancel(ctx): ending its job does not stop it. Every later fetch gets
  // ctx as is.
  download::Outcome Fetch(const base::Ctx& ctx, const download::Destination& dest,
                          std::shared_ptr<download::Progress> p, base::RateLimit limit) const override {
    const base::Ctx use = calls_->fetch_add(1) == 0 ? base::WithoutCancel(ctx) : ctx;
    return real_->Fetch(use, dest, std::move(p), limit);
  }

 private:
  std::shared_ptr<const download::Transfer> real_;
  std::shared_ptr<std::atomic<int>> calls_;
};

// The instruction is spliced in unquoted, so it must be valid JSON object text; expires_at is
// always null.
std::string LeaseBody(const std::string& job_id, const std::string& attempt, const std::string& instruction) {
  return R"({"job":{"job_id":")" + job_id + R"(","type":"download","lease":{"attempt_id":")" + attempt +
         R"(","expires_at":null},"payload":{"download":{"instruction":)" + instruction + "}}}}";
}

// Everything below dir, relative, sorted.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> out;
  // Directories are listed too, so a download into films/ gives {"films", "films/movie.bin"}.
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Parses a recorded request body; nlohmann::json::parse throws if the body is not JSON.
nlohmann::json Body(const RecordedRequest& r) { return nlohmann::json::parse(r.body); }

// The job server's side of one run: leases from a list (then the run is
// stopped), claims granted, heartbeats and completions answered 200 unless a
// test says otherwise.
class Scenario {
 public:
  Scenario() {
    std::tie(ctx_, stop_) = base::WithCancelCause(base::Context::Background());
    // Hands out leases first in, first out, under mu_, because the server calls this from its own
    // thread. Once the list is empty, it stops the run with kCancelled and answers no job with an
    // hour's retry. Every Run therefore ends in kCancelled when the work is done.
    server.Handle("POST", kLease, [this](const RecordedRequest&) {
      std::lock_guard lock(mu_);
      if (leases_.empty()) {
        stop_(base::Error(base::kCancelled));
        return Answer::Json(200, R"({"job":null,"retry_after_seconds":3600})");
      }
      std::string body = leases_.front();
      leases_.erase(leases_.begin());
      return Answer::Json(200, body);
    });
    // Every dedupe claim is granted.
    server.Handle("POST", kDedupeClaim, [](const RecordedRequest&) { return Answer::Json(200, R"({"status":"CLAIMED"})"); });
    server.Handle("POST", kHeartbeat, [](const RecordedRequest&) { return Answer::Json(200, R"({"ok":true})"); });
    server.Handle("POST", kComplete, [](const RecordedRequest&) { return Answer::Json(200, "{}"); });

    runner.API = JobServerFor(api::New(server.BaseURL(), "cid", "tok"));
    // The default period of 1 s is 100 ms on the scaled clock. Tests may call SetHeartbeat again,
    // but only before Run, which copies runner.
    SetHeartbeat(1);
    runner.DLHTTP = std::make_shared<base::HttpClient>();
    runner.ClientID = "cid";
    runner.Folder = testing::HeldFolderAt(dl.path().string());
    runner.Observer = observer;
    // Scales the run's clocks, so heartbeat periods and waits pass ten times faster while
    // transfers keep real speed.
    runner.env = testing::ScaledEnv(10);
  }

  // Runtime settings with this heartbeat period in seconds and a lease
  // extension of 60 s.
  void SetHeartbeat(std::int64_t interval_sec) {
    // All other settings keep their defaults.
    runtime::Config settings;
    settings.HeartbeatIntervalSec = interval_sec;
    settings.HeartbeatExtendSec = 60;
    runner.RuntimeConfig = testing::Settings(settings);
  }

  void AddLease(std::string body) {
    std::lock_guard lock(mu_);
    leases_.push_back(std::move(body));
  }
  // A local stop, for this reason.
  void Stop(StopReason reason) { stop_(StopCause(reason)); }

  // Runs until the leases are used up (or the test stops the run); at most 60 s.
  base::Error Run() {
    // Built from a copy of runner as it is now; later changes to runner do not reach this run.
    auto r = std::make_shared<const Runner>(runner);
    auto done = std::async(std::launch::async, [r, ctx = ctx_] { return r->Run(ctx); });
    // std::async's future blocks in its destructor until the thread ends, so a hung run would hang
    // the test; abort ends it instead.
    if (done.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      std::abort();
    }
    return done.get();
  }

  std::vector<RecordedRequest> Completions() const { return server.RequestsTo("POST", kComplete); }
  // The result in the run's one completion report; null (and a failure) when
  // it made more or fewer.
  nlohmann::json OnlyResult() const {
    const std::vector<RecordedRequest> completions = Completions();
    EXPECT_EQ(completions.size(), 1u) << "completion reports";
    // On a count other than one, the EXPECT above records the failure and a null json is returned.
    return completions.size() == 1 ? Body(completions[0])["result"] : nlohmann::json();
  }
  std::vector<RecordedRequest> Heartbeats() const { return server.RequestsTo("POST", kHeartbeat); }

  LogCapture logs;
  FakeJobServer server;
  TempDir dl;
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  RunnerDeps runner;  // what the run's runner is made with

 private:
  // Guards leases_ between the test thread (AddLease) and the server's lease handler.
  std::mutex mu_;
  std::vector<std::string> leases_;
  base::Ctx ctx_;
  base::CancelCauseFunc stop_;
};

class RunnerHttpE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    content_ = new std::string(RandomBytes(kSize, 7));
    // Serves video.bin at three paths: full speed at the root, 400 KiB/s under /slow/ and 200
    // KiB/s under /slower/. kSize is 819217 bytes, so a fetch takes about 2 s via /slow/ and about
    // 4 s via /slower/.
    site_ = new ferrovane::testing::NginxSite(
        {{"video.bin", *content_}},
        {.extra_locations = "    location /slow/ { alias $ROOT/; limit_rate 400k; }\n"
                            "    location /slower/ { alias $ROOT/; limit_rate 200k; }\n",
         .tls = false,
         .access_log = true});
    nginx_ = site_->nginx.get();
  }
  static void TearDownTestSuite() {
    // Closes pooled connections before nginx goes away.
    base::HttpCloseIdleConnections();
    delete site_;
    site_ = nullptr;
    nginx_ = nullptr;
    delete content_;
  }
  // If nginx failed to start, nginx_ stays null and every test fails here with the site's error.
  void SetUp() override { ASSERT_TRUE(nginx_) << "nginx did not start: " << site_->error; }

  // more is spliced in before the closing brace, so it must begin with a comma, e.g.
  // ,"expected_size":819217.
  static std::string Instruction(const std::string& path, const std::string& output, const std::string& more = "") {
    return R"({"mode":"single","video_url":")" + nginx_->BaseUrl() + path + R"(","quality":{"selected":"1080p"},)" +
           R"("output":)" + output + more + "}";
  }

  static constexpr std::size_t kSize = 800 * 1024 + 17;
  static inline ferrovane::testing::NginxSite* site_ = nullptr;
  static inline ferrovane::testing::Nginx* nginx_ = nullptr;  // site_'s, or null
  static inline std::string* content_ = nullptr;
};

TEST_F(RunnerHttpE2ETest, LeaseDownloadHeartbeatsSuccess) {
  Scenario s;
  // Left by earlier runs: a stale partial file without a record and an orphaned record.
  fs::create_directories(s.dl / "films");
  ferrovane::testing::WriteFile(s.dl / "films" / "old.bin.part", "junk");
  fs::last_write_time(s.dl / "films" / "old.bin.part", fs::file_time_type::clock::now() - std::chrono::hours(8 * 24));
  ferrovane::testing::WriteFile(s.dl / "gone.bin.part.meta.json", R"({"url":"http://x/"})");
  s.AddLease(LeaseBody("j1", "a1",
                       Instruction("/slow/video.bin", R"({"dir":"films","filename_video":"movie.bin"})",
                                   R"(,"expected_size":)" + std::to_string(kSize) + R"(,"dedupe_key":"k1")")));

  base::Error end = s.Run();
  // kCancelled comes from the Scenario's stop once the leases run out, not from a failure.
  EXPECT_TRUE(base::Is(end, base::kCancelled)) << end.Message();

  const std::string final_path = (s.dl / "films" / "movie.bin").string();
  EXPECT_EQ(ferrovane::testing::ReadFile(final_path), *content_);
  // Only the finished file is left: no part file and no record.
  EXPECT_EQ(Listing(s.dl.path()), (std::vector<std::string>{"films", "films/movie.bin"}));
  EXPECT_EQ(s.logs.Matching("cleanup: removed part=1 meta=0 orphan_meta=1 under ").size(), 1u)
      << ::testing::PrintToString(s.logs.Lines());

  auto beats = s.Heartbeats();
  ASSERT_GE(beats.size(), 1u) << "a transfer of about 2 s sees heartbeats every 100 ms";
  const nlohmann::json first = Body(beats.front());
  EXPECT_EQ(beats.front().path, "/api/client/v1/jobs/j1/heartbeat");
  EXPECT_EQ(first["attempt_id"], "a1");
  // From SetHeartbeat's 60 s extension; bytes_total is the instruction's expected_size.
  EXPECT_EQ(first["extend_seconds"], 60);
  EXPECT_EQ(first["dedupe_key"], "k1");
  EXPECT_EQ(first["progress"]["phase"], "downloading");
  EXPECT_EQ(first["progress"]["bytes_total"], kSize);
  const nlohmann::json last = Body(beats.back());
  // Progress never goes backwards between the first and the last heartbeat.
  EXPECT_GE(last["progress"]["bytes_done"].get<std::int64_t>(), first["progress"]["bytes_done"].get<std::int64_t>());

  auto completions = s.Completions();
  ASSERT_EQ(completions.size(), 1u);
  const nlohmann::json report = Body(completions[0]);
  EXPECT_EQ(report["attempt_id"], "a1");
  EXPECT_EQ(report["result"]["status"], "SUCCESS");
  EXPECT_FALSE(report["result"].contains("error"));
  EXPECT_EQ(report["result"]["data"]["file_path"], final_path);
  EXPECT_EQ(report["result"]["data"]["bytes"], kSize);
  EXPECT_EQ(report["result"]["data"]["quality_selected"], "1080p");
  EXPECT_EQ(report["result"]["data"]["dedupe_key"], "k1");

  auto events = s.observer->Events();
  // Observer events name files relative to the download folder.
  EXPECT_NE(std::find(events.begin(), events.end(), "DownloadStarted(films/movie.bin)"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "DownloadFinished(films/movie.bin,finished)"), events.end());
}

TEST_F(RunnerHttpE2ETest, ACancelByTheServerMidDownload) {
  Scenario s;
  // Every heartbeat is answered 409 job_canceled, so the first one ends the job. The report is
  // CANCELED with reason CANCELED_BY_SERVER; the server's canceled_at is not echoed.
  s.server.Handle("POST", kHeartbeat, [](const RecordedRequest&) {
    return Answer::Json(409, R"({"error":"job_canceled","canceled_at":"2024-05-01T12:00:00Z"})");
  });
  s.AddLease(LeaseBody("j1", "a1", Instruction("/slow/video.bin", R"({"filename_video":"movie.bin"})")));

  base::Error end = s.Run();
  EXPECT_TRUE(base::Is(end, base::kCancelled)) << end.Message();
  const std::string final_path = (s.dl / "movie.bin").string();
  testing::WaitTaskEnded(final_path);

  // Exactly one heartbeat: the 409 ends heartbeating for that job.
  EXPECT_EQ(s.Heartbeats().size(), 1u);
  EXPECT_EQ(s.OnlyResult(), (nlohmann::json{{"status", "CANCELED"},
                                            {"error", "job_canceled"},
                                            {"data", {{"dedupe_key", ""}, {"reason", "CANCELED_BY_SERVER"}}}}));
  // A server cancel removes the partial file and its record.
  EXPECT_EQ(Listing(s.dl.path()), std::vector<std::string>{}) << "no file, no partial file, no record";
  EXPECT_EQ(s.logs.Matching("download canceled: movie.bin").size(), 1u);
}

TEST_F(RunnerHttpE2ETest, AStopMidDownloadReportsClientPaused) {
  Scenario s;
  // 1000 s scales to 100 s, far longer than the transfer, so the stop meets no heartbeat.
  s.SetHeartbeat(1000);  // no heartbeat races the stop here
  s.AddLease(LeaseBody("j1", "a1", Instruction("/slow/video.bin", R"({"filename_video":"movie.bin"})")));
  const fs::path partial = s.dl / "movie.bin.part";
  // Polls for up to 2000 × 5 ms = 10 s, then stops anyway.
  std::thread stopper([&] {
    // Once bytes arrive, the service pauses the run.
    for (int i = 0; i < 2000; ++i) {
      std::error_code ec;
      // With an error_code, file_size returns (uintmax_t)-1 while the part file does not exist
      // yet, which is > 0; the !ec test keeps that from counting as arrived bytes.
      if (fs::file_size(partial, ec) > 0 && !ec) break;
      std::this_thread::sleep_for(5ms);
    }
    // A pause is reported as RETRYABLE_ERROR client_paused with reason CLIENT_PAUSED, and the
    // partial file is kept.
    s.Stop(StopReason::kPause);
  });
  base::Error end = s.Run();
  stopper.join();
  EXPECT_TRUE(base::Is(end, base::kCancelled)) << end.Message();
  testing::WaitTaskEnded((s.dl / "movie.bin").string());

  EXPECT_EQ(s.OnlyResult(), (nlohmann::json{{"status", "RETRYABLE_ERROR"},
                                            {"error", "client_paused"},
                                            {"data", {{"dedupe_key", ""}, {"reason", "CLIENT_PAUSED"}}}}));
  // The partial file and its record stay for the next attempt to resume.
  EXPECT_EQ(Listing(s.dl.path()), (std::vector<std::string>{"movie.bin.part", "movie.bin.part.meta.json"}));
  auto events = s.observer->Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "DownloadFinished(movie.bin,paused)"), events.end());
}

TEST_F(RunnerHttpE2ETest, ALeaseHandedOutAgainWhileTheOldTaskStillWindsDown) {
  Scenario s;
  // The attempt a1 is lost at its first heartbeat; a2 goes on.
  s.server.Handle("POST", kHeartbeat, [](const RecordedRequest& r) {
    if (r.body.find(R"("attempt_id":"a1")") != std::string::npos) {
      return Answer::Json(409, R"({"error":"attempt_not_open"})");
    }
    return Answer::Json(200, R"({"ok":true})");
  });
  // The first transfer takes its time to notice the end of its job (as an
  // IRC transfer does until its next block): it runs on to its end.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Wraps every transfer the runner makes. The shared counter makes a1's fetch, the first, run on
  // after its job is given up.
  s.runner.MakeTransfer = [calls, http = s.runner.DLHTTP](const download::ParsedInstruction& in)
      -> base::Result<std::shared_ptr<const download::Transfer>> {
    auto real = download::TransferFor(in, {.http = http, .irc_nick = ""});
    if (!real) return real;
    return std::make_shared<const SlowToNotice>(*real, calls);
  };
  // Both attempts write movie.bin. a1 is throttled to about 4 s and a2 is unthrottled, so a2 is
  // leased while a1 is still fetching and must wait for it (logged below).
  s.AddLease(LeaseBody("j1", "a1", Instruction("/slower/video.bin", R"({"filename_video":"movie.bin"})")));
  s.AddLease(LeaseBody("j1", "a2", Instruction("/video.bin", R"({"filename_video":"movie.bin"})")));

  base::Error end = s.Run();
  EXPECT_TRUE(base::Is(end, base::kCancelled)) << end.Message();
  const std::string final_path = (s.dl / "movie.bin").string();
  testing::WaitTaskEnded(final_path);

  // One fetch per attempt.
  EXPECT_EQ(calls->load(), 2);
  EXPECT_EQ(s.logs.Matching("heartbeat 409 attempt_not_open, giving up job=j1 attempt=a1").size(), 1u);
  EXPECT_EQ(s.logs.Matching("download waits for an earlier transfer of " + final_path).size(), 1u);
  auto completions = s.Completions();
  // a1 sends no report after giving up; only a2's success is reported.
  ASSERT_EQ(completions.size(), 1u);
  const nlohmann::json report = Body(completions[0]);
  EXPECT_EQ(report["attempt_id"], "a2");
  EXPECT_EQ(report["result"]["status"], "SUCCESS");
  EXPECT_EQ(report["result"]["data"]["bytes"], kSize);
  EXPECT_EQ(ferrovane::testing::ReadFile(final_path), *content_);
  // Nothing from a1's transfer is left behind.
  EXPECT_EQ(Listing(s.dl.path()), std::vector<std::string>{"movie.bin"});
}

class RunnerXdccE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new TempDir();
    // The pack is 300 KiB + 5 = 307205 bytes, offered by iroffer on the ngircd network.
    content_ = new std::string(RandomBytes(300 * 1024 + 5, 9));
    ferrovane::testing::WriteFile(files_->path() / "pack.bin", *content_);
    net_ = new ferrovane::testing::XdccNetwork({}, {.files = {files_->path() / "pack.bin"}});
    ngircd_ = net_->ngircd.get();
    iroffer_ = net_->iroffer.get();
  }
  static void TearDownTestSuite() {
    delete net_;
    delete files_;
    delete content_;
    net_ = nullptr;
    iroffer_ = nullptr;
    ngircd_ = nullptr;
  }
  // Fails every test in the suite if the IRC network did not start.
  void SetUp() override { ASSERT_TRUE(net_->error.empty()) << net_->error; }

  static inline TempDir* files_ = nullptr;
  static inline std::string* content_ = nullptr;
  static inline ferrovane::testing::XdccNetwork* net_ = nullptr;
  static inline ferrovane::testing::Ngircd* ngircd_ = nullptr;    // net_'s
  static inline ferrovane::testing::Iroffer* iroffer_ = nullptr;  // net_'s
};

TEST_F(RunnerXdccE2ETest, LeaseXdccDownloadSuccess) {
  Scenario s;
  // The nick the fetch uses; its QUIT is looked for in ngircd's log at the end.
  s.runner.IRCNick = "e2efetch";
  // An XDCC partial file of an earlier run (it keeps no record): the transfer
  // writes it again from the first byte.
  ferrovane::testing::WriteFile(s.dl / "pack.bin.part", "stale");
  // expected_size 1 differs from the real 307205 bytes; the heartbeat check below shows it is
  // never reported as the total.
  const std::string instruction = R"({"mode":"xdcc","quality":{},"expected_size":1,"irc":{"host":"127.0.0.1","port":)" +
                                  std::to_string(ngircd_->Port()) + R"(,"channel":"#files","bot":")" +
                                  iroffer_->Nick() + R"(","package":1,"filename":"pack.bin"},)" +
                                  R"("output":{"filename_video":"pack.bin"}})";
  s.AddLease(LeaseBody("x1", "b1", instruction));

  base::Error end = s.Run();
  EXPECT_TRUE(base::Is(end, base::kCancelled)) << end.Message();
  const std::string final_path = (s.dl / "pack.bin").string();

  auto completions = s.Completions();
  // On failure, prints the run's logs and iroffer's output.
  ASSERT_EQ(completions.size(), 1u) << ::testing::PrintToString(s.logs.Lines()) << iroffer_->Output();
  const nlohmann::json report = Body(completions[0]);
  EXPECT_EQ(report["result"]["status"], "SUCCESS") << report.dump();
  EXPECT_EQ(report["result"]["data"]["file_path"], final_path);
  EXPECT_EQ(report["result"]["data"]["bytes"], content_->size());
  // The "stale" part file was written over from the first byte: the result equals the pack
  // exactly.
  EXPECT_EQ(ferrovane::testing::ReadFile(final_path), *content_);
  EXPECT_EQ(Listing(s.dl.path()), std::vector<std::string>{"pack.bin"});
  // The fetch's IRC connection is closed after the transfer: ngircd logs its QUIT.
  EXPECT_TRUE(ferrovane::testing::WaitFor([] { return ngircd_->LoggedQuit("e2efetch"); })) << ngircd_->Log();
  // No heartbeat ever carries the instruction's size for an XDCC job.
  for (const RecordedRequest& b : s.Heartbeats()) {
    const nlohmann::json body = Body(b);
    // bytes_total may be missing from a heartbeat; when present it must be the real size, not 1.
    if (body["progress"].contains("bytes_total")) {
      EXPECT_EQ(body["progress"]["bytes_total"], content_->size());
    }
  }
}

}  // namespace
}  // namespace ferrovane::worker
