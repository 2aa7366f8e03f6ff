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

#include <tuple>

#include "folder_fixture.h"

namespace ferrovane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class OneAgentPerFolderTest : public TwoAgentsTest {};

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
    std::unique_ptr<Process> second = Launch(AgentArgs(second_server, tc.folder, tc.web_ui),
                                             tc.other_home ? OtherHome() : decltype(OtherHome()){});
    ASSERT_TRUE(second);
    // One line, saying why.
    ExpectRefusedAtStart(*second, second_server, InUseLine(tc.folder));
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
