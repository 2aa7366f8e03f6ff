// Hostile input against the running program: job paths that climb out of
// the download folder or hold names no file system takes, XDCC offers from the wrong nick or with hostile names
// and addresses, a DNS-rebinding Host and cross-site POSTs at the status
// server, and oversized lines, headers and bodies. Each is refused where it
// arrives and the program goes on working.

#include <gmock/gmock.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_fixture.h"
#include "fault_support.h"
#include "support/dcc_sender.h"
#include "support/fake_http_server.h"
#include "support/fake_irc_server.h"
#include "support/status_page.h"

namespace ferrovane::e2e {
namespace {

using testing::DccSender;
using testing::DccSenderOptions;
using testing::DccSendLine;
using testing::FakeIrcServer;
using ::testing::HasSubstr;
using testing::IrcPeer;
using ::testing::Not;

class HostileInputTest : public E2ETest {
 protected:
  // Every file under the private home, as relative paths, with its content.
  std::map<std::string, std::string> HomeFiles() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
      if (e.is_regular_file()) out[fs::relative(e.path(), home_.path()).string()] = testing::ReadFile(e.path());
    }
    return out;
  }

  // Runs the binary in terminal mode until the book has closed every job.
  std::unique_ptr<Process> RunJobs(const JobBook& book, std::vector<std::pair<std::string, std::string>> env = {}) {
    std::unique_ptr<Process> p = Launch({"--headless"}, std::move(env));
    EXPECT_TRUE(p);
    if (!p) return nullptr;
    EXPECT_TRUE(WaitUntil([&] { return book.AllClosed(); }, 30s)) << p->Stderr();
    // Still working: it asks for the next job.
    const std::size_t leases = server_.RequestsTo("POST", kLease).size();
    EXPECT_TRUE(WaitForRequestTo("POST", kLease, leases + 1)) << p->Stderr();
    EXPECT_TRUE(p->Running());
    return p;
  }

  // The job's reports were a retryable failure for each of errors, in turn,
  // then a success, and its final file is file whole, without a partial file.
  void ExpectRetriesThenTheWholeFile(const std::vector<BookReport>& reports, const std::string& job,
                                     const std::vector<std::string>& errors, const std::string& file) const {
    std::vector<std::pair<std::string, std::string>> got;
    for (const BookReport& r : reports) {
      if (r.job_id == job) got.emplace_back(r.status, r.error);
    }
    std::vector<std::pair<std::string, std::string>> want;
    for (const std::string& e : errors) want.emplace_back("RETRYABLE_ERROR", e);
    want.emplace_back("SUCCESS", "");
    EXPECT_EQ(got, want);
    const fs::path path = DownloadDir() / (job + ".bin");
    const std::string got_file = fs::exists(path) ? testing::ReadFile(path) : std::string();
    EXPECT_TRUE(got_file == file) << "not the server's file whole: " << got_file.size() << " bytes";
    EXPECT_FALSE(fs::exists(DownloadDir() / (job + ".bin.part")));
  }
};

