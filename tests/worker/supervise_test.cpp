// The supervised download on a fake clock: when heartbeats fall due, what
// they carry, how the supervisor acts on each answer, and how it retries.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/json.h"
#include "runtime/config_manager.h"
#include "supervise_fakes.h"
#include "support/temp_dir.h"
#include "worker/progress_report.h"
#include "worker/runner.h"

namespace ferrovane::worker {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransfer;
using testing::HeartbeatServer;

// One supervised download against the fakes, with the views these tests read.
struct Harness : testing::SupervisedRun {
  using SupervisedRun::SupervisedRun;

  // Counts one event per sampler tick, the events whose text starts with DownloadProgress.
  std::size_t Samples() const {
    std::size_t n = 0;
    for (const std::string& e : observer->Events()) n += e.starts_with("DownloadProgress") ? 1 : 0;
    return n;
  }
  // The fake clock's elapsed time at each heartbeat, in the order the server saw them.
  std::vector<std::chrono::nanoseconds> BeatTimes() const {
    std::vector<std::chrono::nanoseconds> out;
    for (const auto& b : server->beats) out.push_back(b.at);
    return out;
  }
  // EndAt's event returns true, so the supervisor's wait ends at that moment of fake time, with
  // the transfer finished and the record set to these bytes.
  void EndOK(std::chrono::nanoseconds at, std::int64_t bytes = 100) {
    clock.EndAt(at, [t = transfer, bytes] { t->FinishOK(bytes); });
  }
  // Writes a small file in the run's directory, which stands in for a partial download or its
  // record.
  void Touch(const std::string& name) { ferrovane::testing::WriteFile(dir / name, "x"); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir / name); }
};

// ---------------------------------------------------------------------------
// Timing

TEST(HeartbeatTimingTest, NoneWhenTheTransferEndsWithinTheFirstPeriod) {
  Harness h;
  // The default period is 10 s, so the end at 9.9 s comes 100 ms before the first heartbeat would
  // fall due.
  h.EndOK(9900ms);
  ASSERT_TRUE(h.Run());
  EXPECT_TRUE(h.server->beats.empty());
  // A sample every 250 ms until the end: 250 ms ... 9750 ms.
  EXPECT_EQ(h.Samples(), 39u);
  ASSERT_EQ(h.server->completions.size(), 1u);
  EXPECT_EQ(h.server->completions[0].req.Result.Status, "SUCCESS");
}

TEST(HeartbeatTimingTest, TheFirstFallsDueOnePeriodInThenEveryPeriod) {
  Harness h;
  // Ending at 25 s leaves room for beats at 10 s and 20 s; the one at 30 s never falls due.
  h.EndOK(25s);
  ASSERT_TRUE(h.Run());
  EXPECT_EQ(h.BeatTimes(), (std::vector<std::chrono::nanoseconds>{10s, 20s}));
  for (const auto& b : h.server->beats) {
    EXPECT_EQ(b.job_id, "j1");
    EXPECT_EQ(b.req.ClientID, "cid");
    EXPECT_EQ(b.req.AttemptID, "a1");
    // 300 is the lease extension that SetHeartbeat puts into the settings.
    EXPECT_EQ(b.req.ExtendSeconds, 300);
    EXPECT_EQ(b.req.DedupeKey, "k1");
    EXPECT_FALSE(b.ctx_done);
  }
}

