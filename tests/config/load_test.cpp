// Building the settings record: defaults, the default settings file, the
// environment, the command line and a settings file named with "config".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "config/config.h"
#include "config/options.h"
#include "config_test_util.h"
#include "support/odd_files.h"
#include "support/temp_dir.h"

namespace ferrovane::config {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Dump;
using testing::FakeEnv;

const base::Time kPaired = base::Time::Date(2024, 5, 1, 12, 0, 0, 500'000'000);
const base::Time kRevoked = base::Time::Date(2024, 6, 2, 8, 30, 0);

constexpr const char* kFullFile = R"({
  "server_base_url": "https://file.example",
  "client_id": "id-file",
  "client_token": "tok-file",
  "paired_at": "2024-05-01T12:00:00.5Z",
  "client_name": "name-file",
  "download_dir": "/dl/file"
})";

constexpr const char* kNamedFile = R"({
  "server_base_url": "https://named.example",
  "client_id": "id-named",
  "client_token": "tok-named",
  "paired_at": "2024-05-01T12:00:00.5Z",
  "client_name": "name-named",
  "download_dir": "/dl/named",
  "revoked_at": "2024-06-02T08:30:00Z"
})";

struct PrecedenceCase {
  std::string name;
  std::optional<std::string> default_file;  // content of the default settings file
  std::optional<std::string> named_file;    // content of the file "{named}" names
  std::map<std::string, std::string> env;
  std::vector<std::string> args;  // "{named}" stands for the named file's path
  // Turns the built-in record (ConfigPath = default path) into the expected one.
  std::function<void(Config&, const std::string& named_path)> want;
};

class LoadPrecedenceTest : public ::testing::TestWithParam<PrecedenceCase> {};

// Each row gets a fresh temporary folder, writes only the files it names, runs LoadFrom and
// compares the Dump of the whole record, so any field a row does not expect to change must still
// hold its built-in value.
TEST_P(LoadPrecedenceTest, Fields) {
  const PrecedenceCase& tc = GetParam();
  ferrovane::testing::TempDir dir;
  // The default file sits two folders deep and those folders are created only when the row has a
  // default file, so an absent default file also has no parent folders.
  const std::string default_path = (dir / "cfg/ferrovane/client.json").string();
  const std::string named_path = (dir / "named.json").string();
  if (tc.default_file) {
    std::filesystem::create_directories(dir / "cfg/ferrovane");
    ferrovane::testing::WriteFile(default_path, *tc.default_file);
  }
  // The named file lives in the temporary folder's root; when the row leaves it out, "-config
  // {named}" points at a path where nothing exists.
  if (tc.named_file) ferrovane::testing::WriteFile(named_path, *tc.named_file);

  LoadSources sources;
  sources.env = FakeEnv(tc.env);
  sources.default_config_path = default_path;
  // Only the first "{named}" in each argument is replaced, and 7 is its length; "--config={named}"
  // becomes "--config=" followed by the named path, while "-config" "{named}" replaces the whole
  // second argument.
  for (const std::string& a : tc.args) {
    std::string arg = a;
    if (size_t p = arg.find("{named}"); p != std::string::npos) arg.replace(p, 7, named_path);
    sources.args.push_back(arg);
  }

  // LoadFrom reports an exit as a status in the outcome instead of ending the process; every row
  // of this table must parse, and on failure the diagnostics are printed.
  LoadOutcome got = LoadFrom(sources);
  ASSERT_FALSE(got.exit_status) << got.diagnostics;

  // The expectation starts from a default-constructed Config, the built-ins, with ConfigPath
  // already at the default path: the BuiltInsOnly row shows the path is recorded even when no file
  // exists there.
  Config want;
  want.ConfigPath = default_path;
  tc.want(want, named_path);
  EXPECT_EQ(Dump(got.config), Dump(want));
}

// Mirrors kFullFile field for field; RevokedAt stays unset because that file has no revoked_at.
void FromFullFile(Config& c) {
  c.ServerBaseURL = "https://file.example";
  c.ClientID = "id-file";
  c.ClientToken = "tok-file";
  c.PairedAt = kPaired;
  c.ClientName = "name-file";
  c.DownloadDir = "/dl/file";
}

// Everything kNamedFile fills when nothing else gave it.
void FromNamedFile(Config& c, const std::string& named_path) {
  // DownloadDir is left out on purpose: the rows using this helper show the named file's
  // "/dl/named" never reaches the record, even when nothing else set a folder.
  c.ConfigPath = named_path;
  c.ServerBaseURL = "https://named.example";
  c.ClientName = "name-named";
  c.ClientID = "id-named";
  c.ClientToken = "tok-named";
  c.PairedAt = kPaired;
  c.RevokedAt = kRevoked;
}

