// The job loop's decisions for one leased job, end to end through the real
// API client and the fake job server: what is claimed, whether a transfer
// starts, what is reported and logged.

#include "worker/runner.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "runner_fakes.h"
#include "support/fake_job_server.h"
#include "support/temp_dir.h"

namespace ferrovane::worker {
namespace {

using namespace std::chrono_literals;
using ferrovane::testing::Answer;
using ferrovane::testing::FakeJobServer;
using ferrovane::testing::kComplete;
using ferrovane::testing::kDedupeClaim;
using ferrovane::testing::kLease;
using ferrovane::testing::TempDir;
using testing::FakeTime;
using testing::LogCapture;


// A leased job "j1" (attempt "a1") of type "download" with this payload.
std::string Job(const std::string& payload, const std::string& type = "download") {
  // The lease answer's body for job "j1", attempt "a1", with a null expiry. The payload is spliced
  // in as raw JSON.
  return R"({"job":{"job_id":"j1","type":")" + type + R"(","lease":{"attempt_id":"a1","expires_at":null},"payload":)" +
         payload + "}}";
}
// A payload with a download block around this instruction.
std::string Download(const std::string& instruction, const std::string& extra = "") {
  // extra is placed after "download_path":null inside the download object. The "download path as
  // folder" row builds its own block instead.
  return R"({"download":{"instruction":)" + instruction + R"(,"download_path":null)" + extra + "}}";
}
// Every instruction uses the same video URL. more is appended inside the instruction object, for
// example a dedupe_key.
std::string Single(const std::string& output, const std::string& more = "") {
  return R"({"mode":"single","video_url":"http://127.0.0.1:1/v","output":)" + output + more + "}";
}
// Client "cid" and attempt "a1" always come from the API client and the lease. The trailing
// newline matches the recorded request bodies exactly.
std::string Report(const std::string& result) {
  return R"({"client_id":"cid","attempt_id":"a1","result":)" + result + "}\n";
}

// One row per decision the loop can make on a single leased job, from the lease answer and the
// files on disk.
struct DecisionCase {
  const char* name;
  std::string lease;                  // the lease answer's body
  std::optional<Answer> claim;        // the dedupe claim's answer
  std::vector<std::string> on_disk;   // made under the download folder first: "x/" a folder, "x|" a pipe,
                                      // "x->t" a link to t, else a file
  bool want_claim;
  // Whether the stubbed Download is expected to be called once.
  bool want_transfer;
  std::string want_report;            // the completion body ("$DL": the download folder); "" none
  std::vector<std::string> want_logs; // after the "leased ..." line
  // A revocation ends the run before a second lease and before any wait.
  bool want_revoked = false;
  std::string want_final = "";        // the transfer's final path below $DL
  // The plan's output label, which can differ from the path below $DL. With dir "/x" the final
  // path is "x/a.mkv" but the label is "/x/a.mkv".
  std::string want_label = "";
};

// A shared fake server serves each row. The runner goes through the real API client, and the first
// sleep cancels the run, so each run handles exactly one job.
TEST(JobDecisionTest, OneLeasedJob) {
  const std::string plain = Download(Single(R"({"filename_video":"a.mkv"})"));
  // The key " k1 " has blanks around it. The claim and the reports carry it trimmed to "k1".
  const std::string keyed = Download(Single(R"({"filename_video":"a.mkv"})", R"(,"dedupe_key":" k1 ")"));
  auto claim = [](const std::string& body) { return Answer::Json(200, body); };

  // Validation comes before any claim: a bad instruction or a climbing path is reported FAILED
  // with no claim made. A key from payload.dedupe is used when the instruction has none, and blank
  // keys mean no claim. Claim statuses are matched exactly, so other letter case, blanks or an
  // empty status give unknown_dedupe_status. An existing regular file, or a link to one, is
  // reported SUCCESS with reason EXISTS. A folder, a pipe or a link to a folder is FAILED. A
  // dangling link or a lone .part file still lets the transfer run.
  const std::vector<DecisionCase> cases = {
      {"no download payload", Job(R"({"dedupe":{"dedupe_key":"k1"}})"), {}, {}, false, false,
       Report(R"({"status":"FAILED","error":"missing payload.download"})"), {}},
      {"null download payload", Job(R"({"download":null})"), {}, {}, false, false,
       Report(R"({"status":"FAILED","error":"missing payload.download"})"), {}},
      {"invalid instruction", Job(Download(R"({"mode":"ftp","output":{"filename_video":"a"}})")), {}, {}, false,
       false, Report(R"({"status":"FAILED","error":"unsupported instruction.mode: ftp"})"),
       {"invalid download instruction for job=j1: unsupported instruction.mode: ftp"}},
      {"invalid instruction wins over key", Job(Download(R"({"dedupe_key":"k","output":{"filename_video":"a"}})")),
       {}, {}, false, false, Report(R"({"status":"FAILED","error":"missing instruction.video_url"})"),
       {"invalid download instruction for job=j1: missing instruction.video_url"}},
      {"path climbs out: refused before the claim",
       Job(Download(Single(R"({"dir":"a/../..","filename_video":"x.mkv"})", R"(,"dedupe_key":"k1")"))), {}, {},
       false, false, Report(R"({"status":"FAILED","error":"invalid_output_path"})"),
       {"invalid output path for job=j1: ../x.mkv"}},
      {"partial name refused", Job(Download(Single(R"({"filename_video":"movie.Part"})"))), {}, {}, false, false,
       Report(R"({"status":"FAILED","error":"invalid_output_path"})"),
       {"invalid output path for job=j1: movie.Part"}},
      {"no key: straight to the transfer", Job(plain), {}, {}, false, true, "", {}, false, "a.mkv", "a.mkv"},
      {"blank keys in both places: no claim",
       Job(R"({"dedupe":{"dedupe_key":"  "},"download":{"instruction":)" +
           Single(R"({"filename_video":"a.mkv"})", R"(,"dedupe_key":" ")") + "}}"),
       {}, {}, false, true, "", {}, false, "a.mkv", "a.mkv"},
      {"claimed", Job(keyed), claim(R"({"status":"CLAIMED"})"), {}, true, true, "", {}, false, "a.mkv", "a.mkv"},
      {"key from payload.dedupe",
       Job(R"({"dedupe":{"dedupe_key":" k2 "},"download":{"instruction":)" +
           Single(R"({"filename_video":"a.mkv"})") + "}}"),
       claim(R"({"status":"CLAIMED"})"), {}, true, true, "", {}, false, "a.mkv", "a.mkv"},
      {"any job type is a download", Job(plain, "mystery"), {}, {}, false, true, "", {}, false, "a.mkv", "a.mkv"},
      {"absolute output folder stays below", Job(Download(Single(R"({"dir":"/x","filename_video":"a.mkv"})"))), {},
       {}, false, true, "", {}, false, "x/a.mkv", "/x/a.mkv"},
      {"download path as folder",
       Job(R"({"download":{"instruction":)" + Single(R"({"filename_video":"a.mkv"})") +
           R"(,"download_path":" Movies "}})"),
       {}, {}, false, true, "", {}, false, "Movies/a.mkv", "Movies/a.mkv"},
      {"in progress", Job(keyed), claim(R"({"status":"IN_PROGRESS"})"), {}, true, false,
       Report(R"({"status":"NOT_FOUND_YET","error":"dedupe_in_progress","data":{"dedupe_key":"k1"}})"),
       {"download in progress elsewhere: a.mkv"}},
      {"already succeeded, server data merged", Job(keyed),
       claim(R"({"status":"ALREADY_SUCCEEDED","result":{"status":"SUCCESS","data":)"
             R"({"reason":"SERVER","size":1234,"nested":{"b":[1,2.5]}}}})"),
       {}, true, false,
       Report(R"({"status":"SUCCESS","data":{"dedupe_key":"k1","nested":{"b":[1,2.5]},"reason":"SERVER","size":1234}})"),
       {"download deduped: a.mkv"}},
      {"already succeeded without result data", Job(keyed), claim(R"({"status":"ALREADY_SUCCEEDED","result":{}})"),
       {}, true, false, Report(R"({"status":"SUCCESS","data":{"dedupe_key":"k1","reason":"DEDUPED"}})"),
       {"download deduped: a.mkv"}},
      {"status in other letter case", Job(keyed), claim(R"({"status":"claimed"})"), {}, true, false,
       Report(R"({"status":"RETRYABLE_ERROR","error":"unknown_dedupe_status: claimed"})"), {}},
      {"status with blanks", Job(keyed), claim(R"({"status":" CLAIMED"})"), {}, true, false,
       Report(R"({"status":"RETRYABLE_ERROR","error":"unknown_dedupe_status:  CLAIMED"})"), {}},
      {"empty status", Job(keyed), claim("{}"), {}, true, false,
       Report(R"({"status":"RETRYABLE_ERROR","error":"unknown_dedupe_status: "})"), {}},
      {"claim fails", Job(keyed), Answer::Json(500, R"({"error":"internal"})"), {}, true, false,
       Report(R"({"status":"RETRYABLE_ERROR","error":"dedupe_claim_failed: POST /api/client/v1/dedupe/claim )"
              R"(failed: status=500 body={internal \u003cnil\u003e}"})"),
       {}},
      {"claim revoked: no report, run ends", Job(keyed),
       Answer::Json(403, R"({"error":"CLIENT_REVOKED_OR_MISSING"})"), {}, true, false, "", {}, true},
      {"file exists, no key", Job(plain), {}, {"a.mkv"}, false, false,
       Report(R"({"status":"SUCCESS","data":{"dedupe_key":"","file_path":"$DL/a.mkv","reason":"EXISTS"}})"),
       {"download exists: a.mkv"}},
      {"a link to a file counts as the file", Job(plain), {}, {"real.mkv", "a.mkv->real.mkv"}, false, false,
       Report(R"({"status":"SUCCESS","data":{"dedupe_key":"","file_path":"$DL/a.mkv","reason":"EXISTS"}})"),
       {"download exists: a.mkv"}},
      {"a folder there is no download", Job(keyed), claim(R"({"status":"CLAIMED"})"), {"a.mkv/"}, true, false,
       Report(R"({"status":"FAILED","error":"invalid_output_path"})"), {"invalid output path for job=j1: a.mkv"}},
      {"a pipe there is no download", Job(plain), {}, {"a.mkv|"}, false, false,
       Report(R"({"status":"FAILED","error":"invalid_output_path"})"), {"invalid output path for job=j1: a.mkv"}},
      {"a link to a folder is no download", Job(plain), {}, {"d/", "a.mkv->d"}, false, false,
       Report(R"({"status":"FAILED","error":"invalid_output_path"})"), {"invalid output path for job=j1: a.mkv"}},
      {"a dangling link is no existing file", Job(plain), {}, {"a.mkv->gone"}, false, true, "", {}, false, "a.mkv",
       "a.mkv"},
      {"partial file alone is no existing file", Job(plain), {}, {"a.mkv.part"}, false, true, "", {}, false, "a.mkv",
       "a.mkv"},
  };