TEST(HeartbeatTimingTest, APeriodOfZeroOrLessMeansTwentySeconds) {
  // Every non-positive period, including the smallest int64, counts as 20 s. A transfer ending at
  // 45 s therefore sees beats at 20 s and 40 s.
  for (std::int64_t interval : {std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(interval);
    Harness h;
    h.SetHeartbeat(interval);
    h.EndOK(45s);
    ASSERT_TRUE(h.Run());
    EXPECT_EQ(h.BeatTimes(), (std::vector<std::chrono::nanoseconds>{20s, 40s}));
  }
}

TEST(HeartbeatTimingTest, ThePeriodAndExtensionAreReadOnceAtTheStart) {
  Harness h;
  runtime::Config initial;
  initial.HeartbeatIntervalSec = 10;
  initial.HeartbeatExtendSec = 111;
  // The holder starts from initial (10 s, 111 s), and its refresh source always answers 3 s and
  // 999 s.
  auto holder = std::make_shared<runtime::ConfigManager>(
      [](const base::Ctx&) -> base::Result<std::optional<api::RuntimeConfigResponse>> {
        api::RuntimeConfigResponse r;
        r.HeartbeatIntervalSec = 3;
        r.HeartbeatExtendSec = 999;
        return r;
      },
      initial, nullptr);
  h.deps.RuntimeConfig = holder;
  // The refresh runs at 5 s, after the supervisor has started and before the first beat.
  h.clock.At(5s, [&] { ASSERT_TRUE(holder->Refresh(base::Context::Background())); });
  h.EndOK(25s);
  ASSERT_TRUE(h.Run());
  // This shows the refresh took effect, so the unchanged beat times and extensions prove the
  // supervisor never read the settings again.
  EXPECT_EQ(holder->Current().HeartbeatIntervalSec, 3);
  EXPECT_EQ(h.BeatTimes(), (std::vector<std::chrono::nanoseconds>{10s, 20s}));
  for (const auto& b : h.server->beats) EXPECT_EQ(b.req.ExtendSeconds, 111);
}

TEST(HeartbeatTimingTest, BeatsMissedDuringRetriesAreNotQueued) {
  Harness h;
  // Four failures use up all four tries of the first heartbeat.
  for (int i = 0; i < 4; ++i) h.server->heartbeats.push_back(HeartbeatServer::Failure("boom"));
  h.EndOK(35s);
  ASSERT_TRUE(h.Run());
  // Tries at 10, 12, 17 and 27 s; the beat of 20 s waits and is served at
  // 27 s, the one of 30 s comes on time; nothing else piles up.
  EXPECT_EQ(h.BeatTimes(), (std::vector<std::chrono::nanoseconds>{10s, 12s, 17s, 27s, 27s, 30s}));
}

// ---------------------------------------------------------------------------
// What a heartbeat carries

TEST(HeartbeatProgressTest, PctAndFieldPresence) {
  struct Case {
    const char* name;
    bool current;
    std::int64_t bytes, total;
    double speed;
    std::int64_t last_pct;
    std::string phase;
    std::int64_t pct;
    std::optional<std::int64_t> bytes_done, bytes_total, speed_bps;
  };
  // Worked rows: 512 of 1000 bytes truncates to 51%, and more than the size caps at 100. The last
  // pct is a floor. An unknown size steps one point per heartbeat up to 95 and does not step
  // without bytes. Speed is truncated to whole bytes, left out below 1 or when negative, and
  // capped when huge.
  const std::vector<Case> cases = {
      {"no record", false, 0, 0, 50, 40, "starting", 0, {}, {}, {}},
      {"nothing yet, size unknown", true, 0, 0, 0, 0, "downloading", 0, 0, {}, {}},
      {"share truncated", true, 512, 1000, 0, 0, "downloading", 51, 512, 1000, {}},
      {"more than the size", true, 1200, 1000, 0, 0, "downloading", 100, 1200, 1000, {}},
      {"never below the last", true, 100, 1000, 0, 60, "downloading", 60, 100, 1000, {}},
      {"unknown size steps", true, 10, 0, 0, 3, "downloading", 4, 10, {}, {}},
      {"unknown size reaches 95", true, 10, 0, 0, 94, "downloading", 95, 10, {}, {}},
      {"unknown size stays at 95", true, 10, 0, 0, 95, "downloading", 95, 10, {}, {}},
      {"unknown size, no bytes", true, 0, 0, 0, 7, "downloading", 7, 0, {}, {}},
      {"negative size counts as unknown", true, 5, -1, 0, 0, "downloading", 1, 5, {}, {}},
      {"speed under one byte", true, 1, 10, 0.99, 0, "downloading", 10, 1, 10, {}},
      {"speed truncated", true, 1, 10, 1234.9, 0, "downloading", 10, 1, 10, 1234},
      {"negative speed", true, 1, 10, -50, 0, "downloading", 10, 1, 10, {}},
      {"huge speed saturates", true, 1, 10, 1e300, 0, "downloading", 10, 1, 10, 9'200'000'000'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    download::Progress p(c.total, {});
    p.SetDownloaded(c.bytes);
    std::int64_t last = c.last_pct;
    api::ProgressInfo info = HeartbeatProgress(c.current ? &p : nullptr, c.speed, last);
    EXPECT_EQ(info.Phase, c.phase);
    EXPECT_EQ(info.Pct, c.pct);
    EXPECT_EQ(info.BytesDone, c.bytes_done);
    EXPECT_EQ(info.BytesTotal, c.bytes_total);
    EXPECT_EQ(info.SpeedBps, c.speed_bps);
    // The caller's last pct becomes the sent pct only when there is a record; with no record it is
    // left alone.
    EXPECT_EQ(last, c.current ? c.pct : c.last_pct);
  }
}

// A record that exists always writes bytes_done, even at 0. Unset total and speed fields and an
// empty dedupe_key are left out of the JSON.
TEST(HeartbeatProgressTest, AZeroByteCountIsWrittenAndEmptyFieldsAreLeftOut) {
  download::Progress p(0, {});
  std::int64_t last = 0;
  api::HeartbeatRequest req{.ClientID = "c", .AttemptID = "a", .ExtendSeconds = 600,
                            .Progress = HeartbeatProgress(&p, 0, last), .DedupeKey = ""};
  EXPECT_EQ(json::Encode(req).value(),
            R"({"client_id":"c","attempt_id":"a","extend_seconds":600,"progress":{"phase":"downloading","pct":0,"bytes_done":0}})");
  req.Progress = HeartbeatProgress(nullptr, 0, last);
  EXPECT_EQ(json::Encode(req).value(),
            R"({"client_id":"c","attempt_id":"a","extend_seconds":600,"progress":{"phase":"starting","pct":0}})");
}

// The size is unknown and 10 bytes arrive at 1 s. Beats at 10, 20 and 30 s carry 1, 2 and 3%, and
// the 500 answer to the second beat does not hold back the step.
TEST(HeartbeatProgressTest, UnknownSizeStepsOncePerHeartbeatEvenWhenNotDelivered) {
  Harness h;
  h.job.Instruction.ExpectedSize = 0;
  h.server->heartbeats = {HeartbeatServer::OK(), HeartbeatServer::Status(500, "oops"), HeartbeatServer::OK()};
  h.clock.At(1s, [t = h.transfer] { t->WaitCall().progress->SetDownloaded(10); });
  h.EndOK(35s);
  ASSERT_TRUE(h.Run());
  ASSERT_EQ(h.server->beats.size(), 3u);
  EXPECT_EQ(h.server->beats[0].req.Progress->Pct, 1);
  EXPECT_EQ(h.server->beats[1].req.Progress->Pct, 2);
  EXPECT_EQ(h.server->beats[2].req.Progress->Pct, 3);
}

TEST(HeartbeatProgressTest, XdccIgnoresTheInstructionsSizeUntilTheOfferSetsIt) {
  Harness h("xdcc");
  h.job.Instruction.ExpectedSize = 5000;
  // Waiting here for the call at 0 ms makes sure the transfer has started before fake time moves
  // on.
  h.clock.At(0ms, [t = h.transfer] { t->WaitCall(); });
  // At 15 s the offer sets the size to 800 and 400 bytes have arrived, so the beat at 20 s reports
  // 50%.
  h.clock.At(15s, [t = h.transfer] {
    auto p = t->WaitCall().progress;
    p->SetExpected(800);
    p->SetDownloaded(400);
  });
  h.EndOK(25s, 800);
  ASSERT_TRUE(h.Run());
  // The record begins with an expected size of 0 for xdcc, not the instruction's 5000.
  EXPECT_EQ(h.transfer->WaitCall().expected_at_call, 0);
  ASSERT_EQ(h.server->beats.size(), 2u);
  EXPECT_FALSE(h.server->beats[0].req.Progress->BytesTotal);
  EXPECT_EQ(h.server->beats[1].req.Progress->BytesTotal, 800);
  EXPECT_EQ(h.server->beats[1].req.Progress->Pct, 50);
}

TEST(HeartbeatProgressTest, XdccWaitingForAnEarlierTransferOfThePathCarriesNoSize) {
  Harness h("xdcc");
  h.job.Instruction.ExpectedSize = 5000;
  // An earlier transfer still holds the path until 15 s; the task waits for it.
  std::optional<TransferRegistry::Claim> earlier = TransferRegistry::Process().TryAcquire(h.job.Output.Final);
  ASSERT_TRUE(earlier);
  // Releasing the claim at 15 s lets the task's transfer start between the first and second beat.
  h.clock.At(15s, [&] { earlier.reset(); });
  h.EndOK(25s, 800);
  ASSERT_TRUE(h.Run());
  ASSERT_EQ(h.server->beats.size(), 2u);
  ASSERT_TRUE(h.server->beats[0].req.Progress);
  EXPECT_FALSE(h.server->beats[0].req.Progress->BytesTotal) << "sent while the task waited";
  EXPECT_FALSE(h.server->beats[1].req.Progress->BytesTotal);
  EXPECT_EQ(h.transfer->WaitCall().expected_at_call, 0);
}

TEST(TransferTaskTest, ThePlansTransferFetchesIntoItsPathUnderTheBandwidthLimit) {
  struct Case {
    const char* mode;
    std::int64_t kib;
    std::int64_t want_bps;  // 0: no limit
  };
  // Limits are given in KiB/s, so 100 means 102400 B/s and 7 means 7168 B/s. Zero or negative
  // means no limit, in both modes.
  const std::vector<Case> cases = {
      {"single", 0, 0},
      {"single", 100, 100 * 1024},
      {"xdcc", -1, 0},
      {"xdcc", 7, 7 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.kib));
    Harness h(c.mode);
    runtime::Config cfg;
    cfg.BandwidthLimitKiBPerSec = c.kib;
    cfg.HeartbeatIntervalSec = 10;
    h.deps.RuntimeConfig = testing::Settings(cfg);
    h.EndOK(1s);
    ASSERT_TRUE(h.Run());
    FakeTransfer::Call call = h.transfer->WaitCall();
    EXPECT_EQ(call.limit, base::RateLimit::BytesPerSecond(c.want_bps));
    // The transfer writes to the plan's final path.
    EXPECT_EQ(call.dest, h.job.Output.Final);
  }
}

// A download folder removed or moved while the transfer ran holds no file
// that the job could be reported with: whatever the transfer ended with, the
// report says what happened to the folder; a stop is still a stop.
TEST(TransferTaskTest, AJobWhoseFolderWentAwayWhileItRanIsNeverASuccess) {
  namespace fs = std::filesystem;
  enum class Ends { kOK, kFailed, kPaused };
  struct Case {
    const char* name;
    bool removed;  // else moved
    Ends ends;
    bool gone;     // the report says so; else it is the pause's
  };
  const std::vector<Case> cases = {
      {"moved, then the transfer succeeds", false, Ends::kOK, true},
      {"removed, then the transfer succeeds", true, Ends::kOK, true},
      {"moved, then the transfer fails", false, Ends::kFailed, true},
      {"removed, then the transfer fails", true, Ends::kFailed, true},
      {"moved, then a pause stops the transfer", false, Ends::kPaused, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const fs::path dl = h.dir / "dl";
    fs::create_directory(dl);
    // The plan lives in a subfolder so that the folder can be removed or moved while the run's own
    // directory stays.
    h.job = testing::MakePlan(dl.string());
    // cancel() then stops the run with the pause reason.
    h.stop_reason = StopReason::kPause;
    // Only in the pause case does the fake end on the stop; otherwise FinishOK or FinishError ends
    // it.
    h.transfer->honour_stop = c.ends == Ends::kPaused;
    // At 1 s the folder goes first, and only then does the transfer end in the chosen way.
    h.clock.EndAt(1s, [&] {
      if (c.removed) {
        fs::remove_all(dl);
      } else {
        fs::rename(dl, h.dir / "dl.old");
      }
      switch (c.ends) {
        case Ends::kOK:
          h.transfer->FinishOK(100);
          break;
        case Ends::kFailed:
          h.transfer->FinishError(base::Error("write: boom"));
          break;
        case Ends::kPaused:
          h.cancel();
          break;
      }
    });
    (void)h.Run();
    ASSERT_EQ(h.server->completions.size(), 1u);
    const api::CompleteResult& r = h.server->completions[0].req.Result;
    EXPECT_EQ(r.Status, "RETRYABLE_ERROR");
    EXPECT_EQ(r.Error, c.gone ? "the download folder \"" + dl.string() + "\" was removed or moved" : "client_paused");
  }
}

// ---------------------------------------------------------------------------
// Answers

TEST(HeartbeatAnswerTest, EachAnswerAndItsOutcome) {
  // A fixed moment with half a second, which the log line prints as 12:00:00.5.
  const base::Time at = base::Time::Date(2024, 5, 1, 12, 0, 0, 500'000'000);
  enum class End { kGoesOn, kServerCancel, kLost, kRevoked };
  struct Case {
    const char* name;
    api::HeartbeatResult answer;
    End end;
    std::string log;       // a line that must be logged, by its start ("" none)
    std::string log_tail = {};  // how that line ends, when it must
  };
  // A 409 with job_canceled, or any 409 with canceled_at, is a server cancel. A 409
  // attempt_not_open or 404 attempt_not_found without canceled_at loses the attempt. Any other
  // status or text, including job_canceled in another letter case, is logged and the download goes
  // on.
  const std::vector<Case> cases = {
      {"200", HeartbeatServer::OK(), End::kGoesOn, ""},
      {"409 job_canceled", HeartbeatServer::Status(409, "job_canceled"), End::kServerCancel, ""},
      {"409 any text with canceled_at", HeartbeatServer::Status(409, "whatever", at), End::kServerCancel, ""},
      {"409 attempt_not_open with canceled_at", HeartbeatServer::Status(409, "attempt_not_open", at),
       End::kServerCancel, ""},
      {"409 attempt_not_open", HeartbeatServer::Status(409, "attempt_not_open"), End::kLost,
       "heartbeat 409 attempt_not_open, giving up job=j1 attempt=a1"},
      {"404 attempt_not_found", HeartbeatServer::Status(404, "attempt_not_found"), End::kLost,
       "heartbeat 404 attempt_not_found, giving up job=j1 attempt=a1"},
      {"404 other text", HeartbeatServer::Status(404, "not_found"), End::kGoesOn,
       R"(heartbeat non-200 job=j1: code=404 api_error="not_found" canceled_at=<nil>)"},
      {"404 with canceled_at", HeartbeatServer::Status(404, "x\"y", at), End::kGoesOn,
       R"(heartbeat non-200 job=j1: code=404 api_error="x\"y" canceled_at=2024-05-01 12:00:00.5 +0000 UTC)"},
      {"409 job_canceled in other case", HeartbeatServer::Status(409, "Job_Canceled"), End::kGoesOn,
       R"(heartbeat non-200 job=j1: code=409 api_error="Job_Canceled" canceled_at=<nil>)"},
      {"201", HeartbeatServer::Status(201, ""), End::kGoesOn,
       R"(heartbeat non-200 job=j1: code=201 api_error="" canceled_at=<nil>)"},
      {"204", HeartbeatServer::Status(204, ""), End::kGoesOn,
       R"(heartbeat non-200 job=j1: code=204 api_error="" canceled_at=<nil>)"},
      {"500", HeartbeatServer::Status(500, "internal"), End::kGoesOn,
       R"(heartbeat non-200 job=j1: code=500 api_error="internal" canceled_at=<nil>)"},
      // The server's text is cut, so the rest of the line stays in it.
      {"500 with a megabyte of text", HeartbeatServer::Status(500, std::string(1 << 20, 'e'), at), End::kGoesOn,
       R"(heartbeat non-200 job=j1: code=500 api_error="eee)",
       R"( bytes cut) canceled_at=2024-05-01 12:00:00.5 +0000 UTC)"},
      {"revoked", {.status = 403, .response = {}, .error_body = {},
                   .error = api::MakeRevokedError({.Status = 403, .Msg = "CLIENT_REVOKED_OR_MISSING"})},
       End::kRevoked, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Partial files show which outcomes remove them and which keep them.
    h.Touch("a.mkv.part");
    h.Touch("a.mkv.part.meta.json");
    h.server->heartbeats = {c.answer};
    // Ending at 15 s gives exactly one beat, the one at 10 s.
    h.EndOK(15s);
    base::Status st = h.Run();
    if (!c.log.empty()) {
      // Each logged case writes exactly one line that mentions a heartbeat.
      EXPECT_EQ(h.logs.Matching("heartbeat").size(), 1u);
      const std::vector<std::string> lines = h.logs.Matching(c.log);
      EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(h.logs.Lines());
      if (!c.log_tail.empty() && !lines.empty()) {
        // A megabyte of server text is cut, yet the tail after it survives, and the whole line
        // stays within 2048 bytes.
        EXPECT_TRUE(lines[0].ends_with(c.log_tail)) << lines[0].substr(lines[0].size() - 200);
        EXPECT_LE(lines[0].size(), 2048u);
      }
    }
    ASSERT_EQ(h.server->beats.size(), 1u);
    const auto& completions = h.server->completions;
    switch (c.end) {
      case End::kGoesOn:
        ASSERT_TRUE(st);
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].req.Result.Status, "SUCCESS");
        break;
      // On a server cancel the run returns as cancelled without waiting for the task. The task's
      // transfer context is stopped, and the report goes out as CANCELED with reason
      // CANCELED_BY_SERVER.
      case End::kServerCancel: {
        ASSERT_FALSE(st);
        EXPECT_TRUE(base::Is(st.error(), base::kCancelled));
        EXPECT_FALSE(h.transfer->Returned()) << "the supervisor does not wait for the task";
        EXPECT_TRUE(h.transfer->WaitCall().ctx->Done());
        // The files go once the task has ended, not beside it.
        h.transfer->FinishError(base::Error("GET: context canceled"));
        testing::WaitTaskEnded(h.job.Output.Final);
        EXPECT_FALSE(h.Exists("a.mkv.part"));
        EXPECT_FALSE(h.Exists("a.mkv.part.meta.json"));
        EXPECT_EQ(h.Events(), (std::vector<std::string>{"DownloadStarted(a.mkv)",
                                                         "DownloadFinished(a.mkv,cancelled by server)", "JobCleared"}));
        EXPECT_EQ(h.logs.Matching("download canceled: a.mkv").size(), 1u);
        ASSERT_EQ(completions.size(), 1u);
        const api::CompleteResult& r = completions[0].req.Result;
        EXPECT_EQ(r.Status, "CANCELED");
        EXPECT_EQ(r.Error, "job_canceled");
        EXPECT_EQ(r.Data, (json::Object{{"dedupe_key", "k1"}, {"reason", "CANCELED_BY_SERVER"}}));
        break;
      }
      // A lost attempt also stops the transfer, but it keeps the partial files and sends no
      // report.
      case End::kLost:
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message(), c.answer.status == 404 ? "attempt_not_found" : "attempt_not_open");
        EXPECT_FALSE(h.transfer->Returned());
        EXPECT_TRUE(h.transfer->WaitCall().ctx->Done());
        EXPECT_TRUE(h.Exists("a.mkv.part"));
        EXPECT_TRUE(h.Exists("a.mkv.part.meta.json"));
        EXPECT_EQ(h.Events(), (std::vector<std::string>{"DownloadStarted(a.mkv)",
                                                         "DownloadFinished(a.mkv,attempt lost)", "JobCleared"}));
        EXPECT_TRUE(completions.empty());
        break;
      // A revocation ends the run with no DownloadFinished event, no report and no heartbeat log
      // line.
      case End::kRevoked:
        ASSERT_FALSE(st);
        EXPECT_TRUE(base::Is(st.error(), ErrClientRevoked));
        EXPECT_TRUE(h.transfer->WaitCall().ctx->Done());
        EXPECT_EQ(h.Events(), (std::vector<std::string>{"DownloadStarted(a.mkv)"}));
        EXPECT_TRUE(completions.empty());
        EXPECT_TRUE(h.logs.Matching("heartbeat").empty());
        break;
    }
  }
}