// The name generator uses each row's name as its test name, so names must stay unique and made
// only of letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadPrecedenceTest,
    ::testing::Values(
        PrecedenceCase{"BuiltInsOnly", {}, {}, {}, {}, [](Config&, const std::string&) {}},
        PrecedenceCase{"DefaultFileFillsStoredFields", kFullFile, {}, {}, {},
                       [](Config& c, const std::string&) { FromFullFile(c); }},
        PrecedenceCase{"DefaultFileEmptyStringsKeepBuiltIns",
                       R"({"server_base_url":"","client_name":"","download_dir":"","client_id":""})",
                       {}, {}, {}, [](Config&, const std::string&) {}},
        PrecedenceCase{"DamagedDefaultFileIsIgnored", R"({"client_id":"x",)", {}, {}, {},
                       [](Config&, const std::string&) {}},
        PrecedenceCase{"EnvironmentOverFile", kFullFile, {},
                       {{"SERVER_BASE_URL", "https://env.example"},
                        {"CLIENT_NAME", " env name "},
                        {"CLIENT_TOKEN", "tok-env"},
                        {"DOWNLOAD_DIR", "/dl/env"},
                        {"CLIENT_ID", ""}},  // empty: the file's id stays
                       {},
                       [](Config& c, const std::string&) {
                         // An empty CLIENT_ID counts as unset, so the id from the file survives
                         // while the four non-empty variables replace their file values.
                         FromFullFile(c);
                         c.ServerBaseURL = "https://env.example";
                         c.ClientName = " env name ";  // untrimmed
                         c.ClientToken = "tok-env";
                         c.DownloadDir = "/dl/env";
                       }},
        PrecedenceCase{"EnvironmentNumbersAndSwitches", {}, {},
                       {{"HEARTBEAT_INTERVAL_SECONDS", "15"},
                        {"HEARTBEAT_EXTEND_SECONDS", "0"},
                        {"DEDUPE_CLAIM_TTL_SECONDS", "-4"},
                        {"MAX_CONCURRENT_DOWNLOADS", "3"},
                        {"LOG_LEVEL", "debug"},
                        {"FERROVANE_WEBUI", "off"},
                        {"FERROVANE_OPEN_BROWSER", "yes"},
                        {"FERROVANE_WEBUI_ADDR", "127.0.0.1:9"}},
                       {},
                       [](Config& c, const std::string&) {
                         // The interval becomes a duration in seconds, while the extend and dedupe
                         // values stay plain integers; zero and a negative number such as -4 are
                         // taken as given.
                         c.HeartbeatInterval = 15s;
                         c.HeartbeatExtendSeconds = 0;
                         c.DedupeClaimTTLSeconds = -4;
                         c.MaxConcurrentDownloads = 3;
                         c.LogLevel = "debug";
                         // "off" and "yes" are read by the same boolean reader the BoolEnvTest
                         // table covers.
                         c.EnableWebUI = false;
                         c.OpenBrowser = true;
                         c.WebUIListenAddr = "127.0.0.1:9";
                       }},
        PrecedenceCase{"OptionsOverEnvironment", kFullFile, {},
                       {{"SERVER_BASE_URL", "https://env.example"}, {"HEARTBEAT_INTERVAL_SECONDS", "15"}},
                       {"-server", "https://opt.example", "--client-id=id-opt", "-dir", "/dl/opt",
                        "--heartbeat-interval", "7", "-heartbeat-extend=60", "-dedupe-ttl", "90",
                        "-max-concurrent=4", "-webui-addr", "127.0.0.1:1", "-re-pair"},
                       [](Config& c, const std::string&) {
                         // Each option beats both sources: -server beats SERVER_BASE_URL,
                         // "--heartbeat-interval 7" beats the environment's 15, and the file's
                         // token survives because no option names it.
                         FromFullFile(c);
                         c.ServerBaseURL = "https://opt.example";
                         c.ClientID = "id-opt";
                         c.DownloadDir = "/dl/opt";
                         c.HeartbeatInterval = 7s;
                         c.HeartbeatExtendSeconds = 60;
                         c.DedupeClaimTTLSeconds = 90;
                         c.MaxConcurrentDownloads = 4;
                         c.WebUIListenAddr = "127.0.0.1:1";
                         // A boolean given without "=value" is set to true.
                         c.RePair = true;
                       }},
        PrecedenceCase{"HeadlessTurnsWebUIAndBrowserOff", {}, {}, {{"FERROVANE_OPEN_BROWSER", "1"}},
                       {"-headless", "-open-browser"},
                       [](Config& c, const std::string&) {
                         // -headless wins over both the -open-browser option and
                         // FERROVANE_OPEN_BROWSER=1, and also turns the Web UI off.
                         c.Headless = true;
                         c.EnableWebUI = false;
                         c.OpenBrowser = false;
                       }},
        PrecedenceCase{"NoBrowserWinsOverOpenBrowser", {}, {}, {}, {"-no-browser", "-open-browser"},
                       [](Config& c, const std::string&) {
                         // NoBrowser wins even though -open-browser comes later on the command
                         // line, so this is not "the later option wins".
                         c.NoBrowser = true;
                         c.OpenBrowser = false;
                       }},
        PrecedenceCase{"NoBrowserFromEnvironment", {}, {},
                       {{"FERROVANE_NO_BROWSER", "true"}, {"FERROVANE_OPEN_BROWSER", "true"}}, {},
                       [](Config& c, const std::string&) {
                         // The same rule holds when both switches come from the environment.
                         c.NoBrowser = true;
                         c.OpenBrowser = false;
                       }},
        PrecedenceCase{"WebUIOffByOption", {}, {}, {}, {"-webui=false"},
                       [](Config& c, const std::string&) { c.EnableWebUI = false; }},
        PrecedenceCase{"NamedFileDoesNotReplaceStoredIdentity", kFullFile, kNamedFile, {}, {"-config", "{named}"},
                       [](Config& c, const std::string& named) {
                         // The default file's identity, server, name and folder stay; the named
                         // file only becomes ConfigPath and supplies revoked_at, which the default
                         // file lacked.
                         FromFullFile(c);
                         c.ConfigPath = named;
                         c.RevokedAt = kRevoked;  // still absent, so taken from the named file
                       }},
        PrecedenceCase{"NamedFileFillsMissingIdentityServerAndNameButNeverTheFolder", {}, kNamedFile, {},
                       {"--config={named}", "-headless"},
                       [](Config& c, const std::string& named) {
                         // Its identity goes to the server stored beside it, not to the built-in one.
                         FromNamedFile(c, named);
                         // With no default file, the named file fills identity, server and name,
                         // as FromNamedFile spells out; -headless then clears the Web UI as in the
                         // other headless rows.
                         c.Headless = true;
                         c.EnableWebUI = false;
                       }},
        PrecedenceCase{"NamedFileWithoutServerOrNameKeepsTheBuiltIns", {},
                       R"({"client_id":"id-named","server_base_url":"","client_name":""})", {},
                       {"-config", "{named}"},
                       [](Config& c, const std::string& named) {
                         // Empty strings in the named file leave the built-in server and name in
                         // place; only the non-empty client_id is taken.
                         c.ConfigPath = named;
                         c.ClientID = "id-named";
                       }},
        PrecedenceCase{"ServerAndNameFromEnvironmentWinOverTheNamedFile", {}, kNamedFile,
                       {{"SERVER_BASE_URL", "https://env.example"}, {"CLIENT_NAME", "name-env"}},
                       {"-config", "{named}"},
                       [](Config& c, const std::string& named) {
                         // Environment values for server and name are kept, and the named file
                         // fills only the rest.
                         FromNamedFile(c, named);
                         c.ServerBaseURL = "https://env.example";
                         c.ClientName = "name-env";
                       }},
        PrecedenceCase{"ServerAndNameOptionsWinOverTheNamedFileAlsoWhenTheyRepeatTheBuiltIns", {}, kNamedFile, {},
                       {"-config", "{named}", "-server", std::string(kDefaultServerBaseURL), "-name",
                        std::string(kDefaultClientName)},
                       [](Config& c, const std::string& named) {
                         // The options repeat the built-in values, yet they still stop the named
                         // file from filling server and name, so the load must record that an
                         // option was passed rather than compare values;
                         // FlagPassedCountsOptionsSetToTheirDefault covers that.
                         FromNamedFile(c, named);
                         c.ServerBaseURL = kDefaultServerBaseURL;
                         c.ClientName = kDefaultClientName;
                       }},
        PrecedenceCase{"ServerFromTheDefaultFileWinsOverTheNamedFile",
                       R"({"server_base_url":"https://file.example"})", kNamedFile, {}, {"-config", "{named}"},
                       [](Config& c, const std::string& named) {
                         // A server from the default file beats the named file, even though that
                         // file gives nothing else.
                         FromNamedFile(c, named);
                         c.ServerBaseURL = "https://file.example";
                       }},
        PrecedenceCase{"NamedFileAfterClientIDOption", {}, kNamedFile, {},
                       {"-client-id", "id-opt", "-config", "{named}"},
                       [](Config& c, const std::string& named) {
                         // -client-id comes before -config on the command line and still wins, so
                         // the named file is applied after all options are read.
                         FromNamedFile(c, named);
                         c.ClientID = "id-opt";
                       }},
        PrecedenceCase{"NamedFileFillsEmptiedServerAndName", {}, kNamedFile, {},
                       {"-server=", "-name", "", "-config", "{named}"},
                       [](Config& c, const std::string& named) { FromNamedFile(c, named); }},
        PrecedenceCase{"MissingNamedFileFillsNothing", kFullFile, {}, {}, {"-config", "{named}"},
                       [](Config& c, const std::string& named) {
                         // A named file that does not exist adds nothing, yet its path becomes
                         // ConfigPath and the default file still fills the record.
                         FromFullFile(c);
                         c.ConfigPath = named;
                       }},
        PrecedenceCase{"EmptyConfigOptionLeavesNoPath", kFullFile, {}, {}, {"-config="},
                       [](Config& c, const std::string&) {
                         FromFullFile(c);
                         // "-config=" sets an empty path and the default file is still read; by
                         // contrast, in the next row an empty -server stays empty instead of
                         // taking the environment's server, while
                         // NamedFileFillsEmptiedServerAndName shows a named file fills such
                         // emptied values.
                         c.ConfigPath = "";
                       }},
        PrecedenceCase{"EmptyServerOptionStaysEmpty", {}, {}, {{"SERVER_BASE_URL", "https://env.example"}},
                       {"-server", ""}, [](Config& c, const std::string&) { c.ServerBaseURL = ""; }},
        PrecedenceCase{"AcceptedWithoutEffect", {}, {}, {}, {"-log-level", "debug", "-print-code-only"},
                       [](Config& c, const std::string&) {
                         // Both options only set their fields; nothing else in the record changes.
                         c.LogLevel = "debug";
                         c.PrintCodeOnly = true;
                       }},
        PrecedenceCase{"ParsingStopsAtFirstNonOption", {}, {}, {}, {"-name", "a", "extra", "-name", "b"},
                       [](Config& c, const std::string&) { c.ClientName = "a"; }},
        PrecedenceCase{"ParsingStopsAfterDoubleDash", {}, {}, {}, {"--", "-name", "b"},
                       [](Config&, const std::string&) {}},
        PrecedenceCase{"LaterOptionWins", {}, {}, {}, {"-name", "a", "--name=b"},
                       [](Config& c, const std::string&) { c.ClientName = "b"; }}),
    [](const ::testing::TestParamInfo<PrecedenceCase>& param_info) { return param_info.param.name; });

