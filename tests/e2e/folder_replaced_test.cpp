// A download folder removed (rm -rf) or moved (mv) while its agent runs: the
// agent keeps working in the folder it holds, never in whatever the path
// names now. A job whose folder went away is reported for a retry, never as
// a success; before its next lease the agent finds out, takes the folder now
// at the path (making it when missing), and when another agent holds that
// one it leases nothing more and ends with status 3, in terminal and in
// web-UI mode alike. What cannot be a folder at the path is logged and
// tried again at the next lease time.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <atomic>
#include <sstream>

#include "folder_fixture.h"

namespace ferrovane::e2e {
namespace {

using ::testing::HasSubstr;

// No job, and the next lease one second later.
constexpr const char* kNoJobSoon = R"({"job":null,"retry_after_seconds":1})";

enum class Change { kRemoved, kMoved };

// Removes folder, or moves it to moved_to.
void Apply(Change change, const fs::path& folder, const fs::path& moved_to) {
  if (change == Change::kRemoved) {
    fs::remove_all(folder);
  } else {
    fs::rename(folder, moved_to);
  }
}

// The file's bytes, or "" when there is none.
std::string BytesOf(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) ? testing::ReadFile(p) : std::string();
}

class FolderReplacedTest : public TwoAgentsTest {
 protected:
  // Runtime settings that poll once a second.
  static void PollEverySecond(FakeJobServer& server) {
    server.Handle("GET", kConfigRoute, [](const RecordedRequest&) {
      return Answer::Json(200, R"({"poll_interval_sec":1,"max_parallel_downloads":1,"bandwidth_limit_kib_per_sec":0,)"
                               R"("heartbeat_interval_sec":20,"heartbeat_extend_sec":600,"dedupe_claim_ttl_sec":1800})");
    });
  }
  // The first lease is answered without a job (the next one second later)
  // once gate opens; heartbeats and reports are taken.
  static void HoldFirstLease(FakeJobServer& server, std::shared_ptr<testing::Gate> gate) {
    Answer idle = Answer::Json(200, kNoJobSoon);
    idle.hold = std::move(gate);
    server.Enqueue("POST", kLease, idle);
    server.Handle("POST", kHeartbeat, [](const RecordedRequest&) { return Answer::Json(200, R"({"ok":true})"); });
    server.Handle("POST", kComplete, [](const RecordedRequest&) { return Answer::Json(200, "{}"); });
  }

  // The first agent ends with status 3 and the line once; gone_wrong as in
  // EndedUnless.
  void ExpectEndsForFolderInUse(Process& agent, const fs::path& folder, const std::function<bool()>& gone_wrong) {
    const std::optional<ExitStatus> st = EndedUnless(agent, gone_wrong);
    if (!st) return;
    EXPECT_TRUE(st->Exited(3)) << st->Describe() << "\n" << agent.Stderr();
    EXPECT_EQ(CountLogLines(agent.Stderr(), InUseLine(folder)), 1u) << agent.Stderr();
  }

