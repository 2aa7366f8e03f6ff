// The settings file: its exact bytes, reading it into the record, writing it
// with the right modes, and the IRC nick file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "config/config.h"
#include "config_test_util.h"
#include "support/odd_files.h"
#include "support/temp_dir.h"

namespace ferrovane::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Dump;
using testing::FakeEnv;
using ferrovane::testing::ReadFile;
using ferrovane::testing::TempDir;
using ferrovane::testing::WriteFile;

// Keeps the permission bits plus setuid, setgid and sticky, and drops the file type. stat follows
// links, so a link reports its target's mode. If stat fails, the zeroed struct makes the result 0.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// ---- Golden bytes ------------------------------------------------------------

TEST(SettingsFileBytesTest, Golden) {
  struct Case {
    std::string name;
    Config cfg;
    std::string want;
  };
  // Only the server URL is set; the other fields keep Config's defaults, which the expected bytes
  // show for client_name and download_dir.
  Config unpaired;
  unpaired.ServerBaseURL = "https://jobs.example";

  Config paired = unpaired;
  paired.ClientID = "5b0c6a8e-1d2f-4c3b-9a7e-0f1e2d3c4b5a";
  paired.ClientToken = "tok";
  // 500000000 ns is written as ".5": trailing zeros of the fraction are dropped.
  paired.PairedAt = base::Time::Date(2024, 5, 1, 12, 0, 0, 500'000'000);  // half a second
  // A whole second is written with no fraction at all.
  paired.RevokedAt = base::Time::Date(2024, 6, 2, 8, 30, 0);              // on a full second
  paired.DownloadDir = "/Users/me/Downloads";

  Config nanos = unpaired;
  // 123456780 ns is written as ".12345678": the one trailing zero is dropped, leaving eight
  // digits.
  nanos.PairedAt = base::Time::Date(2024, 5, 1, 12, 0, 0, 123'456'780);

  Config markup = unpaired;
  markup.ClientName = "<b>Tom & \"Jerry\"</b>\u2028";
  markup.DownloadDir = "C:\\dl\n";

  // The expected bytes fix a two-space indent and a fixed key order: paired_at follows
  // client_token, revoked_at comes last, and either time is left out when absent. Empty ids are
  // still written, and the file ends with a newline.
  const std::vector<Case> cases = {
      {"Unpaired", unpaired,
       "{\n"
       "  \"server_base_url\": \"https://jobs.example\",\n"
       "  \"client_id\": \"\",\n"
       "  \"client_token\": \"\",\n"
       "  \"client_name\": \"ferrovane\",\n"
       "  \"download_dir\": \"./downloads\"\n"
       "}\n"},
      {"PairedAndRevoked", paired,
       "{\n"
       "  \"server_base_url\": \"https://jobs.example\",\n"
       "  \"client_id\": \"5b0c6a8e-1d2f-4c3b-9a7e-0f1e2d3c4b5a\",\n"
       "  \"client_token\": \"tok\",\n"
       "  \"paired_at\": \"2024-05-01T12:00:00.5Z\",\n"
       "  \"client_name\": \"ferrovane\",\n"
       "  \"download_dir\": \"/Users/me/Downloads\",\n"
       "  \"revoked_at\": \"2024-06-02T08:30:00Z\"\n"
       "}\n"},
      {"TrailingZerosDropped", nanos,
       "{\n"
       "  \"server_base_url\": \"https://jobs.example\",\n"
       "  \"client_id\": \"\",\n"
       "  \"client_token\": \"\",\n"
       "  \"paired_at\": \"2024-05-01T12:00:00.12345678Z\",\n"
       "  \"client_name\": \"ferrovane\",\n"
       "  \"download_dir\": \"./downloads\"\n"
       "}\n"},
      {"MarkupEscaped", markup,
       "{\n"
       "  \"server_base_url\": \"https://jobs.example\",\n"
       "  \"client_id\": \"\",\n"
       "  \"client_token\": \"\",\n"
       "  \"client_name\": \"\\u003cb\\u003eTom \\u0026 \\\"Jerry\\\"\\u003c/b\\u003e\\u2028\",\n"
       "  \"download_dir\": \"C:\\\\dl\\n\"\n"
       "}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Config cfg = c.cfg;
    cfg.ConfigPath = (dir / "client.json").string();
    ASSERT_TRUE(Persist(cfg));
    EXPECT_EQ(ReadFile(cfg.ConfigPath), c.want);

    // And it reads back to the same stored fields.
    Config back;
    ASSERT_TRUE(loadFromFile(back, cfg.ConfigPath));
    // ConfigPath is not stored in the file, so it is copied over before the whole-record
    // comparison.
    back.ConfigPath = cfg.ConfigPath;
    EXPECT_EQ(Dump(back), Dump(cfg));
  }
}

TEST(SettingsFileBytesTest, TimeReadWithAnotherOffsetIsWrittenBackWithIt) {
  TempDir dir;
  const std::string path = (dir / "client.json").string();
  const std::string content =
      "{\n"
      "  \"server_base_url\": \"https://jobs.example\",\n"
      "  \"client_id\": \"id\",\n"
      "  \"client_token\": \"tok\",\n"
      "  \"paired_at\": \"2024-05-01T14:00:00.123456789+02:00\",\n"
      "  \"client_name\": \"n\",\n"
      "  \"download_dir\": \"/dl\",\n"
      "  \"revoked_at\": \"2023-12-31T20:00:00.1-05:30\"\n"
      "}\n";
  WriteFile(path, content);
  Config cfg;
  ASSERT_TRUE(loadFromFile(cfg, path));
  ASSERT_TRUE(cfg.PairedAt);
  // 14:00 at +02:00 is 12:00 UTC, and the record compares equal to that instant. The write-back
  // below still reproduces "+02:00" and ".1-05:30" byte for byte, so the offset read from the file
  // travels with the time.
  EXPECT_EQ(*cfg.PairedAt, base::Time::Date(2024, 5, 1, 12, 0, 0, 123'456'789));
  cfg.ConfigPath = path;
  ASSERT_TRUE(Persist(cfg));
  EXPECT_EQ(ReadFile(path), content);
}

// ---- Reading -----------------------------------------------------------------

struct LoadCase {
  std::string name;
  std::string content;
  bool ok;
  // For a failing case want is nullptr and is never called.
  std::function<void(Config&)> want;  // applied to the starting record when ok
};

class LoadFromFileTest : public ::testing::TestWithParam<LoadCase> {};

// A record with every stored field set.
Config Starting() {
  Config c;
  c.ServerBaseURL = "https://before.example";
  c.ClientName = "before";
  c.ClientID = "id-before";
  c.ClientToken = "tok-before";
  c.DownloadDir = "/dl/before";
  c.PairedAt = base::Time::Date(2020, 1, 1);
  c.RevokedAt = base::Time::Date(2020, 2, 2);
  return c;
}

TEST_P(LoadFromFileTest, Table) {
  const LoadCase& tc = GetParam();
  TempDir dir;
  const std::string path = (dir / "client.json").string();
  WriteFile(path, tc.content);
  Config got = Starting();
  // The file is merged into a record that already holds values.
  base::Status st = loadFromFile(got, path);
  Config want = Starting();
  if (tc.ok) {
    EXPECT_TRUE(st) << st.error().Message();
    // On failure the expected record stays Starting() untouched, so a failed read must leave every
    // field as it was, including fields that came before the bad value in the file.
    tc.want(want);
  } else {
    EXPECT_FALSE(st);
  }
  EXPECT_EQ(Dump(got), Dump(want));
}

// A file that names no times still clears them, while absent strings keep their earlier values.
void NoTimes(Config& c) {
  c.PairedAt.reset();
  c.RevokedAt.reset();
}

// In sum: empty or null strings keep earlier values, and absent or null times are cleared. Keys
// match in any case, values are not trimmed, and unknown keys are ignored. A "null" document acts
// like an empty object. Any syntax error, wrong type, trailing data, or bad or zone-less time
// fails the whole read.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadFromFileTest,
    ::testing::Values(
        LoadCase{"Everything",
                 R"({"server_base_url":"https://s","client_id":"i","client_token":"t",
                     "paired_at":"2024-05-01T12:00:00Z","client_name":"n","download_dir":"/d",
                     "revoked_at":"2024-05-02T12:00:00Z"})",
                 true,
                 [](Config& c) {
                   c.ServerBaseURL = "https://s";
                   c.ClientID = "i";
                   c.ClientToken = "t";
                   c.PairedAt = base::Time::Date(2024, 5, 1, 12);
                   c.ClientName = "n";
                   c.DownloadDir = "/d";
                   c.RevokedAt = base::Time::Date(2024, 5, 2, 12);
                 }},
        LoadCase{"EmptyStringsKeepEarlierValuesAbsentTimesRemoveThem",
                 R"({"server_base_url":"","client_id":"","client_token":"","client_name":"","download_dir":""})", true,
                 NoTimes},
        LoadCase{"NullsCountAsEmptyAndAbsent",
                 R"({"client_id":null,"client_token":null,"paired_at":null,"revoked_at":null})", true, NoTimes},
        LoadCase{"ValuesTakenUntrimmed", R"({"client_id":"  spaced  "})", true,
                 [](Config& c) {
                   NoTimes(c);
                   c.ClientID = "  spaced  ";
                 }},
        LoadCase{"CapitalisedKeysMatch", R"({"Client_ID":"i2","CLIENT_TOKEN":"t2","Paired_At":"2024-05-01T12:00:00Z"})",
                 true,
                 [](Config& c) {
                   c.ClientID = "i2";
                   c.ClientToken = "t2";
                   c.PairedAt = base::Time::Date(2024, 5, 1, 12);
                   // revoked_at is absent from this file, so it is cleared while paired_at is
                   // replaced.
                   c.RevokedAt.reset();
                 }},
        LoadCase{"UnknownKeysIgnored", R"({"heartbeat_interval":5,"irc_nick":"x","client_id":"i3"})", true,
                 [](Config& c) {
                   NoTimes(c);
                   c.ClientID = "i3";
                 }},
        LoadCase{"WhiteSpaceAroundIsFine", " \n\t{\"client_id\":\"i4\"}\n\n ", true,
                 [](Config& c) {
                   NoTimes(c);
                   c.ClientID = "i4";
                 }},
        LoadCase{"NullDocumentOnlyDropsTimes", "null", true, NoTimes},
        LoadCase{"NotJSON", R"({"client_id":"x",)", false, nullptr},
        LoadCase{"EmptyFile", "", false, nullptr},
        LoadCase{"NotAnObject", R"(["client_id"])", false, nullptr},
        LoadCase{"BadTimeChangesNothing", R"({"client_id":"x","paired_at":"yesterday"})", false, nullptr},
        LoadCase{"TimeWithoutZone", R"({"client_id":"x","revoked_at":"2024-05-01T12:00:00"})", false, nullptr},
        LoadCase{"NumberForString", R"({"client_id":5})", false, nullptr},
        LoadCase{"StringListForString", R"({"client_name":["a"],"client_id":"x"})", false, nullptr},
        LoadCase{"NumberForTime", R"({"paired_at":1714564800})", false, nullptr},
        LoadCase{"TrailingData", R"({"client_id":"x"} {})", false, nullptr},
        LoadCase{"TrailingGarbage", "{\"client_id\":\"x\"}\nx", false, nullptr}),
    [](const ::testing::TestParamInfo<LoadCase>& param_info) { return param_info.param.name; });

