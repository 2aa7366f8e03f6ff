// The end of a supervised download: how each transfer outcome becomes a
// status word, a completion report and the supervisor's result.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/platform.h"
#include "download/download.h"
#include "download/xdcc.h"
#include "supervise_fakes.h"
#include "worker/runner.h"
#include "worker/stop.h"

namespace ferrovane::worker {
namespace {

using namespace std::chrono_literals;

// Every field set here comes back in the success case's report data: the quality pair, website
// URL, candidate ID and provider. The IRC file name "wanted.mkv" is the expected name in the
// mismatch cases.
struct Harness : testing::SupervisedRun {
  Harness() {
    job.Instruction.Quality = {.Selected = "1080p", .Requested = "best"};
    job.Instruction.WebsiteURL = "https://site.example/x";
    job.Instruction.CandidateID = "cand-7";
    job.Instruction.Provider = "prov";
    job.Instruction.IRC = download::IRCInstruction{};
    // The IRC instruction is engaged on the line above, so this dereference needs that order.
    job.Instruction.IRC->Filename = "wanted.mkv";
  }

  // The transfer ends at once: with this error after an optional stop of
  // the run, or with success when err is empty.
  void EndWith(std::optional<base::Error> err, bool stop) {
    // The stop, when asked for, falls after the transfer has been called and before it ends. The
    // runner therefore meets both at once: a run context already cancelled, and the transfer's
    // error.
    clock.EndAt(0ms, [this, err, stop] {
      transfer->WaitCall();
      if (stop) cancel();
      if (err) {
        transfer->FinishError(*err);
      } else {
        // 1234 is the "bytes" value the success data expects.
        transfer->FinishOK(1234);
      }
    });
  }
};

// A cancellation wrapped in a request text, as a stopped transfer would return it. Cases compare
// it by Message(), so the wrapper text shows in the expected error strings.
const base::Error kStopped = base::Error::Wrap("GET http://127.0.0.1:1/v.mkv", base::Error(base::kCancelled));

// The table holds one finished transfer per row. For each row it checks the observer's events, the
// single completion report and its status word, error and data, the status Run returns, and one
// log line.
TEST(DownloadOutcomeTest, EachOutcome) {
  struct Case {
    const char* name;
    std::optional<base::Error> err;
    bool stop;
    std::optional<StopReason> reason;  // nullopt: a stop without a reason
    // Echoed into every report's data, even when empty, as the "empty key" rows show.
    std::string dedupe_key;
    std::vector<std::string> events;
    // The completion's status word and its error text, "" for none.
    std::string status, error;
    json::Object data;
  };
  // Every row starts with this event, because the transfer is always begun before it ends.
  const std::string started = "DownloadStarted(a.mkv)";
  // file_path depends on the harness's output path, so the loop fills it in from
  // h.job.Output.Final before comparing.
  const json::Object success_data{
      {"file_path", ""},  // filled in below
      {"bytes", std::int64_t{1234}},
      {"dedupe_key", "k1"},
      {"quality_selected", "1080p"},
      {"quality", json::Object{{"requested", "best"}, {"selected", "1080p"}}},
      {"website_url", "https://site.example/x"},
      {"candidate_id", "cand-7"},
      {"provider", "prov"}};
  // The expected and offered names end up as "expected" and "offered" in the report data, with
  // status NOT_FOUND_YET.
  const base::Error mismatch = download::XDCCFilenameMismatchError{"wanted.mkv", "offered.mkv"}.AsError();
  // Two identities are stacked. The report's error and the observer's text are both
  // "http_stalled", the outer one.
  const base::Error stalled = base::Error::WithIdentity(
      download::kErrStalled, "http_stalled",
      base::Error::WithIdentity(base::kStalled, "GET http://127.0.0.1:1/v.mkv: nothing received for 900 s"));
  // A 300-character name with ENAMETOOLONG is classified by its error number. The same text as a
  // plain error, in the last row, stays RETRYABLE_ERROR.
  const base::Error too_long = base::SystemError("open", "/dl/" + std::string(300, 'n') + ".part", ENAMETOOLONG);
  // Any other failed system call stays retryable, with its full message as the error.
  const base::Error no_space = base::SystemError("write", "/dl/a.mkv.part", ENOSPC);
  // Only a cancellation together with a stop becomes a pause or shutdown. A cancellation without a
  // stop, or a deadline after a stop, is reported as an ordinary retryable error. Only an exact
  // "http_404" adds the "url" field. "GET: http_404" does not match, because the match is on the
  // whole text.
  const std::vector<Case> cases = {
      {"success", std::nullopt, false, std::nullopt, "k1",
       {started, "DownloadFinished(a.mkv,finished)", "JobCleared"}, "SUCCESS", "", success_data},
      {"local pause", kStopped, true, StopReason::kPause, "k1",
       {started, "DownloadFinished(a.mkv,paused)", "JobCleared"}, "RETRYABLE_ERROR", "client_paused",
       {{"dedupe_key", "k1"}, {"reason", "CLIENT_PAUSED"}}},
      {"local shutdown, empty key", kStopped, true, StopReason::kShutdown, "",
       {started, "DownloadFinished(a.mkv,shut down)", "JobCleared"}, "RETRYABLE_ERROR", "client_shutdown",
       {{"dedupe_key", ""}, {"reason", "CLIENT_SHUTDOWN"}}},
      {"a cancellation without a stop is a failure", kStopped, false, StopReason::kPause, "k1",
       {started, "Error(" + kStopped.Message() + ")"}, "RETRYABLE_ERROR", kStopped.Message(),
       {{"dedupe_key", "k1"}}},
      {"a time-out after a stop is a failure",
       base::Error::Wrap("GET http://127.0.0.1:1/v.mkv", base::Error(base::kDeadlineExceeded)), true,
       StopReason::kPause, "k1",
       {started, "Error(GET http://127.0.0.1:1/v.mkv: context deadline exceeded)"}, "RETRYABLE_ERROR",
       "GET http://127.0.0.1:1/v.mkv: context deadline exceeded", {{"dedupe_key", "k1"}}},
      {"an IRC wait ended by the stop", base::Error("irc_handshake_timeout"), true, StopReason::kPause, "k1",
       {started, "Error(irc_handshake_timeout)"}, "RETRYABLE_ERROR", "irc_handshake_timeout",
       {{"dedupe_key", "k1"}}},
      {"file-name mismatch", mismatch, false, std::nullopt, "k1", {started, "Error(" + mismatch.Message() + ")"},
       "NOT_FOUND_YET", "filename_mismatch",
       {{"expected", "wanted.mkv"}, {"offered", "offered.mkv"}, {"dedupe_key", "k1"}}},
      {"a wrapped mismatch", base::Error::Wrap("xdcc", mismatch), false, std::nullopt, "",
       {started, "Error(xdcc: " + mismatch.Message() + ")"}, "NOT_FOUND_YET", "filename_mismatch",
       {{"expected", "wanted.mkv"}, {"offered", "offered.mkv"}, {"dedupe_key", ""}}},
      {"http_404", base::Error("http_404"), false, std::nullopt, "k1", {started, "Error(http_404)"},
       "RETRYABLE_ERROR", "http_404", {{"url", "http://127.0.0.1:1/v.mkv"}, {"dedupe_key", "k1"}}},
      {"another status", base::Error("http_410"), false, std::nullopt, "k1", {started, "Error(http_410)"},
       "RETRYABLE_ERROR", "http_410", {{"dedupe_key", "k1"}}},
      {"a 2xx that is not the file", base::Error("http_204"), false, std::nullopt, "k1", {started, "Error(http_204)"},
       "RETRYABLE_ERROR", "http_204", {{"dedupe_key", "k1"}}},
      {"a range that does not begin the file", base::Error("http_bad_range"), false, std::nullopt, "k1",
       {started, "Error(http_bad_range)"}, "RETRYABLE_ERROR", "http_bad_range", {{"dedupe_key", "k1"}}},
      {"a silent server", stalled, false, std::nullopt, "k1", {started, "Error(http_stalled)"}, "RETRYABLE_ERROR",
       "http_stalled", {{"dedupe_key", "k1"}}},
      {"a text that only contains http_404", base::Error("GET: http_404"), false, std::nullopt, "k1",
       {started, "Error(GET: http_404)"}, "RETRYABLE_ERROR", "GET: http_404", {{"dedupe_key", "k1"}}},
      // A name too long for the file system stays too long: the job fails
      // for good, and its report names no local path.
      {"a name too long for the file system", too_long, false, std::nullopt, "k1",
       {started, "Error(" + too_long.Message() + ")"}, "FAILED", "invalid_output_path", {{"dedupe_key", "k1"}}},
      {"a wrapped name too long", base::Error::Wrap("xdcc", too_long), false, std::nullopt, "k1",
       {started, "Error(xdcc: " + too_long.Message() + ")"}, "FAILED", "invalid_output_path",
       {{"dedupe_key", "k1"}}},
      {"another failed system call", no_space, false, std::nullopt, "k1", {started, "Error(" + no_space.Message() + ")"},
       "RETRYABLE_ERROR", no_space.Message(), {{"dedupe_key", "k1"}}},
      {"only the text of a name too long", base::Error(too_long.Message()), false, std::nullopt, "k1",
       {started, "Error(" + too_long.Message() + ")"}, "RETRYABLE_ERROR", too_long.Message(), {{"dedupe_key", "k1"}}},
  };
  // A fresh harness for each row keeps completions, logs and events from carrying over between
  // rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.job.DedupeKey = c.dedupe_key;
    // The reason only matters in rows that also stop; nullopt stands for a stop that gave none.
    h.stop_reason = c.reason;
    h.EndWith(c.err, c.stop);
    base::Status st = h.Run();

    EXPECT_EQ(h.Events(), c.events);
    ASSERT_EQ(h.server->completions.size(), 1u);
    const auto& done = h.server->completions[0];
    EXPECT_EQ(done.job_id, "j1");
    EXPECT_EQ(done.req.AttemptID, "a1");
    EXPECT_FALSE(done.ctx_done) << "a report after a stop goes on a context the stop does not cancel";
    EXPECT_EQ(done.req.Result.Status, c.status);
    EXPECT_EQ(done.req.Result.Error, c.error);
    json::Object want = c.data;
    // Replaced only when the row expects a file_path, that is, the success row.
    if (want.contains("file_path")) want["file_path"] = h.job.Output.Final;
    EXPECT_EQ(done.req.Result.Data, want);

    // Failure rows, pauses and shutdowns included, return the transfer's own error message. Each
    // logs it once.
    if (c.err) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.err->Message());
      EXPECT_EQ(h.logs.Matching("download failed: a.mkv err=" + c.err->Message()).size(), 1u);
    } else {
      EXPECT_TRUE(st);
      EXPECT_EQ(h.logs.Matching("download finished: a.mkv").size(), 1u);
    }
  }
}

