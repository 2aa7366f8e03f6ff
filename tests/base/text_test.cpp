#include "base/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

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

TEST(TextTest, ToLowerASCIIChangesOnlyASCIILetters) {
  EXPECT_EQ(ToLowerASCII("AMD64 Arm64 x86_64"), "amd64 arm64 x86_64");
  EXPECT_EQ(ToLowerASCII(""), "");
  // UTF-8 and other bytes stay as they are, whatever the locale.
  EXPECT_EQ(ToLowerASCII("\u00c4\u00d6 \xC9 TRUE"), "\u00c4\u00d6 \xC9 true");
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

}  // namespace
}  // namespace ferrovane::base
