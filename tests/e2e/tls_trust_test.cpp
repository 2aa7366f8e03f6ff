// HTTPS trust as the user sets it: the job server and the file server use
// certificates of a private CA, made by the test. Named by SSL_CERT_FILE in
// the program's environment it is trusted for both; without it both are
// refused and nothing reaches the job server.

#include <gmock/gmock.h>
#include <signal.h>

#include "e2e_fixture.h"
#include "support/nginx.h"

namespace ferrovane::e2e {
namespace {

using ::testing::HasSubstr;
using testing::Nginx;

// nginx over TLS serving a folder, with the job server's calls passed on to
// the fake job server.
class TlsTrustTest : public E2ETest {
 protected:
  void SetUp() override {
    auto started = Nginx::Start(
        {.root = www_.path(),
         .extra_locations = fmt::format("    location /api/ {{ proxy_pass {}; }}\n", server_.BaseURL()),
         .tls = true});
    if (!started) GTEST_SKIP() << "nginx unavailable: " << started.error().Message();
    nginx_ = std::move(*started);
    WriteSettings({{"server_base_url", nginx_->TlsBaseUrl()}});
  }

  TempDir www_;
  std::unique_ptr<Nginx> nginx_;
};

TEST_F(TlsTrustTest, APrivateCANamedBySslCertFileIsTrustedForTheJobServerAndDownloads) {
  const std::string content(200 * 1024, 'z');
  testing::WriteFile(www_ / "movie.bin", content);
  ServeOneJob(nginx_->TlsBaseUrl() + "/movie.bin", "movie.bin");

  std::unique_ptr<Process> p =
      Launch({"--webui=false"}, {{"SSL_CERT_FILE", nginx_->Certificates().ca_file.string()}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitForRequestTo("POST", kComplete)) << p->Stderr();
  const RecordedRequest report = server_.RequestsTo("POST", kComplete).front();
  EXPECT_EQ(ResultOf(report).value("status", ""), "SUCCESS") << report.body << "\n" << p->Stderr();
  EXPECT_EQ(testing::ReadFile(DownloadDir() / "movie.bin"), content);
  EXPECT_GE(server_.RequestsTo("GET", kConfigRoute).size(), 1u);
  EXPECT_THAT(p->Stderr(), ::testing::Not(HasSubstr("runtime config refresh failed")));

  ASSERT_TRUE(p->Signal(SIGTERM));
  const ExitStatus st = Ended(*p);
  EXPECT_TRUE(st.Exited(0)) << st.Describe() << "\n" << p->Stderr();
}

TEST_F(TlsTrustTest, WithoutTheVariableThePrivateCAIsRefused) {
  std::unique_ptr<Process> p = Launch({"--webui=false"});
  ASSERT_TRUE(p);
  // The first lease is tried once the signals are handled.
  ASSERT_TRUE(p->WaitForStderr("lease error: ", 15s)) << p->Stderr();
  EXPECT_THAT(p->Stderr(), HasSubstr("runtime config refresh failed, using local defaults: "));
  EXPECT_THAT(p->Stderr(), HasSubstr("certificate"));
  ASSERT_TRUE(p->Signal(SIGTERM));
  const ExitStatus st = Ended(*p);
  EXPECT_TRUE(st.Exited(0)) << st.Describe() << "\n" << p->Stderr();
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace ferrovane::e2e