TEST(HeartbeatAnswerTest, AServerCancelWhoseReportMeetsARevocationEndsTheRun) {
  Harness h;
  // The run answers the cancel with a CANCELED report, which then meets a 403 revocation. The
  // run's error is the revocation, not the cancellation.
  h.server->heartbeats = {HeartbeatServer::Status(409, "job_canceled")};
  h.server->completes = {{.status = 403, .error = api::MakeRevokedError({.Status = 403, .Msg = ""})}};
  base::Status st = h.Run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrClientRevoked));
}

TEST(HeartbeatAnswerTest, AServerCancelsFilesStayGoneWhateverTheTaskWritesBeforeItEnds) {
  struct Case {
    const char* name;
    bool task_ended_first;  // the task ends while the cancelling heartbeat is in flight
  };
  for (const Case& c : {Case{"the task ends after the cancel, writing both files just before", false},
                        Case{"the task had ended before the cancel came", true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.server->heartbeats = {HeartbeatServer::Status(409, "job_canceled")};
    // A transfer whose answer headers arrive late writes the partial file and
    // its record, then ends.
    auto write_and_end = [&h] {
      h.transfer->WaitCall();
      h.Touch("a.mkv.part");
      h.Touch("a.mkv.part.meta.json");
      h.transfer->FinishError(base::Error("GET: context canceled"));
      testing::WaitTaskEnded(h.job.Output.Final);
    };
    // With on_heartbeat set, the task writes both files and ends while the cancelling heartbeat is
    // still in flight, before its answer is handled.
    if (c.task_ended_first) h.server->on_heartbeat = write_and_end;
    base::Status st = h.Run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::kCancelled));
    // Otherwise the files are written after the run has returned, and the task ends afterwards.
    if (!c.task_ended_first) write_and_end();
    EXPECT_FALSE(h.Exists("a.mkv.part"));
    EXPECT_FALSE(h.Exists("a.mkv.part.meta.json"));
    ASSERT_EQ(h.server->completions.size(), 1u);
    EXPECT_EQ(h.server->completions[0].req.Result.Status, "CANCELED");
  }
}