  // The defaults serve whatever a row does not enqueue: a completion gets 200, and a claim gets
  // 500.
  FakeJobServer server;
  server.Handle("POST", kComplete, [](const auto&) { return Answer::Json(200, "{}"); });
  server.Handle("POST", kDedupeClaim, [](const auto&) { return Answer::Json(500, "{}"); });
  // After the job: an empty answer, whose wait ends the run.
  server.Handle("POST", kLease, [](const auto&) { return Answer::Json(200, R"({"retry_after_seconds":7})"); });
  auto api = JobServerFor(api::New(server.BaseURL(), "cid", "tok"));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new download folder for each row, so files from one row never reach the next.
    TempDir dl;
    for (const std::string& p : c.on_disk) {
      // The on_disk notation: "a->t" makes a relative link a pointing at t, a trailing "/" a
      // folder, a trailing "|" a named pipe, anything else a one-byte file.
      if (const auto arrow = p.find("->"); arrow != std::string::npos) {
        std::filesystem::create_symlink(p.substr(arrow + 2), dl / p.substr(0, arrow));
      } else if (p.ends_with("/")) {
        std::filesystem::create_directories(dl / p);
      } else if (p.ends_with("|")) {
        ASSERT_EQ(::mkfifo((dl / p.substr(0, p.size() - 1)).c_str(), 0600), 0);
      } else {
        ferrovane::testing::WriteFile(dl / p, "x");
      }
    }
    // The server is shared by all rows, so the earlier requests are dropped before this row's
    // answers are queued.
    server.ClearRequests();
    server.Enqueue("POST", kLease, Answer::Json(200, c.lease));
    if (c.claim) server.Enqueue("POST", kDedupeClaim, *c.claim);

