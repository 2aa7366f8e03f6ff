// One agent per download folder: a second agent started on a folder that an
// agent is downloading into, by whatever path and from whatever home, ends
// at once with status 3 and one line saying so, having asked no job server
// and touched nothing, while the first finishes its file whole; a holder
// killed without warning leaves the folder free for the next agent, which
// resumes its partial file; agents with folders of their own run side by side.
// Blanks around the folder setting do not make it another folder.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>
#include <tuple>

#include "e2e_fixture.h"
#include "support/fake_http_server.h"

namespace ferrovane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Big enough to be cut in the middle, small enough for a sanitizer build.
constexpr std::size_t kSize = 1 << 20;
// Where a held answer stops until its gate opens, or a cut answer falls silent.
constexpr std::size_t kHeld = 256 * 1024;

// The file the scripted server serves: no run of equal bytes, so a splice
// or a shift shows.
std::string Source() {
  std::string s(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

// The file, its first kHeld bytes sent at once and the rest once gate opens.
testing::FakeHttpResponse Gated(const std::string& body, std::shared_ptr<testing::Gate> gate) {
  testing::FakeHttpResponse r;
  r.headers = {{"ETag", "\"v1\""}};
  r.body = body;
  r.gate = std::move(gate);
  r.gate_after = kHeld;
  return r;
}

std::int64_t SizeOf(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? -1 : static_cast<std::int64_t>(n);
}

// The names in a folder and everything below it.
std::set<std::string> Tree(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(fs::relative(it->path(), dir).string());
  }
  return names;
}

// What shows that a file was left alone: its bytes, and the same file (a
// rewrite replaces it) unchanged since.
struct FileMark {
  std::string bytes;
  ino_t inode = 0;
  struct timespec changed {};

  static FileMark Of(const fs::path& p) {
    FileMark m;
    m.bytes = testing::ReadFile(p);
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    m.inode = st.st_ino;
    m.changed = st.st_ctim;
    return m;
  }
  friend bool operator==(const FileMark& a, const FileMark& b) {
    return a.bytes == b.bytes && a.inode == b.inode && a.changed.tv_sec == b.changed.tv_sec &&
           a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

class OneAgentPerFolderTest : public E2ETest {
 protected:
  // A second private home, HOME and XDG_CONFIG_HOME pointing into it.
  std::vector<std::pair<std::string, std::string>> OtherHome() const {
    return {{"HOME", home2_.path().string()}, {"XDG_CONFIG_HOME", (home2_ / ".config").string()}};
  }
  // Stores an identity on server with folder in the second home's settings file.
  void WriteOtherSettings(const std::string& server, const fs::path& folder) {
    const nlohmann::json j = {
        {"server_base_url", server}, {"client_id", "cid2"}, {"client_token", "tok2"}, {"download_dir", folder}};
    fs::create_directories(home2_ / ".config" / "ferrovane");
    testing::WriteFile(home2_ / ".config" / "ferrovane" / "client.json", j.dump(2) + "\n");
  }
  // Waits until the job server has the job's report, and returns its result.
  nlohmann::json ReportOn(FakeJobServer& server, Process& agent) {
    EXPECT_TRUE(testing::WaitFor(
        [&] { return !server.RequestsTo("POST", kComplete).empty() || !agent.Running(); }, 30s, 10ms))
        << agent.Stderr();
    const std::vector<RecordedRequest> reports = server.RequestsTo("POST", kComplete);
    return reports.empty() ? nlohmann::json::object() : ResultOf(reports.front());
  }

  TempDir home2_;
};

TEST_F(OneAgentPerFolderTest, ASecondAgentOnAFolderInUseEndsAtOnceWithStatusThreeAndTheFirstFinishesItsFile) {
  const std::string source = Source();
  auto gate = std::make_shared<testing::Gate>();
  testing::FakeHttpServer http([&](const testing::FakeHttpRequest&) { return Gated(source, gate); });
  WriteSettings();
  ServeOneJob(http.BaseUrl() + "/file.bin", "file.bin");
  std::unique_ptr<Process> first = Launch({"--headless"});
  ASSERT_TRUE(first);
  // Mid-download: part of the body in the partial file, the rest held back.
  const fs::path part = DownloadDir() / "file.bin.part";
  ASSERT_TRUE(gate->WaitForWaiting(1, 15s)) << first->Stderr();
  ASSERT_TRUE(WaitForBytes(part)) << first->Stderr();

  fs::create_directory_symlink(DownloadDir(), home_ / "link");
  const std::string same = DownloadDir().string();
  const std::string link = (home_ / "link").string();
  const std::string climbing = (home_ / "link" / ".." / "downloads").string();
  struct Case {
    std::string name;
    std::string folder;  // as the second agent is given it
    bool other_home;     // else the first's home, settings file and all
    bool web_ui;
  };
  const std::vector<Case> cases = {
      {"same path, same home", same, false, false},
      {"symbolic link, another home", link, true, false},
      {"another path, another home", climbing, true, false},
      {"same path, web UI", same, false, true},
      {"symbolic link, another home, web UI", link, true, true},
  };
  const FileMark settings = FileMark::Of(SettingsFile());
  const std::set<std::string> folder = Tree(DownloadDir());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A job server of its own: any request the second agent sends shows there.
    FakeJobServer second_server;
    std::vector<std::string> args = {"--server", second_server.BaseURL(), "--dir", tc.folder};
    if (tc.web_ui) {
      args.push_back(fmt::format("--webui-addr=127.0.0.1:{}", FreePort()));
      args.push_back("--no-browser");
    } else {
      args.push_back("--headless");
    }
    std::unique_ptr<Process> second = Launch(args, tc.other_home ? OtherHome() : decltype(OtherHome()){});
    ASSERT_TRUE(second);
    const ExitStatus st = Ended(*second);
    EXPECT_TRUE(st.Exited(3)) << st.Describe() << "\n" << second->Stderr();
    // One line, saying why.
    const std::string err = second->Stderr();
    EXPECT_TRUE(HasLogLine(err, "another agent is using the download folder \"" + tc.folder + "\"")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(second->Stdout(), "");
    EXPECT_EQ(second_server.RequestCount(), 0u);
    // Nothing touched: the settings file (not even rewritten as it was), the
    // folder, the other home.
    EXPECT_TRUE(FileMark::Of(SettingsFile()) == settings);
    EXPECT_EQ(Tree(DownloadDir()), folder);
    EXPECT_TRUE(Tree(home2_.path()).empty());
  }
  EXPECT_TRUE(first->Running());

  gate->Open();
  const nlohmann::json result = ReportOn(server_, *first);
  EXPECT_EQ(result.value("status", ""), "SUCCESS") << result.dump();
  EXPECT_EQ(result.value("data", nlohmann::json::object()).value("bytes", std::int64_t{-1}),
            static_cast<std::int64_t>(kSize));
  EXPECT_TRUE(testing::ReadFile(DownloadDir() / "file.bin") == source) << "the file is not its source";
  EXPECT_FALSE(fs::exists(part));
  // The first agent's transfer was the only one: one request, from byte 0.
  const std::vector<testing::FakeHttpRequest> fetched = http.Requests();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_FALSE(fetched[0].Header("Range"));
  ASSERT_TRUE(first->Signal(SIGTERM));
  EXPECT_TRUE(Ended(*first).Exited(0));
}

// Blanks around the folder setting are no part of the folder: a second agent
// given the held folder with a blank before or after it, from any source,
// ends with status 3 naming the folder itself, instead of holding a new
// folder "<folder> " and then cleaning up the first agent's folder.
TEST_F(OneAgentPerFolderTest, ASecondAgentGivenTheHeldFolderWithBlanksAroundItEndsWithStatusThree) {
  WriteSettings();
  server_.Handle("POST", kLease, [](const RecordedRequest&) { return Answer::Json(200, kNoJob); });
  std::unique_ptr<Process> first = Launch({"--headless"});
  ASSERT_TRUE(first);
  // Idle, its start-up cleanup behind it.
  ASSERT_TRUE(WaitForRequestTo("POST", kLease)) << first->Stderr();

  // A partial file of the first agent's with its record, old enough for any
  // start-up cleanup to remove.
  const fs::path old_part = DownloadDir() / "old.part";
  const fs::path old_record = DownloadDir() / "old.part.meta.json";
  testing::WriteFile(old_part, "partial bytes");
  testing::WriteFile(old_record, R"({"url":"http://127.0.0.1:1/old"})");
  for (const fs::path& p : {old_part, old_record}) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(8 * 24));
  }
  const FileMark part_mark = FileMark::Of(old_part);
  const FileMark record_mark = FileMark::Of(old_record);
  const std::set<std::string> folder = Tree(DownloadDir());
  const auto top = [this] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(home_.path())) names.insert(e.path().filename().string());
    return names;
  };
  const std::set<std::string> home_names = top();

  const std::string held = DownloadDir().string();
  enum class From { kOption, kEnvironment, kSettingsFile };
  struct Case {
    std::string name;
    From from;
    std::string folder;  // as the second agent is given it
  };
  const std::vector<Case> cases = {
      {"--dir, trailing blank", From::kOption, held + " "},
      {"--dir, leading blank", From::kOption, " " + held},
      {"DOWNLOAD_DIR, no-break spaces around", From::kEnvironment, "\u00a0" + held + "\u00a0"},
      {"settings file, trailing tab", From::kSettingsFile, held + "\t"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeJobServer second_server;
    // With an identity: an agent that got past the hold would go on to its
    // start-up cleanup, of the folder it trims its setting to.
    std::vector<std::string> args = {"--headless", "--server", second_server.BaseURL(), "--client-id", "cid2",
                                     "--token", "tok2"};
    std::vector<std::pair<std::string, std::string>> env = OtherHome();
    std::error_code ec;
    fs::remove_all(home2_ / ".config", ec);
    switch (tc.from) {
      case From::kOption:
        args.push_back("--dir=" + tc.folder);
        break;
      case From::kEnvironment:
        env.emplace_back("DOWNLOAD_DIR", tc.folder);
        break;
      case From::kSettingsFile:
        WriteOtherSettings(second_server.BaseURL(), tc.folder);
        break;
    }
    std::unique_ptr<Process> second = Launch(args, env);
    ASSERT_TRUE(second);
    const ExitStatus st = Ended(*second);
    EXPECT_TRUE(st.Exited(3)) << st.Describe() << "\n" << second->Stderr();
    const std::string err = second->Stderr();
    EXPECT_TRUE(HasLogLine(err, "another agent is using the download folder \"" + held + "\"")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(second_server.RequestCount(), 0u);
    // No second folder beside the first, and the first's files untouched.
    EXPECT_EQ(top(), home_names);
    EXPECT_TRUE(FileMark::Of(old_part) == part_mark);
    EXPECT_TRUE(FileMark::Of(old_record) == record_mark);
    EXPECT_EQ(Tree(DownloadDir()), folder);
  }
  EXPECT_TRUE(first->Running());
  ASSERT_TRUE(first->Signal(SIGTERM));
  EXPECT_TRUE(Ended(*first).Exited(0));
}

TEST_F(OneAgentPerFolderTest, AnAgentKilledMidDownloadLeavesTheFolderFreeAndTheNextResumesItsPartialFile) {
  const std::string source = Source();
  // From byte 0 the answer falls silent after kHeld bytes; a resumed request
  // gets the rest from where it asks.
  testing::FakeHttpServer http([&](const testing::FakeHttpRequest& req) {
    testing::FakeHttpResponse r;
    r.headers = {{"ETag", "\"v1\""}};
    std::size_t from = 0;
    if (const std::optional<std::string> range = req.Header("Range")) {
      from = std::stoull(range->substr(std::string("bytes=").size()));
      r.status = 206;
      r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", from, kSize - 1, kSize));
      r.body = source.substr(from);
    } else {
      r.body = source;
      r.silent_after = kHeld;
    }
    return r;
  });
  WriteSettings();
  // The job is leased again after the kill.
  server_.Enqueue("POST", kLease, Answer::Json(200, JobFor(http.BaseUrl() + "/file.bin", "file.bin")));
  ServeOneJob(http.BaseUrl() + "/file.bin", "file.bin");

  std::unique_ptr<Process> first = Launch({"--headless"});
  ASSERT_TRUE(first);
  const fs::path part = DownloadDir() / "file.bin.part";
  ASSERT_TRUE(testing::WaitFor([&] { return SizeOf(part) == static_cast<std::int64_t>(kHeld); }, 15s, 10ms))
      << first->Stderr();
  ASSERT_TRUE(first->Signal(SIGKILL));
  const std::optional<ExitStatus> killed = first->Wait(kExitWait);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL) << killed->Describe();

  std::unique_ptr<Process> next = Launch({"--headless"});
  ASSERT_TRUE(next);
  const nlohmann::json result = ReportOn(server_, *next);
  EXPECT_EQ(result.value("status", ""), "SUCCESS") << result.dump() << "\n" << next->Stderr();
  EXPECT_TRUE(testing::ReadFile(DownloadDir() / "file.bin") == source) << "the file is not its source";
  const std::vector<testing::FakeHttpRequest> fetched = http.Requests();
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[1].Header("Range").value_or(""), fmt::format("bytes={}-", kHeld));
  EXPECT_THAT(next->Stderr(), Not(HasSubstr("another agent")));
  ASSERT_TRUE(next->Signal(SIGTERM));
  EXPECT_TRUE(Ended(*next).Exited(0));
}

