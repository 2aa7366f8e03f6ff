/*
 * Computes jittered exponential back-off delays and formats durations for log lines. Next keeps
 * the last unjittered delay in current_ and doubles it toward Max on each call until Reset clears
 * it; the jitter comes from Random or a per-thread generator. FormatDuration writes ns, µs or ms
 * below one second, otherwise h, m and s.
 */
#include "worker/backoff.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace ferrovane::worker {

using namespace std::chrono_literals;

double ProcessRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

Backoff::Duration Backoff::Next() {
  if (Initial <= Duration::zero()) Initial = 500ms;
  if (Max <= Duration::zero()) Max = 30s;
  if (current_ <= Duration::zero()) {
    current_ = Initial;
  } else {
    // Comparing with Max / 2 first keeps current_ * 2 from overflowing; Initial 500ms with Max 30s
    // gives 500ms, 1s, 2s, 4s, 8s, 16s, then 30s.
    current_ = current_ > Max / 2 ? Max : std::min(current_ * 2, Max);
  }
  double r = Random ? Random() : ProcessRandom();
  if (!(r >= 0.0)) r = 0.0;  // also NaN
  // Clamps r into [0, 1), so the factor stays between 0.8 and just under 1.2.
  if (r >= 1.0) r = std::nextafter(1.0, 0.0);
  const double scaled = static_cast<double>(current_.count()) * (0.8 + 0.4 * r);
  // 1.2 × a huge Initial may not fit; saturate rather than overflow.
  constexpr double kLimit = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  if (scaled >= kLimit) return Duration::max();
  return Duration(static_cast<std::int64_t>(scaled));
}

namespace {

// Up to `digits` fractional digits of value / unit, trailing zeros dropped.
std::string Fixed(std::int64_t value, std::int64_t unit, int digits) {
  std::string s = fmt::format("{}", value / unit);
  std::int64_t frac = value % unit;
  if (frac == 0) return s;
  // Zero-padding keeps place value: Fixed(1050, 1000, 3) writes frac 50 as "050", trimmed to "05",
  // giving "1.05".
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  // The magnitude as unsigned, so the most negative value does not overflow.
  std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (ns < 0) sign = "-";
  if (u < 1'000'000'000ULL) {
    auto v = static_cast<std::int64_t>(u);
    if (u < 1'000ULL) return sign + fmt::format("{}ns", u);
    if (u < 1'000'000ULL) return sign + Fixed(v, 1'000, 3) + "µs";
    return sign + Fixed(v, 1'000'000, 6) + "ms";
  }
  const std::uint64_t total_s = u / 1'000'000'000ULL;
  const auto frac_ns = static_cast<std::int64_t>(u % 1'000'000'000ULL);
  const std::uint64_t h = total_s / 3600, m = (total_s / 60) % 60, s = total_s % 60;
  std::string out = sign;
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  // For 90.5 s, h is 0 and m is 1, so the result is "1m30.5s".
  out += Fixed(static_cast<std::int64_t>(s) * 1'000'000'000 + frac_ns, 1'000'000'000, 9) + "s";
  return out;
}

}  // namespace ferrovane::worker
