// Pairing on the terminal against the scripted job server: the printed lines,
// the waits between polls, the outcomes, and what is stored.

#include "app/pairing.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "config/config.h"
#include "support/fake_job_server.h"
#include "support/temp_dir.h"

namespace ferrovane::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ferrovane::testing::Answer;
using ferrovane::testing::FakeJobServer;
using ferrovane::testing::kRegisterPoll;
using ferrovane::testing::kRegisterStart;
using ferrovane::testing::PairingApproved;
using ferrovane::testing::PairingPoll;
using ferrovane::testing::PairingStart;


// Pins the arch mapping: x86_64, aarch64 and x86/i386/i686 spellings fold to amd64, arm64 and 386
// whatever their case or surrounding blanks. Unrecognised names such as " riscv64 " and "PPC64le"
// come back unchanged, blanks and case kept, and "armv7" is not folded into arm.
TEST(NormalizeArchTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"amd64", "amd64"}, {"x86_64", "amd64"}, {"X86_64", "amd64"},      {"arm64", "arm64"},
      {"aarch64", "arm64"}, {" AArch64 \t", "arm64"}, {"386", "386"},     {"x86", "386"},
      {"i386", "386"},    {"i686", "386"},     {"arm", "arm"},            {"ARM", "arm"},
      {"riscv64", "riscv64"}, {" riscv64 ", " riscv64 "}, {"PPC64le", "PPC64le"}, {"", ""},
      {"armv7", "armv7"},
  };
  // The input is bracketed in the failure message so leading and trailing blanks stay visible.
  for (const Case& c : cases) EXPECT_EQ(normalizeArch(c.in), c.want) << "[" << c.in << "]";
}

// Either field empty or only whitespace, including a UTF-8 no-break space, means pairing is
// needed. Padded but non-blank values count as present.
TEST(NeedsPairingTest, BlankCountsAsMissing) {
  struct Case {
    std::string id, token;
    bool want;
  };
  const std::vector<Case> cases = {
      {"id", "tok", false}, {"", "tok", true},   {"id", "", true},
      {"  ", "tok", true},  {"id", "\t\n", true}, {"id", "\xc2\xa0", true},  // no-break space
      {" id ", " tok ", false},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.ClientID = c.id;
    cfg.ClientToken = c.token;
    EXPECT_EQ(needsPairing(cfg), c.want) << "[" << c.id << "] [" << c.token << "]";
  }
}

// ---- The flow ----------------------------------------------------------------