// ---- Environment readers ---------------------------------------------------

TEST(AtoiEnvTest, Table) {
  // A missing value is nullopt, so an unset variable can be told apart from one set to the empty
  // string.
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
  };
  // Only an optional sign followed by ASCII digits within the int64 range is read; blanks,
  // exponents, hex, a bare sign, a non-ASCII digit and "9223372036854775808", one past INT64_MAX,
  // all give the fallback 20.
  const std::vector<Case> cases = {
      {std::nullopt, 20},
      {"", 20},
      {"15", 15},
      {"+15", 15},
      {"-5", -5},
      {"0", 0},
      {"15 ", 20},
      {" 15", 20},
      {"1e3", 20},
      {"1.5", 20},
      {"0x10", 20},
      {"12a", 20},
      {"+-5", 20},
      {"-", 20},
      {"+", 20},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 20},
      {"\xd9\xa3", 20},  // ARABIC-INDIC DIGIT THREE
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    // N is put in the map only when the case has a value, so the nullopt rows test an unset
    // variable.
    if (c.value) vars["N"] = *c.value;
    EXPECT_EQ(atoiEnv("N", 20, FakeEnv(vars)), c.want) << "value " << c.value.value_or("<unset>");
  }
}

TEST(BoolEnvTest, Table) {
  struct Case {
    std::optional<std::string> value;
    bool fallback;
    bool want;
  };
  // The value is trimmed, including no-break spaces, and compared case-insensitively with
  // 1/true/yes/on and 0/false/no/off; anything else, such as "2", "y" or "o n" with its inner
  // blank, gives the fallback.
  const std::vector<Case> cases = {
      {std::nullopt, true, true},  {std::nullopt, false, false}, {"", true, true},       {"", false, false},
      {" Yes ", false, true},      {"\tON\n", false, true},      {"1", false, true},     {"TRUE", false, true},
      {"\xc2\xa0yes\xc2\xa0", false, true},  // no-break spaces around
      {"0", true, false},          {"Off", true, false},         {"no", true, false},    {"FALSE", true, false},
      {"2", true, true},           {"enabled", true, true},      {"maybe", false, false}, {"y", false, false},
      {"t", false, false},         {"o n", true, true},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["B"] = *c.value;
    EXPECT_EQ(boolEnv("B", c.fallback, FakeEnv(vars)), c.want)
        << "value " << c.value.value_or("<unset>") << " fallback " << c.fallback;
  }
}

