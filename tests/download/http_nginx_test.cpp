// The resumable HTTP transfer against a real nginx on loopback: ranges,
// 416 with bytes */N, If-Range against a replaced file, a location that
// ignores ranges, redirects, 404, TLS with a private CA, and a transfer
// cancelled mid-body and resumed to the right bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "download/download.h"
#include "support/bytes.h"
#include "support/fake_env.h"
#include "support/nginx.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ferrovane::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Nginx;
using testing::NginxSite;
using testing::RandomBytes;
using testing::Sha256;
using testing::NginxRequest;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Yields an empty string on success and the error's message otherwise, so it can follow any
// assertion on `result` without touching a missing error.
std::string ErrorText(const Outcome& o) { return o.result ? std::string() : o.result.error().Message(); }

// 3,145,728 + 123 = 3,145,851 bytes; at nginx's 256k-per-second `limit_rate` under slow.flag, the
// body takes about twelve seconds, leaving time to cancel mid-way.
constexpr std::size_t kSize = 3 * 1024 * 1024 + 123;

class NginxDownloadTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite: the content and the nginx site are built a single time and
  // shared by every test, including those of the derived fixtures.
  static void SetUpTestSuite() {
    content_ = new std::string(RandomBytes(kSize, 42));
    // A slow body while the flag file exists, for cancelling mid-way.
    site_ = new NginxSite({{"file.bin", *content_}},
                          {.extra_locations = "    if (-f $ROOT/slow.flag) { set $limit_rate 256k; }\n"
                                              "    location /norange/ { alias $ROOT/; max_ranges 0; }\n"
                                              "    location /redir/ { rewrite ^/redir/(.*)$ /$1 redirect; }\n",
                           .tls = true,
                           .access_log = true});
    // Null when nginx could not be started; SetUp then skips each test and reports `site_->error`.
    nginx_ = site_->nginx.get();
  }
  // `site_` is deleted before `content_`; the pointers are reset so no test of a later suite sees
  // freed objects.
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
    nginx_ = nullptr;
    delete content_;
  }
  // Notes how long nginx's access log already is, so `Requests` shows only this test's lines; the
  // partial and record paths are derived from the final path by suffix.
  void SetUp() override {
    if (!nginx_) GTEST_SKIP() << "nginx unavailable: " << site_->error;
    // Read again before each test, because the log keeps lines from every earlier test in the
    // suite.
    log_start_ = nginx_->AccessLog().size();
    final_path_ = dir_ / "out" / "file.bin";
    partial_ = final_path_.string() + ".part";
    record_ = final_path_.string() + ".part.meta.json";
    fs::create_directories(dir_ / "out");
  }

  // Requests logged by nginx since this test began (waits until n are there).
  std::vector<NginxRequest> Requests(std::size_t n) const {
    auto all = nginx_->WaitForRequests(log_start_ + n);
    return {all.begin() + static_cast<std::ptrdiff_t>(log_start_), all.end()};
  }

  std::string Url(const std::string& path) const { return nginx_->BaseUrl() + path; }
  // What an earlier attempt at url left: the partial file and its record
  // (no validators).
  void LeavePartial(const std::string& url, const std::string& bytes) const {
    // The record holds only the URL, with no ETag or Last-Modified, so a resume from it sends
    // Range without If-Range.
    WriteFile(partial_, bytes);
    WriteFile(record_, R"({"url":")" + url + R"("})");
  }
  Outcome Fetch(const std::string& url, std::shared_ptr<Progress> p = nullptr, std::int64_t expected = 0) {
    // Uses a background context, the shared client and the default rate limit; `expected` 0 leaves
    // the size to the server.
    return DownloadToFile(base::Context::Background(), &client_, url, final_path_.string(), expected, base::RateLimit(), std::move(p));
  }

  static inline NginxSite* site_ = nullptr;
  // Static inline members are shared by every fixture derived from this one.
  static inline Nginx* nginx_ = nullptr;  // site_'s, or null
  static inline std::string* content_ = nullptr;

  // No CA file, so the TLS tests' default trust refuses nginx's private certificate; redirects are
  // followed for the /redir/ case.
  base::HttpClient client_{base::HttpClientOptions{.timeout = 60s, .follow_redirects = true, .ca_file = {}}};
  TempDir dir_;
  fs::path final_path_;
  fs::path partial_;
  fs::path record_;
  std::size_t log_start_ = 0;
};

