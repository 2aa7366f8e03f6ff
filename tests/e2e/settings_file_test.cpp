// A settings file or IRC nick file that is no regular file (a FIFO, a link to
// /dev/zero), at the default place or named with --config: the agent starts
// as without the file, promptly, instead of waiting in the open of a FIFO or
// reading a device without end; and what it writes at start fails with the
// reason logged, leaving the FIFO a FIFO.

#include <gmock/gmock.h>
#include <signal.h>

#include "e2e_fixture.h"
#include "support/odd_files.h"

namespace ferrovane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::NodeMark;

class SettingsFileTest : public E2ETest {
 protected:
  fs::path NickFile() const { return ConfigDir() / "clients.json"; }
};

TEST_F(SettingsFileTest, AFileThatIsNoRegularFileCountsAsMissingAndIsNeverReplaced) {
  enum class What { kFifo, kLinkToDevZero };
  enum class Where { kDefaultPlace, kNamed, kNickFile };
  struct Case {
    std::string name;
    What what;
    Where where;
    // The server names the client anew, which the agent writes to its
    // settings file. Never with a link to a device: a faulty write would
    // replace the device node.
    bool renamed;
  };
  const std::vector<Case> cases = {
      {"a FIFO at the default place", What::kFifo, Where::kDefaultPlace, true},
      {"a FIFO named with --config", What::kFifo, Where::kNamed, true},
      {"a FIFO as the IRC nick file", What::kFifo, Where::kNickFile, false},
      {"a link to /dev/zero at the default place", What::kLinkToDevZero, Where::kDefaultPlace, false},
      {"a link to /dev/zero named with --config", What::kLinkToDevZero, Where::kNamed, false},
      {"a link to /dev/zero as the IRC nick file", What::kLinkToDevZero, Where::kNickFile, false},
  };
  server_.Handle("POST", kLease, [](const RecordedRequest&) { return Answer::Json(200, kNoJob); });
  const NodeMark dev_zero = NodeMark::Of("/dev/zero");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::error_code ec;
    fs::remove_all(ConfigDir(), ec);
    fs::create_directories(ConfigDir());
    fs::remove(home_ / "named.json", ec);
    server_.ClearRequests();
    server_.Handle("GET", kConfigRoute, [renamed = tc.renamed](const RecordedRequest&) {
      return Answer::Json(200, renamed ? R"({"client_name":"renamed"})" : "{}");
    });

    const fs::path path = tc.where == Where::kNamed      ? home_ / "named.json"
                          : tc.where == Where::kNickFile ? NickFile()
                                                         : SettingsFile();
    if (tc.what == What::kFifo) {
      ASSERT_TRUE(testing::MakeFifo(path));
    } else {
      fs::create_symlink("/dev/zero", path);
    }
    const NodeMark before = NodeMark::Of(path);
    // The identity comes from the command line: no pairing.
    std::vector<std::string> args = Args({"--headless", "--client-id", "cid", "--token", "tok"});
    if (tc.where == Where::kNamed) {
      args.push_back("--config");
      args.push_back(path.string());
    }

    std::unique_ptr<Process> p = Launch(args);
    ASSERT_TRUE(p);
    // Started as without the file: it asked for a job.
    ASSERT_TRUE(WaitForRequestTo("POST", kLease)) << "no job asked for\nstderr:\n" << p->Stderr();
    const std::string write_failed =
        "persist client name failed: write " + path.string() + ": not a regular file";
    if (tc.renamed) {
      EXPECT_TRUE(HasLogLine(p->Stderr(), write_failed)) << p->Stderr();
    } else {
      EXPECT_THAT(p->Stderr(), Not(HasSubstr("persist")));
    }
    ASSERT_TRUE(p->Signal(SIGTERM));
    const ExitStatus st = Ended(*p);
    EXPECT_TRUE(st.Exited(0)) << st.Describe() << "\n" << p->Stderr();

    EXPECT_TRUE(NodeMark::Of(path) == before) << "now a " << testing::KindName(NodeMark::Of(path).kind);
    // Nothing written elsewhere instead: no settings file at the default
    // place beside a named one, no temporary file left.
    EXPECT_EQ(std::distance(fs::directory_iterator(ConfigDir()), fs::directory_iterator()),
              tc.where == Where::kNamed ? 0 : 1);
    for (const auto& e : fs::directory_iterator(home_.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".named.json.tmp")) << e.path();
    }
  }
  EXPECT_TRUE(NodeMark::Of("/dev/zero") == dev_zero);
}

// Pairing stores the identity it receives: into a FIFO named with --config
// that fails, and the pairing with it, with the reason logged.
TEST_F(SettingsFileTest, PairingIntoAFifoFailsWithTheReasonAndLeavesTheFifo) {
  const fs::path path = home_ / "named.json";
  ASSERT_TRUE(testing::MakeFifo(path));
  const NodeMark before = NodeMark::Of(path);
  server_.Enqueue("POST", kRegisterStart, testing::PairingStart("p1", "FIFO-1"));
  server_.Enqueue("POST", kRegisterPoll, testing::PairingApproved("cid-new", "tok-new"));

  std::unique_ptr<Process> p = Launch(Args({"--headless", "--config", path.string()}));
  ASSERT_TRUE(p);
  const ExitStatus st = Ended(*p);
  EXPECT_TRUE(st.Exited(1)) << st.Describe() << "\n" << p->Stderr();
  EXPECT_THAT(p->Stdout(), HasSubstr("Pairing code: FIFO-1\n"));
  EXPECT_TRUE(HasLogLine(p->Stderr(), "pairing failed: write " + path.string() + ": not a regular file"))
      << p->Stderr();
  EXPECT_TRUE(NodeMark::Of(path) == before) << "now a " << testing::KindName(NodeMark::Of(path).kind);
  EXPECT_FALSE(fs::exists(SettingsFile()));
}

}  // namespace
}  // namespace ferrovane::e2e
