#include "webui/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/text.h"

namespace ferrovane::webui::detail {

namespace {

bool IsPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool IsIPv4(const std::string& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& s) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

}  // namespace

bool IsAllowedHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) return false;
    return IsIPv6(std::string(host.substr(1, close - 1)));
  }
  std::string_view name = host;
  if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!IsPort(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  std::string lower = base::ToLowerASCII(name);
  return lower == "localhost" || IsIPv4(lower);
}

bool IsCrossSite(const Provenance& p) {
  if (p.sec_fetch_site) {
    std::string site = base::ToLowerASCII(*p.sec_fetch_site);
    if (site != "same-origin" && site != "none") return true;
  }
  const std::string own = "http://" + base::ToLowerASCII(p.host);
  return std::any_of(p.origins.begin(), p.origins.end(), [&](const std::string& o) { return base::ToLowerASCII(o) != own; });
}

}  // namespace ferrovane::webui::detail