TEST_F(NginxDownloadTest, FreshDownload) {
  // No partial exists, so the single request carries no Range and gets 200; the partial and record
  // are gone after success.
  Outcome o = Fetch(Url("/file.bin"));
  ASSERT_TRUE(o.result) << ErrorText(o);
  EXPECT_EQ(o.result->Bytes, static_cast<std::int64_t>(kSize));
  EXPECT_EQ(Sha256(ReadFile(final_path_)), Sha256(*content_));
  EXPECT_FALSE(fs::exists(partial_));
  EXPECT_FALSE(fs::exists(record_));
  auto reqs = Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].range, "");
  EXPECT_EQ(reqs[0].status, 200);
}

TEST_F(NginxDownloadTest, ResumesFromThePartialFile) {
  const std::string url = Url("/file.bin");
  WriteFile(partial_, content_->substr(0, 1048576));
  // A 1 MiB partial whose record carries an extra field but no validator.
  WriteFile(record_, R"({"url":")" + url + R"(","created_at":"2024-01-01T00:00:00Z"})");
  auto p = NewProgress(0);
  Outcome o = Fetch(url, p, static_cast<std::int64_t>(kSize));
  ASSERT_TRUE(o.result) << ErrorText(o);
  EXPECT_EQ(o.result->Bytes, static_cast<std::int64_t>(kSize));
  // The counter includes the 1,048,576 bytes already on disk plus the 2,097,275 received, giving
  // kSize.
  EXPECT_EQ(p->Downloaded(), static_cast<std::int64_t>(kSize));
  EXPECT_EQ(Sha256(ReadFile(final_path_)), Sha256(*content_));
  auto reqs = Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].range, "bytes=1048576-");
  EXPECT_EQ(reqs[0].if_range, "");  // the record had no validator
  EXPECT_EQ(reqs[0].status, 206);
  EXPECT_EQ(reqs[0].body_bytes, static_cast<long long>(kSize - 1048576));
}

// Cancel while the body arrives, then resume: the partial file holds exactly
// the bytes counted, the record names nginx's validators, and the resumed
// request sends them back as If-Range.
TEST_F(NginxDownloadTest, CancelMidBodyThenResumeToTheRightBytes) {
  const std::string url = Url("/file.bin");
  // While this file exists, nginx throttles the body (see the extra locations).
  WriteFile(site_->root.path() / "slow.flag", "");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto p = NewProgress(0);
  std::optional<Outcome> first;
  // The init-capture copies `ctx` into the thread; `first` stays empty until the transfer returns.
  std::thread t([&, ctx = ctx] {
    first = DownloadToFile(ctx, &client_, url, final_path_.string(), static_cast<std::int64_t>(kSize), base::RateLimit(), p);
  });
  (void)testing::WaitFor([&] { return p->Downloaded() >= 200 * 1024; }, 20s, 2ms);
  // The clock starts just before cancel, so `took` measures only how fast the cancelled transfer
  // returns.
  const auto cancel_at = std::chrono::steady_clock::now();
  cancel();
  t.join();
  const auto took = std::chrono::steady_clock::now() - cancel_at;
  // Removed before the resume so the second attempt runs unthrottled.
  fs::remove(site_->root.path() / "slow.flag");

  ASSERT_TRUE(first);
  ASSERT_FALSE(first->result);
  EXPECT_TRUE(base::Is(first->result.error(), base::kCancelled)) << ErrorText(*first);
  EXPECT_LT(took, 500ms);  // at once, not at the next block of a slow body
  EXPECT_EQ(first->progress, p);
  const std::string partial = ReadFile(partial_);
  // The partial must hold at least the 200 KiB waited for, must be a prefix of the content, and
  // must match the counter byte for byte.
  EXPECT_GE(partial.size(), 200u * 1024);
  EXPECT_LT(partial.size(), kSize);
  EXPECT_EQ(static_cast<std::int64_t>(partial.size()), p->Downloaded());
  EXPECT_TRUE(partial == content_->substr(0, partial.size()));
  auto meta = DecodePartMeta(ReadFile(record_));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->URL, url);
  // nginx's ETag for a static file has the quoted hex-hex form.
  EXPECT_THAT(meta->ETag, ::testing::MatchesRegex("\"[0-9a-f]+-[0-9a-f]+\""));
  EXPECT_THAT(meta->LastModified, ::testing::EndsWith(" GMT"));

  Outcome second = Fetch(url, p, static_cast<std::int64_t>(kSize));
  ASSERT_TRUE(second.result) << ErrorText(second);
  EXPECT_EQ(second.result->Bytes, static_cast<std::int64_t>(kSize));
  EXPECT_EQ(Sha256(ReadFile(final_path_)), Sha256(*content_));
  EXPECT_FALSE(fs::exists(record_));
  auto reqs = Requests(2);
  ASSERT_EQ(reqs.size(), 2u);
  // The Range starts exactly at the partial's size, and If-Range echoes the recorded ETag.
  EXPECT_EQ(reqs[1].range, "bytes=" + std::to_string(partial.size()) + "-");
  EXPECT_EQ(reqs[1].if_range, meta->ETag);
  EXPECT_EQ(reqs[1].status, 206);
}