TEST(LoadFromFileErrorsTest, MissingFileIsNoFailureOtherReadFailuresAre) {
  TempDir dir;
  Config got = Starting();
  // A missing file is success and changes nothing.
  EXPECT_TRUE(loadFromFile(got, (dir / "missing.json").string()));
  EXPECT_EQ(Dump(got), Dump(Starting()));

  // A folder at the path is a read failure, yet the record still stays as it was.
  base::Status st = loadFromFile(got, dir.path().string());  // a folder
  EXPECT_FALSE(st);
  EXPECT_EQ(Dump(got), Dump(Starting()));
}

// Only a regular file is read, and only up to the bound; anything else fails
// at once and leaves the record as it was (Load then goes on as without the
// file), and the thing at the path as it was.
TEST(LoadFromFileErrorsTest, WhatIsNoRegularFileFailsPromptlyAndChangesNothing) {
  for (const testing::OddCase& c : testing::kOddCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "client.json";
    const fs::path fifo = dir / "fifo";
    testing::PlaceOdd(c.odd, path, fifo);
    // An ASSERT failing inside PlaceOdd returns only from PlaceOdd, so the test checks for a fatal
    // failure itself and stops.
    if (HasFatalFailure()) return;
    const ferrovane::testing::NodeMark before = ferrovane::testing::NodeMark::Of(path);
    Config got = Starting();
    base::Status st;
    // Opening a FIFO for reading blocks until a writer opens it, and /dev/zero never ends, so a
    // read that does not reject these promptly would run past the ten seconds.
    ASSERT_TRUE(ferrovane::testing::ReturnsWithin(10s, [&] { st = loadFromFile(got, path.string()); }, {path, fifo}))
        << "the read waits on what is at the path";
    EXPECT_FALSE(st);
    EXPECT_EQ(Dump(got), Dump(Starting()));
    // The mark taken before the read shows the read left the thing at the path as it was.
    EXPECT_TRUE(ferrovane::testing::NodeMark::Of(path) == before);
  }
}