TEST_F(HostileInputTest, JobPathsThatClimbOutOfTheDownloadFolderAreRefused) {
  if (const std::string err = StartNginx(); !err.empty()) GTEST_SKIP() << err;
  testing::WriteFile(www_ / "x.bin", "payload");
  const std::string url = nginx_->BaseUrl() + "/x.bin";

  struct Case {
    std::string dir;
    std::string file;
    nlohmann::json download_path = nullptr;
  };
  const std::vector<Case> cases = {
      {"", "../escape.bin"},
      {"../../outside", "x.bin"},
      {"a/../..", "x.bin"},
      {"/..", "x.bin"},
      {"sub", "../../../x.bin"},
      // Something exists there: refused all the same, never reported as already downloaded.
      {"..", ".config/ferrovane/client.json"},
      // The folder from the payload's download path.
      {"", "x.bin", "../.."},
      // A name the start-of-run cleanup would delete as a partial file.
      {"", "movie.mkv.part"},
      // Names no file system holds: they never fit on a later attempt either.
      {"", std::string(300, 'n') + ".bin"},
      {"sub", std::string(300, 'n') + ".bin"},
  };
  std::vector<BookJob> jobs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    BookJob job;
    job.id = fmt::format("h{}", i);
    job.instruction = {
        {"mode", "single"}, {"video_url", url}, {"output", {{"dir", cases[i].dir}, {"filename_video", cases[i].file}}}};
    job.download_path = cases[i].download_path;
    jobs.push_back(job);
  }
  jobs.push_back(HttpJob("fine", url, "fine.bin", 7));
  // The longest name whose partial file fits: its record does not, which
  // only costs the resume.
  const std::string longest = std::string(246, 'n') + ".bin";
  jobs.push_back(HttpJob("longest", url, longest, 7));
  JobBook book(jobs, nullptr, /*one_shot=*/true);
  book.Install(server_);
  WriteSettings();
  fs::create_directories(DownloadDir());
  std::map<std::string, std::string> before = HomeFiles();

  std::unique_ptr<Process> p = RunJobs(book);
  ASSERT_TRUE(p);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("dir=" + cases[i].dir + " file=" + cases[i].file + " download_path=" + cases[i].download_path.dump());
    const std::optional<BookReport> r = book.Final(i);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "FAILED");
    EXPECT_EQ(r->error, "invalid_output_path");
  }
  for (std::size_t i : {cases.size(), cases.size() + 1}) {
    const std::optional<BookReport> fine = book.Final(i);
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->status, "SUCCESS");
  }
  // Only the good jobs touched the network and the disk.
  const std::vector<testing::NginxRequest> fetched = nginx_->WaitForRequests(2);
  EXPECT_EQ(fetched.size(), 2u);
  before["downloads/fine.bin"] = "payload";
  before["downloads/" + longest] = "payload";
  EXPECT_EQ(HomeFiles(), before);
  // Not even a folder was made for a refused job.
  std::vector<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(DownloadDir())) {
    made.push_back(fs::relative(e.path(), DownloadDir()).string());
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"fine.bin", longest}));
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_TRUE(Ended(*p).Exited(0));
}