// Each stop ends the run with an error that is still a kCancelled, and the reason picks the end
// word and the code. With no reason given, the result is the same as a shutdown.
TEST(DownloadOutcomeTest, StopReasons) {
  struct Case {
    const char* name;
    std::optional<StopReason> reason;
    bool through_parent;  // the run context is a child of the one stopped
    std::string end, code;
  };
  const std::vector<Case> cases = {
      {"pause", StopReason::kPause, false, "paused", "client_paused"},
      {"shutdown", StopReason::kShutdown, false, "shut down", "client_shutdown"},
      {"no reason (terminal mode's signal)", std::nullopt, false, "shut down", "client_shutdown"},
      {"a pause reaches the run through its parent", StopReason::kPause, true, "paused", "client_paused"},
      {"a shutdown reaches the run through its parent", StopReason::kShutdown, true, "shut down", "client_shutdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.stop_reason = c.reason;
    // The run now gets a child of the context that cancel() stops. The stop reaches it only
    // through the parent, yet the reason is still found.
    if (c.through_parent) h.ctx = base::WithCancel(h.ctx).first;
    h.EndWith(kStopped, true);
    base::Status st = h.Run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::kCancelled));
    EXPECT_EQ(h.Events(), (std::vector<std::string>{"DownloadStarted(a.mkv)", "DownloadFinished(a.mkv," + c.end + ")",
                                                    "JobCleared"}));
    ASSERT_EQ(h.server->completions.size(), 1u);
    EXPECT_EQ(h.server->completions[0].req.Result.Error, c.code);
    // The data's "reason" is the code in capitals, for example "client_paused" gives
    // "CLIENT_PAUSED".
    std::string reason = c.code;
    for (char& ch : reason) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(h.server->completions[0].req.Result.Data.at("reason"), json::Value(reason));
  }
}