TEST(HeartbeatAnswerTest, AServerCancelWithoutPartialFilesStillReports) {
  Harness h;
  // No EndOK is scheduled and no partial files exist; the blocked transfer is ended by the
  // destructor. The CANCELED report is still sent.
  h.server->heartbeats = {HeartbeatServer::Status(409, "job_canceled")};
  base::Status st = h.Run();
  ASSERT_FALSE(st);
  ASSERT_EQ(h.server->completions.size(), 1u);
  EXPECT_EQ(h.server->completions[0].req.Result.Status, "CANCELED");
}

// ---------------------------------------------------------------------------
// Retries

TEST(HeartbeatRetryTest, TriesAndWaits) {
  // Each failed try is logged with this prefix followed by its number out of 4.
  const std::string t = "heartbeat transport error job=j1 (try ";
  struct Case {
    const char* name;
    std::vector<api::HeartbeatResult> answers;
    std::vector<std::chrono::nanoseconds> want_sleeps;
    std::vector<std::string> want_logs;
    bool revoked;
  };
  // A 200 whose body does not decode carries an error and counts as a failed try.
  api::HeartbeatResult undecodable = HeartbeatServer::Failure("decode heartbeat: invalid character");
  undecodable.status = 200;
  // The waits between tries are 2, 5 and 10 s. A fourth failure drops the heartbeat with no
  // further wait, a success stops the tries, and a revocation ends them and the run.
  const std::vector<Case> cases = {
      {"four failures drop the heartbeat",
       {HeartbeatServer::Failure("e1"), HeartbeatServer::Failure("e2"), HeartbeatServer::Failure("e3"),
        HeartbeatServer::Failure("e4")},
       {2s, 5s, 10s},
       {t + "1/4): e1", t + "2/4): e2", t + "3/4): e3", t + "4/4): e4"},
       false},
      {"the third try is delivered",
       {HeartbeatServer::Failure("e1"), HeartbeatServer::Failure("e2"), HeartbeatServer::OK()},
       {2s, 5s},
       {t + "1/4): e1", t + "2/4): e2"},
       false},
      {"a 200 that does not decode is a failed try",
       {undecodable, HeartbeatServer::OK()},
       {2s},
       {t + "1/4): decode heartbeat: invalid character"},
       false},
      {"a revocation on the second try",
       {HeartbeatServer::Failure("e1"),
        {.status = 403, .response = {}, .error_body = {}, .error = api::MakeRevokedError({.Status = 403, .Msg = ""})}},
       {2s},
       {t + "1/4): e1"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.server->heartbeats.assign(c.answers.begin(), c.answers.end());
    // The transfer ends after the first heartbeat with all its tries.
    h.EndOK(40s);
    // A 30 s period makes the beat at 30 s the only one due, its retries included.
    h.SetHeartbeat(30);
    base::Status st = h.Run();
    // The fake clock records every sleep's length, and here only the waits between tries sleep.
    EXPECT_EQ(h.clock.sleeps, c.want_sleeps);
    EXPECT_EQ(h.logs.Matching("heartbeat"), c.want_logs);
    EXPECT_EQ(h.server->beats.size(), c.answers.size());
    if (c.revoked) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), ErrClientRevoked));
      EXPECT_TRUE(h.server->completions.empty());
    } else {
      ASSERT_TRUE(st) << st.error().Message();
      ASSERT_EQ(h.server->completions.size(), 1u);
    }
  }
}

