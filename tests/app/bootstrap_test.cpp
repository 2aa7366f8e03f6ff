// Start-up: the refusals and their order, re-pairing, the first fetch of the
// runtime settings (revocation, failure, a server-assigned name), the log
// tee, the runner factory and the name-adoption callback; and the shared
// settings record under concurrent use (run under ThreadSanitizer).

#include "app/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "support/fake_job_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ferrovane::app {
namespace {

// A take that is expected to fail gives up at once.
const base::TakeOptions kAtOnce{.patience = std::chrono::milliseconds(0)};

using ::testing::HasSubstr;
using testing::Answer;
using testing::FakeJobServer;
using testing::kConfigRoute;
using testing::TempDir;


// Captures the log (standard error is replaced) and removes the tee that
// start-up installs, so no test leaves a status store behind in the logger.
class LogCapture : public testing::LogCapture {
 public:
  // This runs before the base destructor, so the tee is gone before standard error is given back.
  ~LogCapture() { base::SetLogTee({}); }
};

// The members are destroyed in reverse order: dir_, then server_, then log_. The capture therefore
// still receives anything the other two log while closing.
class BootstrapTest : public ::testing::Test {
 protected:
  // A record that passes every check, pointing at the fake server, its
  // settings file in the temp folder (not written yet).
  config::Config Record() const {
    config::Config c;
    // Bootstrap writes this file only when it persists something. Most tests check afterwards
    // whether it exists.
    c.ConfigPath = (dir_ / "client.json").string();
    c.ServerBaseURL = server_.BaseURL();
    c.DownloadDir = (dir_ / "downloads").string();
    return c;
  }
  // Both ClientID and ClientToken are set, which makes start-up fetch the runtime settings. The
  // test at 603 shows that missing either one skips the fetch.
  config::Config Paired() const {
    config::Config c = Record();
    c.ClientID = "cid";
    c.ClientToken = "tok";
    return c;
  }
  BootstrapOptions Options() const {
    BootstrapOptions o;
    // A fixed clock, so a revocation stamp can be matched exactly (12:00:00.25Z at 538).
    o.now = [] { return base::Time::Date(2024, 5, 1, 12, 0, 0, 250'000'000); };
    // Supplies the IRC nick that the runner factory passes on (652).
    o.load_clients = [] { return config::ClientsConfig{"nick-from-file"}; };
    return o;
  }
  bool FileExists() const { return std::filesystem::exists(dir_ / "client.json"); }
  std::string File() const { return testing::ReadFile(dir_ / "client.json"); }

