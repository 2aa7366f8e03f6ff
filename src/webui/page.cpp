/*
 * Escapes text for HTML and puts the escaped title into the status page template's placeholder.
 */
#include "webui/page.h"

namespace ferrovane::webui::detail {

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string RenderPage(std::string_view page_template, std::string_view title) {
  std::string out(page_template);
  // Only the first placeholder is replaced; a template without one comes back unchanged.
  if (std::size_t at = out.find(kTitlePlaceholder); at != std::string::npos) {
    out.replace(at, kTitlePlaceholder.size(), EscapeHTML(title));
  }
  return out;
}

}  // namespace ferrovane::webui::detail