TEST(LoadFromFileErrorsTest, AFileUpToTheBoundIsReadOneByteMoreIsNot) {
  TempDir dir;
  const std::string path = (dir / "client.json").string();
  // The head is 29 bytes and the closing quote and brace add 2, so the padding is size minus 31
  // and the file is exactly size bytes, as the next assertion checks.
  const std::string head = R"({"client_id":"id-big","pad":")";
  for (const std::size_t size : {kSettingsFileLimit, kSettingsFileLimit + 1}) {
    SCOPED_TRACE(size);
    WriteFile(path, head + std::string(size - head.size() - 2, 'x') + "\"}");
    ASSERT_EQ(fs::file_size(path), size);
    Config got = Starting();
    base::Status st = loadFromFile(got, path);
    // Exactly the limit is read; one byte more fails with a message naming 65536 bytes and leaves
    // ClientID at "id-before".
    EXPECT_EQ(st.has_value(), size <= kSettingsFileLimit);
    EXPECT_EQ(got.ClientID, size <= kSettingsFileLimit ? "id-big" : "id-before");
    if (!st) {
      EXPECT_THAT(st.error().Message(), HasSubstr("larger than 65536 bytes"));
    }
  }
}

// ---- Writing -----------------------------------------------------------------

class PersistTest : public ::testing::Test {
 protected:
  // A fixed umask of 022 keeps the expected folder modes independent of the umask the tests run
  // under; TearDown restores the old one.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  mode_t old_umask_ = 0;
  TempDir dir_;
};

