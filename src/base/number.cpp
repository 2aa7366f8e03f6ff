/*
 * Reads the number in two passes: the whole text is checked for form first (sign, digits only,
 * leading zeros), and only then are the digits added into an unsigned magnitude, which is signed
 * and checked against the rule's range.
 */
#include "base/number.h"

namespace ferrovane::base {

std::expected<std::int64_t, DecimalError> ParseDecimal(std::string_view text, const DecimalRule& rule) {
  std::string_view digits = text;
  bool negative = false;
  if (rule.sign && !digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(DecimalError::kSyntax);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(DecimalError::kSyntax);
  }
  if (!rule.leading_zeros && digits.size() > 1 && digits.front() == '0') return std::unexpected(DecimalError::kSyntax);

  // The magnitude, capped just above what any int64 needs, so that the most
  // negative value fits and a long run of digits cannot wrap around.
  constexpr std::uint64_t kCap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Rejects exactly when magnitude * 10 + d would pass kCap (2^63): at magnitude
    // 922337203685477580, d = 8 gives kCap itself, while d = 9 fails since (kCap - 9) / 10 is one
    // less.
    if (magnitude > (kCap - d) / 10) return std::unexpected(DecimalError::kRange);
    magnitude = magnitude * 10 + d;
  }
  std::int64_t value;
  if (negative) {
    // A magnitude of kCap is only the int64 minimum, whose negation cannot be formed from a
    // positive int64.
    value = magnitude == kCap ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude == kCap) return std::unexpected(DecimalError::kRange);
    value = static_cast<std::int64_t>(magnitude);
  }
  if (value < rule.min || value > rule.max) return std::unexpected(DecimalError::kRange);
  return value;
}

}  // namespace ferrovane::base
