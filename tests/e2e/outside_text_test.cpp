// Text from outside in the running program's log and status record: a job
// server that answers with megabytes of error text, a job whose id and file
// name hold a line feed and a forged log line. Whatever the program quotes
// stays on one line of at most 4 KiB, and the status record stays small.

#include <gmock/gmock.h>
#include <httplib.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "support/status_page.h"

namespace ferrovane::e2e {
namespace {

using ::testing::HasSubstr;

constexpr std::size_t kMaxLine = 4096;

// The lines of text longer than kMaxLine (line feed included), as
// "line N: <size> bytes".
std::vector<std::string> LongLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0, n = 1;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
    if (end - start > kMaxLine) out.push_back(fmt::format("line {}: {} bytes", n, end - start));
    start = end;
    ++n;
  }
  return out;
}

// The lines of text that begin with prefix.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

using OutsideTextTest = E2ETest;

TEST_F(OutsideTextTest, MegabyteErrorAnswersFromTheJobServerKeepEveryLogLineAndTheStatusRecordSmall) {
  const std::string error_json = nlohmann::json{{"error", std::string(1 << 20, 'e')}}.dump();
  WriteSettings();
  server_.Handle("GET", kConfigRoute, [&](const RecordedRequest&) { return Answer::Json(500, error_json); });
  // Every call is refused with the long error but the second lease, a job
  // without a download, which fails at once and reports.
  server_.Enqueue("POST", kLease, Answer::Json(500, error_json));
  server_.Enqueue("POST", kLease,
                  Answer::Json(200, R"({"job":{"job_id":"j1","type":"download","lease":{"attempt_id":"a1"},)"
                                    R"("payload":{}}})"));
  server_.Handle("POST", kLease, [&](const RecordedRequest&) { return Answer::Json(500, error_json); });
  server_.Handle("POST", kComplete, [&](const RecordedRequest&) { return Answer::Json(500, error_json); });
  const int port = FreePort();
  std::unique_ptr<Process> p = Launch({fmt::format("--webui-addr=127.0.0.1:{}", port)});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForStderr("complete retry 1/3 failed", 15s)) << p->Stderr().substr(0, 4000);
  ASSERT_TRUE(p->WaitForStderr("lease error", 15s)) << p->Stderr().substr(0, 4000);

  testing::StatusPage page(port, 15s);
  httplib::Result status = page.http().Get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  // A few lines and a last error: far below the 1 MiB the server sent.
  EXPECT_LT(status->body.size(), 64u * 1024) << status->body.substr(0, 4000);
  const nlohmann::json record = nlohmann::json::parse(status->body, nullptr, false);
  ASSERT_TRUE(record.is_object());
  EXPECT_LE(record.value("last_error", "").size(), 1024u);
  EXPECT_THAT(record.value("last_error", ""), HasSubstr("bytes cut)"));
  for (const nlohmann::json& line : record.value("logs", nlohmann::json::array())) {
    EXPECT_LE(line.get<std::string>().size(), kMaxLine);
  }

  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_TRUE(Ended(*p).Exited(0));
  const std::string err = p->Stderr();
  EXPECT_THAT(LongLines(err), ::testing::IsEmpty());
  // The lines quoting the answer say it was cut; a lease error's wait stays
  // in view after it.
  EXPECT_THAT(err, HasSubstr("complete retry 1/3 failed job=j1 attempt=a1 status=FAILED err=POST"));
  EXPECT_THAT(err, ::testing::ContainsRegex("lease error: POST [^\n]* bytes cut\\) \\(sleep [0-9]"));
}

TEST_F(OutsideTextTest, ALineFeedInAJobIdOrFileNameForgesNoLogLine) {
  const std::string forged = "2026/01/01 00:00:00 download finished: forged";
  // A job id, an attempt id and a file name that each carry a line feed and
  // a line of their own; the download itself fails at once (nothing listens
  // at its port).
  const nlohmann::json lease = {
      {"job",
       {{"job_id", "j1\n" + forged},
        {"type", "download"},
        {"lease", {{"attempt_id", "a1\r\n" + forged}}},
        {"payload",
         {{"download",
           {{"instruction",
             {{"mode", "single"},
              {"video_url", fmt::format("http://127.0.0.1:{}/x.bin", FreePort())},
              {"output", {{"filename_video", "x\n" + forged + ".bin"}}}}}}}}}}}};
  WriteSettings();
  server_.Enqueue("POST", kLease, Answer::Json(200, lease.dump()));
  server_.Handle("POST", kLease, [](const RecordedRequest&) { return Answer::Json(200, kNoJob); });
  // The job id's slashes make more path segments.
  constexpr const char* kAnyComplete = "/api/client/v1/jobs/**/complete";
  server_.Handle("POST", kAnyComplete, [](const RecordedRequest&) { return Answer::Json(200, "{}"); });
  std::unique_ptr<Process> p = Launch({"--headless"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitForRequestTo("POST", kAnyComplete)) << p->Stderr();
  ASSERT_TRUE(WaitForRequestTo("POST", kLease, 2)) << p->Stderr();
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_TRUE(Ended(*p).Exited(0));
  const std::string err = p->Stderr();
  EXPECT_THAT(LinesStartingWith(err, "2026/01/01 00:00:00"), ::testing::IsEmpty()) << err;
  // The texts are there, escaped.
  EXPECT_THAT(err, HasSubstr("leased job=j1\\n" + forged + " type=download attempt=a1\\r\\n" + forged)) << err;
  EXPECT_THAT(err, HasSubstr("x\\n" + forged + ".bin")) << err;
}

}  // namespace
}  // namespace ferrovane::e2e
