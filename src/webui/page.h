#pragma once
// The status page: one HTML document (page.html, compiled in at build time)
// with exactly one placeholder, the document title.

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrovane::webui::detail {

inline constexpr std::string_view kTitlePlaceholder = "{{Title}}";

// The page as written in page.html, placeholder included.
std::string_view PageTemplate();

// A plain loop (not string_view::find) so that it runs at compile time.
constexpr std::size_t CountOccurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t i = 0; needle.size() <= text.size() && i <= text.size() - needle.size();) {
    std::size_t k = 0;
    while (k < needle.size() && text[i + k] == needle[k]) ++k;
    if (k == needle.size()) {
      ++n;
      i += needle.size();
    } else {
      ++i;
    }
  }
  return n;
}

// True when the template holds the title placeholder once and no other one.
constexpr bool IsValidTemplate(std::string_view page) {
  return CountOccurrences(page, kTitlePlaceholder) == 1 && CountOccurrences(page, "{{") == 1 &&
         CountOccurrences(page, "}}") == 1;
}

// s escaped for HTML text and attribute values.
std::string EscapeHTML(std::string_view s);

// The template with its placeholder replaced by the escaped title.
std::string RenderPage(std::string_view page_template, std::string_view title);

}  // namespace ferrovane::webui::detail
