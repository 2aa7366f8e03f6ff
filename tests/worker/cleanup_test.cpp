// The start-of-run cleanup on fixture trees, measured against a fixed "now".

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "runner_fakes.h"
#include "support/foreign_hold.h"
#include "support/temp_dir.h"
#include "worker/cleanup.h"
#include "worker/transfer_registry.h"

namespace ferrovane::worker {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::LogCapture;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr auto kDay = std::chrono::hours(24);

// One thing in a fixture tree, relative to the download folder ("../" leads
// out of it, to a sibling folder that the cleanup never walks).
struct Item {
  enum Kind { kFile, kDir, kLink } kind;
  std::string path;
  std::chrono::nanoseconds age{0};  // before now; negative: in the future
  std::string content;              // kFile: the text; kLink: the target (relative to the download folder)
};
Item File(std::string path, std::chrono::nanoseconds age, std::string content = "x") {
  return {Item::kFile, std::move(path), age, std::move(content)};
}
Item Dir(std::string path) { return {Item::kDir, std::move(path), 0ns, ""}; }
Item Link(std::string path, std::string target, std::chrono::nanoseconds age = 0ns) {
  return {Item::kLink, std::move(path), age, std::move(target)};
}

const std::string kRecord = R"({"url":"http://127.0.0.1/x","expected_size":5,"created_at":"2023-11-14T00:00:00Z"})";

void SetAge(const fs::path& p, std::chrono::nanoseconds age) {
  const std::int64_t t = kNow * 1'000'000'000 - age.count();
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(t / 1'000'000'000);
  times[0].tv_nsec = static_cast<long>(t % 1'000'000'000);
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

struct Fixture {
  ferrovane::testing::TempDir tmp;
  fs::path dl = tmp / "dl";

  explicit Fixture(const std::vector<Item>& items) {
    fs::create_directories(dl);
    fs::create_directories(tmp / "outside");
    for (const Item& it : items) {
      const fs::path p = dl / it.path;
      fs::create_directories(p.parent_path());
      switch (it.kind) {
        case Item::kFile:
          ferrovane::testing::WriteFile(p, it.content);
          SetAge(p, it.age);
          break;
        case Item::kDir:
          fs::create_directories(p);
          break;
        case Item::kLink:
          fs::create_symlink(dl / it.content, p);
          SetAge(p, it.age);  // the link's own time, not its target's
          break;
      }
    }
  }
  bool Exists(const std::string& rel) const { return fs::symlink_status(dl / rel).type() != fs::file_type::not_found; }
};

struct Case {
  Case(const char* n, std::vector<Item> i, std::vector<std::string> k, std::vector<std::string> r, std::string s,
       std::chrono::nanoseconds t = 7 * kDay, std::vector<std::string> h = {})
      : name(n), items(std::move(i)), kept(std::move(k)), removed(std::move(r)), summary(std::move(s)), ttl(t),
        held(std::move(h)) {}
  const char* name;
  std::vector<Item> items;
  std::vector<std::string> kept;
  std::vector<std::string> removed;
  std::string summary;  // "" no summary line, else "part=.. meta=.. orphan_meta=.."
  std::chrono::nanoseconds ttl;
  std::vector<std::string> held;  // final paths with a transfer running
};

// How many entries other than folders lie under dir, links not followed.
int CountNonFolders(const fs::path& dir) {
  int n = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) n += e.is_directory() ? 0 : 1;
  return n;
}

// Runs the cleanup on the case's tree and checks what is left and the
// summary, whose counts add up to the files it removed.
void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  LogCapture logs;
  Fixture fx(c.items);
  TransferRegistry registry;
  std::vector<TransferRegistry::Claim> claims;
  for (const std::string& h : c.held) claims.push_back(*registry.TryAcquire((fx.dl / h).string()));
  CleanupOptions opts{.now = [] { return base::Time::Unix(kNow); }, .registry = &registry, .listed = {}};
  const int before = CountNonFolders(fx.dl);

  ASSERT_TRUE(CleanupPartials(fx.dl.string(), c.ttl, opts));

  for (const std::string& k : c.kept) EXPECT_TRUE(fx.Exists(k)) << k << " was removed";
  for (const std::string& r : c.removed) EXPECT_FALSE(fx.Exists(r)) << r << " is still there";
  int part = 0, meta = 0, orphan_meta = 0;
  if (c.summary.empty()) {
    EXPECT_TRUE(logs.Lines().empty()) << ::testing::PrintToString(logs.Lines());
  } else {
    EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"cleanup: removed " + c.summary + " under " + fx.dl.string()}));
    ASSERT_EQ(std::sscanf(c.summary.c_str(), "part=%d meta=%d orphan_meta=%d", &part, &meta, &orphan_meta), 3)
        << c.summary;
  }
  EXPECT_EQ(before - CountNonFolders(fx.dl), part + meta + orphan_meta) << "files removed";
}

