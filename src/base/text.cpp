/*
 * Unicode text helpers over UTF-8 byte strings: decoding and encoding code points, checking and
 * repairing UTF-8, lower-casing and simple case folding from tables, trimming white space,
 * Go-style quoting, one-line display within a byte budget, and seconds turned into saturated
 * nanoseconds. DecodeRune is the shared step: each routine that walks text decodes one code point
 * at a time and advances by its size, which is 1 for an invalid byte, so every loop makes progress
 * and resumes at the next byte. FoldRune layers a small exception table on ToLowerRune, and
 * OneLine builds its output through AppendShown and BreaksLine.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace ferrovane::base {
namespace {

// One run of code points sharing a lower-case offset: c in [first, last] maps to c + delta only
// when c - first is a multiple of stride. The table must stay sorted by first and free of
// overlaps, because ToLowerRune binary-searches it.
struct LowerRange {
  char32_t first;
  char32_t last;
  char32_t stride;  // 1: every code point in the range, 2: every other one
  int delta;
};

// Upper-case letters and their simple lower-case mappings (Unicode 14).
constexpr LowerRange kLowerRanges[] = {
    {0x41, 0x5A, 1, 32}, {0xC0, 0xD6, 1, 32}, {0xD8, 0xDE, 1, 32}, {0x100, 0x12E, 2, 1},
    {0x130, 0x130, 1, -199}, {0x132, 0x136, 2, 1}, {0x139, 0x147, 2, 1}, {0x14A, 0x176, 2, 1},
    {0x178, 0x178, 1, -121}, {0x179, 0x17D, 2, 1}, {0x181, 0x181, 1, 210}, {0x182, 0x184, 2, 1},
    {0x186, 0x186, 1, 206}, {0x187, 0x187, 1, 1}, {0x189, 0x18A, 1, 205}, {0x18B, 0x18B, 1, 1},
    {0x18E, 0x18E, 1, 79}, {0x18F, 0x18F, 1, 202}, {0x190, 0x190, 1, 203}, {0x191, 0x191, 1, 1},
    {0x193, 0x193, 1, 205}, {0x194, 0x194, 1, 207}, {0x196, 0x196, 1, 211}, {0x197, 0x197, 1, 209},
    {0x198, 0x198, 1, 1}, {0x19C, 0x19C, 1, 211}, {0x19D, 0x19D, 1, 213}, {0x19F, 0x19F, 1, 214},
    {0x1A0, 0x1A4, 2, 1}, {0x1A6, 0x1A6, 1, 218}, {0x1A7, 0x1A7, 1, 1}, {0x1A9, 0x1A9, 1, 218},
    {0x1AC, 0x1AC, 1, 1}, {0x1AE, 0x1AE, 1, 218}, {0x1AF, 0x1AF, 1, 1}, {0x1B1, 0x1B2, 1, 217},
    {0x1B3, 0x1B5, 2, 1}, {0x1B7, 0x1B7, 1, 219}, {0x1B8, 0x1B8, 1, 1}, {0x1BC, 0x1BC, 1, 1},
    {0x1C4, 0x1C4, 1, 2}, {0x1C5, 0x1C5, 1, 1}, {0x1C7, 0x1C7, 1, 2}, {0x1C8, 0x1C8, 1, 1},
    {0x1CA, 0x1CA, 1, 2}, {0x1CB, 0x1DB, 2, 1}, {0x1DE, 0x1EE, 2, 1}, {0x1F1, 0x1F1, 1, 2},
    {0x1F2, 0x1F4, 2, 1}, {0x1F6, 0x1F6, 1, -97}, {0x1F7, 0x1F7, 1, -56}, {0x1F8, 0x21E, 2, 1},
    {0x220, 0x220, 1, -130}, {0x222, 0x232, 2, 1}, {0x23A, 0x23A, 1, 10795}, {0x23B, 0x23B, 1, 1},
    {0x23D, 0x23D, 1, -163}, {0x23E, 0x23E, 1, 10792}, {0x241, 0x241, 1, 1}, {0x243, 0x243, 1, -195},
    {0x244, 0x244, 1, 69}, {0x245, 0x245, 1, 71}, {0x246, 0x24E, 2, 1}, {0x370, 0x372, 2, 1},
    {0x376, 0x376, 1, 1}, {0x37F, 0x37F, 1, 116}, {0x386, 0x386, 1, 38}, {0x388, 0x38A, 1, 37},
    {0x38C, 0x38C, 1, 64}, {0x38E, 0x38F, 1, 63}, {0x391, 0x3A1, 1, 32}, {0x3A3, 0x3AB, 1, 32},
    {0x3CF, 0x3CF, 1, 8}, {0x3D8, 0x3EE, 2, 1}, {0x3F4, 0x3F4, 1, -60}, {0x3F7, 0x3F7, 1, 1},
    {0x3F9, 0x3F9, 1, -7}, {0x3FA, 0x3FA, 1, 1}, {0x3FD, 0x3FF, 1, -130}, {0x400, 0x40F, 1, 80},
    {0x410, 0x42F, 1, 32}, {0x460, 0x480, 2, 1}, {0x48A, 0x4BE, 2, 1}, {0x4C0, 0x4C0, 1, 15},
    {0x4C1, 0x4CD, 2, 1}, {0x4D0, 0x52E, 2, 1}, {0x531, 0x556, 1, 48}, {0x10A0, 0x10C5, 1, 7264},
    {0x10C7, 0x10C7, 1, 7264}, {0x10CD, 0x10CD, 1, 7264}, {0x13A0, 0x13EF, 1, 38864}, {0x13F0, 0x13F5, 1, 8},
    {0x1C90, 0x1CBA, 1, -3008}, {0x1CBD, 0x1CBF, 1, -3008}, {0x1E00, 0x1E94, 2, 1}, {0x1E9E, 0x1E9E, 1, -7615},
    {0x1EA0, 0x1EFE, 2, 1}, {0x1F08, 0x1F0F, 1, -8}, {0x1F18, 0x1F1D, 1, -8}, {0x1F28, 0x1F2F, 1, -8},
    {0x1F38, 0x1F3F, 1, -8}, {0x1F48, 0x1F4D, 1, -8}, {0x1F59, 0x1F5F, 2, -8}, {0x1F68, 0x1F6F, 1, -8},
    {0x1F88, 0x1F8F, 1, -8}, {0x1F98, 0x1F9F, 1, -8}, {0x1FA8, 0x1FAF, 1, -8}, {0x1FB8, 0x1FB9, 1, -8},
    {0x1FBA, 0x1FBB, 1, -74}, {0x1FBC, 0x1FBC, 1, -9}, {0x1FC8, 0x1FCB, 1, -86}, {0x1FCC, 0x1FCC, 1, -9},
    {0x1FD8, 0x1FD9, 1, -8}, {0x1FDA, 0x1FDB, 1, -100}, {0x1FE8, 0x1FE9, 1, -8}, {0x1FEA, 0x1FEB, 1, -112},
    {0x1FEC, 0x1FEC, 1, -7}, {0x1FF8, 0x1FF9, 1, -128}, {0x1FFA, 0x1FFB, 1, -126}, {0x1FFC, 0x1FFC, 1, -9},
    {0x2126, 0x2126, 1, -7517}, {0x212A, 0x212A, 1, -8383}, {0x212B, 0x212B, 1, -8262},
    {0x2132, 0x2132, 1, 28}, {0x2160, 0x216F, 1, 16}, {0x2183, 0x2183, 1, 1}, {0x24B6, 0x24CF, 1, 26},
    {0x2C00, 0x2C2F, 1, 48}, {0x2C60, 0x2C60, 1, 1}, {0x2C62, 0x2C62, 1, -10743}, {0x2C63, 0x2C63, 1, -3814},
    {0x2C64, 0x2C64, 1, -10727}, {0x2C67, 0x2C6B, 2, 1}, {0x2C6D, 0x2C6D, 1, -10780},
    {0x2C6E, 0x2C6E, 1, -10749}, {0x2C6F, 0x2C6F, 1, -10783}, {0x2C70, 0x2C70, 1, -10782},
    {0x2C72, 0x2C72, 1, 1}, {0x2C75, 0x2C75, 1, 1}, {0x2C7E, 0x2C7F, 1, -10815}, {0x2C80, 0x2CE2, 2, 1},
    {0x2CEB, 0x2CED, 2, 1}, {0x2CF2, 0x2CF2, 1, 1}, {0xA640, 0xA66C, 2, 1}, {0xA680, 0xA69A, 2, 1},
    {0xA722, 0xA72E, 2, 1}, {0xA732, 0xA76E, 2, 1}, {0xA779, 0xA77B, 2, 1}, {0xA77D, 0xA77D, 1, -35332},
    {0xA77E, 0xA786, 2, 1}, {0xA78B, 0xA78B, 1, 1}, {0xA78D, 0xA78D, 1, -42280}, {0xA790, 0xA792, 2, 1},
    {0xA796, 0xA7A8, 2, 1}, {0xA7AA, 0xA7AA, 1, -42308}, {0xA7AB, 0xA7AB, 1, -42319},
    {0xA7AC, 0xA7AC, 1, -42315}, {0xA7AD, 0xA7AD, 1, -42305}, {0xA7AE, 0xA7AE, 1, -42308},
    {0xA7B0, 0xA7B0, 1, -42258}, {0xA7B1, 0xA7B1, 1, -42282}, {0xA7B2, 0xA7B2, 1, -42261},
    {0xA7B3, 0xA7B3, 1, 928}, {0xA7B4, 0xA7C2, 2, 1}, {0xA7C4, 0xA7C4, 1, -48}, {0xA7C5, 0xA7C5, 1, -42307},
    {0xA7C6, 0xA7C6, 1, -35384}, {0xA7C7, 0xA7C9, 2, 1}, {0xA7D0, 0xA7D0, 1, 1}, {0xA7D6, 0xA7D8, 2, 1},
    {0xA7F5, 0xA7F5, 1, 1}, {0xFF21, 0xFF3A, 1, 32}, {0x10400, 0x10427, 1, 40}, {0x104B0, 0x104D3, 1, 40},
    {0x10570, 0x1057A, 1, 39}, {0x1057C, 0x1058A, 1, 39}, {0x1058C, 0x10592, 1, 39}, {0x10594, 0x10595, 1, 39},
    {0x10C80, 0x10CB2, 1, 64}, {0x118A0, 0x118BF, 1, 32}, {0x16E40, 0x16E5F, 1, 32}, {0x1E900, 0x1E921, 1, 34},
};

// ASCII goes through ToLowerASCII; otherwise upper_bound finds the first range starting after c,
// so the range before it is the only candidate. With {0x100, 0x12E, 2, 1}, 0x102 gives offset 2, a
// multiple of the stride, and maps to 0x103, while 0x101 has offset 1 and comes back unchanged.
char32_t ToLowerRune(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(ToLowerASCII(static_cast<char>(c)));
  auto it = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), c,
                             [](char32_t v, const LowerRange& r) { return v < r.first; });
  // c lies below the first range's start, so it has no mapping.
  if (it == std::begin(kLowerRanges)) return c;
  const LowerRange& r = *std::prev(it);
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<int>(c) + r.delta);
}

// Simple case folding is derived from the lower-case mapping above: the
// same classes as the standard's simple folding (Unicode 14), each named by
// a small letter. It differs from lower-casing only in these small letters,
// which fold into another small letter of their class, and in the Turkish
// dotted capital I, which folds to itself.
struct FoldPair {
  char32_t from;
  char32_t to;
};
// Must stay sorted by from: FoldRune looks it up with lower_bound.
constexpr FoldPair kFoldToOtherSmall[] = {
    {0x00B5, 0x03BC}, {0x017F, 0x0073}, {0x0345, 0x03B9}, {0x03C2, 0x03C3}, {0x03D0, 0x03B2}, {0x03D1, 0x03B8},
    {0x03D5, 0x03C6}, {0x03D6, 0x03C0}, {0x03F0, 0x03BA}, {0x03F1, 0x03C1}, {0x03F5, 0x03B5}, {0x1C80, 0x0432},
    {0x1C81, 0x0434}, {0x1C82, 0x043E}, {0x1C83, 0x0441}, {0x1C84, 0x0442}, {0x1C85, 0x0442}, {0x1C86, 0x044A},
    {0x1C87, 0x0463}, {0x1C88, 0xA64B}, {0x1E9B, 0x1E61}, {0x1FBE, 0x03B9},
};
// Under kFold FoldRune returns this code point unchanged rather than lowering it through
// kLowerRanges.
constexpr char32_t kCapitalIWithDot = 0x0130;

// Format characters (Unicode category Cf).
bool IsFormatChar(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  // Scanned linearly, so order does not matter here; only Quote asks.
  static constexpr Range kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const Range& r : kFormat) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

}  // namespace

// Takes a decoded code point, not a byte: 0x85 and 0xA0 here mean U+0085 and U+00A0. The listed
// cases plus U+2000 through U+200A count as space.
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Requires i < s.size(); s[i] is read unchecked. An invalid sequence gives the replacement
// character with size 1, so callers skip one byte and try again at the next. Lone continuation
// bytes, C0, C1 and F5 to FF fall into the last branch. Example: E2 82 AC starts with cp = 2, then
// (2 << 6) | 2 = 130, then (130 << 6) | 0x2C = 8364, which is U+20AC.
Rune DecodeRune(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return {c, 1, true};
  constexpr Rune kInvalid{kReplacementChar, 1, false};
  // The second byte's range rules out overlong forms (E0, F0), surrogates
  // (ED) and values above U+10FFFF (F4) before anything is accumulated.
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // A sequence cut off by the end of s is invalid as a whole; each of its remaining bytes is then
  // tried on its own.
  if (i + n > s.size()) return kInvalid;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char b = at(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n, true};
}

// The length is chosen by value alone; callers pass values DecodeRune or the fold tables produced.
// Example: 0xE9 gives 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | 0x29 = 0xA9.
void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// An empty string is valid.
bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

// Each invalid byte is replaced on its own: a final E2 82 missing its third byte yields two
// replacements. An empty replacement drops invalid bytes.
std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      out.append(replacement);
    }
    i += r.size;
  }
  return out;
}

char32_t FoldRune(char32_t c, CaseRule rule) {
  if (c < 0x80) return ToLowerRune(c);
  if (rule == CaseRule::kFold) {
    if (c == kCapitalIWithDot) return c;
    auto it = std::lower_bound(std::begin(kFoldToOtherSmall), std::end(kFoldToOtherSmall), c,
                               [](const FoldPair& p, char32_t v) { return p.from < v; });
    if (it != std::end(kFoldToOtherSmall) && it->from == c) return it->to;
  }
  return ToLowerRune(c);
}

// Invalid bytes decode to U+FFFD and are written as its three bytes, so the result can be longer
// than s and the reserve is only a hint.
std::string FoldCase(std::string_view s, CaseRule rule) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    AppendRune(out, FoldRune(r.value, rule));
    i += r.size;
  }
  return out;
}

// Compares code point by code point, folding only when the raw values differ, so the two sides may
// match with different byte lengths. Every invalid byte decodes to U+FFFD, so any two invalid
// bytes, or an invalid byte and a literal U+FFFD, compare equal. The result is true only when both
// strings are used up together.
bool EqualFold(std::string_view a, std::string_view b, CaseRule rule) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Rune ra = DecodeRune(a, i);
    const Rune rb = DecodeRune(b, j);
    if (ra.value != rb.value && FoldRune(ra.value, rule) != FoldRune(rb.value, rule)) return false;
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

// Byte by byte; strings of different lengths never match.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ToLowerASCII(x) == ToLowerASCII(y); });
}

// Both sides are lowered by EqualFoldASCII, so the suffix's own case does not matter.
bool EndsWithFoldASCII(std::string_view s, std::string_view lower_suffix) {
  return s.size() >= lower_suffix.size() && EqualFoldASCII(s.substr(s.size() - lower_suffix.size()), lower_suffix);
}

// Returns a view into s, with no copy, so it is valid only as long as s is. Trimming stops at the
// first invalid byte from either side.
std::string_view TrimSpace(std::string_view s) {
  // From the front.
  std::size_t start = 0;
  while (start < s.size()) {
    const Rune r = DecodeRune(s, start);
    if (!r.valid || !IsUnicodeSpace(r.value)) break;
    start += r.size;
  }
  // From the back: find the start of the last code point each time.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    const Rune r = DecodeRune(s, k);
    if (!r.valid || k + r.size != end || !IsUnicodeSpace(r.value)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Zero or negative gives zero; anything above kMaxSeconds is clamped to it.
std::chrono::nanoseconds SaturatingSeconds(std::int64_t seconds) {
  if (seconds <= 0) return std::chrono::nanoseconds::zero();
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  return std::chrono::seconds(seconds);
}

// Rounds to the nearest nanosecond: 1.5 gives 1500000000 ns.
std::chrono::nanoseconds SaturatingSeconds(double seconds) {
  if (!(seconds > 0)) return std::chrono::nanoseconds::zero();  // also NaN
  if (seconds >= static_cast<double>(kMaxSeconds)) return std::chrono::seconds(kMaxSeconds);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

// Wraps s in double quotes, escaping in Go's style. Invalid bytes become \x escapes one byte at a
// time; printable characters, non-ASCII ones included, are copied as their original bytes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    const char32_t cp = r.value;
    const std::size_t n = r.size;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Controls without a short escape become \x, e.g. 0x1B as \x1b. In the next test, (cp &
        // 0xFFFE) == 0xFFFE catches the last two code points of every plane, such as U+1FFFE and
        // U+1FFFF.
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if ((cp >= 0x80 && cp < 0xA0) || (cp > 0x7F && IsUnicodeSpace(cp)) || IsFormatChar(cp) ||
                   (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000 ||         // private use
                   (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) {  // noncharacters
          // Not printable in Go's sense (controls, separators other than the
          // ASCII blank, format and private-use characters, noncharacters):
          // written as an escape. Unassigned code points stand as they are.
          out += cp > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(cp))
                             : fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// True for C0 controls (tab included), DEL, C1 controls, the line and paragraph separators and the
// bidirectional embedding, override and isolate controls.
bool BreaksLine(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

namespace {

// An ellipsis and the count; the mark grows with the number of digits.
std::string CutMark(std::size_t cut_bytes) { return fmt::format("\u2026 ({} bytes cut)", cut_bytes); }

// Appends the code point or invalid byte at s[i] as OneLine shows it.
void AppendShown(std::string& out, std::string_view s, std::size_t i, const Rune& r) {
  if (!r.valid) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
  } else if (!BreaksLine(r.value)) {
    out.append(s.substr(i, r.size));
  } else if (r.value == '\n') {
    out += "\\n";
  } else if (r.value == '\r') {
    out += "\\r";
  } else if (r.value == '\t') {
    out += "\\t";
  } else if (r.value < 0x80) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.value));
  } else {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.value));
  }
}

}  // namespace

// Text whose escaped form fits max_bytes comes back whole. Otherwise the output is cut at the last
// point still leaving mark_room, then the mark is appended, so it stays within max_bytes. Example:
// max_bytes 20 and a 1000-byte s give the 20-byte mark "… (1000 bytes cut)"; mark_room is 20 and
// keep_limit 0, so the result is the mark alone.
std::string OneLine(std::string_view s, std::size_t max_bytes) {
  // Room for the longest mark this text can need: it never cuts more bytes
  // than s has.
  const std::size_t mark_room = CutMark(s.size()).size();
  // Guards against unsigned underflow when the budget is smaller than the mark.
  const std::size_t keep_limit = max_bytes > mark_room ? max_bytes - mark_room : 0;
  std::string out;
  out.reserve(std::min(s.size(), max_bytes));
  // The last place where a cut still leaves room for the mark: bytes of out,
  // bytes of s taken.
  std::size_t kept_out = 0, kept_in = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    AppendShown(out, s, i, r);
    i += r.size;
    // The cut point moves only while out is within keep_limit; characters added past it are kept
    // only if the text ends before out exceeds max_bytes.
    if (out.size() <= keep_limit) {
      kept_out = out.size();
      kept_in = i;
    } else if (out.size() > max_bytes) {
      // Stops at once: escaping the rest of a huge text would cost its size.
      out.resize(kept_out);
      out += CutMark(s.size() - kept_in);
      return out;
    }
  }
  return out;
}

// At most max_bytes bytes, never ending inside a multi-byte sequence. s[cut] is the first excluded
// byte and exists because s is longer than max_bytes. Example: C3 A9 with max_bytes 1 finds s[1] a
// continuation byte, backs to 0 and returns an empty view.
std::string_view PrefixWithin(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t cut = max_bytes;
  // Back over continuation bytes to the start of the sequence cut through.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// Checks bytes, not code points: tab is allowed but newline counts, and bytes from 0x80 up never
// count, so C1 controls encoded in UTF-8 are not reported.
bool HasControlChar(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

}  // namespace ferrovane::base
