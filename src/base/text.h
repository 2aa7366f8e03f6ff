#pragma once
// Text helpers shared by every component: UTF-8 decoding with one rule for
// invalid bytes, Unicode case folding, ASCII case helpers, white space,
// quoting.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferrovane::base {

// ----- UTF-8 -----
//
// One rule for invalid UTF-8 everywhere: a byte that does not begin a
// well-formed sequence (a stray continuation byte, a lead byte without all of
// its continuation bytes, an overlong form, a surrogate, a value above
// U+10FFFF) is invalid on its own. It decodes as one byte long, and decoding
// goes on at the next byte. What an invalid byte then becomes is the
// caller's choice: ToValidUTF8 takes it as a parameter; the case helpers
// below read it as U+FFFD.

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t value = 0;    // the code point; kReplacementChar for an invalid byte
  std::size_t size = 0;  // bytes taken: 1 to 4; 1 for an invalid byte
  bool valid = false;    // false for an invalid byte (a well-formed U+FFFD is valid)
};

// The code point that begins at s[i]; i must be below s.size().
Rune DecodeRune(std::string_view s, std::size_t i);
// Appends c in UTF-8; c must be a code point outside the surrogates.
void AppendRune(std::string& out, char32_t c);
bool IsValidUTF8(std::string_view s);
// s with every invalid byte replaced by replacement (U+FFFD by default, or
// for instance "" to drop such bytes or "?" for a plain-ASCII stand-in).
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");

// ----- Unicode case -----

// How letters that differ only in case are made alike.
enum class CaseRule {
  // Unicode simple case folding: all letters of one case class become one
  // (K, k and the Kelvin sign; S, s and long s; Σ, σ and final ς; µ and μ).
  // The Turkish dotted capital İ and dotless ı stay apart from i and I.
  kFold,
  // The Unicode simple lower-case mapping, letter by letter: capitals become
  // their small letter (İ becomes i); small letters stay as they are, so
  // long s and final ς stay apart from s and σ.
  kLower,
};

// c made alike under rule; anything that is not a letter stays as it is.
char32_t FoldRune(char32_t c, CaseRule rule = CaseRule::kFold);
// s with every letter made alike under rule, and every invalid byte as U+FFFD.
std::string FoldCase(std::string_view s, CaseRule rule = CaseRule::kFold);
// True when a and b differ at most in letter case under rule; an invalid
// byte counts as U+FFFD on either side.
bool EqualFold(std::string_view a, std::string_view b, CaseRule rule = CaseRule::kFold);

// ----- ASCII case -----
// Only the letters A-Z and a-z change; every other byte (UTF-8 included)
// stays as it is, whatever the locale.

constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// True when a and b differ at most in the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// True when s ends with lower_suffix, ASCII letters in s compared without case.
bool EndsWithFoldASCII(std::string_view s, std::string_view lower_suffix);

// ----- White space -----

// True for the Unicode White_Space code points.
bool IsUnicodeSpace(char32_t c);
// Strips leading and trailing Unicode white space; inner white space and
// invalid UTF-8 stay as they are.
std::string_view TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);

// The longest wait we ever take from a seconds value: a day. Server and
// settings values beyond it are treated as "a very long time" rather than
// overflowing into zero or a negative duration.
inline constexpr std::int64_t kMaxSeconds = 24 * 60 * 60;
// Seconds to a duration, clamped to [0, kMaxSeconds].
std::chrono::nanoseconds SaturatingSeconds(std::int64_t seconds);
std::chrono::nanoseconds SaturatingSeconds(double seconds);

// Go-style quoting (strconv.Quote) for the few messages that quote a value;
// an invalid byte is written as \xNN.
std::string Quote(std::string_view s);

// ----- Outside text in logs and on the status page -----
//
// Text that comes from outside (a job server's error body, a file name, a
// URL, an IRC or DCC text, an error message that carries one) is shown on one
// line and at a bounded length: OneLine escapes what could break or fake a
// line and cuts what is too long, with a visible mark.
//
// Escapes: line feed, carriage return and tab as \n, \r, \t; every other C0
// control and DEL as \xNN (\x1b, \x00); C1 controls, the line and paragraph
// separators and the bidirectional overrides and isolates as \uNNNN; each
// invalid UTF-8 byte as \xNN. A backslash stays as it is, so that a value
// quoted (and escaped) once is not escaped twice. Valid UTF-8 passes unchanged.
//
// Cut: when the result would be longer than its bound, it ends in
// "… (N bytes cut)", N counting the bytes of s left out. A cut falls between
// whole characters and whole escapes, never inside either.

// The longest one log line may be, its prefix and line feed included.
inline constexpr std::size_t kMaxLogLineBytes = 4096;
// The longest an outside text may be inside a log line or in a status field.
inline constexpr std::size_t kMaxShownTextBytes = 1024;

// True for the code points OneLine escapes: C0 and C1 controls, DEL, the
// line and paragraph separators and the bidirectional overrides and isolates.
bool BreaksLine(char32_t c);
// s escaped and cut as described above: at most max_bytes bytes (for a
// bound of at least 40), one line, valid UTF-8.
std::string OneLine(std::string_view s, std::size_t max_bytes = kMaxShownTextBytes);
// The longest prefix of s of at most max_bytes bytes that does not end
// inside a UTF-8 sequence.
std::string_view PrefixWithin(std::string_view s, std::size_t max_bytes);

// True when s holds a byte that must never reach a header or a protocol line:
// CR, LF, NUL, other controls below 0x20 except tab, or DEL.
bool HasControlChar(std::string_view s);

}  // namespace ferrovane::base