TEST(HeartbeatIntervalTest, SecondsSaturateInsteadOfOverflowing) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::chrono::nanoseconds want;
  };
  // Invalid text keeps the built-in 20s, a negative count becomes 0s, and an int64-sized count
  // clamps to base::kMaxSeconds from either the environment or the option, instead of overflowing
  // when turned into nanoseconds.
  const std::vector<Case> cases = {
      {{{"HEARTBEAT_INTERVAL_SECONDS", "15 "}}, {}, 20s},
      {{{"HEARTBEAT_INTERVAL_SECONDS", "1e3"}}, {}, 20s},
      {{{"HEARTBEAT_INTERVAL_SECONDS", "-5"}}, {}, 0s},
      {{{"HEARTBEAT_INTERVAL_SECONDS", "9223372036854775807"}}, {}, std::chrono::seconds(base::kMaxSeconds)},
      {{}, {"-heartbeat-interval=9223372036854775807"}, std::chrono::seconds(base::kMaxSeconds)},
      {{}, {"-heartbeat-interval", "-3"}, 0s},
      {{{"HEARTBEAT_INTERVAL_SECONDS", "9"}}, {}, 9s},
  };
  // One folder serves every case; none.json is never written, so no settings file takes part.
  ferrovane::testing::TempDir dir;
  for (const Case& c : cases) {
    LoadSources sources;
    sources.env = FakeEnv(c.env);
    sources.default_config_path = (dir / "none.json").string();
    sources.args = c.args;
    LoadOutcome got = LoadFrom(sources);
    ASSERT_FALSE(got.exit_status) << got.diagnostics;
    // The failure message prints the args, the only part that tells the option cases apart.
    EXPECT_EQ(got.config.HeartbeatInterval, c.want) << ::testing::PrintToString(c.args);
  }
}

// ---- The download folder's "~" ----------------------------------------------