// The file changes between attempts: If-Range makes nginx send the new
// version whole, and the transfer starts again from zero instead of splicing.
TEST_F(NginxDownloadTest, FileReplacedBetweenAttemptsIsFetchedAgainWhole) {
  const std::string url = Url("/changing.bin");
  // The two versions differ in size and bytes, so nginx's ETag changes when the file is replaced.
  const std::string v1 = RandomBytes(2 * 1024 * 1024, 1);
  const std::string v2 = RandomBytes(2 * 1024 * 1024 + 7, 2);
  WriteFile(site_->root.path() / "changing.bin", v1);
  WriteFile(site_->root.path() / "slow.flag", "");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto p = NewProgress(0);
  // Expected size 0 and the outcome is discarded; only the partial and record it leaves matter.
  std::thread t([&, ctx = ctx] { (void)DownloadToFile(ctx, &client_, url, final_path_.string(), 0, base::RateLimit(), p); });
  (void)testing::WaitFor([&] { return p->Downloaded() >= 100 * 1024; }, 20s, 2ms);
  cancel();
  t.join();
  fs::remove(site_->root.path() / "slow.flag");
  ASSERT_TRUE(fs::exists(partial_));

  // After this, the recorded If-Range no longer matches, so nginx answers the range request with
  // 200.
  WriteFile(site_->root.path() / "changing.bin", v2);
  Outcome o = Fetch(url);
  ASSERT_TRUE(o.result) << ErrorText(o);
  EXPECT_EQ(Sha256(ReadFile(final_path_)), Sha256(v2));
  // Three lines: the cancelled first attempt, the resumed request with Range and If-Range answered
  // 200, then a plain request answered 200.
  auto reqs = Requests(3);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[1].range, "");
  EXPECT_NE(reqs[1].if_range, "");
  EXPECT_EQ(reqs[1].status, 200);
  EXPECT_EQ(reqs[2].range, "");
  EXPECT_EQ(reqs[2].status, 200);
}

TEST_F(NginxDownloadTest, CompletePartialFileIsTakenByA416) {
  const std::string url = Url("/file.bin");
  // The partial already holds the whole file, so `bytes=3145851-` is unsatisfiable and nginx
  // answers 416; the size it reports equals the partial's, and the file is kept as complete.
  LeavePartial(url, *content_);
  auto given = NewProgress(0);
  Outcome o = Fetch(url, given, 0);
  ASSERT_TRUE(o.result) << ErrorText(o);
  EXPECT_EQ(o.result->Bytes, static_cast<std::int64_t>(kSize));
  // The outcome carries a different Progress from the one passed in, yet it reports the full size.
  EXPECT_NE(o.progress, given);
  EXPECT_EQ(o.progress->Downloaded(), static_cast<std::int64_t>(kSize));
  EXPECT_EQ(Sha256(ReadFile(final_path_)), Sha256(*content_));
  auto reqs = Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].status, 416);
}

