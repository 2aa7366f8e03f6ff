#include "base/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/heap_count.h"

namespace ferrovane::base {
namespace {

using namespace std::chrono_literals;

struct TrimCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(TextTest, TrimSpaceStripsUnicodeWhiteSpaceOnlyAtTheEnds) {
  const TrimCase cases[] = {
      {"empty", "", ""},
      {"only ascii blanks", " \t\r\n\v\f ", ""},
      {"ascii around", "  a b  ", "a b"},
      {"cr before lf", "line\r\n", "line"},
      {"lone cr", "line\r", "line"},
      {"no-break space", "\xC2\xA0x\xC2\xA0", "x"},
      {"next line U+0085", "\xC2\x85x\xC2\x85", "x"},
      {"ideographic space U+3000", "\xE3\x80\x80x\xE3\x80\x80", "x"},
      {"line separator U+2028", "\xE2\x80\xA8x\xE2\x80\xA8", "x"},
      {"paragraph separator U+2029", "x\xE2\x80\xA9", "x"},
      {"en quad to hair space", "\xE2\x80\x80\xE2\x80\x8Ax", "x"},
      {"narrow no-break U+202F", "x\xE2\x80\xAF", "x"},
      {"ogham space U+1680", "\xE1\x9A\x80x", "x"},
      {"mixed kinds", " \xC2\xA0\t\xE3\x80\x80x y\xE2\x80\xA8\r\n", "x y"},
      {"inner white space stays", "a\xC2\xA0\xE3\x80\x80 b", "a\xC2\xA0\xE3\x80\x80 b"},
      {"zero-width space is not white space", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"byte order mark is not white space", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"invalid byte kept, blanks trimmed", " \xFFx\xFF ", "\xFFx\xFF"},
      {"lone continuation byte is not a no-break space", "x \xA0", "x \xA0"},
      {"truncated U+3000 is kept", "x \xE3\x80", "x \xE3\x80"},
      {"overlong blank is not a blank", "\xC0\xA0x", "\xC0\xA0x"},
      {"only a no-break space", "\xC2\xA0", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(TrimSpace(c.in)), c.want) << c.name;
    EXPECT_EQ(IsBlank(c.in), c.want.empty()) << c.name;
  }
}

TEST(TextTest, ASCIICaseHelpersChangeOnlyASCIILetters) {
  EXPECT_EQ(ToLowerASCII("AMD64 Arm64 x86_64"), "amd64 arm64 x86_64");
  EXPECT_EQ(ToUpperASCII("client_shutdown @[`{"), "CLIENT_SHUTDOWN @[`{");
  EXPECT_EQ(ToLowerASCII(""), "");
  // UTF-8 and other bytes stay as they are, whatever the locale.
  EXPECT_EQ(ToLowerASCII("\u00c4\u00d6 \xC9 TRUE"), "\u00c4\u00d6 \xC9 true");
  EXPECT_EQ(ToUpperASCII("\u00e4\u00f6 \xE9 true"), "\u00e4\u00f6 \xE9 TRUE");

  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"@[`{", "@[`{", true},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"abc", "abcd", false},
      {"\u00c4", "\u00e4", false},  // no Unicode folding here
      {"\xC9", "\xE9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.equal);
  }
  EXPECT_TRUE(EndsWithFoldASCII("movie.PART", ".part"));
  EXPECT_TRUE(EndsWithFoldASCII(".part", ".part"));
  EXPECT_FALSE(EndsWithFoldASCII("part", ".part"));
  EXPECT_FALSE(EndsWithFoldASCII("movie.p\xC3\x81rt", ".part"));
}

