#pragma once
// The one strict decimal integer reader. Callers differ in what they accept
// (a sign, leading zeros, the range), so those are its parameters; what it
// never accepts is anything else: no white space (trim first where a caller
// allows it), no base prefix, no digit separators, no fraction or exponent.
//
//   auto port = base::ParseDecimal(text, {.min = 1, .max = 65535});
//   auto n = base::ParseDecimal(text, {.sign = true});

#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

namespace ferrovane::base {

struct DecimalRule {
  // One leading '+' or '-' may stand before the digits ("-0" reads as 0).
  bool sign = false;
  // "007" reads as 7; when false, a number of two or more digits must not
  // begin with '0' (a lone "0" is fine).
  bool leading_zeros = true;
  // The accepted range, both ends included.
  std::int64_t min = 0;
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
};

enum class DecimalError {
  kSyntax,  // not of the form the rule allows (also empty, or a sign alone)
  kRange,   // of the right form, but outside [min, max]
};

// The value of text read under rule. The form is judged before the range,
// so "99999999999999999999x" is a syntax error.
std::expected<std::int64_t, DecimalError> ParseDecimal(std::string_view text, const DecimalRule& rule);

// Rules several callers share.
// Optional sign, the whole signed 64-bit range.
inline constexpr DecimalRule kSignedInt64{.sign = true, .min = std::numeric_limits<std::int64_t>::min()};
// Digits only, 0 up to the signed 64-bit maximum: byte counts and offsets.
inline constexpr DecimalRule kCount{};

}  // namespace ferrovane::base