  LogCapture log_;
  FakeJobServer server_;
  TempDir dir_;
};

// Another agent on the download folder (by any path to it) ends start-up
// after the checks that touch nothing and before anything is written
// (re-pairing would write), fetched or made.
TEST_F(BootstrapTest, RefusesBadStartStatesInOrderWithoutTouchingAnything) {
  // Offset +2 h and 123 ns. The refusal prints whole seconds in the carried offset, so the
  // nanoseconds do not show.
  const base::Time revoked = base::Time::DateAt(2 * 3600, 2024, 5, 1, 14, 0, 0, 123);
  const std::filesystem::path folder = dir_ / "downloads";
  // The held folder stands in for the other agent and keeps its hold for the whole test.
  base::Result<base::HeldFolder> other_agent = base::HeldFolder::Take(folder.string());
  ASSERT_TRUE(other_agent);
  // The link lets the last case name the same folder by a second path.
  std::filesystem::create_directory_symlink(folder, dir_ / "link");
  const std::string in_use = "another agent is using the download folder \"" + folder.string() + "\"";
  struct Case {
    std::string name;
    std::function<void(config::Config&)> edit;
    std::string refusal;
    bool folder_in_use = false;  // the refusal has that identity
  };
  // Taken together, these cases fix the order of checks. SERVER_BASE_URL comes before
  // DOWNLOAD_DIR, and both come before revocation. A revocation refuses before the folder hold is
  // tried, unless RePair is set. The "~" cases expect the refusal that HOME is unset.
  const std::vector<Case> cases = {
      {"no server", [](config::Config& c) { c.ServerBaseURL.clear(); }, "SERVER_BASE_URL missing"},
      {"no folder", [](config::Config& c) { c.DownloadDir.clear(); }, "DOWNLOAD_DIR missing"},
      {"server before folder",
       [](config::Config& c) {
         c.ServerBaseURL.clear();
         c.DownloadDir.clear();
       },
       "SERVER_BASE_URL missing"},
      {"revoked, written in the offset it carries",
       [&](config::Config& c) {
         c.ClientID = "cid";
         c.ClientToken = "tok";
         c.RevokedAt = revoked;
       },
       "client is marked revoked since 2024-05-01T14:00:00+02:00; please re-pair manually (--re-pair)"},
      {"revoked in UTC",
       [](config::Config& c) { c.RevokedAt = base::Time::Date(2024, 1, 2, 3, 4, 5, 999'999'999); },
       "client is marked revoked since 2024-01-02T03:04:05Z; please re-pair manually (--re-pair)"},
      {"a home folder by ~ that HOME could not name", [](config::Config& c) { c.DownloadDir = "~/dl"; },
       R"(DOWNLOAD_DIR "~/dl" names the home folder, but HOME is not set)"},
      {"~ alone", [](config::Config& c) { c.DownloadDir = "~"; },
       R"(DOWNLOAD_DIR "~" names the home folder, but HOME is not set)"},
      {"folder before revocation",
       [&](config::Config& c) {
         c.DownloadDir.clear();
         c.RevokedAt = revoked;
       },
       "DOWNLOAD_DIR missing"},
      {"folder in use", [](config::Config&) {}, in_use, true},
      {"folder in use when re-pairing a revoked identity",
       [&](config::Config& c) {
         c.RevokedAt = revoked;
         c.RePair = true;
       },
       in_use, true},
      {"folder in use, named through a link",
       [&](config::Config& c) {
         // The refusal quotes the path as configured (the link), not the resolved folder.
         c.DownloadDir = (dir_ / "link").string();
         c.RePair = true;
       },
       "another agent is using the download folder \"" + (dir_ / "link").string() + "\"", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config c = Paired();
    tc.edit(c);
    // A fresh shared record per case, so one case's edits cannot leak into the next.
    auto shared = std::make_shared<SharedConfig>(c);
    base::Result<std::shared_ptr<Components>> got = Bootstrap(shared, "main", Options());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), tc.refusal);
    // Only the folder-held refusal carries the kFolderHeld identity. The others are plain
    // messages.
    EXPECT_EQ(base::Is(got.error(), base::kFolderHeld), tc.folder_in_use);
    // The identity is intact even in the re-pair cases, because refusal comes before re-pairing
    // clears it.
    EXPECT_EQ(shared->Get().ClientID, "cid");
    EXPECT_FALSE(FileExists());
  }
  // No refused start created anything in the folder or sent a request.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(BootstrapTest, TheDownloadFolderIsMadeAndHeldForAsLongAsTheServiceLives) {
  const std::filesystem::path folder = dir_ / "downloads";
  base::Result<std::shared_ptr<Components>> got =
      Bootstrap(std::make_shared<SharedConfig>(Record()), "main", Options());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  // kAtOnce makes this expected failure return at once instead of waiting.
  base::Result<base::HeldFolder> during = base::HeldFolder::Take(folder.string(), kAtOnce);
  ASSERT_FALSE(during);
  EXPECT_TRUE(base::Is(during.error(), base::kFolderHeld));

  // The service alone keeps it.
  std::shared_ptr<Service> service = (*got)->service;
  // This resets the Components pointer inside the result. The copied service pointer alone must
  // still keep the hold.
  got->reset();
  EXPECT_FALSE(base::HeldFolder::Take(folder.string(), kAtOnce));
  service.reset();
  // With the default patience, the take succeeds once the last owner is gone.
  base::Result<base::HeldFolder> after = base::HeldFolder::Take(folder.string());
  EXPECT_TRUE(after) << after.error().Message();
}