struct FlowCase {
  std::string name;
  // The answer to the single register-start request; its wait seeds the poll interval.
  Answer start;
  // Answers for register-poll, used in order; the flow may end before using them all.
  std::vector<Answer> polls;
  std::optional<std::string> error;  // nullopt: approved and stored
  // Each duration handed to io.sleep, in order; the first poll goes out with no wait before it.
  std::vector<std::chrono::nanoseconds> waits;
  std::string code_line;  // expected first line ("" when nothing is printed)
  std::string server_suffix = "";  // appended to the server base URL in the record
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class PairingFlowTest : public ::testing::TestWithParam<FlowCase> {};

TEST_P(PairingFlowTest, Outcome) {
  const FlowCase& tc = GetParam();
  FakeJobServer server;
  server.Enqueue("POST", kRegisterStart, tc.start);
  for (const Answer& a : tc.polls) server.Enqueue("POST", kRegisterPoll, a);

  ferrovane::testing::TempDir dir;
  config::Config cfg;
  cfg.ConfigPath = (dir / "client.json").string();
  cfg.ServerBaseURL = server.BaseURL() + tc.server_suffix;
  cfg.ClientName = "desk <1>";
  // A stale ID, an empty token and a revocation date let error cases prove nothing changed, and
  // success cases prove the ID is replaced and RevokedAt cleared.
  cfg.ClientID = "old-id";
  cfg.ClientToken = "";
  cfg.RevokedAt = base::Time::Date(2024, 1, 1);
  const config::Config before = cfg;

  std::ostringstream out;
  std::vector<std::chrono::nanoseconds> waits;
  // The quarter-second fraction checks that PairedAt comes from io.now and keeps sub-second
  // precision (".25Z").
  const base::Time now = base::Time::Date(2024, 5, 1, 12, 0, 0, 250'000'000);
  PairingIO io;
  io.out = &out;
  // Records each wait instead of sleeping, so the cases run instantly and the intervals can be
  // compared exactly.
  io.sleep = [&](std::chrono::nanoseconds d) { waits.push_back(d); };
  io.now = [&] { return now; };

  base::Status st = runPairingFlow(cfg, "main", io);

  EXPECT_EQ(waits, tc.waits);
  // The start went out once, with who we are.
  auto starts = server.RequestsTo("POST", kRegisterStart);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].body, fmt::format("{{\"client_name\":\"desk \\u003c1\\u003e\",\"platform\":\"{}\",\"arch\":\"{}\","
                                        "\"version\":\"main\"}}\n",
                                        base::OsName(), normalizeArch(base::BuildArch())));
  // Pairing starts without credentials, so no Authorization header may be sent.
  EXPECT_FALSE(starts[0].Header("Authorization"));
  // Every poll names the pairing; none follows an end.
  auto polls = server.RequestsTo("POST", kRegisterPoll);
  // One poll right away, then one after each wait, but never more than were queued. In
  // PollFailureEndsAtOnce, waits {1s} give two polls, so the third queued answer is never
  // requested.
  EXPECT_EQ(polls.size(), std::min(tc.polls.size(), tc.waits.size() + 1)) << "polls";
  for (const auto& p : polls) EXPECT_EQ(p.body, "{\"pairing_id\":\"p-1\"}\n");

  if (tc.code_line.empty()) {
    EXPECT_EQ(out.str(), "");
  } else {
    // In EmptyCodeAndTrailingSlashes the base URL ends in "//", yet the printed link has a single
    // slash, so trailing slashes are dropped before "/clients/new" is appended.
    EXPECT_EQ(out.str(), tc.code_line + "\nOpen: " + server.BaseURL() + "/clients/new\n");
  }

  if (tc.error) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), *tc.error);
    // Nothing stored, in the record or on disk.
    EXPECT_EQ(cfg.ClientID, before.ClientID);
    EXPECT_EQ(cfg.ClientToken, before.ClientToken);
    EXPECT_EQ(cfg.RevokedAt, before.RevokedAt);
    // The temp folder starts empty, so a missing file shows that the flow wrote nothing.
    EXPECT_FALSE(std::filesystem::exists(cfg.ConfigPath));
    return;
  }
  ASSERT_TRUE(st) << st.error().Message();
  config::Config stored;
  ASSERT_TRUE(config::loadFromFile(stored, cfg.ConfigPath));
  // The in-memory record and the one reloaded from disk must agree field by field.
  for (const config::Config* c : {&cfg, &stored}) {
    EXPECT_EQ(c->ClientID, " id-new ");  // as received, blanks kept
    EXPECT_EQ(c->ClientToken, "tok-new");
    ASSERT_TRUE(c->PairedAt);
    EXPECT_EQ(base::FormatRFC3339Nano(*c->PairedAt), "2024-05-01T12:00:00.25Z");
    // A successful pairing clears the earlier revocation.
    EXPECT_FALSE(c->RevokedAt);
  }
}

