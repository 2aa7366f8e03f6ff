#include "download/instruction.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <string_view>

#include "base/path.h"
#include "base/text.h"

namespace ferrovane::download {
namespace {

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// ----- Unicode lower-casing, letter by letter (simple case mapping) -----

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

char32_t ToLowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  auto it = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), c,
                             [](char32_t v, const LowerRange& r) { return v < r.first; });
  if (it == std::begin(kLowerRanges)) return c;
  const LowerRange& r = *std::prev(it);
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<int>(c) + r.delta);
}

constexpr char32_t kReplacement = 0xFFFD;

// One code point at s[i]; invalid UTF-8 reads as U+FFFD, one byte long.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n = 0;
  char32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1Fu;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0Fu;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07u;
  } else {
    return kReplacement;
  }
  if (i + n > s.size()) return kReplacement;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b(i + k) & 0x3Fu);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  len = n;
  return cp;
}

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

std::string LowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    char32_t c = DecodeRune(s, i, len);
    AppendRune(out, ToLowerRune(c));
    i += len;
  }
  return out;
}

// ----- pack number -----

// A decimal integer: digits only, leading zeros allowed, one optional sign,
// within the signed 64-bit range.
std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated as a magnitude, so the most negative value fits too.
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t limit = negative ? kMaxPositive + 1 : kMaxPositive;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(ch - '0');
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (negative) return v == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

base::Result<std::int64_t> ParseRequiredPackage(const json::Value& value) {
  if (value.IsNull()) return base::Fail("missing irc.package");
  if (const double* d = value.AsDouble()) {
    // 2^63 itself is out of range; comparing before converting keeps the
    // conversion defined.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (!(*d > 0) || !(*d < kTwoTo63) || std::trunc(*d) != *d) return base::Fail("invalid irc.package");
    return static_cast<std::int64_t>(*d);
  }
  if (const std::int64_t* i = value.AsInt()) {
    if (*i <= 0) return base::Fail("missing irc.package");
    return *i;
  }
  if (const std::string* s = value.AsString()) {
    std::string_view t = base::TrimSpace(*s);
    if (t.empty()) return base::Fail("missing irc.package");
    std::optional<std::int64_t> n = ParseDecimal(t);
    if (!n || *n <= 0) return base::Fail("invalid irc.package");
    return *n;
  }
  return base::Fail("invalid irc.package");
}

// The output target: the instruction's own, its folder falling back to the
// payload's download path.
InstructionOutput OutputOf(const api::DownloadInstruction& ins, const std::optional<std::string>& download_path) {
  InstructionOutput out;
  if (ins.Output) {
    out.Dir = Trim(ins.Output->Dir);
    out.FilenameVideo = Trim(ins.Output->FilenameVideo);
    out.FilenameSubtitle = Trim(ins.Output->FilenameSubtitle);
  }
  if (out.Dir.empty() && download_path) out.Dir = Trim(*download_path);
  return out;
}

}  // namespace

base::Result<IRCXDCCPlan> BuildIRCXDCCPlan(const api::DownloadInstruction& ins,
                                           const std::optional<std::string>& download_path) {
  if (base::TrimSpace(ins.Mode) != "xdcc") return base::Fail("instruction.mode is not xdcc");
  if (!ins.IRC) return base::Fail("missing instruction.irc");
  InstructionOutput output = OutputOf(ins, download_path);
  if (output.FilenameVideo.empty()) return base::Fail("missing output.filename_video");

  const api::IRCXDCCInfo& src = *ins.IRC;
  IRCInstruction irc;
  irc.Host = Trim(src.Host);
  irc.Network = Trim(src.Network);
  irc.Channel = Trim(src.Channel);
  irc.Bot = Trim(src.Bot);
  irc.Filename = Trim(src.Filename);
  irc.Port = src.Port;
  irc.TLS = src.TLS;
  if (irc.Filename.empty()) irc.Filename = output.FilenameVideo;

  if (irc.Channel.empty()) return base::Fail("missing irc.channel");
  if (irc.Bot.empty()) return base::Fail("missing irc.bot");
  base::Result<std::int64_t> package = ParseRequiredPackage(src.Package);
  if (!package) return std::unexpected(package.error());
  irc.Package = *package;

  if (!irc.Host.empty()) {
    if (irc.Port <= 0) return base::Fail("missing irc.port");
  } else if (irc.Network.empty()) {
    return base::Fail("missing irc.host and no legacy network fallback");
  }

  std::set<std::string, std::less<>> taken;
  for (const std::string& entry : src.PrerequisiteChannels) {
    std::string ch = Trim(entry);
    if (ch.empty()) continue;
    if (!taken.insert(LowerUnicode(ch)).second) continue;
    irc.PrerequisiteChannels.push_back(std::move(ch));
  }
  if (taken.insert(LowerUnicode(irc.Channel)).second) irc.PrerequisiteChannels.push_back(irc.Channel);

  return IRCXDCCPlan{.IRC = std::move(irc), .Output = std::move(output)};
}

base::Result<ParsedInstruction> ParseDownloadInstruction(const api::DownloadInstruction& ins,
                                                         const std::optional<std::string>& download_path) {
  std::string mode = Trim(ins.Mode);
  if (mode.empty()) mode = "single";
  InstructionOutput output = OutputOf(ins, download_path);
  if (output.FilenameVideo.empty()) return base::Fail("missing output.filename_video");

  ParsedInstruction p;
  p.Mode = mode;
  p.VideoURL = Trim(ins.VideoURL);
  p.ExpectedSize = ins.ExpectedSize;
  p.Output = std::move(output);
  p.DedupeKey = Trim(ins.DedupeKey);
  p.Provider = Trim(ins.Provider);
  p.CandidateID = Trim(ins.CandidateID);
  p.WebsiteURL = Trim(ins.WebsiteURL);
  p.Quality = ins.Quality;

  if (mode == "xdcc") {
    base::Result<IRCXDCCPlan> plan = BuildIRCXDCCPlan(ins, download_path);
    if (!plan) return std::unexpected(plan.error());
    p.IRC = std::move(plan->IRC);
    p.Output = std::move(plan->Output);
    return p;
  }
  if (mode == "single") {
    if (p.VideoURL.empty()) return base::Fail("missing instruction.video_url");
    return p;
  }
  return base::Fail(fmt::format("unsupported instruction.mode: {}", mode));
}

std::string RelativeOutputPath(const InstructionOutput& output) {
  std::string_view dir = base::TrimSpace(output.Dir);
  std::string_view file = base::TrimSpace(output.FilenameVideo);
  if (dir.empty()) return std::string(file);
  return base::JoinPath({dir, file});
}

}  // namespace ferrovane::download