// Whether the file system of dir ignores letter case in names, as macOS's
// default volume does: a file made as "Case-Probe" is then found as "cASE-pROBE".
bool FoldsCase(const fs::path& dir) {
  ferrovane::testing::WriteFile(dir / "Case-Probe", "");
  std::error_code ec;
  const bool folds = fs::exists(dir / "cASE-pROBE", ec);
  fs::remove(dir / "Case-Probe", ec);
  return folds;
}

TEST(CleanupTest, Fixtures) {
  const std::vector<Case> cases = {
      {"6 days old with a record stays",
       {File("a.mkv.part", 6 * kDay), File("a.mkv.part.meta.json", 6 * kDay, kRecord)},
       {"a.mkv.part", "a.mkv.part.meta.json"}, {}, ""},
      {"8 days old goes with its record, counted once",
       {File("a.mkv.part", 8 * kDay), File("a.mkv.part.meta.json", 1h, kRecord), File("a.mkv", 30 * kDay)},
       {"a.mkv"}, {"a.mkv.part", "a.mkv.part.meta.json"}, "part=1 meta=1 orphan_meta=0"},
      {"another program's download in progress stays though it has no record",
       {File("Film.mp4.part", 10min), File("sub/irc.bin.part", 6 * kDay)}, {"Film.mp4.part", "sub/irc.bin.part"}, {},
       ""},
      {"stale without a record",
       {File("irc.bin.part", 8 * kDay)}, {}, {"irc.bin.part"}, "part=1 meta=0 orphan_meta=0"},
      {"a young partial file stays whatever its record holds",
       {File("a.part", 1h), File("a.part.meta.json", 1h, "{\"url\":\" \\t\\u00a0\"}"), File("b.part", 1h),
        File("b.part.meta.json", 1h, "{\"url\":"), File("c.part", 1h), File("c.part.meta.json", 1h, kRecord + " x"),
        File("d.part", 1h), File("d.part.meta.json", 1h, R"({"url":5})")},
       {"a.part", "a.part.meta.json", "b.part", "b.part.meta.json", "c.part", "c.part.meta.json", "d.part",
        "d.part.meta.json"},
       {}, ""},
      {"a stale partial file goes whatever its record holds",
       {File("a.part", 8 * kDay), File("a.part.meta.json", 1h, "{\"url\":"), File("b.part", 8 * kDay),
        File("b.part.meta.json", 1h, R"({"URL":"http://x/"})")},
       {}, {"a.part", "a.part.meta.json", "b.part", "b.part.meta.json"}, "part=2 meta=2 orphan_meta=0"},
      {"exactly the time to live stays",
       {File("a.part", 7 * kDay), File("a.part.meta.json", 1h, kRecord)}, {"a.part"}, {}, ""},
      {"a nanosecond over it goes",
       {File("a.part", 7 * kDay + 1ns), File("a.part.meta.json", 1h, kRecord)}, {}, {"a.part"},
       "part=1 meta=1 orphan_meta=0"},
      {"a modification time in the future is young",
       {File("a.part", -48h), File("a.part.meta.json", 1h, kRecord)}, {"a.part", "a.part.meta.json"}, {}, ""},
      {"a record without its partial file goes, whatever its age",
       {File("o.mkv.part.meta.json", -1h, kRecord), File("p.mkv.part.meta.json", 900 * kDay, "junk")}, {},
       {"o.mkv.part.meta.json", "p.mkv.part.meta.json"}, "part=0 meta=0 orphan_meta=2"},
      {"name tests ignore case",
       {File("X.PART", 8 * kDay), File("X.PART.meta.json", 1h, kRecord), File("Z.Part", 1h)}, {"Z.Part"},
       {"X.PART", "X.PART.meta.json"}, "part=1 meta=1 orphan_meta=0"},
      {"an upper-case record ending is never orphaned",
       {File("Z.PART.META.JSON", 900 * kDay, "junk")}, {"Z.PART.META.JSON"}, {}, ""},
      {"a folder named .part is entered, not removed",
       {Dir("d.part"), File("d.part/in.part", 8 * kDay)}, {"d.part"}, {"d.part/in.part"},
       "part=1 meta=0 orphan_meta=0"},
      {"subfolders at any depth",
       {File("a/b/c/deep.part", 8 * kDay), File("a/b/c/deep.part.meta.json", 1h, kRecord),
        File("a/b/keep.part", 1h), File("a/b/keep.part.meta.json", 1h, kRecord)},
       {"a/b/keep.part", "a/b/keep.part.meta.json"}, {"a/b/c/deep.part", "a/b/c/deep.part.meta.json"},
       "part=1 meta=1 orphan_meta=0"},
      {"a linked folder is not entered",
       {File("../outside/stale.part", 30 * kDay), Link("ln", "../outside")}, {"ln", "../outside/stale.part"}, {},
       ""},
      {"a stale link named .part is removed, never its target; its age is its own",
       {File("../outside/target", 1h), Link("evil.part", "../outside/target", 30 * kDay),
        File("../outside/old", 30 * kDay), Link("young.part", "../outside/old", 1h)},
       {"../outside/target", "../outside/old", "young.part"}, {"evil.part"}, "part=1 meta=0 orphan_meta=0"},
      {"a record's partial file is looked up without following a link: a young dangling one is there",
       {Link("d.part", "../outside/gone", 1h), File("d.part.meta.json", 1h, kRecord)}, {"d.part", "d.part.meta.json"},
       {}, ""},
      {"a record that is a link is removed, never its target",
       {File("../outside/rec.json", 1h, kRecord), File("a.part", 8 * kDay),
        Link("a.part.meta.json", "../outside/rec.json")},
       {"../outside/rec.json"}, {"a.part", "a.part.meta.json"}, "part=1 meta=1 orphan_meta=0"},
      {"other files stay",
       {File("movie.mkv", 900 * kDay), File("notes.txt", 900 * kDay), File("x.partial", 900 * kDay),
        File("x.meta.json", 900 * kDay)},
       {"movie.mkv", "notes.txt", "x.partial", "x.meta.json"}, {}, ""},
      {"a time to live of zero means 7 days",
       {File("a.part", 6 * kDay), File("a.part.meta.json", 1h, kRecord), File("b.part", 8 * kDay),
        File("b.part.meta.json", 1h, kRecord)},
       {"a.part", "a.part.meta.json"}, {"b.part", "b.part.meta.json"}, "part=1 meta=1 orphan_meta=0", 0ns},
      {"paths with a transfer running are left alone",
       {File("h.mkv.part", 30 * kDay), File("g.mkv.part.meta.json", 1h, kRecord), File("f.mkv.part", 30 * kDay)},
       {"h.mkv.part", "g.mkv.part.meta.json"}, {"f.mkv.part"}, "part=1 meta=0 orphan_meta=0", 7 * kDay,
       {"h.mkv", "G.MKV"}},
      // One file on a case-insensitive volume, whatever the letters.
      {"a running transfer's path in other letters beyond ASCII is left alone",
       {File("\u00c4rger.mkv.part", 30 * kDay), File("\u212a\u00f6ln.mkv.part.meta.json", 1h, kRecord),
        File("\u00c4pfel.mkv.part", 30 * kDay)},
       {"\u00c4rger.mkv.part", "\u212a\u00f6ln.mkv.part.meta.json"}, {"\u00c4pfel.mkv.part"},
       "part=1 meta=0 orphan_meta=0", 7 * kDay, {"\u00e4rger.mkv", "K\u00d6LN.mkv"}},
  };
  for (const Case& c : cases) Check(c);
}

// Each removed file is counted once, by the step that removed it: the record
// of a stale partial file goes with it (meta) and is not counted again when
// the walk then meets it in its listing (orphan_meta).
TEST(CleanupTest, TheSummaryCountsEachRemovedFileOnceUnderTheStepThatRemovedIt) {
  const std::vector<Case> cases = {
      {"old part with its record",
       {File("old.part", 8 * kDay), File("old.part.meta.json", 8 * kDay, kRecord)}, {},
       {"old.part", "old.part.meta.json"}, "part=1 meta=1 orphan_meta=0"},
      {"orphan record alone", {File("o.part.meta.json", 1h, kRecord)}, {}, {"o.part.meta.json"},
       "part=0 meta=0 orphan_meta=1"},
      {"young part without record", {File("y.part", 1h)}, {"y.part"}, {}, ""},
      {"old part without record", {File("s.part", 8 * kDay)}, {}, {"s.part"}, "part=1 meta=0 orphan_meta=0"},
      {"all four side by side",
       {File("old.part", 8 * kDay), File("old.part.meta.json", 8 * kDay, kRecord), File("o.part.meta.json", 1h, kRecord),
        File("y.part", 1h), File("s.part", 8 * kDay)},
       {"y.part"}, {"old.part", "old.part.meta.json", "o.part.meta.json", "s.part"}, "part=2 meta=1 orphan_meta=1"},
      {"an orphan record sorted before and after a stale pair",
       {File("a.part.meta.json", 1h, kRecord), File("b.part", 8 * kDay), File("b.part.meta.json", 1h, kRecord),
        File("c.part.meta.json", 1h, kRecord)},
       {}, {"a.part.meta.json", "b.part", "b.part.meta.json", "c.part.meta.json"}, "part=1 meta=1 orphan_meta=2"},
      {"young part with its record beside an old one with its record",
       {File("y.part", 1h), File("y.part.meta.json", 1h, kRecord), File("old.part", 8 * kDay),
        File("old.part.meta.json", 1h, kRecord)},
       {"y.part", "y.part.meta.json"}, {"old.part", "old.part.meta.json"}, "part=1 meta=1 orphan_meta=0"},
      {"stale pairs and orphans in several folders",
       {File("a.part", 8 * kDay), File("a.part.meta.json", 1h, kRecord), File("sub/b.part", 8 * kDay),
        File("sub/b.part.meta.json", 1h, kRecord), File("sub/deep/o.part.meta.json", 1h, kRecord),
        File("sub/deep/s.part", 30 * kDay)},
       {"sub/deep"}, {"a.part", "a.part.meta.json", "sub/b.part", "sub/b.part.meta.json", "sub/deep/o.part.meta.json",
                      "sub/deep/s.part"},
       "part=3 meta=2 orphan_meta=1"},
  };
  for (const Case& c : cases) Check(c);
}

// The listing comes first and each entry's turn later: what another program
// removes or changes in between and the cleanup then fails to remove is not
// counted.
TEST(CleanupTest, AFileTheCleanupFailsToRemoveIsNotCounted) {
  struct ChangeCase {
    const char* name;
    std::vector<Item> items;
    std::function<void(const fs::path& dl)> change;  // once the download folder is listed
    std::string summary;                             // as in Case
  } cases[] = {
      {"an orphan record removed by someone else",
       {File("o.part.meta.json", 1h, kRecord)},
       [](const fs::path& dl) { fs::remove(dl / "o.part.meta.json"); }, ""},
      {"a stale partial file that became a folder with something in it, so its removal fails",
       {File("a.part", 8 * kDay), File("a.part.meta.json", 1h, kRecord)},
       [](const fs::path& dl) {
         fs::remove(dl / "a.part");
         fs::create_directory(dl / "a.part");
         ferrovane::testing::WriteFile(dl / "a.part" / "in", "x");
         SetAge(dl / "a.part", 8 * kDay);
       },
       "part=0 meta=1 orphan_meta=0"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Fixture fx(c.items);
    CleanupOptions opts{.now = [] { return base::Time::Unix(kNow); }, .registry = nullptr, .listed = {}};
    opts.listed = [&](const std::string& folder) {
      if (folder == fx.dl.string()) c.change(fx.dl);
    };
    ASSERT_TRUE(CleanupPartials(fx.dl.string(), 0ns, opts));
    if (c.summary.empty()) {
      EXPECT_TRUE(logs.Lines().empty()) << ::testing::PrintToString(logs.Lines());
    } else {
      EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"cleanup: removed " + c.summary + " under " + fx.dl.string()}));
    }
  }
}

