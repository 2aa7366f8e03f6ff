/*
 * Checks a request's Host and provenance headers for the loopback server. IsAllowedHost parses the
 * host and its optional port and accepts only "localhost" or an address literal. IsCrossSite flags
 * a request whose Sec-Fetch-Site or any Origin points elsewhere.
 */
#include "webui/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/net.h"
#include "base/text.h"

namespace ferrovane::webui::detail {

namespace {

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
  base::Result<base::HostPort> split = base::SplitHostPort(host, base::PortPart::kOptional);
  if (!split || (split->port && !base::ParsePort(*split->port))) return false;
  const std::string name(split->host);
  // A bracketed host passes only as an IPv6 literal; "localhost" and IPv4 are never accepted in
  // brackets.
  if (host.starts_with('[')) return IsIPv6(name);
  const std::string lower = base::ToLowerASCII(name);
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