  // A second agent started as agent on folder, for server, in terminal
  // mode, whose job fetches source whole into f.bin: the mark of that file.
  FileMark SecondAgentFetches(FakeJobServer& server, const fs::path& folder, const std::string& source,
                              std::unique_ptr<Process>& agent) {
    agent = Launch(AgentArgs(server, folder, false));
    if (!agent) return {};
    const nlohmann::json result = ReportOn(server, *agent);
    EXPECT_EQ(result.value("status", ""), "SUCCESS") << result.dump() << "\n" << agent->Stderr();
    EXPECT_TRUE(BytesOf(folder / "f.bin") == source) << "the file is not its source";
    return FileMark::Of(folder / "f.bin");
  }
};

struct Row {
  std::string name;
  Change change;
  bool web_ui;  // the first agent's mode
};

// Idle (between two leases) when its folder goes, the first agent meets the
// second one's folder at the path before its next lease. Were it to lease,
// it would be offered the file that the second agent has just fetched.
TEST_F(FolderReplacedTest, AnIdleAgentWhoseFolderWentLeasesNothingOnceAnotherHoldsThePathAndEndsWithStatusThree) {
  const std::string source = Source();
  testing::FakeHttpServer http([&](const testing::FakeHttpRequest&) { return Gated(source, nullptr); });
  const std::string url = http.BaseUrl() + "/f.bin";
  WriteSettings();
  const std::vector<Row> rows = {
      {"removed", Change::kRemoved, false},
      {"moved", Change::kMoved, false},
      {"moved, web UI", Change::kMoved, true},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& tc = rows[i];
    SCOPED_TRACE(tc.name);
    const fs::path dl = home_ / fmt::format("idle-{}", i) / "dl";
    const fs::path old = dl.parent_path() / "dl.old";
    FakeJobServer first_server;
    FakeJobServer second_server;
    auto gate = std::make_shared<testing::Gate>();
    PollEverySecond(first_server);
    HoldFirstLease(first_server, gate);
    first_server.Handle("POST", kLease, [&](const RecordedRequest&) { return Answer::Json(200, JobFor(url, "f.bin")); });
    ServeOneJobOn(second_server, url, "f.bin");

    std::unique_ptr<Process> first = Launch(AgentArgs(first_server, dl, tc.web_ui));
    ASSERT_TRUE(first);
    ASSERT_TRUE(gate->WaitForWaiting(1, 15s)) << first->Stderr();
    Apply(tc.change, dl, old);
    std::unique_ptr<Process> second;
    const FileMark file = SecondAgentFetches(second_server, dl, source, second);
    ASSERT_TRUE(second);

    gate->Open();
    ExpectEndsForFolderInUse(*first, dl, [&] {
      return first_server.RequestsTo("POST", kLease).size() > 1 || !first_server.RequestsTo("POST", kComplete).empty();
    });
    EXPECT_EQ(first_server.RequestsTo("POST", kLease).size(), 1u);
    EXPECT_TRUE(first_server.RequestsTo("POST", kComplete).empty());
    // The second agent's folder as it left it.
    EXPECT_TRUE(FileMark::Of(dl / "f.bin") == file);
    EXPECT_EQ(Tree(dl), (std::set<std::string>{"f.bin"}));
    if (tc.change == Change::kMoved) {
      EXPECT_TRUE(Tree(old).empty());
    }
    Stop(*second);
  }
}

// Mid-download when its folder goes, the first agent finishes its transfer
// in the folder it holds (the moved one) or loses it (the removed one), and
// never touches the file that a second agent fetched meanwhile at the path.
TEST_F(FolderReplacedTest, AnAgentWhoseFolderWentMidDownloadReportsARetryAndLeavesTheOtherAgentsFileAlone) {
  const std::string source = Source();
  testing::FakeHttpServer http2([&](const testing::FakeHttpRequest&) { return Gated(source, nullptr); });
  WriteSettings();
  const std::vector<Row> rows = {
      {"removed", Change::kRemoved, false},
      {"moved", Change::kMoved, false},
      {"removed, web UI", Change::kRemoved, true},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& tc = rows[i];
    SCOPED_TRACE(tc.name);
    const fs::path dl = home_ / fmt::format("busy-{}", i) / "dl";
    const fs::path old = dl.parent_path() / "dl.old";
    auto gate = std::make_shared<testing::Gate>();
    testing::FakeHttpServer http([&](const testing::FakeHttpRequest&) { return Gated(source, gate); });
    FakeJobServer first_server;
    FakeJobServer second_server;
    ServeOneJobOn(first_server, http.BaseUrl() + "/f.bin", "f.bin");
    ServeOneJobOn(second_server, http2.BaseUrl() + "/f.bin", "f.bin");

    std::unique_ptr<Process> first = Launch(AgentArgs(first_server, dl, tc.web_ui));
    ASSERT_TRUE(first);
    ASSERT_TRUE(gate->WaitForWaiting(1, 15s)) << first->Stderr();
    ASSERT_TRUE(WaitForBytes(dl / "f.bin.part")) << first->Stderr();
    Apply(tc.change, dl, old);
    std::unique_ptr<Process> second;
    const FileMark file = SecondAgentFetches(second_server, dl, source, second);
    ASSERT_TRUE(second);

    gate->Open();
    const nlohmann::json result = ReportOn(first_server, *first);
    EXPECT_EQ(result.value("status", ""), "RETRYABLE_ERROR") << result.dump() << "\n" << first->Stderr();
    EXPECT_EQ(result.value("error", ""), "the download folder " + base::Quote(dl.string()) + " was removed or moved")
        << result.dump();
    ExpectEndsForFolderInUse(*first, dl, [&] { return first_server.RequestsTo("POST", kLease).size() > 1; });
    EXPECT_EQ(first_server.RequestsTo("POST", kLease).size(), 1u);
    EXPECT_EQ(first_server.RequestsTo("POST", kComplete).size(), 1u);
    // The second agent's file, not replaced by the first one's.
    EXPECT_TRUE(FileMark::Of(dl / "f.bin") == file);
    EXPECT_EQ(Tree(dl), (std::set<std::string>{"f.bin"}));
    if (tc.change == Change::kMoved) {
      EXPECT_TRUE(BytesOf(old / "f.bin") == source || BytesOf(old / "f.bin.part") == source)
          << "the first agent's bytes are not whole in the moved folder";
    }
    Stop(*second);
  }
}

// No other agent: the folder at the path, made anew, is the agent's from its
// next lease on. A file at the path instead holds up the leases, each try
// logged, until it goes.
TEST_F(FolderReplacedTest, AnAgentWhoseFolderWentTakesTheFolderAtThePathAndGoesOnThere) {
  const std::string source = Source();
  testing::FakeHttpServer http([&](const testing::FakeHttpRequest&) { return Gated(source, nullptr); });
  const std::string url = http.BaseUrl() + "/f.bin";
  WriteSettings();
  struct Case {
    std::string name;
    bool file_at_path;  // until the agent has said why it cannot go on
  };
  const std::vector<Case> cases = {{"removed", false}, {"a file in its place", true}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    const fs::path dl = home_ / fmt::format("alone-{}", i) / "dl";
    // The one job goes to the first lease after the held one; a lease while
    // no folder can be at the path is a fault.
    std::atomic<bool> leased_without_folder = false;
    std::atomic<bool> given = false;
    FakeJobServer server;
    auto gate = std::make_shared<testing::Gate>();
    PollEverySecond(server);
    HoldFirstLease(server, gate);
    server.Handle("POST", kLease, [&](const RecordedRequest&) {
      std::error_code ec;
      if (!fs::is_directory(dl, ec)) {
        leased_without_folder = true;
        return Answer::Json(200, kNoJobSoon);
      }
      if (given.exchange(true)) return Answer::Json(200, kNoJob);
      return Answer::Json(200, JobFor(url, "f.bin"));
    });

    std::unique_ptr<Process> first = Launch(AgentArgs(server, dl, false));
    ASSERT_TRUE(first);
    ASSERT_TRUE(gate->WaitForWaiting(1, 15s)) << first->Stderr();
    fs::remove_all(dl);
    if (tc.file_at_path) testing::WriteFile(dl, "not a folder");
    const std::size_t logged = first->Stderr().size();
    gate->Open();
    if (tc.file_at_path) {
      // The agent says why it cannot go on, naming the folder: two lines
      // (two tries, or the change and its cause) before the file goes.
      auto tries = [&] {
        std::istringstream in(first->Stderr().substr(logged));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(dl.string()) != std::string::npos;
        return n;
      };
      EXPECT_TRUE(testing::WaitFor([&] { return tries() >= 2 || leased_without_folder || !first->Running(); }, 15s,
                                   10ms))
          << first->Stderr();
      EXPECT_GE(tries(), 2u) << first->Stderr();
      EXPECT_FALSE(leased_without_folder);
      EXPECT_EQ(server.RequestsTo("POST", kLease).size(), 1u);
      fs::remove(dl);
    }

    ASSERT_TRUE(testing::WaitFor(
        [&] { return !server.RequestsTo("POST", kComplete).empty() || leased_without_folder || !first->Running(); },
        30s, 10ms))
        << first->Stderr();
    ASSERT_FALSE(leased_without_folder) << first->Stderr();
    const nlohmann::json result = ReportOn(server, *first);
    EXPECT_EQ(result.value("status", ""), "SUCCESS") << result.dump() << "\n" << first->Stderr();
    EXPECT_EQ(result.value("data", nlohmann::json::object()).value("file_path", ""), (dl / "f.bin").string());
    EXPECT_TRUE(BytesOf(dl / "f.bin") == source) << "the file is not its source";
    EXPECT_THAT(first->Stderr(), HasSubstr("was removed or moved"));
    // The agent holds the folder it made: another agent there is refused.
    FakeJobServer probe_server;
    std::unique_ptr<Process> probe = Launch(AgentArgs(probe_server, dl, false), OtherHome());
    ASSERT_TRUE(probe);
    ExpectRefusedAtStart(*probe, probe_server, InUseLine(dl));
    Stop(*first);
  }
}

}  // namespace
}  // namespace ferrovane::e2e