// The record is the partial file's name plus exactly ".meta.json": "Y.Part"
// has none while only "Y.Part.META.JSON" is there. A file system that ignores
// letter case finds the one under the other's name, so there it cannot hold.
TEST(CleanupTest, ARecordIsLookedForUnderTheLowerCaseEndingOnly) {
  ferrovane::testing::TempDir probe;
  if (FoldsCase(probe.path())) {
    GTEST_SKIP() << "the temp folder's file system ignores letter case: \"Y.Part.meta.json\" opens \"Y.Part.META.JSON\"";
  }
  Check({"an upper-case record ending belongs to no partial file",
         {File("Y.Part", 8 * kDay), File("Y.Part.META.JSON", 1h, kRecord)}, {"Y.Part.META.JSON"}, {"Y.Part"},
         "part=1 meta=0 orphan_meta=0"});
}

TEST(CleanupTest, QuietCases) {
  LogCapture logs;
  ferrovane::testing::TempDir tmp;
  CleanupOptions opts{.now = [] { return base::Time::Unix(kNow); }, .registry = nullptr, .listed = {}};
  // No folder text, a missing folder.
  EXPECT_TRUE(CleanupPartials("  ", 0ns, opts));
  EXPECT_TRUE(CleanupPartials((tmp / "missing").string(), 0ns, opts));
  // A root that is a file named like a partial file is never a candidate.
  ferrovane::testing::WriteFile(tmp / "root.part", "x");
  SetAge(tmp / "root.part", 30 * kDay);
  EXPECT_TRUE(CleanupPartials((tmp / "root.part").string(), 0ns, opts));
  EXPECT_TRUE(fs::exists(tmp / "root.part"));
  // A root that is a link to a folder is not entered.
  fs::create_directories(tmp / "real");
  ferrovane::testing::WriteFile(tmp / "real" / "stale.part", "x");
  SetAge(tmp / "real" / "stale.part", 30 * kDay);
  fs::create_directory_symlink(tmp / "real", tmp / "dl");
  EXPECT_TRUE(CleanupPartials((tmp / "dl").string(), 0ns, opts));
  EXPECT_TRUE(fs::exists(tmp / "real" / "stale.part"));
  EXPECT_TRUE(logs.Lines().empty()) << ::testing::PrintToString(logs.Lines());
}