// The completion answers are a 500, then a status 0 carrying an error, then a 200. Three reports
// are sent, all on a context the stop left alive, with a retry log after each of the two failures.
TEST(DownloadOutcomeTest, TheReportAfterAStopGetsAllAttemptsAndWaits) {
  Harness h;
  h.stop_reason = StopReason::kPause;
  h.server->completes = {{.status = 500, .error = base::Error("e1")}, {.status = 0, .error = base::Error("e2")},
                         testing::Answered(200)};
  h.EndWith(kStopped, true);
  base::Status st = h.Run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCancelled));
  ASSERT_EQ(h.server->completions.size(), 3u);
  for (const auto& c : h.server->completions) {
    EXPECT_FALSE(c.ctx_done);
    EXPECT_EQ(c.req.Result.Error, "client_paused");
  }
  // The two waits between the three attempts, as recorded by the fake clock, whose sleeps return
  // at once.
  EXPECT_EQ(h.clock.sleeps, (std::vector<std::chrono::nanoseconds>{2s, 5s}));
  EXPECT_EQ(h.logs.Matching("complete retry").size(), 2u);
}

// With no stop, the report uses the run context. Cancelling from on_sleep ends the first retry
// wait, so no second report is sent.
TEST(DownloadOutcomeTest, WithoutAStopTheReportGoesOnTheRunContext) {
  // A stop during the report's retry wait cuts it short.
  Harness h;
  h.server->completes = {{.status = 500, .error = base::Error("e1")}};
  h.clock.on_sleep = [&](std::chrono::nanoseconds) { h.cancel(); };
  h.EndWith(base::Error("http_500"), false);
  base::Status st = h.Run();
  ASSERT_FALSE(st);
  // The returned error is the transfer's, not the report's e1.
  EXPECT_EQ(st.error().Message(), "http_500") << "the transfer's error, whatever the report returned";
  EXPECT_EQ(h.server->completions.size(), 1u);
}