// One rule for invalid UTF-8: a byte that does not begin a well-formed
// sequence is invalid on its own and decoding goes on at the next byte.
TEST(TextTest, DecodeRuneTakesEachInvalidByteAlone) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<char32_t> runes;  // kReplacementChar for each invalid byte
    std::vector<bool> valid;
  };
  const char32_t R = kReplacementChar;
  const Case cases[] = {
      {"ascii", "a\x7f", {'a', 0x7F}, {true, true}},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0xE9, 0x20AC, 0x1F600}, {true, true, true}},
      {"edges of the range", "\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", {0x80, 0xFFFF, 0x10FFFF}, {true, true, true}},
      {"well-formed U+FFFD is valid", "\xEF\xBF\xBD", {R}, {true}},
      {"stray continuation byte", "\x80" "a", {R, 'a'}, {false, true}},
      {"overlong two-byte form", "\xC0\xAF", {R, R}, {false, false}},
      {"overlong three-byte form", "\xE0\x80\xAF", {R, R, R}, {false, false, false}},
      {"overlong four-byte form", "\xF0\x8F\xBF\xBF", {R, R, R, R}, {false, false, false, false}},
      {"surrogate", "\xED\xA0\x80", {R, R, R}, {false, false, false}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}, {false, false, false, false}},
      {"lead byte F5 and above", "\xF5\xFF", {R, R}, {false, false}},
      {"truncated sequence, then ascii", "\xE2\x82x", {R, R, 'x'}, {false, false, true}},
      {"truncated at the end", "x\xF0\x9F\x98", {'x', R, R, R}, {true, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char32_t> runes;
    std::vector<bool> valid;
    for (std::size_t i = 0; i < c.in.size();) {
      const Rune r = DecodeRune(c.in, i);
      runes.push_back(r.value);
      valid.push_back(r.valid);
      ASSERT_TRUE(r.valid || r.size == 1);
      i += r.size;
    }
    EXPECT_EQ(runes, c.runes);
    EXPECT_EQ(valid, c.valid);
    const bool all_valid = std::ranges::all_of(c.valid, [](bool v) { return v; });
    EXPECT_EQ(IsValidUTF8(c.in), all_valid);
    // Valid text encodes back to the same bytes.
    if (all_valid) {
      std::string back;
      for (char32_t r : c.runes) AppendRune(back, r);
      EXPECT_EQ(back, c.in);
    }
  }
}