TEST(CleanupTest, TheFolderIsTrimmedAndNamedInTheSummary) {
  LogCapture logs;
  Fixture fx({File("a.part", 8 * kDay)});
  CleanupOptions opts{.now = [] { return base::Time::Unix(kNow); }, .registry = nullptr, .listed = {}};
  ASSERT_TRUE(CleanupPartials(" \t" + fx.dl.string() + "\n", 0ns, opts));
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"cleanup: removed part=1 meta=0 orphan_meta=0 under " + fx.dl.string()}));
}

// A transfer holds its final path as the job's plan made it: clean. However
// the download folder is spelt, the walk meets that same path.
TEST(CleanupTest, AnUncleanFolderStillSparesThePathsOfRunningTransfers) {
  LogCapture logs;
  Fixture fx({File("h.mkv.part", 30 * kDay), File("sub/i.mkv.part", 30 * kDay), File("f.mkv.part", 30 * kDay)});
  TransferRegistry registry;
  auto h = registry.TryAcquire((fx.dl / "h.mkv").string());
  auto i = registry.TryAcquire((fx.dl / "sub" / "i.mkv").string());
  CleanupOptions opts{.now = [] { return base::Time::Unix(kNow); }, .registry = &registry, .listed = {}};
  const std::string unclean = fx.dl.string() + "//./sub/../";
  ASSERT_TRUE(CleanupPartials(unclean, 7 * kDay, opts));
  EXPECT_TRUE(fx.Exists("h.mkv.part"));
  EXPECT_TRUE(fx.Exists("sub/i.mkv.part"));
  EXPECT_FALSE(fx.Exists("f.mkv.part"));
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"cleanup: removed part=1 meta=0 orphan_meta=0 under " + unclean}));
}