    LogCapture logs;
    FakeTime time;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The first sleep cancels the run, so the loop ends after handling one job.
    time.on_sleep = [cancel = cancel](std::chrono::nanoseconds) { cancel(); };
    std::vector<JobPlan> transfers;
    auto observer = std::make_shared<testing::RecordingObserver>();

    RunnerDeps d;
    d.API = api;
    d.RuntimeConfig = testing::Settings();
    d.ClientID = "cid";
    d.Folder = testing::HeldFolderAt(dl.path().string());
    d.Observer = observer;
    d.env = time.Env();
    d.Cleanup = [](const base::Dir&, std::chrono::nanoseconds) -> base::Status { return {}; };
    // The stub records the plan and succeeds without reporting. Rows that reach the transfer
    // therefore expect no completion body.
    d.Download = [&](const base::Ctx&, const JobPlan& job) -> base::Status {
      transfers.push_back(job);
      return {};
    };
    base::Error end = Runner(std::move(d)).Run(ctx);

    EXPECT_EQ(base::Is(end, ErrClientRevoked), c.want_revoked) << end.Message();
    EXPECT_EQ(server.RequestsTo("POST", kLease).size(), c.want_revoked ? 1u : 2u);
    EXPECT_EQ(server.RequestsTo("POST", kDedupeClaim).size(), c.want_claim ? 1u : 0u);
    ASSERT_EQ(transfers.size(), c.want_transfer ? 1u : 0u);
    if (c.want_transfer) {
      EXPECT_EQ(transfers[0].Output.Final, (dl.path() / c.want_final).string());
      EXPECT_EQ(transfers[0].Output.Label, c.want_label);
      EXPECT_EQ(transfers[0].Job.JobID, "j1");
    }
    auto reports = server.RequestsTo("POST", kComplete);
    if (c.want_report.empty()) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].path, "/api/client/v1/jobs/j1/complete");
      std::string want = c.want_report;
      // Only the first $DL is replaced; each expected body holds at most one.
      if (auto at = want.find("$DL"); at != std::string::npos) want.replace(at, 3, dl.path().string());
      EXPECT_EQ(reports[0].body, want);
    }
    // The first log line always names the job; its type is "mystery" only in the row that leases
    // that type.
    std::vector<std::string> want_logs = {"leased job=j1 type=" +
                                          std::string(c.name == std::string("any job type is a download")
                                                          ? "mystery"
                                                          : "download") +
                                          " attempt=a1"};
    want_logs.insert(want_logs.end(), c.want_logs.begin(), c.want_logs.end());
    EXPECT_EQ(logs.Lines(), want_logs);
    // The observer hears of the job and nothing more from the loop.
    auto events = observer->Events();
    // Every row's events start with a connected poll and the lease of j1. Rows that are not
    // revoked end with four events and a single 7-second wait. A revoked row stops at two events
    // and never sleeps.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "Poll(true,<nil>)");
    EXPECT_TRUE(events[1].starts_with("JobLeased(j1,"));
    if (!c.want_revoked) {
      EXPECT_EQ(events.size(), 4u);
      EXPECT_EQ(time.sleeps, (std::vector<std::chrono::nanoseconds>{7s}));
    } else {
      EXPECT_EQ(events.size(), 2u);
      EXPECT_TRUE(time.sleeps.empty());
    }
  }
}