TEST_F(BootstrapTest, AFolderThatCannotBeMadeIsRefusedBeforeTheRePairWrite) {
  // A plain file sits where a parent folder is needed, so making the download folder fails.
  testing::WriteFile(dir_ / "file", "in the way");
  config::Config c = Paired();
  c.DownloadDir = (dir_ / "file" / "downloads").string();
  c.RePair = true;
  auto shared = std::make_shared<SharedConfig>(c);
  base::Result<std::shared_ptr<Components>> got = Bootstrap(shared, "main", Options());
  ASSERT_FALSE(got);
  // The error names the path component that exists as a file.
  EXPECT_EQ(got.error().Message(), "mkdir " + (dir_ / "file").string() + ": Not a directory");
  EXPECT_FALSE(base::Is(got.error(), base::kFolderHeld));
  EXPECT_EQ(shared->Get().ClientID, "cid");
  EXPECT_FALSE(FileExists());
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(BootstrapTest, RePairClearsTheRevokedIdentityAndFetchesNothing) {
  config::Config c = Paired();
  // These are optionals, and re-pairing must reset both.
  c.PairedAt = base::Time::Date(2023, 1, 1);
  c.RevokedAt = base::Time::Date(2024, 1, 1);
  c.RePair = true;
  auto shared = std::make_shared<SharedConfig>(c);

  base::Result<std::shared_ptr<Components>> got = Bootstrap(shared, "main", Options());
  ASSERT_TRUE(got) << got.error().Message();

  const config::Config after = shared->Get();
  EXPECT_EQ(after.ClientID, "");
  EXPECT_EQ(after.ClientToken, "");
  EXPECT_FALSE(after.PairedAt);
  EXPECT_FALSE(after.RevokedAt);
  ASSERT_TRUE(FileExists());
  const std::string file = File();
  // The rewritten file no longer holds the old id or either time.
  EXPECT_THAT(file, ::testing::Not(HasSubstr("cid")));
  EXPECT_THAT(file, ::testing::Not(HasSubstr("revoked_at")));
  EXPECT_THAT(file, ::testing::Not(HasSubstr("paired_at")));
  // The API client, the status store and the request count all reflect the cleared identity, so
  // nothing is fetched afterwards.
  EXPECT_EQ((*got)->api->GetCredentials().client_id, "");
  EXPECT_FALSE((*got)->state->Snapshot().Paired);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(BootstrapTest, RePairGoesOnWhenTheFileCannotBeWritten) {
  config::Config c = Paired();
  // The parent is a file, so writing the settings file must fail.
  c.ConfigPath = (dir_ / "not-a-folder" / "client.json").string();
  testing::WriteFile(dir_ / "not-a-folder", "a file where a folder should be");
  c.RePair = true;
  auto shared = std::make_shared<SharedConfig>(c);
  base::Result<std::shared_ptr<Components>> got = Bootstrap(shared, "main", Options());
  ASSERT_TRUE(got) << got.error().Message();
  // The failed write does not stop start-up, and the in-memory identity is still cleared.
  EXPECT_EQ(shared->Get().ClientID, "");
}

TEST_F(BootstrapTest, RevocationAtTheFirstFetchMarksTheFileAndRefuses) {
  // An enqueued answer serves one request. A 403 with this code counts as a revocation.
  server_.Enqueue("GET", kConfigRoute, Answer::Json(403, R"({"error":"CLIENT_REVOKED_OR_MISSING"})"));
  auto shared = std::make_shared<SharedConfig>(Paired());

  base::Result<std::shared_ptr<Components>> got = Bootstrap(shared, "main", Options());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "client revoked or deleted by server");
  ASSERT_TRUE(shared->Get().RevokedAt);
  // The revocation time comes from Options().now.
  EXPECT_EQ(*shared->Get().RevokedAt, base::Time::Date(2024, 5, 1, 12, 0, 0, 250'000'000));
  // The file keeps the fraction (.25), while the refusal at 548 shows only whole seconds.
  EXPECT_THAT(File(), HasSubstr(R"("revoked_at": "2024-05-01T12:00:00.25Z")"));
  EXPECT_THAT(File(), HasSubstr(R"("client_id": "cid")"));

  // The next start refuses at once, before asking the server anything.
  const std::size_t before = server_.RequestCount();
  config::Config next = Paired();
  // The reload takes RevokedAt from the file written above.
  ASSERT_TRUE(config::loadFromFile(next, next.ConfigPath));
  base::Result<std::shared_ptr<Components>> again =
      Bootstrap(std::make_shared<SharedConfig>(next), "main", Options());
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), HasSubstr("client is marked revoked since 2024-05-01T12:00:00Z"));
  EXPECT_EQ(server_.RequestCount(), before);
}

