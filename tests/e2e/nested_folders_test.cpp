// Download folders one inside the other: an agent whose folder lies inside
// a folder in use is refused at start (status 3, one line, no request,
// nothing written); an agent on the outer folder of one in use leaves the
// inner folder whole, in its start-up cleanup and in its jobs.

#include <fmt/format.h>

#include <map>

#include "folder_fixture.h"

namespace ferrovane::e2e {
namespace {

// A leased download job id fetching url into dir/name below the download folder.
std::string JobInto(const std::string& id, const std::string& url, const std::string& dir, const std::string& name) {
  const nlohmann::json instruction = {
      {"mode", "single"}, {"video_url", url}, {"output", {{"dir", dir}, {"filename_video", name}}}};
  const nlohmann::json job = {{"job_id", id},
                              {"type", "download"},
                              {"lease", {{"attempt_id", "a-" + id}, {"expires_at", nullptr}}},
                              {"payload", {{"download", {{"instruction", instruction}, {"download_path", nullptr}}}}}};
  return nlohmann::json{{"job", job}}.dump();
}

// Dates the file back by days.
void Age(const fs::path& p, int days) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

// Writes a partial file and its record, both 8 days old: stale for the cleanup.
void WriteStalePartial(const fs::path& part) {
  testing::WriteFile(part, "partial");
  testing::WriteFile(fs::path(part.string() + ".meta.json"), "{}");
  Age(part, 8);
  Age(fs::path(part.string() + ".meta.json"), 8);
}

class NestedFoldersTest : public TwoAgentsTest {};

TEST_F(NestedFoldersTest, AFolderInsideAFolderInUseIsRefusedAtStart) {
  const fs::path dl = DownloadDir();
  fs::create_directories(dl / "sub");
  testing::WriteFile(dl / "keep.bin", "the outer agent's");
  testing::WriteFile(dl / "sub" / "keep.bin", "also the outer agent's");
  fs::create_directory_symlink(dl / "sub", home_ / "to-sub");
  WriteSettings();
  server_.Handle("POST", kLease, [](const RecordedRequest&) { return Answer::Json(200, kNoJob); });
  std::unique_ptr<Process> outer = Launch({"--headless"});
  ASSERT_TRUE(outer);
  ASSERT_TRUE(WaitForRequestTo("POST", kLease)) << outer->Stderr();

  struct Case {
    std::string name;
    std::string inner;  // as the second agent is given it
    std::string outer;  // as the line names the folder in use
    bool web_ui;
  };
  // The link's folder lies inside the outer one once the link is resolved.
  const std::string resolved = fs::canonical(dl).string();
  const std::vector<Case> cases = {
      {"a folder inside", (dl / "sub").string(), dl.string(), false},
      {"a folder still to be made below it", (dl / "sub" / "deeper").string(), dl.string(), false},
      {"a link to a folder inside", (home_ / "to-sub").string(), resolved, false},
      {"a folder inside, web UI", (dl / "sub").string(), dl.string(), true},
  };
  const std::set<std::string> tree = Tree(dl);
  const FileMark keep = FileMark::Of(dl / "keep.bin");
  const FileMark keep_sub = FileMark::Of(dl / "sub" / "keep.bin");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeJobServer inner_server;
    std::unique_ptr<Process> inner = Launch(AgentArgs(inner_server, tc.inner, tc.web_ui), OtherHome());
    ASSERT_TRUE(inner);
    ExpectRefusedAtStart(*inner, inner_server,
                         fmt::format("the download folder {} lies inside {}, which another agent is using",
                                     base::Quote(tc.inner), base::Quote(tc.outer)));
    EXPECT_EQ(Tree(dl), tree);
    EXPECT_TRUE(FileMark::Of(dl / "keep.bin") == keep);
    EXPECT_TRUE(FileMark::Of(dl / "sub" / "keep.bin") == keep_sub);
    EXPECT_TRUE(Tree(home2_.path()).empty());
  }
  Stop(*outer);
}

TEST_F(NestedFoldersTest, AnAgentOnTheOuterFolderLeavesTheInnerAgentsFolderWhole) {
  const std::string source = Source();
  testing::FakeHttpServer http([&](const testing::FakeHttpRequest&) { return Gated(source, nullptr); });
  const fs::path dl = DownloadDir();
  const fs::path sub = dl / "sub";
  const std::string sub_path = dl.string() + "/sub";

  // The inner agent first, idle once its own cleanup is done.
  FakeJobServer inner_server;
  inner_server.Handle("POST", kLease, [](const RecordedRequest&) { return Answer::Json(200, kNoJob); });
  WriteOtherSettings(inner_server.BaseURL(), sub);
  std::unique_ptr<Process> inner = Launch({"--headless"}, OtherHome());
  ASSERT_TRUE(inner);
  ASSERT_TRUE(testing::WaitFor(
      [&] { return !inner_server.RequestsTo("POST", kLease).empty() || !inner->Running(); }, 15s, 10ms))
      << inner->Stderr();
  ASSERT_TRUE(inner->Running()) << inner->Stderr();
  // Stale partial files in both folders; the inner ones are the inner agent's
  // to clean up.
  WriteStalePartial(dl / "old.part");
  WriteStalePartial(sub / "old.part");
  const std::set<std::string> inner_tree = Tree(sub);
  const FileMark inner_part = FileMark::Of(sub / "old.part");
  const FileMark inner_record = FileMark::Of(sub / "old.part.meta.json");

  // Jobs for the outer agent whose output folders lead into the inner
  // folder, and one beside it.
  WriteSettings();
  const std::string url = http.BaseUrl() + "/f.bin";
  server_.Enqueue("POST", kLease, Answer::Json(200, JobInto("j1", url, "sub", "f.bin")));
  server_.Enqueue("POST", kLease, Answer::Json(200, JobInto("j2", url, "sub/deeper", "f.bin")));
  server_.Enqueue("POST", kLease, Answer::Json(200, JobInto("j3", url, "", "f.bin")));
  server_.Handle("POST", kLease, [](const RecordedRequest&) { return Answer::Json(200, kNoJob); });
  server_.Handle("POST", kHeartbeat, [](const RecordedRequest&) { return Answer::Json(200, R"({"ok":true})"); });
  server_.Handle("POST", kComplete, [](const RecordedRequest&) { return Answer::Json(200, "{}"); });
  std::unique_ptr<Process> outer = Launch({"--headless"});
  ASSERT_TRUE(outer);
  ASSERT_TRUE(testing::WaitFor(
      [&] { return server_.RequestsTo("POST", kComplete).size() >= 3 || !outer->Running(); }, 30s, 10ms))
      << outer->Stderr();

  std::map<std::string, nlohmann::json> results;
  for (const RecordedRequest& report : server_.RequestsTo("POST", kComplete)) results[report.path] = ResultOf(report);
  for (const std::string job : {"j1", "j2"}) {
    SCOPED_TRACE(job);
    const nlohmann::json& result = results["/api/client/v1/jobs/" + job + "/complete"];
    EXPECT_EQ(result.value("status", ""), "RETRYABLE_ERROR") << result.dump();
    EXPECT_EQ(result.value("error", ""), "another agent is using the folder " + base::Quote(sub_path)) << result.dump();
  }
  const nlohmann::json& beside = results["/api/client/v1/jobs/j3/complete"];
  EXPECT_EQ(beside.value("status", ""), "SUCCESS") << beside.dump() << "\n" << outer->Stderr();
  EXPECT_TRUE(testing::ReadFile(dl / "f.bin") == source) << "the file is not its source";
  // The outer agent's stale file went; the inner folder is as it was.
  EXPECT_FALSE(fs::exists(dl / "old.part"));
  EXPECT_FALSE(fs::exists(dl / "old.part.meta.json"));
  EXPECT_EQ(Tree(sub), inner_tree);
  EXPECT_TRUE(FileMark::Of(sub / "old.part") == inner_part);
  EXPECT_TRUE(FileMark::Of(sub / "old.part.meta.json") == inner_record);
  const std::string skip = fmt::format("cleanup: skip {}: another agent is using the folder {}", sub_path,
                                       base::Quote(sub_path));
  EXPECT_EQ(CountLogLines(outer->Stderr(), skip), 1u) << outer->Stderr();

  Stop(*outer);
  Stop(*inner);
}

}  // namespace
}  // namespace ferrovane::e2e