// A record's replacement that a stopped write left behind goes, whatever
// its age, unless a transfer of this process writes it right now; it is not
// one of the counted kinds. A name that only begins so is someone's file.
TEST(CleanupTest, ARecordsReplacementLeftByAStoppedWriteGoesWhateverItsAge) {
  LogCapture logs;
  Fixture fx({File("a.mkv.part", 1h), File("a.mkv.part.meta.json", 1h, kRecord),
              File("a.mkv.part.meta.json.tmp", 1min, "{\"url\""), File("old.part.meta.json.tmp", 30 * kDay),
              File("sub/b.mkv.part.meta.json.tmp", 0ns, ""), File("C.MKV.PART.META.JSON.TMP", 1h),
              File("held.mkv.part.meta.json.tmp", 1h), File("e.part.meta.json.tmpx", 30 * kDay)});
  TransferRegistry registry;
  auto held = registry.TryAcquire((fx.dl / "held.mkv").string());
  CleanupOptions opts{.now = [] { return base::Time::Unix(kNow); }, .registry = &registry, .listed = {}};
  ASSERT_TRUE(CleanupPartials(fx.dl.string(), 7 * kDay, opts));
  for (const char* gone : {"a.mkv.part.meta.json.tmp", "old.part.meta.json.tmp", "sub/b.mkv.part.meta.json.tmp",
                           "C.MKV.PART.META.JSON.TMP"}) {
    EXPECT_FALSE(fx.Exists(gone)) << gone;
  }
  for (const char* kept : {"a.mkv.part", "a.mkv.part.meta.json", "held.mkv.part.meta.json.tmp", "e.part.meta.json.tmpx"}) {
    EXPECT_TRUE(fx.Exists(kept)) << kept;
  }
  EXPECT_TRUE(logs.Lines().empty()) << ::testing::PrintToString(logs.Lines());
}