TEST(TextTest, ToValidUTF8ReplacesEachInvalidByteWithTheCallersChoice) {
  struct Case {
    std::string in, replacement, want;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "\xEF\xBF\xBD", "caf\xC3\xA9"},
      {"a\xFF" "b", "\xEF\xBF\xBD", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82x", "\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBDx"},  // each byte of a truncated sequence
      {"\xC0\xAF", "?", "??"},
      {"a\x80\x80" "b", "", "ab"},
      {"", "?", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(ToValidUTF8(c.in, c.replacement), c.want);
  }
  EXPECT_EQ(ToValidUTF8("\xFF"), "\xEF\xBF\xBD");  // U+FFFD unless told otherwise
}

// Simple case folding makes all members of a case class one; the lower-case
// mapping only takes capitals to their small letter.
TEST(TextTest, CaseRulesFoldOrLowerLetterByLetter) {
  struct Case {
    const char* name;
    std::string a, b;
    bool fold_equal, lower_equal;
  };
  const Case cases[] = {
      {"ascii", "CLIENT_REVOKED_OR_MISSING", "client_revoked_or_missing", true, true},
      {"latin-1", "\xC3\x84RGER", "\xC3\xA4rger", true, true},
      {"greek", "\xCE\xA3\xCE\x97", "\xCF\x83\xCE\xB7", true, true},
      {"cyrillic", "\xD0\x96", "\xD0\xB6", true, true},
      {"fullwidth", "\xEF\xBC\xA1", "\xEF\xBD\x81", true, true},
      {"deseret, four bytes", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true, true},
      {"kelvin sign and k", "\xE2\x84\xAA", "k", true, true},
      {"long s and S", "\xC5\xBF", "S", true, false},
      {"final sigma and sigma", "\xCF\x82", "\xCF\x83", true, false},
      {"micro sign and mu", "\xC2\xB5", "\xCE\xBC", true, false},
      {"dotted capital I and i", "\xC4\xB0", "i", false, true},
      {"dotless i and I", "\xC4\xB1", "I", false, false},
      {"sharp s and capital sharp s", "\xC3\x9F", "\xE1\xBA\x9E", true, true},
      {"sharp s is not ss", "\xC3\x9F", "ss", false, false},
      {"cherokee", "\xE1\x8E\xA0", "\xEA\xAD\xB0", true, true},
      {"titlecase digraph", "\xC7\x85", "\xC7\x86", true, true},
      {"no case", "#\xE6\x97\xA5-1", "#\xE6\x97\xA5-1", true, true},
      {"different letters", "a", "b", false, false},
      {"prefix only", "abc", "ab", false, false},
      {"invalid bytes read as U+FFFD", "#\xFF", "#\xFE", true, true},
      {"invalid byte and well-formed U+FFFD", "\xFF", "\xEF\xBF\xBD", true, true},
      {"a sequence differs from its bytes", "\xC3\xA9", "\xC3", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EqualFold(c.a, c.b), c.fold_equal);
    EXPECT_EQ(EqualFold(c.b, c.a), c.fold_equal);
    EXPECT_EQ(EqualFold(c.a, c.b, CaseRule::kLower), c.lower_equal);
    EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.fold_equal);
    EXPECT_EQ(FoldCase(c.a, CaseRule::kLower) == FoldCase(c.b, CaseRule::kLower), c.lower_equal);
  }
  EXPECT_EQ(FoldCase("#Help \xCE\xA3\xC4\xB0", CaseRule::kLower), "#help \xCF\x83i");
  EXPECT_EQ(FoldCase("#Help \xCE\xA3\xC4\xB0"), "#help \xCF\x83\xC4\xB0");
  EXPECT_EQ(FoldCase("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(TextTest, SaturatingSecondsNeverOverflowsIntoZeroOrNegative) {
  constexpr auto kMax = std::chrono::seconds(kMaxSeconds);
  EXPECT_EQ(kMax, std::chrono::hours(24));  // the cap is one day

  struct IntCase {
    std::int64_t in;
    std::chrono::nanoseconds want;
  };
  const IntCase ints[] = {
      {std::numeric_limits<std::int64_t>::min(), 0ns},
      {-1, 0ns},
      {0, 0ns},
      {1, 1s},
      {20, 20s},
      {kMaxSeconds, kMax},
      {kMaxSeconds + 1, kMax},
      {9'223'372'037, kMax},  // would overflow a nanosecond count
      {std::numeric_limits<std::int64_t>::max(), kMax},
  };
  for (const auto& c : ints) EXPECT_EQ(SaturatingSeconds(c.in), c.want) << c.in;

  struct DoubleCase {
    double in;
    std::chrono::nanoseconds want;
  };
  const DoubleCase doubles[] = {
      {-1.5, 0ns},
      {0.0, 0ns},
      {std::numeric_limits<double>::quiet_NaN(), 0ns},
      {0.25, 250ms},
      {1.5, 1500ms},
      {1e300, kMax},
      {std::numeric_limits<double>::infinity(), kMax},
  };
  for (const auto& c : doubles) EXPECT_EQ(SaturatingSeconds(c.in), c.want) << c.in;
}

// Quoted as a double-quoted Go literal: printable characters (the ASCII blank
// and non-ASCII letters and marks included) stand as they are, everything
// else is escaped.
TEST(TextTest, QuoteEscapesWhatIsNotPrintable) {
  const TrimCase cases[] = {
      {"plain", "file.bin", "\"file.bin\""},
      {"ascii blank stays", "a b", "\"a b\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other controls and DEL", std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {"invalid bytes", "\xff\xc0\xa0", "\"\\xff\\xc0\\xa0\""},
      {"printable non-ascii stays", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""},
      {"C1 control", "\xC2\x85", "\"\\u0085\""},
      {"no-break space", "a\xC2\xA0" "b", "\"a\\u00a0b\""},
      {"ideographic space", "\xE3\x80\x80", "\"\\u3000\""},
      {"en quad and hair space", "\xE2\x80\x80\xE2\x80\x8A", "\"\\u2000\\u200a\""},
      {"line separator", "\xE2\x80\xA8", "\"\\u2028\""},
      {"soft hyphen", "\xC2\xAD", "\"\\u00ad\""},
      {"zero-width space and joiners", "\xE2\x80\x8B\xE2\x80\x8D", "\"\\u200b\\u200d\""},
      {"bidi override", "\xE2\x80\xAE", "\"\\u202e\""},
      {"word joiner", "\xE2\x81\xA0", "\"\\u2060\""},
      {"byte order mark", "\xEF\xBB\xBF", "\"\\ufeff\""},
      {"arabic number sign", "\xD8\x80", "\"\\u0600\""},
      {"private use", "\xEE\x80\x80", "\"\\ue000\""},
      {"supplementary private use", "\xF3\xB0\x80\x80", "\"\\U000f0000\""},
      {"language tag", "\xF3\xA0\x80\x81", "\"\\U000e0001\""},
      {"noncharacters", "\xEF\xB7\x90\xEF\xBF\xBF", "\"\\ufdd0\\uffff\""},
      {"replacement character stays", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"combining mark stays", "e\xCC\x81", "\"e\xCC\x81\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.name;
}

// Outside text on one line at a bounded length: what breaks or fakes a line
// escaped, valid UTF-8 as it is, a cut marked and never inside a character or
// an escape.
TEST(TextTest, OneLineEscapesAndCutsOutsideText) {
  const std::string mib(1 << 20, 'a');
  // 1200 bytes of two-byte letters; a cut at 101 - 20 (the mark) would fall
  // inside one.
  std::string umlauts;
  for (int i = 0; i < 600; ++i) umlauts += "\xC3\xA4";
  std::string newlines(100, '\n');
  struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "file.bin", 1024, "file.bin"},
      {"valid UTF-8 unchanged", "Gr\xC3\xBC\xC3\x9F" "e J\xC3\xB6rg \xE6\x97\xA5 \xF0\x9F\x98\x80", 1024,
       "Gr\xC3\xBC\xC3\x9F" "e J\xC3\xB6rg \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"a name with LF, CR, ESC, NUL and invalid UTF-8",
       std::string("x\n2026/01/01 00:00:00 y\r\x1b[2J\0z\xFF\xC3", 32), 1024,
       "x\\n2026/01/01 00:00:00 y\\r\\x1b[2J\\x00z\\xff\\xc3"},
      {"tab, DEL, C1, separators and bidi controls", "a\tb\x7f\xC2\x85\xE2\x80\xA8\xE2\x80\xAE\xE2\x81\xA9", 1024,
       "a\\tb\\x7f\\u0085\\u2028\\u202e\\u2069"},
      {"backslash and quotes stay", "C:\\dir \"x\"", 1024, "C:\\dir \"x\""},
      {"exactly the bound", std::string(100, 'a'), 100, std::string(100, 'a')},
      {"one byte over the bound", std::string(101, 'a'), 100, std::string(81, 'a') + "\u2026 (20 bytes cut)"},
      {"1 MiB", mib, 1024, std::string(1001, 'a') + "\u2026 (1047575 bytes cut)"},
      {"cut at a character boundary", umlauts, 101, umlauts.substr(0, 80) + "\u2026 (1120 bytes cut)"},
      {"cut between escapes", newlines, 40, "\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n" + std::string("\u2026 (90 bytes cut)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = OneLine(c.in, c.max);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), c.max);
    EXPECT_TRUE(IsValidUTF8(got));
    EXPECT_EQ(got.find_first_of(std::string("\n\r\0", 3)), std::string::npos);
  }
  EXPECT_EQ(OneLine(mib).size(), kMaxShownTextBytes);
}

// Each class OneLine escapes, pinned at its first and last member and at the
// code points just beside it, which pass as they are: C0 controls (LF, CR and
// tab by name), DEL and the C1 controls (one run, U+007F..U+009F), the line
// and paragraph separators with the bidirectional overrides after them
// (U+2028..U+202E), the bidirectional isolates (U+2066..U+2069), and bytes
// that are not valid UTF-8, each alone.
TEST(TextTest, OneLineEscapesEachClassFromItsFirstToItsLastMemberAndNothingBeside) {
  struct Case {
    std::string in;
    std::string want;  // between "<" and ">"
  };
  auto cp = [](char32_t c, std::string want) {
    Case out{"", std::move(want)};
    AppendRune(out.in, c);
    if (out.want.empty()) out.want = out.in;  // passes unchanged
    return out;
  };
  const Case cases[] = {
      // C0 controls.
      cp(0x00, "\\x00"),
      cp(0x08, "\\x08"),
      cp(0x09, "\\t"),
      cp(0x0A, "\\n"),
      cp(0x0B, "\\x0b"),
      cp(0x0C, "\\x0c"),
      cp(0x0D, "\\r"),
      cp(0x0E, "\\x0e"),
      cp(0x1F, "\\x1f"),
      cp(0x20, ""),
      // DEL and the C1 controls.
      cp(0x7E, ""),
      cp(0x7F, "\\x7f"),
      cp(0x80, "\\u0080"),
      cp(0x9F, "\\u009f"),
      cp(0xA0, ""),
      // Line and paragraph separators, then the bidirectional overrides.
      cp(0x2027, ""),
      cp(0x2028, "\\u2028"),
      cp(0x2029, "\\u2029"),
      cp(0x202A, "\\u202a"),
      cp(0x202E, "\\u202e"),
      cp(0x202F, ""),
      // The bidirectional isolates.
      cp(0x2065, ""),
      cp(0x2066, "\\u2066"),
      cp(0x2069, "\\u2069"),
      cp(0x206A, ""),
      // The ends of valid UTF-8 pass; every byte of what is not valid is
      // shown alone.
      cp(0x10FFFF, ""),
      {"\x80", "\\x80"},
      {"\xC0\x80", "\\xc0\\x80"},
      {"\xC2", "\\xc2"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xE2\x80" "a", "\\xe2\\x80" "a"},
      {"\xFF", "\\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(OneLine("<" + c.in + ">"), "<" + c.want + ">");
  }
}

// A text megabytes long costs no more than the bound, however it escapes:
// OneLine stops at the bound, so neither what it returns (its capacity, which
// whoever keeps the text keeps too) nor what it holds on its way grows with
// the input. Escaping the whole text and cutting afterwards gives the same
// bytes at a cost of megabytes.
TEST(TextTest, OneLineOfAHugeTextHoldsAndReturnsNoMoreThanItsBound) {
  constexpr std::size_t kHuge = 4 << 20;
  struct Case {
    const char* name;
    std::string in;
  };
  const Case cases[] = {
      {"plain", std::string(kHuge, 'a')},
      {"line feeds, each shown in two bytes", std::string(kHuge, '\n')},
      {"invalid bytes, each shown in four", std::string(kHuge, '\xff')},
  };
  for (const Case& c : cases) {
    for (const std::size_t max : {kMaxShownTextBytes, kMaxLogLineBytes}) {
      SCOPED_TRACE(std::string(c.name) + ", bound " + std::to_string(max));
      std::string got;
      std::int64_t peak = 0;
      {
        ferrovane::testing::HeapCount count;
        got = OneLine(c.in, max);
        peak = count.Peak();
      }
      EXPECT_LE(got.size(), max);
      EXPECT_LE(got.capacity(), 4 * max) << "what a caller that keeps the text keeps";
      if (ferrovane::testing::HeapCount::Counting()) {
        EXPECT_LE(peak, static_cast<std::int64_t>(4 * max)) << "bytes held at once while escaping";
      }
    }
  }
}

TEST(TextTest, PrefixWithinNeverEndsInsideACharacter) {
  const std::string s = "a\xC3\xA4\xE2\x82\xAC";  // a, ä, €
  const std::size_t want[] = {0, 1, 1, 3, 3, 3, 6, 6};
  for (std::size_t max = 0; max < std::size(want); ++max) {
    EXPECT_EQ(PrefixWithin(s, max), s.substr(0, want[max])) << max;
  }
}

}  // namespace
}  // namespace ferrovane::base