TEST_F(PersistTest, NewFileInNewFoldersGetsTheirModes) {
  Config cfg;
  cfg.ConfigPath = (dir_ / "a/b/c/client.json").string();
  ASSERT_TRUE(Persist(cfg));
  // The new file is 0600, and every folder created on the way, here a, a/b and a/b/c, is 0755.
  EXPECT_EQ(ModeOf(cfg.ConfigPath), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir_ / "a/b/c"), 0755u);
  // Nothing but the settings file is left in the folder.
  std::vector<std::string> names;
  // Only client.json remains, so no temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(dir_ / "a/b/c")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"client.json"});
}

TEST_F(PersistTest, ExistingFileKeepsItsMode) {
  // Even 0400, which forbids writing into the file, is replaced, and the file keeps its mode.
  for (unsigned mode : {0640u, 0644u, 0400u}) {
    Config cfg;
    cfg.ConfigPath = (dir_ / fmt::format("client-{:o}.json", mode)).string();
    WriteFile(cfg.ConfigPath, "old");
    ASSERT_EQ(::chmod(cfg.ConfigPath.c_str(), mode), 0);
    cfg.ClientID = "new";
    ASSERT_TRUE(Persist(cfg));
    EXPECT_EQ(ModeOf(cfg.ConfigPath), mode);
    EXPECT_THAT(ReadFile(cfg.ConfigPath), HasSubstr("\"client_id\": \"new\""));
  }
}