// The claim body takes client_id from the API client ("cid"), not from the local ClientID. It
// trims the provider " p " to "p", leaves candidate_id empty and takes ttl_seconds from the
// settings (900). IN_PROGRESS means no transfer.
TEST(JobDecisionTest, DedupeClaimRequest) {
  FakeJobServer server;
  server.Enqueue(
      "POST", kLease,
      Answer::Json(200, Job(Download(R"({"video_url":"u","dedupe_key":"k1","provider":" p ","website_url":"w",)"
                                     R"("quality":{"selected":"1080p","requested":"best"},"output":{"filename_video":"a"}})"))));
  server.Enqueue("POST", kDedupeClaim, Answer::Json(200, R"({"status":"IN_PROGRESS"})"));
  server.Handle("POST", kComplete, [](const auto&) { return Answer::Json(200, "{}"); });
  // With no retry_after_seconds, the loop waits the settings' poll interval, 2 s, and on_sleep is
  // where that wait cancels the run.
  server.Handle("POST", kLease, [](const auto&) { return Answer::Json(200, "{}"); });

  LogCapture logs;
  FakeTime time;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  time.on_sleep = [cancel = cancel](std::chrono::nanoseconds) { cancel(); };
  RunnerDeps d;
  d.API = JobServerFor(api::New(server.BaseURL(), "cid", "tok"));
  runtime::Config settings;
  settings.PollIntervalSec = 2;
  settings.DedupeClaimTTLSec = 900;
  d.RuntimeConfig = testing::Settings(settings);
  d.ClientID = "local-id";
  ferrovane::testing::TempDir dl;
  d.Folder = testing::HeldFolderAt(dl.path().string());
  d.env = time.Env();
  d.Cleanup = [](const base::Dir&, std::chrono::nanoseconds) -> base::Status { return {}; };
  Runner(std::move(d)).Run(ctx);

  auto claims = server.RequestsTo("POST", kDedupeClaim);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].body,
            R"({"client_id":"cid","job_id":"j1","attempt_id":"a1","dedupe_key":"k1","ttl_seconds":900,)"
            R"("quality":{"selected":"1080p","requested":"best"},)"
            R"("meta":{"candidate_id":"","provider":"p","website_url":"w"}})"
            "\n");
  // The poll interval of the settings in force.
  EXPECT_EQ(time.sleeps, (std::vector<std::chrono::nanoseconds>{2s}));
}

