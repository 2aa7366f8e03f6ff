/*
 * Tests the parsing and checking of download instructions. ParseDownloadInstruction turns a
 * decoded api::DownloadInstruction and an optional download folder into a trimmed
 * ParsedInstruction or a single error text. BuildIRCXDCCPlan checks the xdcc part on its own.
 * RelativeOutputPath and ResolveOutputPath turn the output folder and file name into a label and
 * into a final path below the download folder. Most tests are case tables run in a loop under
 * SCOPED_TRACE, comparing exact error messages, with "" standing for success. The path tests pass
 * a per-folder limits function that is fixed, recording, or the real file system's.
 */
#include "download/instruction.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "download/download.h"
#include "support/temp_dir.h"

namespace ferrovane::download {
namespace {

using namespace std::string_literals;

// A decode failure is only a non-fatal expectation that prints the JSON text, so the test goes on
// with the record as it stands and the later check shows what it made of it.
api::DownloadInstruction Decode(std::string_view text) {
  api::DownloadInstruction ins;
  base::Status st = json::DecodeFirst(text, ins);
  EXPECT_TRUE(st.has_value()) << text << ": " << (st ? "" : st.error().Message());
  return ins;
}

// Success maps to "" and failure to its message, so a table can hold the wanted text with ""
// meaning accepted; the two overloads differ only in the result type.
std::string ErrorText(const base::Result<ParsedInstruction>& r) { return r ? "" : r.error().Message(); }
std::string ErrorText(const base::Result<IRCXDCCPlan>& r) { return r ? "" : r.error().Message(); }

// The plan's package when want is positive, else the plan's error.
void ExpectPackage(const base::Result<IRCXDCCPlan>& r, std::int64_t want, const std::string& error) {
  // An ASSERT inside this void helper returns from the helper only, so the caller's loop still
  // runs the next case.
  if (want > 0) {
    ASSERT_TRUE(r.has_value()) << ErrorText(r);
    EXPECT_EQ(r->IRC.Package, want);
  } else {
    EXPECT_EQ(ErrorText(r), error);
  }
}

// A complete irc block that passes every check, spliced into JSON text, so xdcc cases differ only
// in the part under test.
const char* const kIrc = R"("irc":{"host":"irc.example","port":6697,"channel":"#chan","bot":"Bot","package":7})";

// download_path is passed as the second argument of ParseDownloadInstruction, and it is empty in
// every case of the table below.
struct ValidationCase {
  const char* name;
  std::string json;
  std::optional<std::string> download_path;
  std::string want_error;  // empty: accepted
};

// Every rejection text, and the order in which the checks decide.
TEST(ParseDownloadInstructionTest, RejectsWithTheExactTextInCheckOrder) {
  // The table fixes the check order. The file name is checked first, before an unknown mode or a
  // missing irc block. Then comes the URL for single, then the mode, then the irc block, then
  // channel, bot, package, and last port and host. The mode is trimmed (" ftp " is reported as
  // "ftp"), a blank or absent mode means single, and the match is case-sensitive. A host with a
  // missing or negative port fails on the port, while a network alone needs no port.
  const std::vector<ValidationCase> cases = {
      {"no output block", R"({"mode":"single","video_url":"http://x/a"})", {}, "missing output.filename_video"},
      {"blank file name", R"({"video_url":"http://x/a","output":{"filename_video":"  \t"}})", {},
       "missing output.filename_video"},
      {"file name before mode", R"({"mode":"ftp"})", {}, "missing output.filename_video"},
      {"file name before irc block", R"({"mode":"xdcc"})", {}, "missing output.filename_video"},
      {"blank url", R"({"mode":"single","video_url":"   ","output":{"filename_video":"a"}})", {},
       "missing instruction.video_url"},
      {"blank mode is single", R"({"mode":" ","output":{"filename_video":"a"}})", {}, "missing instruction.video_url"},
      {"absent mode is single", R"({"output":{"filename_video":"a"}})", {}, "missing instruction.video_url"},
      {"unknown mode", R"({"mode":" ftp ","output":{"filename_video":"a"}})", {}, "unsupported instruction.mode: ftp"},
      {"mode case counts", R"({"mode":"XDCC","output":{"filename_video":"a"},)" + std::string(kIrc) + "}", {},
       "unsupported instruction.mode: XDCC"},
      {"Single", R"({"mode":"Single","video_url":"http://x","output":{"filename_video":"a"}})", {},
       "unsupported instruction.mode: Single"},
      {"xdcc without irc", R"({"mode":"xdcc","output":{"filename_video":"a"}})", {}, "missing instruction.irc"},
      {"channel", R"({"mode":"xdcc","output":{"filename_video":"a"},"irc":{"channel":" ","bot":" ","package":"x"}})",
       {}, "missing irc.channel"},
      {"bot", R"({"mode":"xdcc","output":{"filename_video":"a"},"irc":{"channel":"#c","bot":" ","package":"x"}})", {},
       "missing irc.bot"},
      {"package before server",
       R"({"mode":"xdcc","output":{"filename_video":"a"},"irc":{"channel":"#c","bot":"b"}})", {},
       "missing irc.package"},
      {"port", R"({"mode":"xdcc","output":{"filename_video":"a"},"irc":{"host":"h","channel":"#c","bot":"b","package":7}})",
       {}, "missing irc.port"},
      {"negative port",
       R"({"mode":"xdcc","output":{"filename_video":"a"},"irc":{"host":"h","port":-1,"channel":"#c","bot":"b","package":7}})",
       {}, "missing irc.port"},
      {"no server",
       R"({"mode":"xdcc","output":{"filename_video":"a"},"irc":{"host":" ","network":" ","channel":"#c","bot":"b","package":7}})",
       {}, "missing irc.host and no legacy network fallback"},
      {"network without port is fine",
       R"({"mode":"xdcc","output":{"filename_video":"a"},"irc":{"network":"irc://n","channel":"#c","bot":"b","package":7}})",
       {}, ""},
      {"xdcc with blanks", R"({"mode":" xdcc ","output":{"filename_video":"a"},)" + std::string(kIrc) + "}", {}, ""},
      {"single", R"({"video_url":" http://x/a ","output":{"filename_video":"a"}})", {}, ""},
  };
  for (const auto& c : cases) {
    // All cases share one EXPECT, so the trace names the failing case.
    SCOPED_TRACE(c.name);
    auto r = ParseDownloadInstruction(Decode(c.json), c.download_path);
    EXPECT_EQ(ErrorText(r), c.want_error);
  }
}

// The record is trimmed of ASCII and Unicode blanks, a blank mode becomes "single", a negative
// expected_size is kept as given, and the quality texts are left untrimmed. The download path is
// unused here because output.dir is not blank.
TEST(ParseDownloadInstructionTest, TrimsAndFillsTheRecord) {
  auto r = ParseDownloadInstruction(
      Decode(R"({"mode":"","video_url":" http://x/a ","expected_size":-5,"dedupe_key":" k ","provider":" p ",)"
             R"("candidate_id":"\u00a0c\u3000","website_url":"\tw\n","quality":{"selected":" 720p ","requested":" hd"},)"
             R"("output":{"dir":" d ","filename_video":" a.mkv ","filename_subtitle":" a.srt "},)" +
             std::string(kIrc) + "}"),
      " /ignored ");
  // ASSERT so that the r-> reads below never touch a failed result.
  ASSERT_TRUE(r.has_value()) << ErrorText(r);
  EXPECT_EQ(r->Mode, "single");
  EXPECT_EQ(r->VideoURL, "http://x/a");
  EXPECT_EQ(r->ExpectedSize, -5);
  EXPECT_EQ(r->Output, (InstructionOutput{"d", "a.mkv", "a.srt"}));
  EXPECT_FALSE(r->IRC.has_value()) << "mode single never carries an IRC target";
  EXPECT_EQ(r->DedupeKey, "k");
  EXPECT_EQ(r->Provider, "p");
  // A no-break space and an ideographic space are trimmed like ASCII blanks.
  EXPECT_EQ(r->CandidateID, "c");
  EXPECT_EQ(r->WebsiteURL, "w");
  // Quality values keep their surrounding spaces, unlike every other text field.
  EXPECT_EQ(r->Quality.Selected, " 720p ");
  EXPECT_EQ(r->Quality.Requested, " hd");
}

// A blank output.dir takes the trimmed download path ("  Movies " gives "Movies"); a missing or
// blank download path leaves it ""; a non-blank dir wins over the download path.
TEST(ParseDownloadInstructionTest, OutputFolderFallsBackToTheDownloadPath) {
  struct Case {
    const char* dir;
    std::optional<std::string> download_path;
    const char* want;
  };
  const Case cases[] = {
      {"   ", "  Movies ", "Movies"},
      {"   ", std::nullopt, ""},
      {"", " ", ""},
      {"Shows", "Movies", "Shows"},
  };
  for (const auto& c : cases) {
    // Built in code, with Mode left at its default; a URL and a file name are enough for it to be
    // accepted.
    api::DownloadInstruction ins;
    ins.VideoURL = "http://x";
    ins.Output = api::InstructionOutput{.Dir = c.dir, .FilenameVideo = "a", .FilenameSubtitle = ""};
    auto r = ParseDownloadInstruction(ins, c.download_path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Output.Dir, c.want) << "dir=" << c.dir;
  }
}

// The package text "  +12 " parses to 12. The download path fills the missing dir. The irc file
// name falls back to the output file name, and with no prerequisites the join list is the channel
// alone.
TEST(ParseDownloadInstructionTest, XdccCarriesThePlan) {
  auto r = ParseDownloadInstruction(
      Decode(R"({"mode":"xdcc","video_url":" u ","output":{"filename_video":" a.mkv "},)"
             R"("irc":{"host":" irc.example ","port":6697,"tls":true,"network":" net ","channel":" #chan ",)"
             R"("bot":" Bot ","package":"  +12 "}})"),
      "Movies");
  ASSERT_TRUE(r.has_value()) << ErrorText(r);
  EXPECT_EQ(r->Mode, "xdcc");
  EXPECT_EQ(r->VideoURL, "u");
  EXPECT_EQ(r->Output.Dir, "Movies");
  ASSERT_TRUE(r->IRC.has_value());
  const IRCInstruction& irc = *r->IRC;
  EXPECT_EQ(irc.Host, "irc.example");
  EXPECT_EQ(irc.Port, 6697);
  EXPECT_TRUE(irc.TLS);
  EXPECT_EQ(irc.Network, "net");
  EXPECT_EQ(irc.Channel, "#chan");
  EXPECT_EQ(irc.Bot, "Bot");
  EXPECT_EQ(irc.Package, 12);
  EXPECT_EQ(irc.Filename, "a.mkv") << "falls back to the output file name";
  EXPECT_EQ(irc.PrerequisiteChannels, std::vector<std::string>{"#chan"});
}

TEST(ParseDownloadInstructionTest, FailureCarriesNoRecord) {
  // With an empty irc block, the channel check is the first to fail, and the result holds no
  // value.
  auto r = ParseDownloadInstruction(Decode(R"({"mode":"xdcc","output":{"filename_video":"a"},"irc":{}})"), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "missing irc.channel");
}

// Called directly, the plan checks its own order: the mode must be exactly xdcc, and an absent
// mode fails here, whereas parsing reads it as single. Then comes the irc block, and then the file
// name, before any irc field. A network with no host or port passes.
TEST(BuildIRCXDCCPlanTest, ChecksOnItsOwn) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"output":{"filename_video":"a"}})", "instruction.mode is not xdcc"},
      {R"({"mode":"single"})", "instruction.mode is not xdcc"},
      {R"({"mode":"xdcc"})", "missing instruction.irc"},
      {R"({"mode":"xdcc","irc":{}})", "missing output.filename_video"},
      {R"({"mode":"xdcc","irc":{"channel":"#c","bot":"b","package":1,"network":"n"},"output":{"filename_video":"a"}})",
       ""},
  };
  // The second argument is an empty download path.
  for (const auto& c : cases) EXPECT_EQ(ErrorText(BuildIRCXDCCPlan(Decode(c.json), {})), c.want) << c.json;
}