// What an earlier attempt left at a path, and the requests through which the
// next attempt still ends with the whole file.
struct ResumeCase {
  const char* name;
  std::string path;
  // The partial is the first `keep` bytes of the content followed by `extra`.
  std::size_t keep;   // the partial file: this much of the content ...
  std::string extra;  // ... and then these bytes
  struct Request {
    std::string uri, range;
    int status;
    // The defaulted equality lets EXPECT_EQ compare whole vectors of requests in order.
    bool operator==(const Request&) const = default;
  };
  std::vector<Request> want;
};

// Lets gtest print a case by its name and a request as uri, range and status rather than as raw
// bytes.
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const ResumeCase::Request& r, std::ostream* os) {
  *os << r.uri << " [" << r.range << "] " << r.status;
}

// Inherits SetUp, so the skip when nginx is missing and the access-log slicing apply to each case.
class NginxResumeTest : public NginxDownloadTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(NginxResumeTest, EndsWithTheWholeFile) {
  const ResumeCase& c = GetParam();
  const std::string url = Url(c.path);
  LeavePartial(url, content_->substr(0, c.keep) + c.extra);
  Outcome o = Fetch(url);
  ASSERT_TRUE(o.result) << ErrorText(o);
  EXPECT_EQ(o.result->Bytes, static_cast<std::int64_t>(kSize));
  EXPECT_EQ(Sha256(ReadFile(final_path_)), Sha256(*content_));
  std::vector<ResumeCase::Request> seen;
  // Only uri, range and status are compared, in the order nginx logged them.
  for (const NginxRequest& r : Requests(c.want.size())) seen.push_back({r.uri, r.range, r.status});
  EXPECT_EQ(seen, c.want);
}

// First case: the partial is kSize plus 5 bytes, so the Range starts at 3,145,856 and gets 416,
// then the transfer restarts from zero. Second case: `max_ranges 0` makes nginx ignore the Range
// and reply 200, followed by a plain request. Third case: the rewrite answers 302, and the Range
// is resent to /file.bin, which answers 206. The lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Table, NginxResumeTest,
    ::testing::Values(
        // nginx answers 416; the transfer starts again from zero.
        ResumeCase{"PartialFileLongerThanTheServersIsFetchedAgain", "/file.bin", kSize, "extra",
                   {{"/file.bin", "bytes=" + std::to_string(kSize + 5) + "-", 416}, {"/file.bin", "", 200}}},
        ResumeCase{"ServerIgnoringRangesMakesItStartAgain", "/norange/file.bin", 5000, "",
                   {{"/norange/file.bin", "bytes=5000-", 200}, {"/norange/file.bin", "", 200}}},
        ResumeCase{"RedirectIsFollowedAndTheRangeGoesAlong", "/redir/file.bin", 4096, "",
                   {{"/redir/file.bin", "bytes=4096-", 302}, {"/file.bin", "bytes=4096-", 206}}}),
    [](const ::testing::TestParamInfo<ResumeCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(NginxDownloadTest, MissingFileIsHttp404) {
  // A 404 must leave the earlier partial and record untouched, and must not return a Progress.
  LeavePartial(Url("/nope.bin"), "abc");
  Outcome o = Fetch(Url("/nope.bin"));
  EXPECT_EQ(ErrorText(o), "http_404");
  EXPECT_EQ(o.progress, nullptr);
  EXPECT_EQ(ReadFile(partial_), "abc");
  EXPECT_TRUE(fs::exists(record_));
}

TEST_F(NginxDownloadTest, TlsWithThePrivateCAOnly) {
  // Only a client given the private CA file succeeds; the default client is refused with an error
  // naming the host, and it creates neither the file nor a .part.
  const std::string url = nginx_->TlsBaseUrl() + "/file.bin";
  base::HttpClient trusting(base::HttpClientOptions{
      .timeout = 60s, .follow_redirects = true, .ca_file = nginx_->Certificates().ca_file.string()});
  Outcome o = DownloadToFile(base::Context::Background(), &trusting, url, final_path_.string(), 0, base::RateLimit(), nullptr);
  ASSERT_TRUE(o.result) << ErrorText(o);
  EXPECT_EQ(Sha256(ReadFile(final_path_)), Sha256(*content_));

  const fs::path other = dir_ / "out" / "other.bin";
  Outcome refused = DownloadToFile(base::Context::Background(), &client_, url, other.string(), 0, base::RateLimit(), nullptr);
  ASSERT_FALSE(refused.result);
  EXPECT_THAT(ErrorText(refused), ::testing::HasSubstr("127.0.0.1"));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(fs::exists(other.string() + ".part"));
}

// SSL_CERT_FILE and SSL_CERT_DIR name the CA a private server's certificate
// comes from; without them the system's store refuses it.
TEST_F(NginxDownloadTest, TlsTrustFollowsSslCertFileAndDir) {
  const std::string url = nginx_->TlsBaseUrl() + "/file.bin";
  // Each trust case supplies its variables through FakeEnv, so the process environment is never
  // changed.
  for (const testing::TrustCase& c : testing::TrustCases(nginx_->Certificates())) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error_code overload is used because the file exists only after a trusted case has run.
    fs::remove(final_path_, ec);
    base::HttpClient client(base::HttpClientOptions{
        .timeout = 60s, .follow_redirects = true, .ca_file = {}, .env = testing::FakeEnv(c.env)});
    Outcome o = DownloadToFile(base::Context::Background(), &client, url, final_path_.string(), 0, base::RateLimit(), nullptr);
    if (c.trusted) {
      ASSERT_TRUE(o.result) << ErrorText(o);
      EXPECT_EQ(Sha256(ReadFile(final_path_)), Sha256(*content_));
    } else {
      EXPECT_THAT(ErrorText(o), ::testing::HasSubstr("certificate"));
      EXPECT_FALSE(fs::exists(final_path_));
    }
  }
}