TEST_F(PersistTest, SymbolicLinkIsWrittenThrough) {
  fs::create_directories(dir_ / "dotfiles");
  WriteFile(dir_ / "dotfiles/client.json", "old");
  ASSERT_EQ(::chmod((dir_ / "dotfiles/client.json").c_str(), 0640), 0);
  fs::create_symlink(dir_ / "dotfiles/client.json", dir_ / "client.json");
  Config cfg;
  cfg.ConfigPath = (dir_ / "client.json").string();
  cfg.ClientID = "through";
  ASSERT_TRUE(Persist(cfg));
  // The link stays a link; its target gets the new content and keeps its 0640.
  EXPECT_TRUE(fs::is_symlink(dir_ / "client.json"));
  EXPECT_THAT(ReadFile(dir_ / "dotfiles/client.json"), HasSubstr("\"client_id\": \"through\""));
  EXPECT_EQ(ModeOf(dir_ / "dotfiles/client.json"), 0640u);
}

TEST_F(PersistTest, RelativePathInTheWorkingFolder) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_.path());
  Config cfg;
  cfg.ConfigPath = "client.json";
  base::Status st = Persist(cfg);
  // The working folder is restored before the ASSERT, so a failure cannot leave it changed for
  // later tests.
  fs::current_path(old_cwd);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(fs::exists(dir_ / "client.json"));
}

TEST_F(PersistTest, Failures) {
  Config cfg;
  base::Status st = Persist(cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "config path missing");

  // A file where a folder must go: nothing is written.
  WriteFile(dir_ / "blocker", "x");
  // A regular file sits where a folder must be created. The error names it, and its content stays
  // "x".
  cfg.ConfigPath = (dir_ / "blocker/sub/client.json").string();
  st = Persist(cfg);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("blocker"));
  EXPECT_EQ(ReadFile(dir_ / "blocker"), "x");

  // The path is a folder: the old content stays, no temporary file is left.
  fs::create_directories(dir_ / "isdir/client.json");
  cfg.ConfigPath = (dir_ / "isdir/client.json").string();
  EXPECT_FALSE(Persist(cfg));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "isdir")) ++entries;
  // The folder at the path is the only entry, so no temporary file was left beside it.
  EXPECT_EQ(entries, 1u);
}

