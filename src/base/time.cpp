/*
 * Keeps each instant as seconds since the Unix epoch plus nanoseconds held in 0..999999999; the
 * offset and zone kind only change how it is shown. Calendar dates become day counts from
 * 1970-01-01 and back through floor division, so times before the epoch land on the right day.
 * Local offsets are read per instant from localtime_r, so a kLocal time looks its offset up again
 * when shifted or named. ParseRFC3339 checks the syntax, then the ranges, then builds through
 * DateAt; every formatter reads Civil() in the time's own offset.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

#include "base/text.h"

namespace ferrovane::base {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Rounds toward negative infinity, where C++ division truncates toward zero: FloorDiv(-1, 86400)
// is -1, but -1 / 86400 is 0. b must not be zero.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, so the leap day ends the year and January and February belong to
  // the year before. Trace for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
  // 584388+135080-719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // Month index counted from March (0..11); (153*mp+2)/5 gives the days before that month in the
  // 31/30 pattern.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil: the yoe step takes out the leap days inside the 146097-day era, and
// the month and year are moved back from the March-based count.
void CivilFromDays(std::int64_t z, std::int64_t& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

// Also right for negative years, since a zero remainder tests the same whatever its sign.
bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must be 1..12; ParseRFC3339 checks the month before calling this.
int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// The local zone's offset (seconds east) and abbreviation at this instant.
// Falls back to UTC when the platform cannot tell (far-off years).
std::int32_t LocalOffsetAt(std::int64_t unix_sec, std::string* name) {
  // An instant outside time_t is reported as UTC instead of being truncated into a wrong local
  // time.
  if (unix_sec < std::numeric_limits<std::time_t>::min() || unix_sec > std::numeric_limits<std::time_t>::max()) {
    if (name) *name = "UTC";
    return 0;
  }
  std::time_t t = static_cast<std::time_t>(unix_sec);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    if (name) *name = "UTC";
    return 0;
  }
  // A null abbreviation gives an empty name, which FormatWithZone replaces with the numeric
  // offset.
  if (name) *name = tm.tm_zone ? tm.tm_zone : "";
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// Normalises (sec, nsec) so that 0 <= nsec < 1e9.
void Normalise(std::int64_t& sec, std::int64_t& nsec) {
  // Borrows or carries whole seconds: sec=5, nsec=-1 becomes sec=4, nsec=999999999.
  std::int64_t carry = FloorDiv(nsec, kNanosPerSecond);
  sec += carry;
  nsec -= carry * kNanosPerSecond;
}

// Nine zero-padded digits with trailing zeros trimmed: 500000000 gives ".5", 0 gives nothing.
std::string Fraction(std::int32_t nsec) {
  if (nsec == 0) return {};
  std::string digits = fmt::format("{:09}", nsec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string Year(std::int64_t y) {
  // Negative years get at least three digits after the sign (-5 gives "-005"); others at least
  // four, and wider years keep all their digits.
  if (y < 0) return fmt::format("-{:03}", -y);
  return fmt::format("{:04}", y);
}

std::string NumericOffset(std::int32_t offset, bool colon) {
  char sign = offset < 0 ? '-' : '+';
  // Seconds beyond whole minutes are dropped: 19800 gives "+05:30", or "-0100" for -3600 without
  // the colon.
  std::int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}{:02}{}{:02}", sign, minutes / 60, colon ? ":" : "", minutes % 60);
}

std::string DateAndTime(const CivilTime& c, char sep) {
  return fmt::format("{}-{:02}-{:02}{}{:02}:{:02}:{:02}", Year(c.year), c.month, c.day, sep, c.hour, c.minute,
                     c.second);
}

}  // namespace

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::Unix(std::int64_t sec, std::int64_t nsec) {
  Normalise(sec, nsec);
  return Time(sec, static_cast<std::int32_t>(nsec), 0, Zone::kUTC);
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto d = tp.time_since_epoch();
  // floor rather than a cast, so a point half a second before the epoch becomes -1 s plus
  // 500000000 ns.
  auto s = std::chrono::floor<std::chrono::seconds>(d);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return Unix(s.count(), ns.count());
}

// Builds at offset 0, then marks the zone as UTC instead of fixed.
Time Time::Date(std::int64_t year, int month, int day, int hour, int minute, int second, std::int64_t nanosecond) {
  return DateAt(0, year, month, day, hour, minute, second, nanosecond).UTC();
}

Time Time::DateAt(std::int32_t offset_seconds, std::int64_t year, int month, int day, int hour, int minute,
                  int second, std::int64_t nanosecond) {
  // Month overflow moves the year: month 13 is January of the next year and month 0 December of
  // the one before. Day, hour and the rest overflow by plain addition, so day 32 of January is
  // February 1.
  std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  std::int64_t days = DaysFromCivil(year, m0 + 1, 1) + (day - 1);
  // The offset is east of UTC, so it is subtracted: 12:00 at +02:00 is 10:00 UTC.
  std::int64_t sec = days * kSecondsPerDay + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second -
                     offset_seconds;
  Normalise(sec, nanosecond);
  return Time(sec, static_cast<std::int32_t>(nanosecond), offset_seconds, Zone::kFixed);
}

Time Time::UTC() const { return Time(sec_, nsec_, 0, Zone::kUTC); }

// The offset stored is the local zone's at this instant, so two Local() times can differ across a
// daylight-saving change.
Time Time::Local() const { return Time(sec_, nsec_, LocalOffsetAt(sec_, nullptr), Zone::kLocal); }

Time Time::In(std::int32_t offset_seconds) const { return Time(sec_, nsec_, offset_seconds, Zone::kFixed); }

std::string Time::ZoneName() const {
  switch (zone_) {
    case Zone::kUTC:
      return "UTC";
    case Zone::kLocal: {
      std::string name;
      LocalOffsetAt(sec_, &name);
      return name;
    }
    case Zone::kFixed:
      break;
  }
  return {};
}

CivilTime Time::Civil() const {
  // Shifts by the offset, then splits with floor division so rem stays in 0..86399: sec=-1 at
  // offset 0 gives day -1 and rem 86399, that is 1969-12-31 23:59:59.
  std::int64_t local = sec_ + offset_;
  std::int64_t days = FloorDiv(local, kSecondsPerDay);
  std::int64_t rem = local - days * kSecondsPerDay;
  CivilTime c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  return c;
}

std::chrono::system_clock::time_point Time::ToSys() const {
  using Clock = std::chrono::system_clock;
  // One below the clock's largest whole second, so adding the nanoseconds cannot overflow the
  // clock's duration.
  const std::int64_t limit =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  if (sec_ > limit) return Clock::time_point::max();
  if (sec_ < -limit) return Clock::time_point::min();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(sec_)) +
                           std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nsec_)));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // Both parts truncate toward zero, so nsec can come out negative; Normalise repairs it.
  // Subtracting 1 ns from a whole second gives nsec=-1, then sec-1 and 999999999.
  std::int64_t sec = sec_ + d.count() / kNanosPerSecond;
  std::int64_t nsec = nsec_ + d.count() % kNanosPerSecond;
  Normalise(sec, nsec);
  Time t(sec, static_cast<std::int32_t>(nsec), offset_, zone_);
  // A local time takes the offset of its new instant, so moving across a daylight-saving change
  // updates it.
  if (zone_ == Zone::kLocal) t.offset_ = LocalOffsetAt(sec, nullptr);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  // Keeps ds times 1e9 plus a nanosecond difference within ±999999999 inside int64.
  constexpr std::int64_t kMaxSec = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  std::int64_t ds = sec_ - other.sec_;
  if (ds > kMaxSec) return std::chrono::nanoseconds::max();
  if (ds < -kMaxSec) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(ds * kNanosPerSecond + (nsec_ - other.nsec_));
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view why) -> Result<Time> {
    return Fail(fmt::format("parsing time {} as RFC 3339: {}", Quote(text), why));
  };
  std::size_t pos = 0;
  // Takes exactly n ASCII digits with no sign and moves pos only when all of them are there.
  auto digits = [&](std::size_t n, std::int64_t& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  auto literal = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };

  std::int64_t year, month, day, hour, minute, second;
  if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') || !digits(2, day)) {
    return fail("want a date YYYY-MM-DD");
  }
  if (!literal('T')) return fail("want T between date and time");
  if (!digits(2, hour) || !literal(':') || !digits(2, minute) || !literal(':') || !digits(2, second)) {
    return fail("want a time hh:mm:ss");
  }
  std::int64_t nsec = 0;
  // Each digit scales down from 1e8; digits after the ninth are read but add nothing, so
  // ".1234567891" keeps 123456789.
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = kNanosPerSecond;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (scale > 1) {
        scale /= 10;
        nsec += (text[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return fail("want digits after the decimal point");
  }
  std::int32_t offset = 0;
  bool utc = false;
  if (literal('Z')) {
    utc = true;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    bool negative = text[pos] == '-';
    ++pos;
    std::int64_t oh, om;
    if (!digits(2, oh) || !literal(':') || !digits(2, om)) return fail("want a zone offset ±hh:mm");
    if (oh >= 24 || om >= 60) return fail("zone offset out of range");
    offset = static_cast<std::int32_t>((oh * 60 + om) * 60);
    if (negative) offset = -offset;
  } else {
    return fail("want Z or a zone offset ±hh:mm");
  }
  // Syntax is checked in full before any range, so the message names the first thing that does not
  // parse.
  if (pos != text.size()) return fail("extra text after the time");
  if (month < 1 || month > 12) return fail("month out of range");
  // Uses the parsed year for February: 2023-02-29 fails, 2024-02-29 passes.
  if (day < 1 || day > DaysIn(static_cast<int>(month), year)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  // A leap second, 60, is rejected.
  if (second > 59) return fail("second out of range");

  Time t = Time::DateAt(offset, year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
                        static_cast<int>(minute), static_cast<int>(second), nsec);
  // Only a literal Z gives a UTC time; "+00:00" goes on to the local-zone test and otherwise stays
  // a fixed zone at offset 0.
  if (utc) return t.UTC();
  // A numeric offset that the local zone has at that instant reads as local time.
  if (LocalOffsetAt(t.UnixSeconds(), nullptr) == offset) return t.Local();
  return t;
}

std::string FormatRFC3339Nano(const Time& t) {
  CivilTime c = t.Civil();
  // Any zero offset is written as Z, whatever the zone kind.
  std::string zone = t.OffsetSeconds() == 0 ? "Z" : NumericOffset(t.OffsetSeconds(), true);
  return DateAndTime(c, 'T') + Fraction(c.nanosecond) + zone;
}

std::string FormatRFC3339Seconds(const Time& t) {
  CivilTime c = t.Civil();
  std::string zone = t.OffsetSeconds() == 0 ? "Z" : NumericOffset(t.OffsetSeconds(), true);
  return DateAndTime(c, 'T') + zone;
}

std::string FormatWithZone(const Time& t) {
  CivilTime c = t.Civil();
  std::string offset = NumericOffset(t.OffsetSeconds(), false);
  std::string name = t.ZoneName();
  if (name.empty()) name = offset;
  // The offset has no colon here, and a fixed zone's empty name repeats it: "+0200 +0200".
  return DateAndTime(c, ' ') + Fraction(c.nanosecond) + " " + offset + " " + name;
}

}  // namespace ferrovane::base