TEST_F(HostileInputTest, XdccOffersFromTheWrongNickOrWithHostileNamesOrAddressesAreRefused) {
  constexpr std::int64_t kSize = 48 * 1024;
  constexpr const char* kNick = "fvtest";
  // Senders the agent must never connect to, and the one it may.
  DccSenderOptions sends;
  sends.size = kSize;
  DccSender wrong_sender(sends);
  DccSender named_sender(sends);
  DccSender quoted_sender(sends);
  DccSender good_sender(sends);
  const std::string evil_abs = (home_ / "evil file.bin").string();

  auto offer = [kSize](std::string_view from, std::string_view to, std::string_view name, std::string_view ip,
                       std::string_view port) {
    return fmt::format(
        ":{}!bot@127.0.0.1 PRIVMSG {} :\x01"
        "DCC SEND {} {} {} {}\x01",
        from, to, name, ip, port, kSize);
  };
  // Job a: offers from another nick, to another nick, and from the bot with
  // addresses and ports that can never be dialled; then the real one.
  FakeIrcServer irc_a([&](IrcPeer& peer) {
    const std::string nick = peer.Register();
    (void)peer.Expect("PRIVMSG Bot :XDCC SEND 1");
    const std::string evil_port = std::to_string(wrong_sender.Port());
    peer.Send(DccSendLine("Mallory", nick, "file.bin", wrong_sender.Port(), kSize));
    peer.Send(DccSendLine("Bot", "someone_else", "file.bin", wrong_sender.Port(), kSize));
    peer.Send(
        ":Bot!bot@127.0.0.1 PRIVMSG #chan :\x01"
        "DCC SEND file.bin 2130706433 " +
        evil_port + " 49152\x01");
    for (const char* ip : {"0", "0.0.0.0", "4294967295", "255.255.255.255", "3758096385", "224.0.0.1", "bogus"}) {
      peer.Send(offer("Bot", nick, "file.bin", ip, evil_port));
    }
    for (const char* port : {"0", "70000", "-1"}) peer.Send(offer("Bot", nick, "file.bin", "2130706433", port));
    peer.Send(DccSendLine("Bot", nick, "file.bin", good_sender.Port(), kSize));
    peer.WaitForClose(20s);
  });
  // Job b and c: the bot offers a name that climbs out, or an absolute one.
  FakeIrcServer irc_b([&](IrcPeer& peer) {
    const std::string nick = peer.Register();
    (void)peer.Expect("PRIVMSG Bot :XDCC SEND 1");
    peer.Send(DccSendLine("Bot", nick, "../../outside.bin", named_sender.Port(), kSize));
    peer.WaitForClose(20s);
  });
  FakeIrcServer irc_c([&](IrcPeer& peer) {
    const std::string nick = peer.Register();
    (void)peer.Expect("PRIVMSG Bot :XDCC SEND 1");
    peer.Send(offer("Bot", nick, "\"" + evil_abs + "\"", "2130706433", std::to_string(quoted_sender.Port())));
    peer.WaitForClose(20s);
  });
  // Job d: a line longer than any IRC line may be, while the offer is awaited.
  FakeIrcServer irc_d([&](IrcPeer& peer) {
    (void)peer.Register();
    (void)peer.Expect("PRIVMSG Bot :XDCC SEND 1");
    peer.SendRaw(std::string(200 * 1024, 'A'));
    peer.WaitForClose(20s);
  });

  auto xdcc_job = [](const std::string& id, std::uint16_t port, const std::string& out) {
    BookJob job;
    job.id = id;
    job.instruction = {{"mode", "xdcc"},
                       {"irc",
                        {{"host", "127.0.0.1"},
                         {"port", port},
                         {"channel", "#chan"},
                         {"bot", "Bot"},
                         {"package", 1},
                         {"filename", "file.bin"}}},
                       {"output", {{"filename_video", out}}}};
    return job;
  };
  JobBook book({xdcc_job("xa", irc_a.Port(), "a.bin"), xdcc_job("xb", irc_b.Port(), "b.bin"),
                xdcc_job("xc", irc_c.Port(), "c.bin"), xdcc_job("xd", irc_d.Port(), "d.bin")},
               nullptr, /*one_shot=*/true);
  book.Install(server_);
  WriteSettings();

  std::unique_ptr<Process> p = RunJobs(book, {{"IRC_NICK", kNick}});
  ASSERT_TRUE(p);
  const std::string log = p->Stderr();

  // a: only the bot's own offer to us, with a usable address, was taken.
  const std::optional<BookReport> a = book.Final(0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, "SUCCESS") << a->error << "\n" << log;
  EXPECT_EQ(testing::ReadFile(DownloadDir() / "a.bin"), DccSender::Content(kSize));
  good_sender.Finish();
  EXPECT_TRUE(good_sender.Accepted());
  EXPECT_FALSE(wrong_sender.Accepted());

  // b, c: the offered name is reported, never used as a path.
  const std::optional<BookReport> b = book.Final(1);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, "NOT_FOUND_YET");
  EXPECT_EQ(b->error, "filename_mismatch");
  EXPECT_EQ(b->data.value("offered", ""), "../../outside.bin");
  EXPECT_EQ(b->data.value("expected", ""), "file.bin");
  const std::optional<BookReport> c = book.Final(2);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, "NOT_FOUND_YET");
  EXPECT_EQ(c->data.value("offered", ""), evil_abs);
  EXPECT_FALSE(named_sender.Accepted());
  EXPECT_FALSE(quoted_sender.Accepted());
  EXPECT_FALSE(fs::exists(evil_abs));
  EXPECT_FALSE(fs::exists(home_ / "outside.bin"));
  EXPECT_FALSE(fs::exists(home_.path().parent_path() / "outside.bin"));

  // d: the oversized line ends that transfer only.
  const std::optional<BookReport> d = book.Final(3);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, "RETRYABLE_ERROR");
  EXPECT_THAT(d->error, HasSubstr("line too long"));

  // Nothing but the one good file reached the download folder.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(DownloadDir())) files.push_back(e.path().filename().string());
  EXPECT_THAT(files, ::testing::ElementsAre("a.bin"));
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_TRUE(Ended(*p).Exited(0));
}

// Sends raw bytes to the loopback port, in the given pieces with a pause
// between them, and returns what came back before the peer closed (or was
// quiet for 2 s).
std::string RawExchange(int port, const std::vector<std::string>& pieces) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(200ms);
      const std::string& bytes = pieces[i];
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    char buf[4096];
    pollfd pfd{fd, POLLIN, 0};
    while (::poll(&pfd, 1, 2000) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}