// Three failed answers give three retry logs. The last error, e3, is what Run returns, and it is
// logged once as a failure after success. The observer still sees a finished download.
TEST(DownloadOutcomeTest, ASuccessWhoseReportFailsIsLoggedAndReturned) {
  Harness h;
  h.server->completes = {{.status = 500, .error = base::Error("e1")},
                         {.status = 500, .error = base::Error("e2")},
                         {.status = 500, .error = base::Error("e3")}};
  h.EndWith(std::nullopt, false);
  base::Status st = h.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "e3");
  EXPECT_EQ(h.logs.Matching("complete retry").size(), 3u);
  EXPECT_EQ(h.logs.Matching("complete error after success job=j1 attempt=a1: e3").size(), 1u);
  EXPECT_EQ(h.Events(),
            (std::vector<std::string>{"DownloadStarted(a.mkv)", "DownloadFinished(a.mkv,finished)", "JobCleared"}));
}

// The first answer is a 500 and the second a 403 revocation, whatever the outcome. The run ends
// with ErrClientRevoked after exactly two reports, and a success is not logged as a failed report.
TEST(DownloadOutcomeTest, ARevocationAnswerToAnyReportEndsTheRun) {
  struct Case {
    const char* name;
    std::optional<base::Error> err;
    bool stop;
  };
  const base::Error too_long = base::SystemError("open", "/dl/" + std::string(300, 'n') + ".part", ENAMETOOLONG);
  const base::Error no_space = base::SystemError("write", "/dl/a.mkv.part", ENOSPC);
  const std::vector<Case> cases = {
      {"success", std::nullopt, false},
      {"stop", kStopped, true},
      {"failure", base::Error("http_404"), false},
      {"mismatch", download::XDCCFilenameMismatchError{"a", "b"}.AsError(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.server->completes = {{.status = 500, .error = base::Error("e1")},
                           {.status = 403, .error = api::MakeRevokedError({.Status = 403, .Msg = ""})}};
    h.EndWith(c.err, c.stop);
    base::Status st = h.Run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrClientRevoked));
    EXPECT_EQ(h.server->completions.size(), 2u);
    EXPECT_TRUE(h.logs.Matching("complete error after success").empty());
  }
}

}  // namespace
}  // namespace ferrovane::worker