using ferrovane::testing::ForeignHold;

// A folder that another agent holds is its own cleanup's business: it is
// not entered, and one line says so. A folder this process holds is no
// other agent's.
TEST(CleanupTest, AFolderThatAnotherAgentHoldsIsLeftWhole) {
  const std::vector<Item> items = {File("old.part", 8 * kDay), File("old.part.meta.json", 8 * kDay, kRecord),
                                   File("theirs/old.part", 8 * kDay),
                                   File("theirs/old.part.meta.json", 8 * kDay, kRecord),
                                   File("theirs/deeper/x.part", 8 * kDay), File("ours/old.part", 8 * kDay)};
  LogCapture logs;
  Fixture fx(items);
  ForeignHold other(fx.dl / "theirs");
  base::Result<base::HeldFolder> own = base::HeldFolder::Take((fx.dl / "ours").string());
  ASSERT_TRUE(own);
  CleanupOptions opts{.now = [] { return base::Time::Unix(kNow); }, .registry = nullptr, .listed = {}};
  ASSERT_TRUE(CleanupPartials(fx.dl.string(), 7 * kDay, opts));
  EXPECT_FALSE(fx.Exists("old.part"));
  EXPECT_FALSE(fx.Exists("ours/old.part"));
  for (const char* kept : {"theirs/old.part", "theirs/old.part.meta.json", "theirs/deeper/x.part"}) {
    EXPECT_TRUE(fx.Exists(kept)) << kept;
  }
  const std::string theirs = (fx.dl / "theirs").string();
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "cleanup: skip " + theirs + ": another agent is using the folder \"" + theirs + "\"",
                              "cleanup: removed part=2 meta=1 orphan_meta=0 under " + fx.dl.string()}));
}

// The run's cleanup walks the folder it holds, reached through its
// descriptor: after the folder was moved it is walked where it is now, and a
// new folder made at its old path is not touched.
TEST(CleanupTest, TheHeldFolderIsWalkedWhereverItIsNow) {
  LogCapture logs;
  Fixture fx({File("old.part", 8 * kDay)});
  base::Result<base::HeldFolder> held = base::HeldFolder::Take(fx.dl.string());
  ASSERT_TRUE(held);
  fs::rename(fx.dl, fx.tmp / "moved");
  fs::create_directories(fx.dl);
  ferrovane::testing::WriteFile(fx.dl / "theirs.part", "x");
  SetAge(fx.dl / "theirs.part", 8 * kDay);
  CleanupOptions opts{.now = [] { return base::Time::Unix(kNow); }, .registry = nullptr, .listed = {}};
  ASSERT_TRUE(CleanupPartials(held->Files(), 7 * kDay, opts));
  EXPECT_FALSE(fs::exists(fx.tmp / "moved" / "old.part"));
  EXPECT_TRUE(fs::exists(fx.dl / "theirs.part"));
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"cleanup: removed part=1 meta=0 orphan_meta=0 under " + fx.dl.string()}));
}

TEST(CleanupTest, AFolderThatCannotBeLookedUpIsAnError) {
  ferrovane::testing::TempDir tmp;
  ferrovane::testing::WriteFile(tmp / "file", "x");
  base::Status st = CleanupPartialsTTL((tmp / "file" / "dl").string(), 0ns);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find((tmp / "file" / "dl").string()), std::string::npos) << st.error().Message();
}