TEST(HeartbeatRetryTest, AStopDuringAWaitReturnsWhileTheTransferIsStillBlocked) {
  Harness h;
  h.stop_reason = StopReason::kPause;
  h.server->heartbeats = {HeartbeatServer::Failure("e1")};
  // The stop comes during the first 2 s retry wait, with the pause reason.
  h.clock.on_sleep = [&](std::chrono::nanoseconds) { h.cancel(); };
  base::Status st = h.Run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCancelled));
  EXPECT_EQ(h.clock.sleeps, (std::vector<std::chrono::nanoseconds>{2s}));
  EXPECT_FALSE(h.transfer->Returned());
  EXPECT_TRUE(h.transfer->WaitCall().ctx->Done());
  // The run returns while the transfer is still blocked, so no DownloadFinished event is sent and
  // no report.
  EXPECT_EQ(h.Events(), (std::vector<std::string>{"DownloadStarted(a.mkv)"}));
  EXPECT_TRUE(h.server->completions.empty());
}

TEST(HeartbeatRetryTest, AHeartbeatDueAfterAStopFailsAndEndsTheJobWithoutAReport) {
  Harness h;
  // The stop comes while the transfer (an IRC read, say) has not noticed it.
  h.clock.At(5s, [&] { h.cancel(); });
  base::Status st = h.Run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCancelled));
  ASSERT_EQ(h.server->beats.size(), 1u);
  EXPECT_TRUE(h.server->beats[0].ctx_done);
  // The beat at 10 s goes out on the stopped context, fails once with this text and is not
  // retried.
  EXPECT_EQ(h.logs.Matching("heartbeat transport error job=j1 (try 1/4): POST: context canceled").size(), 1u);
  EXPECT_TRUE(h.server->completions.empty());
}