std::string RawExchange(int port, const std::string& bytes) { return RawExchange(port, std::vector{bytes}); }

int StatusOf(const std::string& answer) {
  return answer.starts_with("HTTP/1.") && answer.size() >= 12 ? std::atoi(answer.c_str() + 9) : 0;
}

// The suite's name holds "Concurrent": the program's web server threads also
// run under ThreadSanitizer in CI.
class HostileStatusServerConcurrentTest : public HostileInputTest {};

TEST_F(HostileStatusServerConcurrentTest, RefusesRebindingHostsCrossSitePostsAndOversizedRequests) {
  WriteSettings();
  server_.Handle("POST", kLease, [](const RecordedRequest&) { return Answer::Json(200, kNoJob); });
  const int port = FreePort();
  std::unique_ptr<Process> p = Launch({fmt::format("--webui-addr=127.0.0.1:{}", port)});
  ASSERT_TRUE(p);
  testing::StatusPage page(port);
  httplib::Client& http = page.http();
  ASSERT_TRUE(WaitUntil([&] { return page.Status().value("running", false); }, 15s)) << p->Stderr();
  const std::string settings = Settings();

  // A page on a rebound name reads nothing, not even the page itself.
  for (const char* path : {"/api/status", "/"}) {
    SCOPED_TRACE(path);
    auto res = http.Get(path, httplib::Headers{{"Host", fmt::format("rebind.example:{}", port)}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_THAT(res->body, Not(HasSubstr("cid")));
    EXPECT_THAT(res->body, Not(HasSubstr("<html")));
  }
  // Cross-site POSTs change nothing.
  struct Post {
    std::string path;
    httplib::Headers headers;
  };
  const std::vector<Post> posts = {
      {"/api/stop", {{"Origin", "http://evil.example"}}},
      {"/api/stop", {{"Sec-Fetch-Site", "cross-site"}}},
      {"/api/repair", {{"Origin", "null"}}},
      {"/api/repair", {{"Sec-Fetch-Site", "same-site"}, {"Origin", fmt::format("http://127.0.0.1:{}", port)}}},
      {"/api/start", {{"Host", "evil.example"}}},
  };
  for (const Post& post : posts) {
    SCOPED_TRACE(post.path + " " + post.headers.begin()->first + ": " + post.headers.begin()->second);
    auto res = http.Post(post.path, post.headers, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
  }
  // A cross-site POST whose body, sent a moment after its head, is a
  // same-site request: that hidden request must not run either.
  {
    const std::string hidden =
        fmt::format("POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\n\r\n", port);
    const std::string answer = RawExchange(
        port, {fmt::format("POST /api/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: http://evil.example\r\n"
                           "Content-Type: text/plain\r\nContent-Length: {}\r\n\r\n",
                           port, hidden.size()),
               hidden});
    EXPECT_EQ(StatusOf(answer), 403);
    EXPECT_THAT(answer, Not(HasSubstr("{\"ok\":true}")));
    EXPECT_TRUE(page.Status().value("running", false));
  }
  // Oversized: a body past the 64 KiB the control routes accept, a header
  // line and a request line past the server's limits.
  const std::string big_body = fmt::format(
      "POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}", port,
      1 << 20, std::string(1 << 20, 'b'));
  EXPECT_EQ(StatusOf(RawExchange(port, big_body)), 413);
  const std::string big_header =
      fmt::format("POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pad: {}\r\nContent-Length: 0\r\n\r\n", port,
                  std::string(64 * 1024, 'h'));
  const int header_status = StatusOf(RawExchange(port, big_header));
  EXPECT_TRUE(header_status == 0 || (header_status >= 400 && header_status < 500)) << header_status;
  const std::string big_target =
      fmt::format("POST /api/stop?{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\n\r\n",
                  std::string(64 * 1024, 'q'), port);
  const int target_status = StatusOf(RawExchange(port, big_target));
  EXPECT_TRUE(target_status == 0 || (target_status >= 400 && target_status < 500)) << target_status;

  // None of it took effect: still running, still paired, the settings as they were.
  const nlohmann::json after = page.Status();
  EXPECT_TRUE(after.value("running", false)) << after.dump();
  EXPECT_TRUE(after.value("paired", false)) << after.dump();
  EXPECT_EQ(Settings(), settings);
  // The same request from the user's own tools still works.
  auto stop = http.Post("/api/stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  EXPECT_FALSE(page.Status().value("running", true));
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_TRUE(Ended(*p).Exited(0));
}

TEST_F(HostileInputTest, OversizedHeadersAndDeeplyNestedBodiesFromTheJobServerAreRefused) {
  if (const std::string err = StartNginx(); !err.empty()) GTEST_SKIP() << err;
  testing::WriteFile(www_ / "ok.bin", "fine");

  // Headers past the client's 256 KiB bound; a body nested far deeper than
  // any answer needs; a body that never ends its value. Then a real job.
  Answer huge_headers = Answer::Json(200, R"({"job":null,"retry_after_seconds":1})");
  for (int i = 0; i < 40; ++i) huge_headers.headers.emplace_back(fmt::format("X-Pad-{}", i), std::string(8000, 'p'));
  server_.Enqueue("POST", kLease, huge_headers);
  server_.Enqueue("POST", kLease, Answer::Json(200, std::string(200000, '[') + std::string(200000, ']')));
  server_.Enqueue("POST", kLease, Answer::Json(200, R"({"job":{"job_id":")" + std::string(4 << 20, 'j')));
  JobBook book({HttpJob("ok", nginx_->BaseUrl() + "/ok.bin", "ok.bin", 4)}, nullptr, /*one_shot=*/true);
  book.Install(server_);
  WriteSettings();

  std::unique_ptr<Process> p = RunJobs(book);
  ASSERT_TRUE(p);
  const std::string log = p->Stderr();
  EXPECT_THAT(log, HasSubstr("response headers larger than"));
  // Each refused answer is one failed lease, logged; the fourth lease works.
  std::size_t lease_errors = 0;
  for (std::size_t at = log.find("lease error: "); at != std::string::npos; at = log.find("lease error: ", at + 1)) {
    ++lease_errors;
  }
  EXPECT_EQ(lease_errors, 3u) << log;
  const std::optional<BookReport> r = book.Final(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "SUCCESS");
  EXPECT_EQ(testing::ReadFile(DownloadDir() / "ok.bin"), "fine");
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_TRUE(Ended(*p).Exited(0));
}

// A server whose answers contradict what the program holds or are not the
// file: a file replaced under a weak ETag between two attempts, a 206 from
// the middle to a request without Range, a bare 416 after an answer cut short
// with no size expected, a 416 of another version (with its length, or bare
// with the expected size), a 2xx that carries no file, a 206 longer than its
// range, and a body without a length of its own that stops short of the
// expected size. Each job fails as retryable with the answer's code and then
// ends with the server's file whole, never a splice, a short or a long file
// reported as success.
TEST_F(HostileInputTest, AnswersThatAreNotTheServersFileFailAsRetryableAndEndWithTheServersFileWhole) {
  const std::string v1 = std::string(1000, 'a') + std::string(1000, 'b');
  const std::string v2 = std::string(1000, 'c') + std::string(1000, 'd');
  const std::string v3 = std::string(500, 'e') + std::string(500, 'f');  // a newer file of 1,000 bytes
  struct Options {
    std::optional<std::size_t> cut;
    bool content_length = true;
  };
  auto answer = [](int status, std::string body, testing::FakeHeaders headers, Options o = {}) {
    testing::FakeHttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.cut_after = o.cut;
    r.content_length = o.content_length;
    return r;
  };
  const Options no_length{.cut = std::nullopt, .content_length = false};
  // The first 1,000 bytes of v1 under a weak ETag, then the connection cut:
  // a partial file as long as v3, whose record no If-Range can vouch for.
  const testing::FakeHttpResponse old_cut = answer(200, v1, {{"ETag", "W/\"old\""}}, {.cut = 1000});
  // The first 500 bytes of v3, then the connection cut.
  const testing::FakeHttpResponse half_cut = answer(200, v3, {{"ETag", "\"s\""}}, {.cut = 500});
  const testing::FakeHttpResponse v3_tail =
      answer(206, v3.substr(500), {{"Content-Range", "bytes 500-999/1000"}, {"ETag", "\"s\""}});
  struct Case {
    std::string name;
    std::int64_t expected_size;
    std::vector<testing::FakeHttpResponse> answers;  // to the job's requests in turn
    std::vector<std::string> errors;                 // of the retryable reports before the success
    std::string file;
  };
  const std::vector<Case> cases = {
      {"weak",
       0,
       {answer(200, v1, {{"ETag", "W/\"v1\""}}, {.cut = 1000}),
        answer(206, v2.substr(1000), {{"Content-Range", "bytes 1000-1999/2000"}, {"ETag", "W/\"v2\""}}),
        answer(200, v2, {{"ETag", "W/\"v2\""}})},
       {"http_incomplete"},
       v2},
      {"middle",
       0,
       {answer(206, v1.substr(500), {{"Content-Range", "bytes 500-1999/2000"}, {"ETag", "\"s\""}}),
        answer(200, v1, {{"ETag", "\"s\""}})},
       {"http_bad_range"},
       v1},
      {"bare",
       0,
       {answer(200, v1.substr(0, 1000), {{"ETag", "\"s\""}}, {.cut = 500}), answer(416, "", {}),
        answer(200, v1.substr(0, 1000), {{"ETag", "\"s\""}})},
       {"http_incomplete"},
       v1.substr(0, 1000)},
      {"416-other-version",
       0,
       {old_cut, answer(416, "", {{"Content-Range", "bytes */1000"}, {"ETag", "W/\"new\""}}),
        answer(200, v3, {{"ETag", "W/\"new\""}})},
       {"http_incomplete"},
       v3},
      {"bare-416-other-version",
       1000,
       {old_cut, answer(416, "", {{"ETag", "W/\"new\""}}), answer(200, v3, {{"ETag", "W/\"new\""}})},
       {"http_incomplete"},
       v3},
      {"204-resumed", 1000, {half_cut, answer(204, "", {}), v3_tail}, {"http_incomplete", "http_204"}, v3},
      {"202-fresh", 1000, {answer(202, "", {}), answer(200, v3, {})}, {"http_202"}, v3},
      {"206-longer",
       1000,
       {half_cut, answer(206, v3.substr(500) + std::string(23, 'z'), {{"Content-Range", "bytes 500-999/1000"}}),
        v3_tail},
       {"http_incomplete", "http_bad_range"},
       v3},
      {"206-longer-without-length",
       1000,
       {half_cut,
        answer(206, v3.substr(500) + std::string(23, 'z'), {{"Content-Range", "bytes 500-999/1000"}}, no_length),
        v3_tail},
       {"http_incomplete", "http_bad_range"},
       v3},
      {"200-short-without-length",
       1000,
       {answer(200, v3.substr(0, 500), {{"ETag", "\"s\""}}, no_length), v3_tail},
       {"http_incomplete"},
       v3},
  };
  std::mutex mu;
  std::map<std::string, std::size_t> served;  // answers given, by path
  testing::FakeHttpServer http([&](const testing::FakeHttpRequest& req) {
    std::lock_guard lock(mu);
    for (const Case& c : cases) {
      if (req.target == "/" + c.name && served[req.target] < c.answers.size()) return c.answers[served[req.target]++];
    }
    return answer(500, "", {});
  });
  std::vector<BookJob> jobs;
  for (const Case& c : cases) {
    jobs.push_back(HttpJob(c.name, http.BaseUrl() + "/" + c.name, c.name + ".bin", c.expected_size));
  }
  JobBook book(jobs, nullptr);
  book.Install(server_);
  WriteSettings();

  std::unique_ptr<Process> p = RunJobs(book);
  ASSERT_TRUE(p);
  const std::vector<BookReport> reports = book.Reports();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRetriesThenTheWholeFile(reports, c.name, c.errors, c.file);
  }
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_TRUE(Ended(*p).Exited(0));
}

// Answers of misconfigured servers and proxies to a resumed request, with
// 100,000 bytes of a 300,000-byte file held: a 206 that carries the whole
// file without Content-Range, a multipart/byteranges 206, a proxy's 503 with
// its error page's own ETag (the record holds only the file's date), and a
// correct 206 whose Content-Length is a list of equal figures. Each job ends
// with the server's file whole, and after the 503 the next attempt asks for
// the rest by the partial file's date, so its bytes are kept.
TEST_F(HostileInputTest, AResumedAnswerIsKeptOnlyWhereItsRangePutsItAndAFailingAnswerNamesNoVersion) {
  constexpr std::size_t kSize = 300000;
  constexpr std::size_t kHeld = 100000;
  std::string full(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) full[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  const std::string tail = full.substr(kHeld);
  const std::string date = "Mon, 30 Sep 2024 10:00:00 GMT";
  const std::string range = fmt::format("bytes {}-{}/{}", kHeld, kSize - 1, kSize);
  auto answer = [](int status, std::string body, testing::FakeHeaders headers) {
    testing::FakeHttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  };
  struct Case {
    std::string name;
    // The answer to the job's n-th request; the first is cut after kHeld bytes.
    std::function<testing::FakeHttpResponse(const testing::FakeHttpRequest&, std::size_t n)> serve;
    std::vector<std::string> errors;  // of the retryable reports before the success
  };
  const std::vector<Case> cases = {
      {"whole-without-range",
       [&](const testing::FakeHttpRequest& req, std::size_t) {
         if (req.Header("Range")) return answer(206, full, {{"ETag", "\"s\""}});
         return answer(200, full, {{"ETag", "\"s\""}});
       },
       {"http_incomplete"}},
      {"multipart",
       [&](const testing::FakeHttpRequest& req, std::size_t) {
         if (!req.Header("Range")) return answer(200, full, {{"ETag", "\"s\""}});
         return answer(206,
                       "--3d6b6a416f9b5\r\nContent-Type: application/octet-stream\r\nContent-Range: " + range +
                           "\r\n\r\n" + tail + "\r\n--3d6b6a416f9b5--\r\n",
                       {{"Content-Type", "multipart/byteranges; boundary=3d6b6a416f9b5"}, {"ETag", "\"s\""}});
       },
       {"http_incomplete"}},
      {"error-page-etag",
       [&](const testing::FakeHttpRequest& req, std::size_t n) {
         if (n == 1) return answer(503, "<html>busy</html>", {{"ETag", "\"errpage\""}});
         if (req.Header("Range") && req.Header("If-Range") == date) {
           return answer(206, tail, {{"Content-Range", range}, {"Last-Modified", date}});
         }
         return answer(200, full, {{"Last-Modified", date}});
       },
       {"http_incomplete", "http_503"}},
      {"length-list",
       [&](const testing::FakeHttpRequest& req, std::size_t) {
         if (!req.Header("Range")) return answer(200, full, {{"ETag", "\"s\""}});
         return answer(206, tail,
                       {{"Content-Range", range},
                        {"Content-Length", fmt::format("{}, {}", tail.size(), tail.size())},
                        {"ETag", "\"s\""}});
       },
       {"http_incomplete"}},
  };
  std::mutex mu;
  std::map<std::string, std::size_t> served;  // answers given, by path
  testing::FakeHttpServer http([&](const testing::FakeHttpRequest& req) {
    std::lock_guard lock(mu);
    for (const Case& c : cases) {
      if (req.target != "/" + c.name) continue;
      const std::size_t n = served[req.target]++;
      testing::FakeHttpResponse r = c.serve(req, n);
      if (n == 0) r.cut_after = kHeld;
      return r;
    }
    return answer(500, "", {});
  });
  std::vector<BookJob> jobs;
  for (const Case& c : cases) jobs.push_back(HttpJob(c.name, http.BaseUrl() + "/" + c.name, c.name + ".bin", kSize));
  JobBook book(jobs, nullptr);
  book.Install(server_);
  WriteSettings();

  std::unique_ptr<Process> p = RunJobs(book);
  ASSERT_TRUE(p);
  const std::vector<BookReport> reports = book.Reports();
  const std::vector<testing::FakeHttpRequest> requests = http.Requests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRetriesThenTheWholeFile(reports, c.name, c.errors, full);
  }
  // After the 503 the partial file is asked for by its own date, and only
  // its missing bytes come.
  std::vector<std::optional<std::string>> if_ranges;
  for (const testing::FakeHttpRequest& r : requests) {
    if (r.target == "/error-page-etag") if_ranges.push_back(r.Header("If-Range"));
  }
  EXPECT_EQ(if_ranges, (std::vector<std::optional<std::string>>{std::nullopt, date, date}));
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_TRUE(Ended(*p).Exited(0));
}

}  // namespace
}  // namespace ferrovane::e2e