TEST_F(BootstrapTest, AFailedFirstFetchIsLoggedAndTheLocalValuesStay) {
  // A server error, unlike the 403 revocation, must not refuse start-up.
  server_.Enqueue("GET", kConfigRoute, Answer::Json(500, R"({"error":"boom"})"));
  config::Config c = Paired();
  // 7900 ms becomes 7 s, truncated as in the InitialRuntimeConfig cases.
  c.HeartbeatInterval = std::chrono::milliseconds(7900);
  c.HeartbeatExtendSeconds = 120;
  c.DedupeClaimTTLSeconds = 99;
  c.MaxConcurrentDownloads = 3;
  auto shared = std::make_shared<SharedConfig>(c);

  base::Result<std::shared_ptr<Components>> got = Bootstrap(shared, "main", Options());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(log_.Text(), HasSubstr("runtime config refresh failed, using local defaults: "));
  EXPECT_EQ(server_.RequestsTo("GET", kConfigRoute).size(), 1u);

  const runtime::Config rc = (*got)->runtime_config->Current();
  // The poll interval falls back to 60. Bandwidth 0 and an empty name are what the holder keeps
  // when no server answer arrived.
  EXPECT_EQ(rc.PollIntervalSec, 60);
  EXPECT_EQ(rc.HeartbeatIntervalSec, 7);
  EXPECT_EQ(rc.HeartbeatExtendSec, 120);
  EXPECT_EQ(rc.DedupeClaimTTLSec, 99);
  EXPECT_EQ(rc.MaxParallelDownloads, 3);
  EXPECT_EQ(rc.BandwidthLimitKiBPerSec, 0);
  EXPECT_EQ(rc.ClientName, "");
  // Nothing is persisted after a failed fetch.
  EXPECT_FALSE(FileExists());
}

TEST_F(BootstrapTest, AnUnreachableServerIsOnlyLogged) {
  config::Config c = Paired();
  // Port 1 on loopback is expected to refuse the connection, so the fetch fails at the transport
  // level.
  c.ServerBaseURL = "http://127.0.0.1:1";
  auto shared = std::make_shared<SharedConfig>(c);
  base::Result<std::shared_ptr<Components>> got = Bootstrap(shared, "main", Options());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(log_.Text(), HasSubstr("runtime config refresh failed, using local defaults: "));
}

TEST_F(BootstrapTest, AServerAssignedNameIsAdoptedBeforeAnythingRuns) {
  server_.Enqueue("GET", kConfigRoute,
                  Answer::Json(200, R"({"client_name":"Wohnzimmer","poll_interval_sec":5})"));
  auto shared = std::make_shared<SharedConfig>(Paired());

  base::Result<std::shared_ptr<Components>> got = Bootstrap(shared, "main", Options());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(shared->Get().ClientName, "Wohnzimmer");
  // An adopted name goes into the record, the file, the status store and the settings holder.
  EXPECT_THAT(File(), HasSubstr(R"("client_name": "Wohnzimmer")"));
  EXPECT_EQ((*got)->state->Snapshot().ClientName, "Wohnzimmer");
  EXPECT_EQ((*got)->runtime_config->Current().PollIntervalSec, 5);
  // The request carried the stored identity.
  const auto reqs = server_.RequestsTo("GET", kConfigRoute);
  ASSERT_EQ(reqs.size(), 1u);
  // The stored identity is sent as "Client <id>:<token>".
  EXPECT_EQ(reqs[0].Header("Authorization").value_or(""), "Client cid:tok");
}

