// A stop from another thread reaches the job loop wherever it waits: in a
// lease call in flight, in the wait after an empty lease, in a report's
// retry wait. Real waits here, cut short by the stop.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "api/client.h"
#include "runner_fakes.h"
#include "support/temp_dir.h"
#include "support/fake_job_server.h"
#include "worker/runner.h"

namespace ferrovane::worker {
namespace {

using namespace std::chrono_literals;
using ferrovane::testing::Answer;
using ferrovane::testing::FakeJobServer;
using ferrovane::testing::Gate;
using ferrovane::testing::kLease;
using testing::LogCapture;
using testing::RecordingObserver;


struct BackgroundRun {
  ferrovane::testing::TempDir dl;
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  base::Ctx ctx;
  base::CancelFunc cancel;
  std::future<base::Error> done;

  void Start(FakeJobServer& server) {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    RunnerDeps d;
    d.API = JobServerFor(api::New(server.BaseURL(), "cid", "tok"));
    d.RuntimeConfig = testing::Settings();
    d.ClientID = "cid";
    d.Folder = testing::HeldFolderAt(dl.path().string());
    d.Observer = observer;
    d.Cleanup = [](const base::Dir&, std::chrono::nanoseconds) -> base::Status { return {}; };
    auto r = std::make_shared<const Runner>(std::move(d));
    done = std::async(std::launch::async, [r, c = ctx] { return r->Run(c); });
  }
  // The run's end after a stop, which must come promptly.
  base::Error StopAndWait() {
    cancel();
    if (done.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end after the stop";
      std::abort();
    }
    return done.get();
  }
};

TEST(JobLoopConcurrentTest, StopDuringTheWaitAfterAnEmptyLease) {
  LogCapture logs;
  FakeJobServer server;
  // An hour's wait (a huge value saturates to a long wait, never a busy loop).
  server.Handle("POST", kLease, [](const auto&) {
    return Answer::Json(200, R"({"retry_after_seconds":9223372036854775807})");
  });
  BackgroundRun run;
  run.Start(server);
  ASSERT_TRUE(server.WaitForRequests(1, 10s));
  std::this_thread::sleep_for(20ms);  // into the wait
  base::Error end = run.StopAndWait();
  EXPECT_TRUE(base::Is(end, base::kCancelled));
  EXPECT_EQ(server.RequestsTo("POST", kLease).size(), 1u);
}

TEST(JobLoopConcurrentTest, StopWhileTheLeaseIsInFlight) {
  LogCapture logs;
  FakeJobServer server;
  auto gate = std::make_shared<Gate>();
  Answer held = Answer::Json(200, "{}");
  held.hold = gate;
  server.Enqueue("POST", kLease, held);
  BackgroundRun run;
  run.Start(server);
  ASSERT_TRUE(gate->WaitForWaiting(1, 10s));
  base::Error end = run.StopAndWait();
  gate->Open();
  EXPECT_TRUE(base::Is(end, base::kCancelled));
  auto events = run.observer->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("Poll(false,") && events[0].ends_with("context canceled)")) << events[0];
  EXPECT_TRUE(events[1].starts_with("Error(") && events[1].ends_with("context canceled)")) << events[1];
  auto lines = logs.Matching("lease error: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("context canceled (sleep "), std::string::npos) << lines[0];
}

TEST(JobLoopConcurrentTest, StopDuringAReportRetryWait) {
  LogCapture logs;
  FakeJobServer server;
  server.Enqueue("POST", kLease,
                 Answer::Json(200, R"({"job":{"job_id":"j1","type":"download","lease":{"attempt_id":"a1"},"payload":{}}})"));
  server.Handle("POST", kLease, [](const auto&) { return Answer::Json(200, "{}"); });
  server.Handle("POST", "/api/client/v1/jobs/*/complete", [](const auto&) { return Answer::Json(503, "{}"); });
  BackgroundRun run;
  run.Start(server);
  ASSERT_TRUE(server.WaitForRequests(2, 10s));  // the lease and the first report
  std::this_thread::sleep_for(20ms);          // into the 2 s retry wait
  base::Error end = run.StopAndWait();
  EXPECT_TRUE(base::Is(end, base::kCancelled));
  EXPECT_EQ(server.RequestsTo("POST", "/api/client/v1/jobs/j1/complete").size(), 1u);
  EXPECT_EQ(logs.Matching("complete retry 1/3 failed job=j1 attempt=a1 status=FAILED err=").size(), 1u);
}

}  // namespace
}  // namespace ferrovane::worker