// A write replaces only a regular file (or creates a missing one): the rename
// would otherwise put a file in the place of a FIFO, a socket or a device
// node, for root even one in /dev. The devices here are the test's own.
TEST_F(PersistTest, WhatIsNoRegularFileIsNeverReplaced) {
  enum class Kind { kFifo, kSocket, kDevice, kFolder };
  struct Case {
    const char* name;
    Kind kind;
    bool linked;  // the settings path is a link to it
  };
  const Case cases[] = {
      {"a fifo", Kind::kFifo, false},
      {"a link to a fifo", Kind::kFifo, true},
      {"a socket", Kind::kSocket, false},
      {"a link to a socket", Kind::kSocket, true},
      {"a device", Kind::kDevice, false},
      {"a link to a device like /dev/null", Kind::kDevice, true},
      {"a folder", Kind::kFolder, false},
      {"a link to a folder", Kind::kFolder, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path settings = dir / "client.json";
    // For a linked case the node lives under its own name and the settings path is a link to it.
    const fs::path node = c.linked ? dir / "node" : settings;
    switch (c.kind) {
      case Kind::kFifo:
        ASSERT_TRUE(ferrovane::testing::MakeFifo(node));
        break;
      case Kind::kSocket:
        ASSERT_TRUE(ferrovane::testing::MakeSocketFile(node));
        break;
      case Kind::kDevice:
        // Only root makes one (as CI runs); never a real device node.
        if (!ferrovane::testing::MakeNullDevice(node)) {
          std::printf("skipped: only root makes a device of its own\n");
          continue;
        }
        break;
      case Kind::kFolder:
        fs::create_directory(node);
        break;
    }
    if (c.linked) fs::create_symlink(node, settings);
    const ferrovane::testing::NodeMark node_before = ferrovane::testing::NodeMark::Of(node);
    const ferrovane::testing::NodeMark settings_before = ferrovane::testing::NodeMark::Of(settings);

    Config cfg = Starting();
    cfg.ConfigPath = settings.string();
    base::Status st = Persist(cfg);
    ASSERT_FALSE(st);
    // Persist and ClearCredentials refuse with the same exact text, naming the settings path as
    // given, not the link's target.
    EXPECT_EQ(st.error().Message(), "write " + settings.string() + ": not a regular file");
    st = ClearCredentials(cfg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "write " + settings.string() + ": not a regular file");

    EXPECT_TRUE(ferrovane::testing::NodeMark::Of(node) == node_before)
        << "now a " << ferrovane::testing::KindName(ferrovane::testing::NodeMark::Of(node).kind);
    EXPECT_TRUE(ferrovane::testing::NodeMark::Of(settings) == settings_before);
    if (c.linked) {
      // The link still points at the same node.
      EXPECT_EQ(fs::read_symlink(settings), node);
    }
    // Nothing made beside it: no temporary file, no file inside a folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // Only the settings entry remains, plus the node when linked.
    EXPECT_EQ(names.size(), c.linked ? 2u : 1u) << ::testing::PrintToString(names);
    if (c.kind == Kind::kFolder) {
      EXPECT_TRUE(fs::is_empty(node));
    }
  }
}

// A leftover named ".client.json.tmp-" plus six characters, the length of mkostemp's XXXXXX, is
// removed. The four-character "keep" and another file's temporary are left alone.
TEST_F(PersistTest, TemporariesLeftByAKilledWriterAreRemovedByTheNextWrite) {
  Config cfg;
  cfg.ConfigPath = (dir_ / "client.json").string();
  WriteFile(dir_ / ".client.json.tmp-a1B2c3", "half a rec");
  WriteFile(dir_ / ".client.json.tmp-keep", "not ours");   // not mkostemp's shape
  WriteFile(dir_ / ".other.json.tmp-a1B2c3", "another file's");
  ASSERT_TRUE(Persist(cfg));
  EXPECT_FALSE(fs::exists(dir_ / ".client.json.tmp-a1B2c3"));
  EXPECT_TRUE(fs::exists(dir_ / ".client.json.tmp-keep"));
  EXPECT_TRUE(fs::exists(dir_ / ".other.json.tmp-a1B2c3"));
  EXPECT_TRUE(fs::exists(dir_ / "client.json"));
}

TEST_F(PersistTest, LaterWriteWins) {
  Config cfg;
  cfg.ConfigPath = (dir_ / "client.json").string();
  cfg.ClientID = "first";
  ASSERT_TRUE(Persist(cfg));
  cfg.ClientID = "second";
  ASSERT_TRUE(Persist(cfg));
  Config back;
  ASSERT_TRUE(loadFromFile(back, cfg.ConfigPath));
  EXPECT_EQ(back.ClientID, "second");
}

// Clears the id, the token and both times and writes the file; server URL, client name and
// download folder stay, and the written file has no time keys.
TEST_F(PersistTest, ClearCredentialsKeepsServerNameAndFolder) {
  Config cfg = Starting();
  cfg.ConfigPath = (dir_ / "client.json").string();
  ASSERT_TRUE(Persist(cfg));

  ASSERT_TRUE(ClearCredentials(cfg));
  EXPECT_EQ(cfg.ClientID, "");
  EXPECT_EQ(cfg.ClientToken, "");
  EXPECT_FALSE(cfg.PairedAt);
  EXPECT_FALSE(cfg.RevokedAt);
  EXPECT_EQ(ReadFile(cfg.ConfigPath),
            "{\n"
            "  \"server_base_url\": \"https://before.example\",\n"
            "  \"client_id\": \"\",\n"
            "  \"client_token\": \"\",\n"
            "  \"client_name\": \"before\",\n"
            "  \"download_dir\": \"/dl/before\"\n"
            "}\n");
}

TEST_F(PersistTest, ClearCredentialsWithoutPathWritesNothing) {
  Config cfg;
  cfg.ClientID = "i";
  cfg.ClientToken = "t";
  cfg.PairedAt = base::Time::Date(2024, 1, 1);
  // With no path it still succeeds and clears the record, writing nothing.
  EXPECT_TRUE(ClearCredentials(cfg));
  EXPECT_EQ(cfg.ClientID, "");
  EXPECT_EQ(cfg.ClientToken, "");
  EXPECT_FALSE(cfg.PairedAt);
}

TEST_F(PersistTest, ClearCredentialsChangesTheRecordEvenWhenTheWriteFails) {
  WriteFile(dir_ / "blocker", "x");
  Config cfg;
  cfg.ConfigPath = (dir_ / "blocker/client.json").string();
  cfg.ClientID = "i";
  // The write fails, but the record is cleared all the same.
  EXPECT_FALSE(ClearCredentials(cfg));
  EXPECT_EQ(cfg.ClientID, "");
}

TEST_F(PersistTest, MarkRevokedSetsTheTimeAndWritesNothing) {
  Config cfg;
  cfg.ConfigPath = (dir_ / "client.json").string();
  cfg.ClientID = "i";
  base::Time t = base::Time::Date(2024, 3, 4, 5, 6, 7, 8);
  // MarkRevoked changes only the record; no file is created.
  MarkRevoked(cfg, t);
  ASSERT_TRUE(cfg.RevokedAt);
  EXPECT_EQ(*cfg.RevokedAt, t);
  EXPECT_EQ(cfg.ClientID, "i");
  EXPECT_FALSE(fs::exists(cfg.ConfigPath));
}

// ---- Default places ------------------------------------------------------------

TEST(DefaultPathsTest, Table) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string settings;
    std::string nicks;
  };