// The waits follow these rules. The start wait is the first interval, and zero or negative becomes
// 3s. A PENDING answer with 0 or -1 keeps the interval in force, and a positive one replaces it (5
// then 0 gives 5s, 5s). INT64_MAX saturates at base::kMaxSeconds. Status matching is exact and
// case-sensitive, so "approved" and " PENDING" are unknown. A failing start prints nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, PairingFlowTest,
    ::testing::Values(
        FlowCase{"ApprovedAfterPending",
                 PairingStart("p-1", "ABC-123", 2),
                 {PairingPoll("PENDING", 5), PairingPoll("PENDING", 0), PairingApproved(" id-new ", "tok-new")},
                 std::nullopt,
                 {5s, 5s},
                 "Pairing code: ABC-123"},
        FlowCase{"ApprovedAtOnceAfterTheLines", PairingStart("p-1", "C", 2),
                 {PairingApproved(" id-new ", "tok-new")}, std::nullopt, {}, "Pairing code: C"},
        FlowCase{"StartWaitKeptWhilePending", PairingStart("p-1", "C", 2),
                 {PairingPoll("PENDING"), PairingPoll("PENDING", -1), PairingApproved(" id-new ", "tok-new")},
                 std::nullopt, {2s, 2s}, "Pairing code: C"},
        FlowCase{"ZeroStartWaitIsThreeSeconds", PairingStart("p-1", "C", 0),
                 {PairingPoll("PENDING"), PairingApproved(" id-new ", "tok-new")}, std::nullopt, {3s},
                 "Pairing code: C"},
        FlowCase{"NegativeStartWaitIsThreeSeconds", PairingStart("p-1", "C", -4),
                 {PairingPoll("PENDING"), PairingApproved(" id-new ", "tok-new")}, std::nullopt, {3s},
                 "Pairing code: C"},
        FlowCase{"HugeWaitSaturates", PairingStart("p-1", "C", INT64_MAX),
                 {PairingPoll("PENDING"), PairingPoll("PENDING", INT64_MAX), PairingApproved(" id-new ", "tok-new")},
                 std::nullopt,
                 {std::chrono::seconds(base::kMaxSeconds), std::chrono::seconds(base::kMaxSeconds)},
                 "Pairing code: C"},
        FlowCase{"EmptyCodeAndTrailingSlashes", PairingStart("p-1", "", 1), {PairingApproved(" id-new ", "tok-new")},
                 std::nullopt, {}, "Pairing code: ", "//"},
        FlowCase{"Expired", PairingStart("p-1", "C", 1), {PairingPoll("PENDING"), PairingPoll("EXPIRED")},
                 "pairing expired", {1s}, "Pairing code: C"},
        FlowCase{"Rejected", PairingStart("p-1", "C", 1), {PairingPoll("REJECTED")}, "pairing rejected", {},
                 "Pairing code: C"},
        FlowCase{"LowerCaseStatusIsUnknown", PairingStart("p-1", "C", 1), {PairingPoll("approved")},
                 "unknown pairing status: approved", {}, "Pairing code: C"},
        FlowCase{"PaddedStatusIsUnknown", PairingStart("p-1", "C", 1), {PairingPoll(" PENDING")},
                 "unknown pairing status:  PENDING", {}, "Pairing code: C"},
        FlowCase{"EmptyStatusIsUnknown", PairingStart("p-1", "C", 1), {Answer::Json(200, "{}")},
                 "unknown pairing status: ", {}, "Pairing code: C"},
        FlowCase{"BlankTokenIsMissing", PairingStart("p-1", "C", 1), {PairingApproved("id", " \\t\\u00a0")},
                 "pairing approved but credentials missing", {}, "Pairing code: C"},
        FlowCase{"EmptyIDIsMissing", PairingStart("p-1", "C", 1), {PairingApproved("", "tok")},
                 "pairing approved but credentials missing", {}, "Pairing code: C"},
        FlowCase{"PollFailureEndsAtOnce", PairingStart("p-1", "C", 1),
                 {PairingPoll("PENDING"), Answer::Json(500, R"({"error":"boom"})"), PairingPoll("PENDING")},
                 "POST /api/client/v1/register/poll failed: status=500 body={boom <nil>}", {1s}, "Pairing code: C"},
        FlowCase{"StartFailurePrintsNothing", Answer::Json(503, R"({"error":"down"})"), {},
                 "POST /api/client/v1/register/start failed: status=503 body={down <nil>}", {}, ""}),
    [](const ::testing::TestParamInfo<FlowCase>& param_info) { return param_info.param.name; });

// The server is destroyed in the inner scope, so its URL leads nowhere and the start request
// fails.
TEST(PairingFlowErrorsTest, UnreachableServer) {
  std::string url;
  {
    FakeJobServer gone;
    url = gone.BaseURL();
  }
  config::Config cfg;
  cfg.ServerBaseURL = url;
  std::ostringstream out;
  PairingIO io;
  io.out = &out;
  // Any wait counts as a failure: the flow must give up before polling.
  io.sleep = [](std::chrono::nanoseconds) { FAIL() << "no wait expected"; };
  EXPECT_FALSE(runPairingFlow(cfg, "main", io));
  EXPECT_EQ(out.str(), "");
}

// An empty ConfigPath makes the save fail, yet the in-memory record already holds the new
// identity. Unlike the Outcome error cases, the record is updated before the write.
TEST(PairingFlowErrorsTest, WriteFailureIsThePairingsFailureButTheRecordHoldsTheIdentity) {
  FakeJobServer server;
  server.Enqueue("POST", kRegisterStart, PairingStart("p-1", "C", 1));
  server.Enqueue("POST", kRegisterPoll, PairingApproved("id", "tok"));
  config::Config cfg;
  cfg.ServerBaseURL = server.BaseURL();
  cfg.ConfigPath = "";
  std::ostringstream out;
  PairingIO io;
  io.out = &out;
  base::Status st = runPairingFlow(cfg, "main", io);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "config path missing");
  EXPECT_EQ(cfg.ClientID, "id");
  EXPECT_EQ(cfg.ClientToken, "tok");
  ASSERT_TRUE(cfg.PairedAt);
  // The pairing stamp is stored in UTC.
  EXPECT_EQ(cfg.PairedAt->zone(), base::Time::Zone::kUTC);
}

}  // namespace
}  // namespace ferrovane::app