TEST_F(BootstrapTest, WithoutAStoredIdentityNothingIsFetched) {
  // The unary + turns each captureless lambda into a function pointer, so the braced list has one
  // element type.
  for (auto edit : {+[](config::Config& c) { c.ClientToken.clear(); }, +[](config::Config& c) { c.ClientID.clear(); }}) {
    config::Config c = Paired();
    edit(c);
    base::Result<std::shared_ptr<Components>> got = Bootstrap(std::make_shared<SharedConfig>(c), "main", Options());
    ASSERT_TRUE(got) << got.error().Message();
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(BootstrapTest, EveryLogLineReachesTheStatusStoreFromThenOn) {
  // This line is logged before the tee exists: standard error gets it, the store never does.
  base::Log("before start-up");
  base::Result<std::shared_ptr<Components>> got = Bootstrap(std::make_shared<SharedConfig>(Record()), "main", Options());
  ASSERT_TRUE(got);
  // One call is one line, its line feeds escaped.
  base::Log("first line\n\nsecond line");
  const std::vector<std::string> logs = (*got)->state->Snapshot().Logs;
  // One entry only: the line from before start-up is absent, and this unpaired start-up logged
  // nothing to the store.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], HasSubstr("first line\\n\\nsecond line"));
  // Standard error (here the capture) still gets everything first.
  EXPECT_THAT(log_.Text(), HasSubstr("before start-up"));
}

TEST_F(BootstrapTest, TheStatusStoreStartsFromTheRecord) {
  config::Config c = Paired();
  // The record's name has spaces around it, and the store shows it trimmed.
  c.ClientName = "  Küche ";
  base::Result<std::shared_ptr<Components>> got = Bootstrap(std::make_shared<SharedConfig>(c), "main", Options());
  ASSERT_TRUE(got);
  const observe::Snapshot s = (*got)->state->Snapshot();
  EXPECT_EQ(s.ServerURL, server_.BaseURL());
  EXPECT_EQ(s.ClientID, "cid");
  EXPECT_EQ(s.ClientName, "Küche");
  EXPECT_TRUE(s.Paired);
  // Running stays false, because nothing is running yet.
  EXPECT_FALSE(s.Running);
}

TEST_F(BootstrapTest, TheRunnerFactoryReadsTheRecordAtEachCall) {
  auto shared = std::make_shared<SharedConfig>(Record());
  base::Result<std::shared_ptr<Components>> got = Bootstrap(shared, "main", Options());
  ASSERT_TRUE(got);
  Components& c = **got;

  // The transfer client has no overall timeout (0) and follows redirects.
  EXPECT_EQ(c.transfer_http->options().timeout, std::chrono::milliseconds(0));
  EXPECT_TRUE(c.transfer_http->options().follow_redirects);

  // newRunner takes an observer and a folder and reads the record at the moment of the call.
  worker::Runner first = c.newRunner(c.state, c.folder);
  // Empty, since Record() holds no identity.
  EXPECT_EQ(first.deps().ClientID, "");
  EXPECT_EQ(first.deps().Folder, c.folder);
  EXPECT_EQ(c.folder->Path(), (dir_ / "downloads").string());
  EXPECT_EQ(first.deps().IRCNick, "nick-from-file");
  // The local heartbeat and dedupe values come through the holder, which
  // start-up seeded with them.
  EXPECT_EQ(first.deps().RuntimeConfig, c.runtime_config);
  // Record() sets no local heartbeat or dedupe values, so the holder carries the defaults 20, 600
  // and 1800.
  EXPECT_EQ(first.currentRuntimeConfig().HeartbeatIntervalSec, 20);
  EXPECT_EQ(first.currentRuntimeConfig().HeartbeatExtendSec, 600);
  EXPECT_EQ(first.currentRuntimeConfig().DedupeClaimTTLSec, 1800);
  EXPECT_EQ(first.deps().DLHTTP, c.transfer_http);
  EXPECT_EQ(first.deps().Observer, c.state);
  EXPECT_NE(first.deps().API, nullptr);

  // With edits the record under its lock. The next factory call must see the new id.
  shared->With([](config::Config& r) {
    r.ClientID = "new-id";
    r.DownloadDir = "/elsewhere";
    r.HeartbeatInterval = std::chrono::seconds(3);
    r.HeartbeatExtendSeconds = 30;
    r.DedupeClaimTTLSeconds = 40;
  });
  // A null observer is replaced by the shared observer that ignores everything.
  worker::Runner second = c.newRunner(nullptr, c.folder);
  EXPECT_EQ(second.deps().ClientID, "new-id");
  // The folder is the one it is given (the service's), not the record's.
  EXPECT_EQ(second.deps().Folder, c.folder);
  // The holder is the process's: a later change of the local values does
  // not reach it (only the server's settings do).
  EXPECT_EQ(second.deps().RuntimeConfig, c.runtime_config);
  EXPECT_EQ(second.currentRuntimeConfig().HeartbeatIntervalSec, 20);
  EXPECT_EQ(second.currentRuntimeConfig().HeartbeatExtendSec, 600);
  EXPECT_EQ(second.currentRuntimeConfig().DedupeClaimTTLSec, 1800);
  EXPECT_EQ(second.deps().IRCNick, "nick-from-file");
  EXPECT_EQ(second.deps().Observer, observe::NopObserver::Shared()) << "no observer: the one that ignores all";
}

TEST(InitialRuntimeConfigTest, SeedsFromTheLocalValuesWithDefaults) {
  struct Case {
    std::chrono::nanoseconds heartbeat;
    std::int64_t extend, ttl, parallel;
    runtime::Config want;
  };
  // Builds the expected holder contents. The poll interval is always the default 60, since no
  // server settings are involved.
  auto want = [](std::int64_t hb, std::int64_t ext, std::int64_t ttl, std::int64_t par) {
    runtime::Config rc;
    rc.PollIntervalSec = 60;
    rc.HeartbeatIntervalSec = hb;
    rc.HeartbeatExtendSec = ext;
    rc.DedupeClaimTTLSec = ttl;
    rc.MaxParallelDownloads = par;
    return rc;
  };
  const std::vector<Case> cases = {
      {std::chrono::seconds(20), 600, 1800, 1, want(20, 600, 1800, 1)},
      // Whole seconds, truncated.
      {std::chrono::milliseconds(15999), 1, 2, 4, want(15, 1, 2, 4)},
      // Zero and below fall back to the defaults.
      {std::chrono::milliseconds(900), 0, -1, 0, want(20, 600, 1800, 1)},
      {std::chrono::seconds(-5), 600, 1800, 1, want(20, 600, 1800, 1)},
  };
  for (const Case& tc : cases) {
    config::Config c;
    c.HeartbeatInterval = tc.heartbeat;
    c.HeartbeatExtendSeconds = tc.extend;
    c.DedupeClaimTTLSeconds = tc.ttl;
    c.MaxConcurrentDownloads = tc.parallel;
    // The trace prints the interval in nanoseconds.
    EXPECT_EQ(InitialRuntimeConfig(c), tc.want) << tc.heartbeat.count();
  }
}

class RuntimeNameTest : public ::testing::Test {
 protected:
  LogCapture log_;
  TempDir dir_;
};

TEST_F(RuntimeNameTest, AdoptsANewNameIntoStoreRecordAndFile) {
  config::Config c;
  c.ConfigPath = (dir_ / "client.json").string();
  c.ClientName = "old";
  SharedConfig cfg(c);
  // The store starts with the name "old", matching the record.
  auto state = observe::NewState("", "", "old", 10);

  runtime::Config rc;
  // An empty ClientName means the server offered no name.
  onRuntimeConfigUpdate(cfg, *state, rc);  // no name: nothing at all
  EXPECT_FALSE(std::filesystem::exists(dir_ / "client.json"));

  rc.ClientName = "old";  // the same name: the store hears it, nothing is written
  onRuntimeConfigUpdate(cfg, *state, rc);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "client.json"));

  // The record and file get the raw text with its spaces, and the store gets the trimmed form.
  rc.ClientName = " Büro ";  // stored as received, shown trimmed
  onRuntimeConfigUpdate(cfg, *state, rc);
  EXPECT_EQ(cfg.Get().ClientName, " Büro ");
  EXPECT_EQ(state->Snapshot().ClientName, "Büro");
  EXPECT_THAT(testing::ReadFile(dir_ / "client.json"), HasSubstr(R"("client_name": " Büro ")"));
  // A successful adoption logs nothing.
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(RuntimeNameTest, AFailedWriteIsLoggedAndTheNameStays) {
  config::Config c;
  c.ConfigPath = "";  // every write fails with "config path missing"
  SharedConfig cfg(c);
  auto state = observe::NewState("", "", "", 10);
  runtime::Config rc;
  rc.ClientName = "Keller";
  onRuntimeConfigUpdate(cfg, *state, rc);
  // The name is kept in memory even though writing it failed.
  EXPECT_EQ(cfg.Get().ClientName, "Keller");
  EXPECT_THAT(log_.Text(), HasSubstr("persist client name failed: config path missing"));
}

// The record is shared by the runner factory (a run thread), the name
// callback (the job runner's thread), the pairing and re-pairing writes
// (request threads) and the settings-file writes; all through its lock.
TEST(BootstrapConcurrentTest, RecordIsSharedWithoutADataRace) {
  // A local capture, because this test has no fixture.
  LogCapture log;
  TempDir dir;
  FakeJobServer server;
  // Handle answers every request, unlike Enqueue's single answer, so the refresh loop always gets
  // a name.
  server.Handle("GET", kConfigRoute, [](const testing::RecordedRequest&) {
    return Answer::Json(200, R"({"client_name":"n"})");
  });
  config::Config c;
  c.ConfigPath = (dir / "client.json").string();
  c.ServerBaseURL = server.BaseURL();
  c.DownloadDir = (dir / "d").string();
  c.ClientID = "cid";
  c.ClientToken = "tok";
  auto shared = std::make_shared<SharedConfig>(c);
  BootstrapOptions opts;
  opts.load_clients = [] { return config::ClientsConfig{}; };
  base::Result<std::shared_ptr<Components>> got = Bootstrap(shared, "main", opts);
  ASSERT_TRUE(got) << got.error().Message();
  Components& comp = **got;

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Cycles through three names, so some calls adopt and write while others find the same name.
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      runtime::Config rc;
      rc.ClientName = "name-" + std::to_string(i % 3);
      onRuntimeConfigUpdate(*shared, *comp.state, rc);
    }
  });
  // Fetches the server settings repeatedly, alongside the other threads.
  threads.emplace_back([&] {
    while (!stop) (void)comp.runtime_config->Refresh(base::Context::Background());
  });
  // Each runner must get the folder it was handed, whatever the writer thread puts into
  // DownloadDir.
  threads.emplace_back([&] {
    while (!stop) {
      worker::Runner r = comp.newRunner(comp.state, comp.folder);
      EXPECT_EQ(r.deps().Folder, comp.folder);
    }
  });
  // Edits the record and writes the file in a loop. Write failures are ignored, because only the
  // data race matters here.
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      shared->With([i](config::Config& r) {
        r.ClientID = "id-" + std::to_string(i);
        r.DownloadDir = (i % 2) ? "/a" : "/b";
      });
      (void)shared->Persist();
    }
  });
  // 300 ms of overlap gives ThreadSanitizer time to catch an unlocked access.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (auto& t : threads) t.join();
  config::Config fromFile;
  // After all the concurrent writes, the file must still load.
  EXPECT_TRUE(config::loadFromFile(fromFile, (dir / "client.json").string()));
}

}  // namespace
}  // namespace ferrovane::app
