#pragma once
// The checks that keep web pages in the user's browser away from the loopback
// control server: a Host that names this machine by address or "localhost"
// (so a DNS-rebound name never gets an answer), and no state-changing request
// that the browser marks as sent by another site (cross-site request forgery).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::webui::detail {

// True for "localhost", an IPv4 literal or a bracketed IPv6 literal, each
// with or without ":port" (letter case does not matter).
bool IsAllowedHost(std::string_view host);

// What a request says about where it comes from.
struct Provenance {
  std::optional<std::string> sec_fetch_site;  // the Sec-Fetch-Site header, when sent
  std::vector<std::string> origins;           // every Origin header sent
  std::string host;                           // the (already allowed) Host header
};

// True when the browser says another site sent the request: Sec-Fetch-Site
// other than "same-origin" or "none", or an Origin other than this server's
// own "http://" + Host. Requests without either (curl, scripts) pass.
bool IsCrossSite(const Provenance& p);

// The page may run its own inline script and style and talk to this server
// only; no other page may frame it.
inline constexpr std::string_view kPageSecurityPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace ferrovane::webui::detail