#if defined(__APPLE__)
  // On macOS the path goes under Library/Application Support in HOME, and XDG_CONFIG_HOME is
  // ignored. A trailing slash in HOME adds no extra separator, and a missing or empty HOME gives
  // "./".
  const std::vector<Case> cases = {
      {{{"HOME", "/Users/me"}},
       "/Users/me/Library/Application Support/ferrovane/client.json",
       "/Users/me/Library/Application Support/ferrovane/clients.json"},
      {{{"HOME", "/Users/me/"}, {"XDG_CONFIG_HOME", "/x"}},
       "/Users/me/Library/Application Support/ferrovane/client.json",
       "/Users/me/Library/Application Support/ferrovane/clients.json"},
      {{}, "./client.json", "./clients.json"},
      {{{"HOME", ""}}, "./client.json", "./clients.json"},
  };
#else
  // An absolute XDG_CONFIG_HOME is used and cleaned, so "/x//cfg/" becomes "/x/cfg". A relative or
  // empty one is ignored in favour of HOME/.config. It still works without HOME, and with neither
  // usable the path is "./".
  const std::vector<Case> cases = {
      {{{"HOME", "/home/me"}}, "/home/me/.config/ferrovane/client.json", "/home/me/.config/ferrovane/clients.json"},
      {{{"HOME", "/home/me/"}}, "/home/me/.config/ferrovane/client.json", "/home/me/.config/ferrovane/clients.json"},
      {{{"HOME", "/home/me"}, {"XDG_CONFIG_HOME", "/x//cfg/"}}, "/x/cfg/ferrovane/client.json",
       "/x/cfg/ferrovane/clients.json"},
      {{{"HOME", "/home/me"}, {"XDG_CONFIG_HOME", "cfg"}}, "/home/me/.config/ferrovane/client.json",
       "/home/me/.config/ferrovane/clients.json"},
      {{{"HOME", "/home/me"}, {"XDG_CONFIG_HOME", ""}}, "/home/me/.config/ferrovane/client.json",
       "/home/me/.config/ferrovane/clients.json"},
      {{{"XDG_CONFIG_HOME", "/x"}}, "/x/ferrovane/client.json", "/x/ferrovane/clients.json"},
      {{}, "./client.json", "./clients.json"},
      {{{"HOME", ""}, {"XDG_CONFIG_HOME", "rel"}}, "./client.json", "./clients.json"},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    EXPECT_EQ(defaultConfigPath(FakeEnv(c.env)), c.settings);
    EXPECT_EQ(defaultClientsConfigPath(FakeEnv(c.env)), c.nicks);
  }
}

