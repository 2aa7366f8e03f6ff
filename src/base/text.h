#pragma once
// Text helpers shared by every component.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferrovane::base {

// True for the Unicode White_Space code points.
bool IsUnicodeSpace(char32_t c);
// Strips leading and trailing Unicode white space; inner white space and
// invalid UTF-8 stay as they are.
std::string_view TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);

// s with the ASCII letters in lower case; other bytes stay as they are.
std::string ToLowerASCII(std::string_view s);

// True when s ends with lower_suffix, ASCII letters in s compared without case.
bool EndsWithFoldASCII(std::string_view s, std::string_view lower_suffix);

// The longest wait we ever take from a seconds value: a day. Server and
// settings values beyond it are treated as "a very long time" rather than
// overflowing into zero or a negative duration.
inline constexpr std::int64_t kMaxSeconds = 24 * 60 * 60;
// Seconds to a duration, clamped to [0, kMaxSeconds].
std::chrono::nanoseconds SaturatingSeconds(std::int64_t seconds);
std::chrono::nanoseconds SaturatingSeconds(double seconds);

// Go-style quoting (strconv.Quote) for the few messages that quote a value.
std::string Quote(std::string_view s);

// True when s holds a byte that must never reach a header or a protocol line:
// CR, LF, NUL, other controls below 0x20 except tab, or DEL.
bool HasControlChar(std::string_view s);

}  // namespace ferrovane::base
