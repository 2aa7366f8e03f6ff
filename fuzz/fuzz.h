#pragma once
// Shared bits of the fuzz targets: the input as text, and a check that ends
// the run with a report (libFuzzer then saves the input as a crash).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void Fail(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n%s\n", file, line, what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// Splits at every sep; n separators give n + 1 parts.
inline std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace fuzz

// CHECK(cond) or CHECK(cond, detail-string): aborts with the condition's text.
#define FUZZ_CHECK(cond, ...)                                        \
  do {                                                               \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, #cond, std::string{__VA_ARGS__}); \
  } while (0)
