/*
 * Checks ParseDecimal against a table of texts, each read under one DecimalRule and expected to
 * give either a value or a given DecimalError. The rows cover digits up to the int64 bounds, forms
 * no rule allows, signs, narrowed ranges and refused leading zeros.
 */
#include "base/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace ferrovane::base {
namespace {

// The magnitude of kMin, 9223372036854775808, is one above kMax, so the "int64 minimum" row can
// only pass if that magnitude is never held as a positive int64; under kCount the same digits give
// kRange.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Each case is read under one rule; want is the value, or the error.
struct Case {
  const char* name;
  std::string text;
  DecimalRule rule;
  std::optional<std::int64_t> want;
  // Rows that give only nullopt expect kSyntax; this field is checked only when want is empty.
  DecimalError error = DecimalError::kSyntax;
};

TEST(NumberTest, ParseDecimalReadsOnlyTheFormsItsRuleAllows) {
  constexpr DecimalRule kPort{.min = 0, .max = 65535};
  // With a sign allowed and min 1, "0" and "-1" are well formed but fail with kRange, not kSyntax.
  constexpr DecimalRule kSignedPort{.sign = true, .min = 1, .max = 65535};
  // Refusing leading zeros still reads a lone "0"; "01" and "00" fail as syntax.
  constexpr DecimalRule kOctet{.leading_zeros = false, .max = 255};
  // Twenty nines followed by "x" expect kSyntax: a bad form wins over an overflow already seen in
  // the digits.
  const Case cases[] = {
      // Digits.
      {"plain", "12", kCount, 12},
      {"zero", "0", kCount, 0},
      {"leading zeros", "007", kCount, 7},
      {"int64 maximum", "9223372036854775807", kCount, kMax},
      {"one above the maximum", "9223372036854775808", kCount, std::nullopt, DecimalError::kRange},
      {"far beyond uint64", "123456789012345678901234567890", kCount, std::nullopt, DecimalError::kRange},
      // Forms no rule allows.
      {"empty", "", kSignedInt64, std::nullopt},
      {"blank around", " 12", kSignedInt64, std::nullopt},
      {"blank after", "12 ", kSignedInt64, std::nullopt},
      {"fraction", "12.0", kSignedInt64, std::nullopt},
      {"exponent", "1e3", kSignedInt64, std::nullopt},
      {"hex prefix", "0x0c", kSignedInt64, std::nullopt},
      {"separator", "1_000", kSignedInt64, std::nullopt},
      {"non-ASCII digit", "\xD9\xA1", kSignedInt64, std::nullopt},
      {"the form counts before the range", "99999999999999999999x", kSignedInt64, std::nullopt},
      // Signs.
      {"sign not allowed", "+12", kCount, std::nullopt},
      {"minus not allowed", "-0", kCount, std::nullopt},
      {"plus", "+12", kSignedInt64, 12},
      {"minus", "-12", kSignedInt64, -12},
      {"minus zero", "-0", kSignedInt64, 0},
      {"sign alone", "-", kSignedInt64, std::nullopt},
      {"two signs", "+-1", kSignedInt64, std::nullopt},
      {"int64 minimum", "-9223372036854775808", kSignedInt64, kMin},
      {"one below the minimum", "-9223372036854775809", kSignedInt64, std::nullopt, DecimalError::kRange},
      {"sign and leading zeros", "-007", kSignedInt64, -7},
      // Ranges.
      {"port maximum", "65535", kPort, 65535},
      {"port above", "65536", kPort, std::nullopt, DecimalError::kRange},
      {"port with many zeros", "000080", kPort, 80},
      {"signed port", "+6667", kSignedPort, 6667},
      {"signed port zero", "0", kSignedPort, std::nullopt, DecimalError::kRange},
      {"signed port negative", "-1", kSignedPort, std::nullopt, DecimalError::kRange},
      // Leading zeros.
      {"octet", "255", kOctet, 255},
      {"octet zero", "0", kOctet, 0},
      {"octet leading zero", "01", kOctet, std::nullopt},
      {"octet zeros", "00", kOctet, std::nullopt},
      {"octet above", "256", kOctet, std::nullopt, DecimalError::kRange},
  };
  // An ASSERT failure ends the whole test at the first bad row, and SCOPED_TRACE tags each failure
  // with its row name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDecimal(c.text, c.rule);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      // The streamed *got is evaluated only when this assertion fails, which means a value was
      // produced, so an error is never dereferenced.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace ferrovane::base