// ---------------------------------------------------------------------------
// The progress sampler

TEST(ProgressSamplerTest, SmoothingAndETA) {
  using TP = SpeedSampler::TimePoint;
  // An arbitrary start point; only the differences from it matter.
  const TP t0{std::chrono::hours(5)};
  SpeedSampler s(t0);
  // 1000 bytes in 1 s gives 1000 B/s. The ETA is (11000 − 1000) / 1000 = 10 s.
  ProgressSample a = s.Update(1000, 11000, t0 + 1s);
  EXPECT_DOUBLE_EQ(a.speed_bps, 1000);  // the first speed is taken as it is
  EXPECT_EQ(a.eta, 10s);
  ProgressSample b = s.Update(3000, 11000, t0 + 2s);
  // The raw speed is 2000 B/s over the next second, mixed into the average with weight 1/11.
  EXPECT_DOUBLE_EQ(b.speed_bps, 1000 + (2000 - 1000) * (1.0 / 11));
  EXPECT_EQ(b.eta, 7s);  // 8000 / 1090.9, truncated
  // A restart from zero enters as a negative speed; a non-positive average
  // gives no ETA.
  ProgressSample c = s.Update(0, 11000, t0 + 3s);
  // The raw speed (0 − 3000) / 1 s is negative and pulls the average down.
  EXPECT_LT(c.speed_bps, b.speed_bps);
  ProgressSample d = s.Update(0, 11000, t0 + 3s + 250ms);
  (void)d;
  SpeedSampler neg(t0);
  // A first sample that is negative is taken as it is, and the ETA stays 0.
  ProgressSample e = neg.Update(-500, 1000, t0 + 1s);
  EXPECT_DOUBLE_EQ(e.speed_bps, -500);
  EXPECT_EQ(e.eta, 0s);
  // No time passed: speed 0 (weight 1).
  SpeedSampler same(t0);
  EXPECT_DOUBLE_EQ(same.Update(100, 1000, t0).speed_bps, 0);
  // A resumed transfer's first sample counts the resume offset.
  SpeedSampler resumed(t0);
  // 1,000,000 bytes already there at the first sample, 250 ms in, give 4,000,000 B/s.
  EXPECT_DOUBLE_EQ(resumed.Update(1'000'000, 2'000'000, t0 + 250ms).speed_bps, 4'000'000);
}

