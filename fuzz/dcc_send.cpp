// The bot's CTCP DCC SEND offer line and its address and number fields.
// Properties: no crash, leak or undefined behaviour; an accepted offer can be
// dialled (a usable address, a port from 1 to 65535); the address parser
// agrees with a reference reading of dotted and decimal addresses; the number
// parser agrees with strtoll.

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "download/dcc.h"
#include "fuzz.h"

namespace download = ferrovane::download;
namespace base = ferrovane::base;

namespace {

// Reference: optional sign and decimal digits, nothing else, within int64.
std::optional<std::int64_t> ReferenceInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string z(s);
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(z.c_str(), &end, 10);
  if (errno == ERANGE || end != z.c_str() + z.size()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Reference for the plain forms: a decimal number below 2^32, or four dotted
// decimal parts of 0 to 255 without leading zeros. nullopt when the text is
// neither (another form, such as an IPv4-mapped IPv6 text, may still parse).
std::optional<std::array<std::uint8_t, 4>> ReferenceIP(std::string_view s) {
  s = base::TrimSpace(s);
  auto all_digits = [](std::string_view p) {
    if (p.empty()) return false;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (all_digits(s)) {
    std::size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    std::string_view sig = s.substr(i);
    if (sig.size() > 10) return std::nullopt;
    std::uint64_t v = std::stoull(std::string(sig));
    if (v > 0xFFFFFFFFu) return std::nullopt;
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  }
  auto parts = fuzz::Split(s, '.');
  if (parts.size() != 4) return std::nullopt;
  std::array<std::uint8_t, 4> out{};
  for (std::size_t k = 0; k < 4; ++k) {
    std::string_view p = parts[k];
    if (!all_digits(p) || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    int v = std::stoi(std::string(p));
    if (v > 255) return std::nullopt;
    out[k] = static_cast<std::uint8_t>(v);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Text(data, size);

  auto offer = download::parseDCCSendLine(text);
  if (offer) {
    FUZZ_CHECK(offer->Port >= 1 && offer->Port <= 65535, "offer with port " + std::to_string(offer->Port));
    const auto& ip = offer->IP;
    FUZZ_CHECK(!(ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0), "offer from 0.0.0.0");
    FUZZ_CHECK(!(ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255), "offer from the broadcast address");
    FUZZ_CHECK(!(ip[0] >= 224 && ip[0] <= 239), "offer from a multicast address");
    // The offer sits between the first and the last 0x01 of the line.
    FUZZ_CHECK(text.find('\x01') != text.rfind('\x01'), "offer without a CTCP frame");
  }

  auto ip = download::parseDCCIP(text);
  if (auto ref = ReferenceIP(text)) {
    FUZZ_CHECK(ip.has_value() && *ip == *ref, "address parser disagrees with the reference: " + std::string(text));
  } else if (ip) {
    // Only the IPv4-mapped IPv6 form parses beyond the reference.
    FUZZ_CHECK(std::string_view(base::TrimSpace(text)).find(':') != std::string_view::npos,
               "address parser accepts " + std::string(text));
  }

  auto n = download::parseDecimalInt64(text);
  auto ref = ReferenceInt64(text);
  FUZZ_CHECK(n.has_value() == ref.has_value(), "number parser disagrees about " + std::string(text));
  if (n) FUZZ_CHECK(*n == *ref, "number parser reads another value from " + std::string(text));
  return 0;
}