// With a blank host, port 0 is kept as it is when a network is given. The irc file name " f " is
// trimmed, and output.dir "d" stays without a download path.
TEST(BuildIRCXDCCPlanTest, PortZeroStaysWhenTheNetworkServes) {
  auto r = BuildIRCXDCCPlan(
      Decode(R"({"mode":"xdcc","output":{"filename_video":"a","dir":"d"},)"
             R"("irc":{"host":"","port":0,"network":"irc.example:6667","channel":"#c","bot":"b","package":7,"filename":" f "}})"),
      std::nullopt);
  ASSERT_TRUE(r.has_value()) << ErrorText(r);
  EXPECT_EQ(r->IRC.Port, 0);
  EXPECT_EQ(r->IRC.Network, "irc.example:6667");
  EXPECT_EQ(r->IRC.Filename, "f");
  EXPECT_EQ(r->Output, (InstructionOutput{"d", "a", ""}));
}

// The pack number by kind: JSON numbers arrive as doubles, texts as texts,
// and code may place integers.
TEST(BuildIRCXDCCPlanTest, PackageByKind) {
  struct Case {
    std::string package;  // JSON text of the value, or "" for the key left out
    std::int64_t want;    // 0: error
    const char* error;
  };
  // JSON numbers must be whole, positive and below 2^63: 12.0 and 1.2e1 pass, 12.5, zeros,
  // negatives and 1e-300 fail. Texts allow one leading "+", surrounding spaces and leading zeros,
  // but only decimal digits, and are checked against the full int64 range. So
  // "9223372036854775807" passes as text but fails as a number. Blank text or null is missing;
  // booleans, arrays and objects are invalid.
  const Case cases[] = {
      {"", 0, "missing irc.package"},
      {"null", 0, "missing irc.package"},
      {"12", 12, ""},
      {"12.0", 12, ""},
      {"1.2e1", 12, ""},
      {"12.5", 0, "invalid irc.package"},
      {"0", 0, "invalid irc.package"},
      {"-0.0", 0, "invalid irc.package"},
      {"-1", 0, "invalid irc.package"},
      {"1e-300", 0, "invalid irc.package"},
      {"9223372036854774784", 9223372036854774784, ""},  // the largest double below 2^63
      {"9223372036854775807", 0, "invalid irc.package"},  // reads as 2^63
      {"9223372036854775808", 0, "invalid irc.package"},
      {"1e19", 0, "invalid irc.package"},
      {"1e400", 0, "invalid irc.package"},  // beyond any double: refused here or by the decoder
      {R"("12")", 12, ""},
      {R"("+12")", 12, ""},
      {R"(" 12 ")", 12, ""},
      {R"("0012")", 12, ""},
      {R"("")", 0, "missing irc.package"},
      {R"("  ")", 0, "missing irc.package"},
      {R"("0")", 0, "invalid irc.package"},
      {R"("-3")", 0, "invalid irc.package"},
      {R"("#12")", 0, "invalid irc.package"},
      {R"("12.0")", 0, "invalid irc.package"},
      {R"("0x0c")", 0, "invalid irc.package"},
      {R"("1 2")", 0, "invalid irc.package"},
      {R"("+")", 0, "invalid irc.package"},
      {R"("++1")", 0, "invalid irc.package"},
      {R"("9223372036854775807")", 9223372036854775807, ""},
      {R"("9223372036854775808")", 0, "invalid irc.package"},
      {R"("-9223372036854775808")", 0, "invalid irc.package"},
      {R"("99999999999999999999999")", 0, "invalid irc.package"},
      {"true", 0, "invalid irc.package"},
      {"false", 0, "invalid irc.package"},
      {"[7]", 0, "invalid irc.package"},
      {R"({"n":7})", 0, "invalid irc.package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("package=" + c.package);
    std::string text = R"({"mode":"xdcc","output":{"filename_video":"a"},"irc":{"network":"n","channel":"#c","bot":"b")";
    // An empty package leaves the key out of the JSON entirely.
    if (!c.package.empty()) text += R"(,"package":)" + c.package;
    text += "}}";
    api::DownloadInstruction ins;
    // Only the 1e400 case may be refused by the decoder, and it is then skipped; any other decode
    // failure fails the test.
    if (!json::DecodeFirst(text, ins)) {
      EXPECT_EQ(c.package, "1e400") << "only the overflowing literal may fail to decode";
      continue;
    }
    ExpectPackage(BuildIRCXDCCPlan(ins, {}), c.want, c.error);
  }
}

// Integers placed from code: positive int64 and int32 pass. An integer zero or a negative one
// counts as missing, and so does a default-constructed value, while the double 0.0 is invalid.
TEST(BuildIRCXDCCPlanTest, PackagePlacedByCodeAsInteger) {
  struct Case {
    json::Value value;
    std::int64_t want;
    const char* error;
  };
  const Case cases[] = {
      {json::Value(std::int64_t{7}), 7, ""},
      {json::Value(std::int32_t{9}), 9, ""},
      {json::Value(std::int64_t{0}), 0, "missing irc.package"},
      {json::Value(std::int64_t{-4}), 0, "missing irc.package"},
      {json::Value(0.0), 0, "invalid irc.package"},  // a number 0 is invalid, an integer 0 missing
      {json::Value(), 0, "missing irc.package"},
  };
  for (const auto& c : cases) {
    api::DownloadInstruction ins;
    ins.Mode = "xdcc";
    ins.Output = api::InstructionOutput{.Dir = "", .FilenameVideo = "a", .FilenameSubtitle = ""};
    // Only what the plan needs is set, with a network so that no host or port is required.
    ins.IRC = api::IRCXDCCInfo{};
    ins.IRC->Network = "n";
    ins.IRC->Channel = "#c";
    ins.IRC->Bot = "b";
    ins.IRC->Package = c.value;
    ExpectPackage(BuildIRCXDCCPlan(ins, {}), c.want, c.error);
  }
}

// The join list: trimmed, blanks dropped, duplicates by Unicode lower case
// (letter by letter, not a full case fold) dropped, the channel last unless
// it already stands in the list.
TEST(BuildIRCXDCCPlanTest, JoinList) {
  struct Case {
    const char* name;
    std::vector<std::string> prerequisites;
    std::string channel;
    std::vector<std::string> want;
  };
  // Trace of "example": " #Help " is trimmed to "#Help", "" is dropped, "#help" lowers to the same
  // text as "#Help" and is dropped, and "#News" is kept. The channel "#news" matches "#News", so
  // it is not appended. Kept entries keep their first spelling. Letter-by-letter lowering maps the
  // Kelvin sign to k and capital sharp s to ß, but never ß to "ss". ΣΟΦΟΣ lowers to σοφοσ, which
  // differs from a final ς, so both entries stay.
  const std::vector<Case> cases = {
      {"none", {}, "#chan", {"#chan"}},
      {"example", {" #Help ", "", "#help", "#News"}, "#news", {"#Help", "#News"}},
      {"channel appended", {"#a", "#b"}, " #c ", {"#a", "#b", "#c"}},
      {"channel earlier keeps place", {"#C", "#a"}, "#c", {"#C", "#a"}},
      {"blank entries", {" ", "\t", "\u3000"}, "#c", {"#c"}},
      {"latin-1", {"#Ünïcode"}, "#üNÏCODE", {"#Ünïcode"}},
      {"cyrillic", {"#КАНАЛ"}, "#канал", {"#КАНАЛ"}},
      {"greek sigma maps, final sigma does not", {"#ΣΟΦΟΣ"}, "#σοφος", {"#ΣΟΦΟΣ", "#σοφος"}},
      {"dotted capital I lowers to i", {"#İSTANBUL"}, "#istanbul", {"#İSTANBUL"}},
      {"kelvin sign lowers to k", {"#\u212Aelvin"}, "#kelvin", {"#\u212Aelvin"}},
      {"capital sharp s", {"#STRA\u1E9E\u0045"}, "#straße", {"#STRA\u1E9E\u0045"}},
      {"sharp s is no ss", {"#strasse"}, "#straße", {"#strasse", "#straße"}},
      {"fullwidth", {"#\uFF21\uFF22"}, "#\uFF41\uFF42", {"#\uFF21\uFF22"}},
      {"outside the BMP", {"#\U00010400"}, "#\U00010428", {"#\U00010400"}},
      {"title case digraph", {"#\u01C5"}, "#\u01C6", {"#\u01C5"}},
      {"lower case stays apart from upper", {"#a"}, "#B", {"#a", "#B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::DownloadInstruction ins;
    ins.Mode = "xdcc";
    ins.Output = api::InstructionOutput{.Dir = "", .FilenameVideo = "a", .FilenameSubtitle = ""};
    ins.IRC = api::IRCXDCCInfo{};
    ins.IRC->Network = "n";
    ins.IRC->Channel = c.channel;
    ins.IRC->Bot = "b";
    // A double, the form in which a decoded JSON number arrives.
    ins.IRC->Package = 1.0;
    ins.IRC->PrerequisiteChannels = c.prerequisites;
    auto r = BuildIRCXDCCPlan(ins, {});
    ASSERT_TRUE(r.has_value()) << ErrorText(r);
    EXPECT_EQ(r->IRC.PrerequisiteChannels, c.want);
  }
}

// Trims both parts, joins them and cleans the result lexically: "." and repeated slashes go, and
// ".." removes the part before it, so "a" + "../../x" gives "../x" and "/.." gives "/". Nothing is
// refused, a leading "/" on the file does not restart the path, and a blank folder returns the
// trimmed file name uncleaned.
TEST(RelativeOutputPathTest, JoinsAndCleansWithoutChecking) {
  struct Case {
    const char* dir;
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      {"", " a.mkv ", "a.mkv"},
      {" ", "a/../b.mkv", "a/../b.mkv"},  // no folder: the file name as given
      {"shows/", "a.mkv", "shows/a.mkv"},
      {"a/b", "../c.mkv", "a/c.mkv"},
      {"/abs", "x", "/abs/x"},
      {"a", "", "a"},
      {"a//b/./", "/c", "a/b/c"},
      {"..", "x", "../x"},
      {"/..", "x", "/x"},
      {"a", "../../x", "../x"},
  };
  for (const auto& c : cases) {
    // The third field is the subtitle name, unused by the join.
    EXPECT_EQ(RelativeOutputPath({c.dir, c.file, ""}), c.want) << "dir=" << c.dir << " file=" << c.file;
  }
}

// The limits of common local file systems, for every folder.
base::PathLimits CommonLimits(std::string_view) { return {.name_max = 255, .path_max = 4096}; }

// The download folder, the job folder and the file are joined lexically, and an absolute part
// never restarts the path. The result is refused with "invalid_output_path" on any NUL byte, on a
// last part that is not a name ("", ".", ".." or a trailing slash), on a climb above the download
// folder, or on a file name ending in ".part", ".part.meta.json" or ".part.meta.json.tmp" in any
// case. "a.part.mkv" ends otherwise and passes.
TEST(ResolveOutputPathTest, JoinsBelowTheDownloadFolderOrRefuses) {
  struct Case {
    std::string download_dir;
    std::string dir;
    std::string file;
    std::string want;  // "" refused with invalid_output_path
  };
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
      // A job's "~" is a name like any other: only the user's own folder
      // setting means the home folder.
      {"/dl", "~", "a.mkv", "/dl/~/a.mkv"},
      {"/dl", "~/x", "a.mkv", "/dl/~/x/a.mkv"},
      {"/dl", "", "~/a.mkv", "/dl/~/a.mkv"},
      {"/dl", "", "~", "/dl/~"},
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
      {"/dl", "", "a.mkv.part.meta.json.TMP", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("dl=" + c.download_dir + " dir=" + c.dir + " file=" + c.file);
    // Common limits, so no case here is decided by length.
    base::Result<OutputPath> got = ResolveOutputPath(c.download_dir, {c.dir, c.file, ""}, CommonLimits);
    if (c.want.empty()) {
      // The streamed message is built only when the assertion fails, so got-> is read only when it
      // holds a value; the same holds for error() below.
      ASSERT_FALSE(got.has_value()) << got->Final;
      EXPECT_EQ(got.error().Message(), "invalid_output_path");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Final, c.want);
      // The label comes from the same join: the job's name below any folder.
      EXPECT_EQ(got->Label, RelativeOutputPath({c.dir, c.file, ""}));
    }
  }
}

// The transfer makes the final file's partial file (".part") beside it: a
// path is refused unless the file system takes its name and path, and every
// folder name the job adds. The partial record (".part.meta.json") need not
// fit: a name whose record cannot be written still downloads, without resume.
TEST(ResolveOutputPathTest, RefusesNamesAndPathsTheFileSystemCannotHold) {
  // 250 bytes plus ".part" is 255, the name limit. Its record name adds ".part.meta.json" for 265
  // bytes, over the limit, yet the name is accepted.
  const std::string partial_fits(255 - 5, 'n');  // the longest name whose partial file fits
  const std::string e_acute = "\xC3\xA9";         // two bytes, one character
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name;
    std::string download_dir;
    std::string dir;
    std::string file;
    base::PathLimits limits;
    bool accepted;
  };
  const base::PathLimits common{.name_max = 255, .path_max = 4096};
  // Traces: 251 bytes + 5 = 256 is refused; 240 + 15 = 255 fits the partial file and its record. A
  // 255-byte folder passes since folders get no suffix, and 256 fails. 126 two-byte characters
  // make 252 + 5 = 257, refused. path_max counts the NUL, so "/dl2/a.mkv.part" needs 16 and fails
  // at 15. Limits left at zero impose none.
  const std::vector<Case> cases = {
      {"a 300-byte name", "/dl", "", std::string(300, 'n'), common, false},
      {"a name whose partial file is one byte too long", "/dl", "", std::string(251, 'n'), common, false},
      {"the longest name whose partial file fits, its record too long", "/dl", "", partial_fits, common, true},
      {"the longest name, in a subfolder", "/dl", "shows", partial_fits, common, true},
      {"a name whose partial file and record fit", "/dl", "", std::string(240, 'n'), common, true},
      {"a subfolder name one byte too long", "/dl", std::string(256, 's'), "a.mkv", common, false},
      {"a deeper subfolder name one byte too long", "/dl", "a/" + std::string(256, 's') + "/b", "a.mkv", common,
       false},
      {"a folder in the file name one byte too long", "/dl", "", std::string(256, 's') + "/a.mkv", common, false},
      {"the longest subfolder name (it has no side files)", "/dl", std::string(255, 's'), "a.mkv", common, true},
      // Each folder name is held to the limit on its own, not the folders
      // together, and every one of them is.
      {"two 200-byte subfolders, each fits", "/dl", std::string(200, 's') + "/" + std::string(200, 't'), "a.mkv",
       common, true},
      {"a 200-byte subfolder, then one of 256 bytes", "/dl", std::string(200, 's') + "/" + std::string(256, 't'),
       "a.mkv", common, false},
      {"a UTF-8 name counted in bytes: 125 characters, 250 bytes", "/dl", "", repeat(e_acute, 125), common, true},
      {"a UTF-8 name counted in bytes: 126 characters, 252 bytes", "/dl", "", repeat(e_acute, 126), common, false},
      // "/dl/a.mkv.part" is 14 bytes, 15 with its terminating NUL.
      {"a partial path that just fits", "/dl", "", "a.mkv", {.name_max = 255, .path_max = 15}, true},
      {"a partial path one byte too long", "/dl", "", "a.mkv", {.name_max = 255, .path_max = 14}, false},
      {"a partial path one byte too long through the folder", "/dl2", "", "a.mkv", {.name_max = 255, .path_max = 15},
       false},
      {"a file system without limits", "/dl", "", std::string(300, 'n'), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    // Records every folder it is asked about and returns the case's limits.
    auto limits_of = [&](std::string_view folder) {
      asked.emplace_back(folder);
      return c.limits;
    };
    base::Result<OutputPath> got = ResolveOutputPath(c.download_dir, {c.dir, c.file, ""}, limits_of);
    if (!c.accepted) {
      // On an unexpected success the compared text shows the accepted path.
      EXPECT_EQ(got ? "accepted: " + got->Final : got.error().Message(), "invalid_output_path");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // For these inputs the resolved path equals a plain join of the three parts.
    EXPECT_EQ(got->Final, base::JoinPath({c.download_dir, c.dir, c.file}));
    // The limits are those of the folder the file goes in.
    EXPECT_EQ(asked, std::vector<std::string>{base::DirOf(got->Final)});
  }
}

// Against the file system the tests run on: the longest name that the
// folder's limits let through takes its partial file, in a subfolder still to
// be made as well; one byte more is refused.
TEST(ResolveOutputPathTest, TheLongestNameThatPassesFitsTheRealFileSystem) {
  testing::TempDir tmp;
  const base::PathLimits limits = base::PathLimitsOf(tmp.path().string());
  // A name limit of 0 means the file system sets none, so there is no longest name to test.
  if (limits.name_max == 0) GTEST_SKIP() << "the file system sets no name limit";
  // The partial file adds ".part", so this is the longest name the limits let through.
  const std::string longest(limits.name_max - std::string(".part").size(), 'n');
  // "" puts the file straight into the temporary folder; "new/sub" does not exist yet when the
  // limits are taken.
  for (const std::string dir : {"", "new/sub"}) {
    SCOPED_TRACE("dir=" + dir);
    base::Result<OutputPath> longer =
        ResolveOutputPath(tmp.path().string(), {dir, longest + "n", ""}, base::PathLimitsOf);
    ASSERT_FALSE(longer.has_value()) << longer->Final;
    EXPECT_EQ(longer.error().Message(), "invalid_output_path");
    base::Result<OutputPath> got = ResolveOutputPath(tmp.path().string(), {dir, longest, ""}, base::PathLimitsOf);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The folders are made before the partial file is created, to show that the accepted name
    // really fits.
    ASSERT_TRUE(base::MakeDirs(base::DirOf(got->Final)));
    base::Result<base::Dir> folder = base::Dir::Open(base::DirOf(got->Final));
    ASSERT_TRUE(folder) << folder.error().Message();
    base::Result<base::Fd> made = folder->OpenOwnFile(PartialPath(longest), base::OwnOpen::kFromZero);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
  }
}

}  // namespace
}  // namespace ferrovane::download