TEST_F(OneAgentPerFolderTest, AgentsWithFoldersOfTheirOwnRunSideBySide) {
  const std::string source = Source();
  auto gate = std::make_shared<testing::Gate>();
  auto gate2 = std::make_shared<testing::Gate>();
  testing::FakeHttpServer http([&](const testing::FakeHttpRequest&) { return Gated(source, gate); });
  testing::FakeHttpServer http2([&](const testing::FakeHttpRequest&) { return Gated(source, gate2); });
  // Folders side by side in one parent folder, each agent with its home and
  // job server.
  const fs::path folder2 = home_ / "downloads-2";
  FakeJobServer server2;
  WriteSettings();
  WriteOtherSettings(server2.BaseURL(), folder2);
  ServeOneJob(http.BaseUrl() + "/file.bin", "file.bin");
  ServeOneJobOn(server2, http2.BaseUrl() + "/file.bin", "file.bin");

  std::unique_ptr<Process> first = Launch({"--headless"});
  ASSERT_TRUE(first);
  std::unique_ptr<Process> second = Launch({"--headless"}, OtherHome());
  ASSERT_TRUE(second);
  // Both mid-download at once.
  ASSERT_TRUE(gate->WaitForWaiting(1, 15s)) << first->Stderr();
  ASSERT_TRUE(gate2->WaitForWaiting(1, 15s)) << second->Stderr();
  ASSERT_TRUE(WaitForBytes(DownloadDir() / "file.bin.part")) << first->Stderr();
  ASSERT_TRUE(WaitForBytes(folder2 / "file.bin.part")) << second->Stderr();
  gate->Open();
  gate2->Open();

  for (auto [server, agent, folder] : {std::tuple{&server_, first.get(), DownloadDir()},
                                       std::tuple{&server2, second.get(), folder2}}) {
    SCOPED_TRACE(folder.string());
    const nlohmann::json result = ReportOn(*server, *agent);
    EXPECT_EQ(result.value("status", ""), "SUCCESS") << result.dump() << "\n" << agent->Stderr();
    EXPECT_TRUE(testing::ReadFile(folder / "file.bin") == source) << "the file is not its source";
    ASSERT_TRUE(agent->Signal(SIGTERM));
    EXPECT_TRUE(Ended(*agent).Exited(0));
  }
}

}  // namespace
}  // namespace ferrovane::e2e
