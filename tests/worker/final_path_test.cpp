// The final path of a job and the small accessors the supervised download
// relies on.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "runtime/config_manager.h"
#include "worker/runner.h"

namespace ferrovane::worker {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Each row gives the download folder, dir and file passed to FinalPath and the path it must
// return. An empty want means the call must fail with exactly invalid_output_path. Trace of one
// row: "/dl", "a/b", "../c.mkv" joins to /dl/a/b/../c.mkv, the ".." drops b, and the result
// /dl/a/c.mkv is kept because it stays inside /dl. By contrast, "/dl", "a", "../../a.mkv" climbs
// above /dl and is refused.
TEST(FinalPathTest, JoinsBelowTheDownloadFolderOrRefuses) {
  struct Case {
    std::string download_dir;
    std::string dir;
    std::string file;
    std::string want;  // "" refused with invalid_output_path
  };
  // A leading slash on dir or file never makes the join restart at the root; it stays below the
  // folder. Refusal for partial names looks at the suffix, in any letter case: .part and
  // .part.meta.json are refused. Names such as .part.mkv, .partial and a folder called shows.part
  // pass.
  const Case cases[] = {
      // Accepted: a lexical join that never restarts at an absolute part.
      {"/dl", "", "a.mkv", "/dl/a.mkv"},
      {"/dl/", "", "a.mkv", "/dl/a.mkv"},
      {"/dl", "/x", "a.mkv", "/dl/x/a.mkv"},
      {"/dl", "x", "/a.mkv", "/dl/x/a.mkv"},
      {"/dl", "a/b", "../c.mkv", "/dl/a/c.mkv"},
      {"/dl", "x/../y", "a.mkv", "/dl/y/a.mkv"},
      {"/dl", "x//./y/", "sub/a.mkv", "/dl/x/y/sub/a.mkv"},
      {"/dl", "", "a.part.mkv", "/dl/a.part.mkv"},
      {"/dl", "", "a.partial", "/dl/a.partial"},
      {"/dl", "", "a.meta.json", "/dl/a.meta.json"},
      {"/dl", "", "..a", "/dl/..a"},
      {"/dl", "", "a..", "/dl/a.."},
      {"/dl", "shows.part", "a.mkv", "/dl/shows.part/a.mkv"},
      {"dl", "", "a.mkv", "dl/a.mkv"},
      {"", "x", "a.mkv", "x/a.mkv"},
      {"/", "", "a.mkv", "/a.mkv"},
      // Refused: names that name no file.
      {"/dl", "", "", ""},
      {"/dl", "x", "", ""},
      {"/dl", "", ".", ""},
      {"/dl", "", "..", ""},
      {"/dl", "x", "..", ""},
      {"/dl", "x", "a/..", ""},
      {"/dl", "x", "a/.", ""},
      {"/dl", "x", "sub/", ""},
      {"/dl", "x", "/", ""},
      // Refused: NUL bytes anywhere.
      {"/dl", "", "a\0b.mkv"s, ""},
      {"/dl", "x\0y"s, "a.mkv", ""},
      {"/d\0l"s, "", "a.mkv", ""},
      // Refused: a climb out of the folder.
      {"/dl", "..", "a.mkv", ""},
      {"/dl", "../x", "a.mkv", ""},
      {"/dl", "a/../..", "x.mkv", ""},
      {"/dl", "/..", "x.mkv", ""},
      {"/dl", "", "../a.mkv", ""},
      {"/dl", "a", "../../a.mkv", ""},
      {"/dl", "a/b", "../../../etc/passwd", ""},
      {"/", "..", "etc", ""},
      // Refused: a partial file's or partial record's name, in any letter case.
      {"/dl", "", "a.part", ""},
      {"/dl", "", "a.PART", ""},
      {"/dl", "", ".part", ""},
      {"/dl", "x", "sub/a.Part", ""},
      {"/dl", "", "a.part.meta.json", ""},
      {"/dl", "", "a.mkv.Part.Meta.JSON", ""},
  };
  for (const auto& c : cases) {
    // The trace names the row in any failure message. The rows built with the s suffix keep their
    // embedded NUL bytes inside the std::string, so the NUL check really sees them.
    SCOPED_TRACE("dl=" + c.download_dir + " dir=" + c.dir + " file=" + c.file);
    base::Result<std::string> got = FinalPath(c.download_dir, c.dir, c.file);
    if (c.want.empty()) {
      // If the call wrongly succeeds, streaming *got shows the path that was accepted.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), "invalid_output_path");
    } else {
      // If the call wrongly refuses, the message shows which rule refused the row.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// localStopMode reads a StopModeGetter stored in the context under kStopModeGetterKey and returns
// its text with surrounding whitespace trimmed and letter case kept. It returns "" when the key is
// absent, when the stored std::function is empty, or when the stored value is of another type.
TEST(LocalStopModeTest, ReadsTheGetterFromTheContext) {
  // Storing through std::any lets the test put a plain string under the key, which checks that
  // localStopMode tests the stored type before using it.
  auto with = [](std::any value) { return base::WithValue(base::Context::Background(), std::string(kStopModeGetterKey), std::move(value)); };
  EXPECT_EQ(localStopMode(base::Context::Background()), "");
  EXPECT_EQ(localStopMode(with(StopModeGetter([] { return std::string("pause"); }))), "pause");
  EXPECT_EQ(localStopMode(with(StopModeGetter([] { return std::string(" pause\n"); }))), "pause");
  EXPECT_EQ(localStopMode(with(StopModeGetter([] { return std::string("PAUSE"); }))), "PAUSE");
  EXPECT_EQ(localStopMode(with(StopModeGetter([] { return std::string("shutdown"); }))), "shutdown");
  EXPECT_EQ(localStopMode(with(StopModeGetter())), "") << "an empty function";
  EXPECT_EQ(localStopMode(with(std::string("pause"))), "") << "a value of another kind";
  // Found through child contexts, and after the run was cancelled.
  auto [child, cancel] = base::WithCancel(with(StopModeGetter([] { return std::string("pause"); })));
  // The getter set on the parent context is still found from a child after cancel(), and again
  // through WithoutCancel. So the stop mode stays readable while a cancelled run winds down.
  cancel();
  EXPECT_EQ(localStopMode(child), "pause");
  EXPECT_EQ(localStopMode(base::WithoutCancel(child)), "pause");
}

// With no RuntimeConfig holder, currentRuntimeConfig returns fixed defaults plus the runner's own
// heartbeat and dedupe fields in whole seconds. Those defaults are poll 2, one parallel download,
// no bandwidth limit and an empty client name. Values below one second fall back to 20, 600 and
// 1800. The interval is truncated first: 999ms becomes 0 s and falls back to 20, while 1999ms
// becomes 1 s and is kept.
TEST(RuntimeSettingsInForceTest, WithoutAHolderTheLocalSeedsApply) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::int64_t extend;
    std::int64_t ttl;
    std::int64_t want_interval, want_extend, want_ttl;
  };
  const Case cases[] = {
      {30s, 120, 900, 30, 120, 900},
      {0s, 0, 0, 20, 600, 1800},
      {999ms, -1, -5, 20, 600, 1800},
      {1999ms, 1, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    Runner r;
    r.HeartbeatInterval = c.interval;
    r.HeartbeatExtend = c.extend;
    r.DedupeTTLSeconds = c.ttl;
    runtime::Config cfg = r.currentRuntimeConfig();
    EXPECT_EQ(cfg.PollIntervalSec, 2);
    EXPECT_EQ(cfg.MaxParallelDownloads, 1);
    EXPECT_EQ(cfg.BandwidthLimitKiBPerSec, 0);
    EXPECT_EQ(cfg.ClientName, "");
    EXPECT_EQ(cfg.HeartbeatIntervalSec, c.want_interval);
    EXPECT_EQ(cfg.HeartbeatExtendSec, c.want_extend);
    EXPECT_EQ(cfg.DedupeClaimTTLSec, c.want_ttl);
    // Without a holder the bandwidth limit is never set.
    EXPECT_FALSE(r.bandwidthLimitBytesPerSec().Limited());
  }
}

// With a holder, the bandwidth comes from its seed: KiB/s times 1024, so 100 gives 102400 bytes/s.
// Zero or a negative value means unlimited (0). The int64 maximum stays the maximum rather than
// overflowing in the multiplication. The dedupe TTL also comes from the holder's settings, which
// gives 1800, not the runner's own 5.
TEST(RuntimeSettingsInForceTest, BandwidthFromTheHolder) {
  struct Case {
    std::int64_t kib;
    std::int64_t want;
  };
  const Case cases[] = {
      {0, 0},
      {-1, 0},
      {100, 100 * 1024},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    runtime::Config seed;
    seed.BandwidthLimitKiBPerSec = c.kib;
    seed.PollIntervalSec = 7;
    Runner r;
    r.DedupeTTLSeconds = 5;  // ignored with a holder
    // The fetch function always yields an empty optional, so the holder serves the seed unchanged.
    r.RuntimeConfig = std::make_shared<runtime::ConfigManager>(
        [](const base::Ctx&) -> base::Result<std::optional<api::RuntimeConfigResponse>> { return std::nullopt; }, seed,
        nullptr);
    EXPECT_EQ(r.bandwidthLimitBytesPerSec(), base::RateLimit::BytesPerSecond(c.want)) << c.kib;
    EXPECT_EQ(r.currentRuntimeConfig().PollIntervalSec, 7);
    EXPECT_EQ(r.currentRuntimeConfig().DedupeClaimTTLSec, 1800);
  }
}

}  // namespace
}  // namespace ferrovane::worker