// A folder that cannot be entered when its turn comes is logged and skipped,
// and the walk goes on. The tree is changed once the download folder is
// listed, so root meets each fault too; taking the permissions away works
// only for other users.
TEST(CleanupTest, AFolderThatCannotBeListedIsSkippedAndTheWalkGoesOn) {
  enum class Fault { kLinkOutside, kFile, kGone, kNoPermissions };
  struct FaultCase {
    const char* name;
    Fault fault;
  } cases[] = {
      {"swapped for a link to a folder outside", Fault::kLinkOutside},
      {"replaced by a file", Fault::kFile},
      {"removed", Fault::kGone},
      {"without permissions", Fault::kNoPermissions},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault == Fault::kNoPermissions && ::geteuid() == 0) continue;  // root lists every folder
    LogCapture logs;
    Fixture fx({Dir("locked"), File("locked/in.part", 8 * kDay), File("z.part", 8 * kDay),
                File("../outside/stale.part", 30 * kDay)});
    const fs::path locked = fx.dl / "locked";
    CleanupOptions opts{.now = [] { return base::Time::Unix(kNow); }, .registry = nullptr, .listed = {}};
    opts.listed = [&](const std::string& folder) {
      if (folder != fx.dl.string()) return;
      switch (c.fault) {
        case Fault::kLinkOutside:
          fs::rename(locked, fx.tmp / "moved");
          fs::create_directory_symlink(fx.tmp / "outside", locked);
          break;
        case Fault::kFile:
          fs::remove_all(locked);
          ferrovane::testing::WriteFile(locked, "x");
          break;
        case Fault::kGone:
          fs::remove_all(locked);
          break;
        case Fault::kNoPermissions:
          fs::permissions(locked, fs::perms::none);
          break;
      }
    };
    ASSERT_TRUE(CleanupPartials(fx.dl.string(), 0ns, opts));
    if (c.fault == Fault::kNoPermissions) fs::permissions(locked, fs::perms::owner_all);

    EXPECT_FALSE(fx.Exists("z.part"));
    EXPECT_TRUE(fs::exists(fx.tmp / "outside" / "stale.part"));
    ASSERT_EQ(logs.Lines().size(), 2u) << ::testing::PrintToString(logs.Lines());
    EXPECT_TRUE(logs.Lines()[0].starts_with("cleanup: skip " + locked.string() + ": open " + locked.string() + ": "))
        << logs.Lines()[0];
    EXPECT_EQ(logs.Lines()[1], "cleanup: removed part=1 meta=0 orphan_meta=0 under " + fx.dl.string());
  }
}

