/*
 * Checks the request guard and the page helpers as pure functions, each against a table of inputs
 * and expected answers. IsAllowedHost judges a Host header value. IsCrossSite judges a Provenance
 * built from the fetch-metadata value, the Origin values and the Host. The page helpers accept
 * only a template with a single title placeholder and render it with an escaped title.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webui/guard.h"
#include "webui/page.h"

namespace ferrovane::webui::detail {
namespace {

// Accepted hosts are loopback names and literals with or without a port, names in any case, and
// other literal IPv4 or bracketed IPv6 addresses. Refused hosts include empty values, names that
// merely contain a loopback name, short or hex IPv4 forms, unbracketed IPv6, broken brackets,
// empty, negative, too large or repeated ports, spaces and zone ids.
TEST(WebuiGuard, HostTable) {
  struct Case {
    std::string host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.0.0.1:23324", true},
      {"localhost", true},
      {"localhost:23324", true},
      {"LOCALHOST:1", true},
      {"[::1]", true},
      {"[::1]:23324", true},
      {"[fe80::1]:80", true},
      {"10.1.2.3:8080", true},
      {"", false},
      {"evil.example", false},
      {"evil.example:23324", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io:23324", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[evil.example]:80", false},
      {"localhost:", false},
      {"localhost:65536", false},
      {"localhost:123456", false},
      {"localhost:-1", false},
      {"localhost:80:80", false},
      {"local host", false},
      {"127.0.0.1 ", false},
      {"[::1%25eth0]:80", false},
  };
  for (const Case& c : cases) {
    // The quotes make the empty and trailing-space cases readable in failure output.
    EXPECT_EQ(IsAllowedHost(c.host), c.allowed) << "'" << c.host << "'";
  }
}

TEST(WebuiGuard, CrossSiteTable) {
  struct Case {
    Provenance p;
    bool cross;
  };
  // A request passes when the fetch-metadata value is absent, same-origin or none and there is no
  // Origin, or exactly the own origin compared without case. Any other origin, a trailing slash,
  // https, null, an empty value, or one foreign value among several makes it cross-site.
  const std::vector<Case> cases = {
      {{std::nullopt, {}, "127.0.0.1:23324"}, false},
      {{std::nullopt, {"http://127.0.0.1:23324"}, "127.0.0.1:23324"}, false},
      {{std::nullopt, {"HTTP://LOCALHOST:23324"}, "localhost:23324"}, false},
      {{std::nullopt, {"http://[::1]:23324"}, "[::1]:23324"}, false},
      {{"same-origin", {"http://127.0.0.1:23324"}, "127.0.0.1:23324"}, false},
      {{"none", {}, "127.0.0.1:23324"}, false},
      {{"cross-site", {}, "127.0.0.1:23324"}, true},
      {{"same-site", {}, "127.0.0.1:23324"}, true},
      {{"", {}, "127.0.0.1:23324"}, true},
      {{std::nullopt, {"null"}, "127.0.0.1:23324"}, true},
      {{std::nullopt, {""}, "127.0.0.1:23324"}, true},
      {{std::nullopt, {"http://127.0.0.1:23325"}, "127.0.0.1:23324"}, true},
      {{std::nullopt, {"http://127.0.0.1:23324/"}, "127.0.0.1:23324"}, true},
      {{std::nullopt, {"https://127.0.0.1:23324"}, "127.0.0.1:23324"}, true},
      {{std::nullopt, {"http://evil.example"}, "127.0.0.1:23324"}, true},
      {{std::nullopt, {"http://127.0.0.1:23324", "http://evil.example"}, "127.0.0.1:23324"}, true},
  };
  for (const Case& c : cases) {
    // Only the first Origin is printed, so the two-origin case shows its matching first value.
    EXPECT_EQ(IsCrossSite(c.p), c.cross) << c.p.sec_fetch_site.value_or("<none>") << " "
                                         << (c.p.origins.empty() ? "<none>" : c.p.origins.front()) << " "
                                         << c.p.host;
  }
}

TEST(WebuiPage, TemplateHoldsOnePlaceholderAndTheTitleIsEscaped) {
  std::string_view tmpl = PageTemplate();
  EXPECT_TRUE(tmpl.starts_with("<!doctype html>"));
  EXPECT_TRUE(IsValidTemplate(tmpl));
  // A template is valid only with exactly one {{Title}} and no other placeholder.
  EXPECT_FALSE(IsValidTemplate("<title>{{Title}}</title>{{Other}}"));
  EXPECT_FALSE(IsValidTemplate("<title></title>"));
  EXPECT_FALSE(IsValidTemplate("{{Title}}{{Title}}"));

  std::string page = RenderPage(tmpl, "ferrovane status");
  EXPECT_NE(page.find("<title>ferrovane status</title>"), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);

  // Each of <, >, &, ' and " becomes an entity, so a title cannot close its element or open a
  // script.
  std::string hostile = RenderPage("<title>{{Title}}</title>", "</title><script>alert('x')</script>&\"");
  EXPECT_EQ(hostile, "<title>&lt;/title&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&#34;</title>");
}

}  // namespace
}  // namespace ferrovane::webui::detail