// ---- The IRC nick file -------------------------------------------------------

TEST(ClientsConfigTest, Table) {
  struct Case {
    std::optional<std::string> file;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // A non-empty IRC_NICK overrides the file and is not trimmed, while an empty one does not. The
  // key matches in any case, and other keys are ignored. A broken file, a non-string nick or
  // trailing data gives "", yet IRC_NICK still applies.
  const std::vector<Case> cases = {
      {R"({"irc_nick":"bob"})", {}, "bob"},
      {R"({"irc_nick":"bob"})", {{"IRC_NICK", ""}}, "bob"},
      {R"({"irc_nick":"bob"})", {{"IRC_NICK", "alice"}}, "alice"},
      {R"({"irc_nick":"bob"})", {{"IRC_NICK", " alice "}}, " alice "},
      {R"({"IRC_Nick":"bob","other":1})", {}, "bob"},
      {R"({"irc_nick":"bob",)", {}, ""},
      {R"({"irc_nick":5})", {}, ""},
      {R"({"irc_nick":"bob"} x)", {}, ""},
      {R"({"irc_nick":"bob",)", {{"IRC_NICK", "alice"}}, "alice"},
      {std::nullopt, {}, ""},
      {std::nullopt, {{"IRC_NICK", "carol"}}, "carol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("<no file>") + " " + ::testing::PrintToString(c.env));
    TempDir dir;
    const std::string path = (dir / "clients.json").string();
    if (c.file) WriteFile(path, *c.file);
    EXPECT_EQ(LoadClientsConfig(path, FakeEnv(c.env)).IRCNick, c.want);
  }
}

// The nick file is read like the settings file: anything but a regular file
// up to the bound is ignored at once, and "IRC_NICK" still counts.
TEST(ClientsConfigTest, WhatIsNoRegularFileIsIgnoredPromptly) {
  for (const testing::OddCase& c : testing::kOddCases) {
    // The result equals IRC_NICK in both runs, so the file's "bob" is never taken, not even from
    // the oversized file.
    for (const std::string env_nick : {"", "alice"}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", IRC_NICK \"" << env_nick << "\"");
      TempDir dir;
      const fs::path path = dir / "clients.json";
      const fs::path fifo = dir / "fifo";
      testing::PlaceOdd(c.odd, path, fifo, R"("irc_nick":"bob")");
      // An assertion failing inside PlaceOdd returns only from it, so this test stops here itself.
      if (HasFatalFailure()) return;
      const ferrovane::testing::NodeMark before = ferrovane::testing::NodeMark::Of(path);
      ClientsConfig got;
      ASSERT_TRUE(ferrovane::testing::ReturnsWithin(
          10s, [&] { got = LoadClientsConfig(path.string(), FakeEnv({{"IRC_NICK", env_nick}})); }, {path, fifo}))
          << "the read waits on what is at the path";
      EXPECT_EQ(got.IRCNick, env_nick);
      EXPECT_TRUE(ferrovane::testing::NodeMark::Of(path) == before);
    }
  }
}

}  // namespace
}  // namespace ferrovane::config