TEST(ProgressSamplerTest, ETASaturatesAndNeedsAKnownSizeAndPositiveSpeed) {
  // Arguments are bytes done, total and speed. A near-zero speed saturates the ETA at the largest
  // nanosecond count, in whole seconds. A total of 0, nothing left or no speed gives 0. (10 − 0) /
  // 4 = 2.5 truncates to 2 s.
  EXPECT_EQ(EstimateRemaining(0, std::numeric_limits<std::int64_t>::max(), 1e-300),
            std::chrono::seconds(std::numeric_limits<std::int64_t>::max() / 1'000'000'000));
  EXPECT_EQ(EstimateRemaining(10, 0, 5), 0s);
  EXPECT_EQ(EstimateRemaining(10, 10, 5), 0s);
  EXPECT_EQ(EstimateRemaining(0, 10, 0), 0s);
  EXPECT_EQ(EstimateRemaining(0, 10, 4), 2s);
}

TEST(ProgressSamplerTest, TheObserverGetsBytesTotalSpeedAndETA) {
  Harness h;
  struct Sample {
    std::int64_t bytes, total;
    double speed;
    std::chrono::nanoseconds eta;
  };
  // An observer that records only the progress samples; every other notification is ignored.
  struct Capture final : observe::Observer {
    std::vector<Sample> samples;
    void DownloadFinished(std::string_view, observe::DownloadEnd) override {}
    void DownloadProgress(std::string_view, std::int64_t b, std::int64_t t, double s,
                          std::chrono::nanoseconds e) override {
      samples.push_back({b, t, s, e});
    }
    void DownloadStarted(std::string_view) override {}
    void Error(const std::optional<base::Error>&) override {}
    void JobCleared() override {}
    void JobLeased(std::string_view, std::string_view) override {}
    void Poll(bool, const base::Time&, const std::optional<base::Error>&) override {}
  };
  auto cap = std::make_shared<Capture>();
  h.deps.Observer = cap;
  // A known size lets the samples carry a total and an ETA.
  h.job.Instruction.ExpectedSize = 10'000;
  // Samples come every 250 ms until the end at 600 ms, so there are two: the first raw speed is
  // 1000 bytes / 0.25 s, and the second mixes in 0 with weight 0.25 / 10.25.
  h.clock.At(100ms, [t = h.transfer] { t->WaitCall().progress->SetDownloaded(1000); });
  h.EndOK(600ms);
  ASSERT_TRUE(h.Run());
  ASSERT_EQ(cap->samples.size(), 2u);
  EXPECT_EQ(cap->samples[0].bytes, 1000);
  EXPECT_EQ(cap->samples[0].total, 10'000);
  EXPECT_DOUBLE_EQ(cap->samples[0].speed, 4000);
  EXPECT_EQ(cap->samples[0].eta, 2s);  // 9000 / 4000
  EXPECT_DOUBLE_EQ(cap->samples[1].speed, 4000 * (1 - 0.25 / 10.25));
}

}  // namespace
}  // namespace ferrovane::worker