// A URL with a blank or non-ASCII bytes goes out percent-encoded, as
// browsers send it; the partial record keeps the URL as given, so a later
// attempt at the same URL resumes.
TEST_F(NginxDownloadTest, ANameWithBlanksOrNonAsciiBytesIsFetchedPercentEncoded) {
  struct Case {
    std::string name;
    std::string sent;
  };
  // The partial record keeps the URL as given, while the access log shows the UTF-8 bytes
  // percent-encoded.
  const Case cases[] = {
      {"my file.bin", "/my%20file.bin"},
      {"Grüße 2.bin", "/Gr%C3%BC%C3%9Fe%202.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(site_->root.path() / c.name, *content_);
    const std::string url = Url("/" + c.name);
    LeavePartial(url, content_->substr(0, 1000));
    // Reset for each case so that `Requests(1)` skips the previous case's line.
    log_start_ = nginx_->AccessLog().size();
    Outcome o = Fetch(url);
    ASSERT_TRUE(o.result) << ErrorText(o);
    EXPECT_EQ(Sha256(ReadFile(final_path_)), Sha256(*content_));
    auto reqs = Requests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].uri, c.sent);
    EXPECT_EQ(reqs[0].range, "bytes=1000-");
    EXPECT_EQ(reqs[0].status, 206);
    // Removed so the next case starts with no final file.
    fs::remove(final_path_);
  }
}

// The supervisor reads the counter on another thread while the body arrives.
class NginxDownloadConcurrentTest : public NginxDownloadTest {};

TEST_F(NginxDownloadConcurrentTest, ProgressIsReadWhileTheBodyArrives) {
  auto p = NewProgress(0);
  std::atomic<bool> done{false};
  // `last` and `monotonic` are written only by the reader; `join` makes them safe to read
  // afterwards.
  std::int64_t last = 0;
  bool monotonic = true;
  std::thread reader([&] {
    while (!done.load()) {
      const std::int64_t now = p->Downloaded();
      // The counter must never decrease and never exceed kSize at any read.
      monotonic = monotonic && now >= last && now <= static_cast<std::int64_t>(kSize);
      last = now;
      (void)p->Expected();
      std::this_thread::yield();
    }
  });
  Outcome o = Fetch(Url("/file.bin"), p, static_cast<std::int64_t>(kSize));
  // Set only after Fetch returns, so the reader samples across the whole body.
  done = true;
  reader.join();
  ASSERT_TRUE(o.result) << ErrorText(o);
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(p->Downloaded(), static_cast<std::int64_t>(kSize));
  EXPECT_EQ(p->Expected(), static_cast<std::int64_t>(kSize));
}

}  // namespace
}  // namespace ferrovane::download