TEST(DownloadFolderTest, ATildeFromAnyUserSourceIsTheHomeFolderAndIsStoredSo) {
  enum class From { kOption, kEnvironment, kSettingsFile };
  struct Case {
    std::string name;
    From from;
    std::vector<std::string> args;  // kOption: the command line
    std::string value;              // kEnvironment, kSettingsFile: the folder given
    std::optional<std::string> home;
    std::string want;
  };
  // Only a leading "~" that stands alone or is followed by "/" expands, using HOME with its
  // trailing slashes dropped, so a home of "/" gives "/dl"; with HOME unset or empty the text is
  // left as given.
  const std::vector<Case> cases = {
      {"-dir=~/…, which the shell leaves alone", From::kOption, {"-dir=~/Downloads/fv"}, "", "/home/u",
       "/home/u/Downloads/fv"},
      {"--dir=~/…", From::kOption, {"--dir=~/dl"}, "", "/home/u", "/home/u/dl"},
      {"-dir ~ alone", From::kOption, {"-dir", "~"}, "", "/home/u", "/home/u"},
      {"environment", From::kEnvironment, {}, "~/dl", "/home/u", "/home/u/dl"},
      {"settings file", From::kSettingsFile, {}, "~/dl", "/home/u", "/home/u/dl"},
      {"settings file, ~ alone", From::kSettingsFile, {}, "~", "/home/u", "/home/u"},
      {"a home with a trailing slash", From::kOption, {"-dir=~/dl"}, "", "/home/u/", "/home/u/dl"},
      {"a home with two trailing slashes", From::kSettingsFile, {}, "~/dl", "/home/u//", "/home/u/dl"},
      {"the root as home", From::kEnvironment, {}, "~/dl", "/", "/dl"},
      {"~/ keeps its slash", From::kEnvironment, {}, "~/", "/home/u", "/home/u/"},
      // Nothing else is the home folder.
      {"another user's ~", From::kOption, {"-dir=~other/dl"}, "", "/home/u", "~other/dl"},
      {"~ inside a name", From::kEnvironment, {}, "~dl", "/home/u", "~dl"},
      {"~ in the middle", From::kSettingsFile, {}, "dl/~/x", "/home/u", "dl/~/x"},
      {"~ after ./", From::kOption, {"-dir=./~/dl"}, "", "/home/u", "./~/dl"},
      {"an absolute path", From::kEnvironment, {}, "/srv/~/dl", "/home/u", "/srv/~/dl"},
      {"the built-in folder", From::kOption, {}, "", "/home/u", std::string(kDefaultDownloadDir)},
      // Start-up refuses what is left: NamesHomeFolder.
      {"no HOME", From::kOption, {"-dir=~/dl"}, "", std::nullopt, "~/dl"},
      {"an empty HOME", From::kSettingsFile, {}, "~/dl", "", "~/dl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ferrovane::testing::TempDir dir;
    std::map<std::string, std::string> env;
    // HOME is put in the environment only when the case has one; an empty string still sets it,
    // which is the "an empty HOME" case.
    if (c.home) env["HOME"] = *c.home;
    if (c.from == From::kEnvironment) env["DOWNLOAD_DIR"] = c.value;
    const std::filesystem::path file = dir / "client.json";
    if (c.from == From::kSettingsFile) {
      // The JSON is built by joining strings, which works here because no value in this table
      // holds a quote or a backslash.
      ferrovane::testing::WriteFile(file, R"({"download_dir":")" + c.value + R"("})");
    }
    LoadSources sources;
    sources.env = FakeEnv(env);
    // The default path doubles as the file Persist writes, so every case, whatever its source,
    // ends with a file to reread.
    sources.default_config_path = file.string();
    sources.args = c.args;
    LoadOutcome got = LoadFrom(sources);
    ASSERT_FALSE(got.exit_status) << got.diagnostics;
    EXPECT_EQ(got.config.DownloadDir, c.want);
    // NamesHomeFolder is expected to be true exactly when HOME was missing or empty; "~other/dl"
    // and "~dl" stay as given but do not count as the home folder.
    EXPECT_EQ(NamesHomeFolder(got.config.DownloadDir), !c.home || c.home->empty());

    // What the agent writes back is the folder it uses, not the "~" it was given.
    ASSERT_TRUE(Persist(got.config));
    // Rereading with loadFromFile shows the file holds the expanded folder, so a later start does
    // not depend on HOME again.
    Config reread;
    ASSERT_TRUE(loadFromFile(reread, file.string()));
    EXPECT_EQ(reread.DownloadDir, c.want);
  }
}

// Blanks around the folder setting, white space in the Unicode sense, are
// dropped once, whatever the source, before "~" is read: "<folder> " would
// be a second folder beside the one meant. Blanks inside it are its own.
TEST(DownloadFolderTest, BlanksAroundTheFolderAreDroppedWhateverItsSource) {
  enum class From { kOption, kEnvironment, kSettingsFile };
  struct Case {
    std::string name;
    From from;
    std::string value;  // as the source gives it; kOption: after "-dir="
    std::string want;
  };
  // Both are multi-byte UTF-8 white space characters, so an ASCII-only trim would leave them in
  // place and the cases using them would fail.
  const std::string nbsp = "\u00a0";
  const std::string ideographic = "\u3000";
  // Trimming happens before "~" is expanded, blanks inside the folder stay, a zero-width space is
  // not white space, and a value made only of blanks becomes the empty string.
  const std::vector<Case> cases = {
      {"option, trailing blank", From::kOption, "/srv/dl ", "/srv/dl"},
      {"option, leading blank", From::kOption, " /srv/dl", "/srv/dl"},
      {"option, both, tab and line feed", From::kOption, "\t/srv/dl\n", "/srv/dl"},
      {"environment, trailing blank", From::kEnvironment, "/srv/dl ", "/srv/dl"},
      {"environment, leading no-break space", From::kEnvironment, nbsp + "/srv/dl", "/srv/dl"},
      {"environment, both", From::kEnvironment, "  /srv/dl" + ideographic, "/srv/dl"},
      {"settings file, trailing ideographic space", From::kSettingsFile, "/srv/dl" + ideographic, "/srv/dl"},
      {"settings file, leading blank", From::kSettingsFile, " /srv/dl", "/srv/dl"},
      {"settings file, both", From::kSettingsFile, nbsp + " /srv/dl\r\n", "/srv/dl"},
      // Trimmed first, then "~" is the home folder.
      {"option, ~ with blanks", From::kOption, "  ~/dl ", "/home/u/dl"},
      {"environment, ~ alone with blanks", From::kEnvironment, ideographic + "~" + nbsp, "/home/u"},
      {"settings file, ~ with blanks", From::kSettingsFile, "\t~/dl" + nbsp, "/home/u/dl"},
      // Inside the folder nothing changes, and a character that is no white
      // space (a zero-width space) stays.
      {"blanks inside", From::kOption, " /srv/my dl" + nbsp + "x ", "/srv/my dl" + nbsp + "x"},
      {"zero-width space", From::kEnvironment, "/srv/dl\u200b", "/srv/dl\u200b"},
      {"~ after a blank inside", From::kSettingsFile, "/srv/ ~/dl", "/srv/ ~/dl"},
      // Nothing but blanks is no folder: start-up refuses it.
      {"option, only blanks", From::kOption, " \t ", ""},
      {"environment, only blanks", From::kEnvironment, nbsp + ideographic, ""},
      {"settings file, only blanks", From::kSettingsFile, "  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ferrovane::testing::TempDir dir;
    std::map<std::string, std::string> env = {{"HOME", "/home/u"}};
    if (c.from == From::kEnvironment) env["DOWNLOAD_DIR"] = c.value;
    const std::filesystem::path file = dir / "client.json";
    if (c.from == From::kSettingsFile) {
      // The file is written with encodeClientFile instead of joined text because these values hold
      // tabs, CR and LF, which a raw JSON string cannot hold.
      ClientFile stored;
      stored.DownloadDir = c.value;
      base::Result<std::string> bytes = encodeClientFile(stored);
      ASSERT_TRUE(bytes);
      ferrovane::testing::WriteFile(file, *bytes);
    }
    LoadSources sources;
    sources.env = FakeEnv(env);
    sources.default_config_path = file.string();
    // The option is one "-dir=" argument, so leading and trailing blanks reach the parser as part
    // of the value.
    if (c.from == From::kOption) sources.args = {"-dir=" + c.value};
    LoadOutcome got = LoadFrom(sources);
    ASSERT_FALSE(got.exit_status) << got.diagnostics;
    EXPECT_EQ(got.config.DownloadDir, c.want);
    // An empty folder is not written back or reread in this test.
    if (c.want.empty()) continue;

    // What the agent writes back is the folder it uses.
    ASSERT_TRUE(Persist(got.config));
    Config reread;
    ASSERT_TRUE(loadFromFile(reread, file.string()));
    EXPECT_EQ(reread.DownloadDir, c.want);
  }
}

// ---- A settings file that is no regular file --------------------------------

TEST(OddSettingsFileTest, TheDefaultOrANamedSettingsFileThatIsNoFileCountsAsMissing) {
  // Each odd case is placed once at the default path and once at a path named by --config; the
  // other path holds nothing.
  for (const bool named : {false, true}) {
    for (const testing::OddCase& c : testing::kOddCases) {
      SCOPED_TRACE(::testing::Message() << (named ? "--config names " : "at the default place, ") << c.name);
      ferrovane::testing::TempDir dir;
      const std::filesystem::path default_path = dir / "cfg/ferrovane/client.json";
      const std::filesystem::path named_path = dir / "named.json";
      const std::filesystem::path fifo = dir / "fifo";
      const std::filesystem::path& odd = named ? named_path : default_path;
      // The FIFO path is passed alongside so PlaceOdd can use it for cases that need one; failures
      // there are fatal assertions.
      testing::PlaceOdd(c.odd, odd, fifo);
      // A fatal assertion inside a helper returns only from that helper, so the test must check
      // HasFatalFailure itself and stop.
      if (::testing::Test::HasFatalFailure()) return;
      // A mark taken before the load is compared afterwards, so the load must leave whatever is at
      // that place unchanged.
      const ferrovane::testing::NodeMark before = ferrovane::testing::NodeMark::Of(odd);

      LoadSources sources;
      sources.env = FakeEnv({});
      sources.default_config_path = default_path.string();
      if (named) sources.args = {"--config", named_path.string()};
      LoadOutcome got;
      // Opening a FIFO for reading blocks until a writer appears, so a load that opened it as a
      // plain file would hang; ReturnsWithin turns such a hang into a failure after 10 seconds.
      ASSERT_TRUE(ferrovane::testing::ReturnsWithin(
          10s, [&] { got = LoadFrom(sources); }, {odd, fifo}))
          << "the load waits on what is at the settings file's place";
      ASSERT_FALSE(got.exit_status) << got.diagnostics;

      // Whatever sits there, the record is the built-ins with ConfigPath pointing at that place,
      // the same result as a missing file.
      Config want;
      want.ConfigPath = odd.string();
      EXPECT_EQ(Dump(got.config), Dump(want));
      EXPECT_TRUE(ferrovane::testing::NodeMark::Of(odd) == before);
    }
  }
}

// ---- The command line -------------------------------------------------------

struct ParserCase {
  std::vector<std::string> args;
  // Status 2 marks a usage error and 0 a help request, as the rows below show.
  std::optional<int> exit_status;  // nullopt: parses
  std::string diagnostics_has;     // for an exit: a text the message must hold
  // Runs only for rows that parse; exit rows use nothing.
  std::function<void(const Config&)> check;
};

TEST(OptionParserTest, Table) {
  // Each call returns a checker that keeps its own copy of the wanted name.
  auto name_is = [](std::string want) {
    return [want](const Config& c) { EXPECT_EQ(c.ClientName, want); };
  };
  auto nothing = [](const Config&) {};
  // Parsing stops at "-", at the first non-option and after "--", leaving the built-in name
  // "ferrovane"; a help option exits with 0 before a later unknown option is seen; "--bogus=1" is
  // reported with a single dash.
  const std::vector<ParserCase> cases = {
      {{"-name=x"}, {}, "", name_is("x")},
      {{"--name=x"}, {}, "", name_is("x")},
      {{"-name", "x"}, {}, "", name_is("x")},
      {{"--name", "x"}, {}, "", name_is("x")},
      {{"-name="}, {}, "", name_is("")},
      {{"-name=a=b"}, {}, "", name_is("a=b")},
      {{"-name", "-x"}, {}, "", name_is("-x")},  // the next argument is the value, whatever it looks like
      {{"-"}, {}, "", name_is("ferrovane")},
      {{"x", "-bogus"}, {}, "", name_is("ferrovane")},
      {{"--", "-bogus"}, {}, "", name_is("ferrovane")},
      {{"--headless"}, {}, "", [](const Config& c) { EXPECT_TRUE(c.Headless); }},
      {{"-webui=false"}, {}, "", [](const Config& c) { EXPECT_FALSE(c.EnableWebUI); }},
      {{"-webui=FALSE"}, {}, "", [](const Config& c) { EXPECT_FALSE(c.EnableWebUI); }},
      {{"-webui=0", "-re-pair=true"}, {}, "",
       [](const Config& c) {
         // "0" reads as false and "true" as true in the "=value" form.
         EXPECT_FALSE(c.EnableWebUI);
         EXPECT_TRUE(c.RePair);
       }},
      // A boolean never takes the next argument: "false" ends the options.
      {{"-webui", "false", "-name", "x"}, {}, "",
       [](const Config& c) {
         // The boolean takes no value, so "false" is the first non-option and the later "-name x"
         // is never read.
         EXPECT_TRUE(c.EnableWebUI);
         EXPECT_EQ(c.ClientName, "ferrovane");
       }},
      {{"-heartbeat-extend=+7"}, {}, "", [](const Config& c) { EXPECT_EQ(c.HeartbeatExtendSeconds, 7); }},
      {{"-max-concurrent", "-2"}, {}, "", [](const Config& c) { EXPECT_EQ(c.MaxConcurrentDownloads, -2); }},
      {{"-bogus"}, 2, "unknown option: -bogus", nothing},
      {{"--bogus=1"}, 2, "unknown option: -bogus", nothing},
      {{"-name"}, 2, "option needs a value: -name", nothing},
      {{"-name=x", "--dir"}, 2, "option needs a value: -dir", nothing},
      {{"-heartbeat-interval=abc"}, 2, "invalid value \"abc\" for integer option -heartbeat-interval", nothing},
      {{"-dedupe-ttl", "1.5"}, 2, "-dedupe-ttl", nothing},
      {{"-max-concurrent", "99999999999999999999"}, 2, "-max-concurrent", nothing},
      {{"-heartbeat-extend", " 5"}, 2, "-heartbeat-extend", nothing},
      {{"-webui=maybe"}, 2, "invalid value \"maybe\" for boolean option -webui", nothing},
      {{"---name=x"}, 2, "bad option syntax: ---name=x", nothing},
      {{"-=x"}, 2, "bad option syntax: -=x", nothing},
      {{"-h"}, 0, "Usage: ferrovane", nothing},
      {{"--h"}, 0, "Usage: ferrovane", nothing},
      {{"-help"}, 0, "Usage: ferrovane", nothing},
      {{"--help"}, 0, "Usage: ferrovane", nothing},
      {{"-name", "x", "--help", "-bogus"}, 0, "Usage: ferrovane", nothing},
  };
  // One folder serves every case and none.json is never written, so only the args vary.
  ferrovane::testing::TempDir dir;
  for (const ParserCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    LoadSources sources;
    sources.env = FakeEnv({});
    sources.default_config_path = (dir / "none.json").string();
    sources.args = c.args;
    LoadOutcome got = LoadFrom(sources);
    // Both sides are optionals, so a row that should parse also fails here if the load asks to
    // exit.
    EXPECT_EQ(got.exit_status, c.exit_status) << got.diagnostics;
    if (c.exit_status) {
      EXPECT_THAT(got.diagnostics, HasSubstr(c.diagnostics_has));
      // Every exit shows the listing; an error names the problem first.
      EXPECT_THAT(got.diagnostics, HasSubstr("-heartbeat-interval <integer>"));
      // For an error the first line alone must hold the message, so the problem is printed before
      // the listing; help rows only need the text somewhere.
      if (*c.exit_status == 2) {
        EXPECT_THAT(got.diagnostics.substr(0, got.diagnostics.find('\n')), HasSubstr(c.diagnostics_has));
      }
    } else {
      c.check(got.config);
    }
  }
}

// Uses OptionSet directly, without LoadFrom.
TEST(OptionParserTest, FlagPassedCountsOptionsSetToTheirDefault) {
  std::string text = "same";
  bool flag = false;
  OptionSet set("p");
  set.Add(TextOption("config", "c", text));
  set.Add(BoolOption("flag", "f", flag));
  // "rest" is the first non-option, so "-flag" after it is never parsed.
  ASSERT_EQ(set.Parse({"-config=same", "rest", "-flag"}).outcome, ParseResult::Outcome::kOk);
  // The value given equals the current one and still counts as passed.
  EXPECT_TRUE(set.flagPassed("config"));
  EXPECT_FALSE(set.flagPassed("flag"));  // after the first non-option
  // A prefix of an option's name is not taken for that option.
  EXPECT_FALSE(set.flagPassed("conf"));
  EXPECT_FALSE(flag);
}

// The defaults in the listing come from the default file and the environment: DOWNLOAD_DIR
// "/dl/env" and the interval 33 come from the environment, the id and server from the file.
TEST(UsageListingTest, DefaultsAreTheValuesFromFileAndEnvironmentButNeverTheToken) {
  ferrovane::testing::TempDir dir;
  const std::string path = (dir / "client.json").string();
  ferrovane::testing::WriteFile(path, kFullFile);
  LoadSources sources;
  sources.env = FakeEnv({{"DOWNLOAD_DIR", "/dl/env"}, {"HEARTBEAT_INTERVAL_SECONDS", "33"},
                         {"FERROVANE_OPEN_BROWSER", "on"}});
  sources.default_config_path = path;
  sources.args = {"-help"};
  LoadOutcome got = LoadFrom(sources);
  ASSERT_EQ(got.exit_status, 0);
  const std::string& usage = got.diagnostics;

  EXPECT_THAT(usage, HasSubstr("\"" + path + "\""));
  EXPECT_THAT(usage, HasSubstr("\"id-file\""));
  EXPECT_THAT(usage, HasSubstr("\"https://file.example\""));
  EXPECT_THAT(usage, HasSubstr("\"/dl/env\""));
  EXPECT_THAT(usage, HasSubstr("default 33)"));
  // "(set)" appears here, and the empty-token test below expects it to be absent, while the
  // token's own text never appears.
  EXPECT_THAT(usage, HasSubstr("(set)"));
  EXPECT_THAT(usage, Not(HasSubstr("tok-file")));
  // Every option with its usage text, in table order.
  const std::vector<std::string> in_order = {
      "-config <text>",         "Path to client.json",
      "-server <text>",         "SERVER_BASE_URL",
      "-name <text>",           "CLIENT_NAME",
      "-client-id <text>",      "CLIENT_ID (uuid)",
      "-token <text>",          "CLIENT_TOKEN (X-Client-Token)",
      "-dir <text>",            "DOWNLOAD_DIR",
      "-re-pair",               "Start pairing flow (discard stored client_id/token and register this device again)",
      "-print-code-only",       "Print pairing code only (headless pairing UX)",
      "-webui",                 "Enable local status Web UI",
      "-headless",              "Run without UI/tray (headless mode)",
      "-open-browser",          "Open the local status Web UI in a browser (boolean, default true)",
      "-no-browser",            "Do not open the local status Web UI in a browser (boolean, default false)",
      "-webui-addr <text>",     "Listen address for local status Web UI",
      "-heartbeat-interval <integer>", "HEARTBEAT_INTERVAL_SECONDS",
      "-heartbeat-extend <integer>",   "HEARTBEAT_EXTEND_SECONDS (integer, default 600)",
      "-dedupe-ttl <integer>",  "DEDUPE_CLAIM_TTL_SECONDS (integer, default 1800)",
      "-max-concurrent <integer>", "MAX_CONCURRENT_DOWNLOADS (integer, default 1)",
      "-log-level <text>",      "LOG_LEVEL (info|debug) (text, default \"info\")",
  };
  // Each search starts where the last match ended, so the pieces must appear in this order, and
  // each option's text must follow that option before the next one appears.
  size_t at = 0;
  for (const std::string& piece : in_order) {
    size_t found = usage.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\n" << usage;
    at = found + piece.size();
  }
}

// With no file and no environment, the token is shown as an empty default and "(set)" does not
// appear.
TEST(UsageListingTest, EmptyTokenShowsAsEmpty) {
  ferrovane::testing::TempDir dir;
  LoadSources sources;
  sources.env = FakeEnv({});
  sources.default_config_path = (dir / "none.json").string();
  sources.args = {"-h"};
  LoadOutcome got = LoadFrom(sources);
  EXPECT_THAT(got.diagnostics, HasSubstr("CLIENT_TOKEN (X-Client-Token) (text, default \"\")"));
  EXPECT_THAT(got.diagnostics, Not(HasSubstr("(set)")));
}

// ---- The real process ------------------------------------------------------

// Load itself ends the process: run it in a child and look at the status.
class ConfigLoadDeathTest : public ::testing::Test {
 protected:
  // Runs inside the death-test child: HOME points at the temporary folder, and XDG_CONFIG_HOME and
  // CLIENT_NAME are cleared so the outer environment cannot move the default file or supply the
  // name.
  static void LoadWith(std::vector<std::string> args, const std::string& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("CLIENT_NAME");
    // The first entry stands for the program path, so options start at index 1 as in a real argv;
    // the pointers stay valid because args outlives the call.
    std::vector<const char*> argv = {"/usr/local/bin/ferrovane"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    Config c = Load(static_cast<int>(argv.size()), argv.data());
    // Load only returns when it does not exit by itself; 7 means the name "from-args" was loaded
    // and 8 means it was not, so both are distinct from Load's own exits 0 and 2.
    std::exit(c.ClientName == "from-args" ? 7 : 8);
  }
  ferrovane::testing::TempDir home_;
};

TEST_F(ConfigLoadDeathTest, ExitStatuses) {
  // The "threadsafe" style starts a fresh copy of the test binary for each child instead of
  // forking the running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string home = home_.path().string();
  // The third argument is a regular expression matched against the child's stderr, so the brackets
  // in the help text are escaped.
  EXPECT_EXIT(LoadWith({"-bogus"}, home), ::testing::ExitedWithCode(2), "unknown option: -bogus");
  EXPECT_EXIT(LoadWith({"-dedupe-ttl=x"}, home), ::testing::ExitedWithCode(2), "Usage: ferrovane");
  EXPECT_EXIT(LoadWith({"--help"}, home), ::testing::ExitedWithCode(0), "Usage: ferrovane \\[options\\]");
  EXPECT_EXIT(LoadWith({"-h"}, home), ::testing::ExitedWithCode(0), "-heartbeat-interval <integer>");
  // An empty expression accepts any output; only the status 7 matters.
  EXPECT_EXIT(LoadWith({"-name", "from-args"}, home), ::testing::ExitedWithCode(7), "");
}

TEST_F(ConfigLoadDeathTest, ReadsTheDefaultFileUnderHome) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // defaultConfigPath is given only HOME, like the child, which clears XDG_CONFIG_HOME, so both
  // point at the same file.
  std::filesystem::path file = defaultConfigPath(FakeEnv({{"HOME", home_.path().string()}}));
  std::filesystem::create_directories(file.parent_path());
  ferrovane::testing::WriteFile(file, R"({"client_name":"from-args"})");
  // Status 7 shows that Load read client_name from the default file under HOME without any
  // argument.
  EXPECT_EXIT(LoadWith({}, home_.path().string()), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace ferrovane::config