// An empty payload is reported FAILED, and that report is answered with a revocation. The run ends
// there without a cancel, a second lease or any sleep.
TEST(JobDecisionTest, RevokedReportEndsTheRun) {
  FakeJobServer server;
  server.Enqueue("POST", kLease, Answer::Json(200, Job("{}")));
  server.Handle("POST", kComplete,
                [](const auto&) { return Answer::Json(403, R"({"error":"CLIENT_REVOKED_OR_MISSING"})"); });
  server.Handle("POST", kLease, [](const auto&) { return Answer::Json(200, "{}"); });
  LogCapture logs;
  FakeTime time;
  RunnerDeps d;
  d.API = JobServerFor(api::New(server.BaseURL(), "cid", "tok"));
  d.RuntimeConfig = testing::Settings();
  ferrovane::testing::TempDir dl;
  d.Folder = testing::HeldFolderAt(dl.path().string());
  d.env = time.Env();
  d.Cleanup = [](const base::Dir&, std::chrono::nanoseconds) -> base::Status { return {}; };
  base::Error end = Runner(std::move(d)).Run(base::Context::Background());
  EXPECT_TRUE(base::Is(end, ErrClientRevoked));
  EXPECT_EQ(server.RequestsTo("POST", kLease).size(), 1u);
  EXPECT_EQ(server.RequestsTo("POST", kComplete).size(), 1u);
  EXPECT_TRUE(time.sleeps.empty());
}

}  // namespace
}  // namespace ferrovane::worker