// A chain of folders all named "d" under dir, made one level at a time with
// mkdirat so that no path longer than PATH_MAX is ever needed; a stale
// partial file "s.part" goes into each folder whose level (dir/d is level 1)
// is in stale_at.
void MakeChain(const fs::path& dir, int levels, const std::vector<int>& stale_at) {
  base::Fd cur(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(cur.get(), 0);
  for (int level = 1; level <= levels; ++level) {
    ASSERT_EQ(::mkdirat(cur.get(), "d", 0755), 0) << "level " << level;
    base::Fd next(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(next.get(), 0) << "level " << level;
    cur = std::move(next);
    if (std::find(stale_at.begin(), stale_at.end(), level) == stale_at.end()) continue;
    base::Fd part(::openat(cur.get(), "s.part", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_GE(part.get(), 0);
    const time_t then = static_cast<time_t>(kNow - std::chrono::duration_cast<std::chrono::seconds>(30 * kDay).count());
    const struct timespec stale[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(::futimens(part.get(), stale), 0);
  }
}

// Takes down a chain made by MakeChain without a long path: the second level
// moves up in place of the first, again and again.
void RemoveChain(const fs::path& dir) {
  base::Fd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(top.get(), 0);
  struct stat st{};
  while (::fstatat(top.get(), "d/d", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    ASSERT_EQ(::renameat(top.get(), "d/d", top.get(), "up"), 0);
    fs::remove_all(dir / "d");
    ASSERT_EQ(::renameat(top.get(), "up", top.get(), "d"), 0);
  }
  fs::remove_all(dir / "d");
}

// Runs fn on a thread with a 512 KiB stack, what a secondary thread gets on
// macOS, where the web-UI mode runs its loop.
void OnSmallStack(std::function<void()> fn) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(::pthread_create(
                &thread, &attr,
                [](void* f) -> void* {
                  (*static_cast<std::function<void()>*>(f))();
                  return nullptr;
                },
                &fn),
            0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
}

// The path of the folder at level n of a chain made by MakeChain.
std::string ChainFolder(int n) {
  std::string rel;
  for (int level = 1; level <= n; ++level) rel += level == 1 ? "d" : "/d";
  return rel;
}

// Anyone who may write to the download folder can nest folders as deep as
// they like; the cleanup still runs to its end, on a small stack too, and
// enters the folders down to its depth bound and no further. The bound is
// the figure the README gives users (128 levels), written out here rather
// than taken from the code, so that a changed bound fails.
TEST(CleanupTest, AFolderTreeDeeperThanAnyPathIsWalkedOnASmallStackDownToTheBound) {
  constexpr int kLevels = 3000;
  static_assert(kLevels * 2 > PATH_MAX, "the deepest folder's path is longer than PATH_MAX");
  LogCapture logs;
  Fixture fx({});
  ASSERT_NO_FATAL_FAILURE(MakeChain(fx.dl, kLevels, {2, 128, 129}));
  CleanupOptions opts{.now = [] { return base::Time::Unix(kNow); }, .registry = nullptr, .listed = {}};
  bool done = false;
  OnSmallStack([&] { done = static_cast<bool>(CleanupPartials(fx.dl.string(), 0ns, opts)); });
  EXPECT_TRUE(done);
  EXPECT_FALSE(fx.Exists(ChainFolder(2) + "/s.part"));
  EXPECT_FALSE(fx.Exists(ChainFolder(128) + "/s.part"));
  EXPECT_TRUE(fx.Exists(ChainFolder(129) + "/s.part"));
  const std::string skipped = (fx.dl / ChainFolder(129)).string();
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "cleanup: skip " + skipped + ": open " + skipped + ": more than 128 folders deep",
                              "cleanup: removed part=2 meta=0 orphan_meta=0 under " + fx.dl.string(),
                          }));
  RemoveChain(fx.dl);
}

// A thread swaps a sub-folder for a link to a folder outside, and back,
// while the cleanup runs again and again: whatever the interleaving, the
// walk never reaches outside. Bounded in runs and in time.
TEST(CleanupConcurrentTest, ASubFolderSwappedForALinkDuringTheWalkNeverLeadsOutside) {
  LogCapture logs;
  Fixture fx({Dir("sub/deeper"), File("../outside/stale.part", 30 * kDay),
              File("../outside/deeper/stale.part", 30 * kDay), File("../outside/deeper/o.part.meta.json", 1h, kRecord)});
  const fs::path sub = fx.dl / "sub";
  const fs::path away = fx.tmp / "away";
  const fs::path link = fx.tmp / "link";
  fs::create_directory_symlink(fx.tmp / "outside", link);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    // Four renames per round; each leaves at "sub" a folder, a link or nothing.
    while (!stop.load()) {
      std::error_code ec;
      fs::rename(sub, away, ec);
      fs::rename(link, sub, ec);
      fs::rename(sub, link, ec);
      fs::rename(away, sub, ec);
      swaps.fetch_add(1);
    }
  });
  CleanupOptions opts{.now = [] { return base::Time::Unix(kNow); }, .registry = nullptr, .listed = {}};
  const auto until = std::chrono::steady_clock::now() + 3s;
  int runs = 0;
  for (; runs < 300 && std::chrono::steady_clock::now() < until; ++runs) {
    ferrovane::testing::WriteFile(fx.dl / "z.part", "x");  // something to remove, so the walk does work
    SetAge(fx.dl / "z.part", 30 * kDay);
    ASSERT_TRUE(CleanupPartials(fx.dl.string(), 0ns, opts));
    ASSERT_TRUE(fs::exists(fx.tmp / "outside" / "stale.part")) << "after run " << runs;
    ASSERT_TRUE(fs::exists(fx.tmp / "outside" / "deeper" / "stale.part")) << "after run " << runs;
    ASSERT_TRUE(fs::exists(fx.tmp / "outside" / "deeper" / "o.part.meta.json")) << "after run " << runs;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(runs, 0);
  EXPECT_GT(swaps.load(), 0);
}

}  // namespace
}  // namespace ferrovane::worker
