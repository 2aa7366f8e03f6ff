#pragma once
// Points in time that keep their zone offset and nanoseconds, with strict
// RFC 3339 parsing and the few text forms the program writes.
//
// A Time is an instant (seconds since the Unix epoch plus nanoseconds) and the
// zone it is shown in: UTC, the computer's local zone, or a fixed offset. The
// default value is the zero time 0001-01-01T00:00:00Z, which is what an unset
// time field holds; IsZero() tests for it.
//
//   base::Time t = base::Time::Now();                  // UTC
//   std::string s = base::FormatRFC3339Nano(t);        // "2024-05-01T12:00:00.5Z"
//   base::Result<base::Time> p = base::ParseRFC3339("2024-05-01T14:00:00+02:00");
//   std::string page = base::FormatRFC3339Seconds(t.Local());  // "2024-05-01T14:00:00+02:00"
//
// Comparisons (==, <, ...) compare instants only, whatever the zones.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrovane::base {

// A calendar date and time of day, in some zone.
struct CivilTime {
  std::int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanosecond = 0;
};

class Time {
 public:
  enum class Zone : std::uint8_t {
    kUTC,    // shown in UTC, named "UTC", written with Z
    kLocal,  // shown in the computer's local zone (offset looked up per instant)
    kFixed,  // shown at a fixed offset with no zone name
  };

  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  // Now, in UTC.
  static Time Now();
  // The instant sec seconds plus nsec nanoseconds after the Unix epoch, in UTC
  // (nsec may be out of 0..999999999; it is carried into the seconds).
  static Time Unix(std::int64_t sec, std::int64_t nsec = 0);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // A calendar time read in UTC (offset_seconds == 0 and utc) or at a fixed
  // offset east of UTC. Fields out of range are normalised arithmetically.
  static Time Date(std::int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                   std::int64_t nanosecond = 0);
  static Time DateAt(std::int32_t offset_seconds, std::int64_t year, int month, int day, int hour = 0,
                     int minute = 0, int second = 0, std::int64_t nanosecond = 0);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  std::int64_t UnixSeconds() const { return sec_; }
  std::int32_t Nanosecond() const { return nsec_; }  // 0..999999999
  // Offset of its zone from UTC at this instant, seconds east.
  std::int32_t OffsetSeconds() const { return offset_; }
  Zone zone() const { return zone_; }

  // The same instant shown in UTC, in the local zone, or at a fixed offset.
  Time UTC() const;
  Time Local() const;
  Time In(std::int32_t offset_seconds) const;

  // "UTC" for kUTC; the local zone's abbreviation at this instant (tm_zone)
  // for kLocal; empty for kFixed.
  std::string ZoneName() const;

  // Date and time of day in its own zone.
  CivilTime Civil() const;

  // Saturates outside the range of system_clock (the zero time among them).
  std::chrono::system_clock::time_point ToSys() const;

  // Shifts the instant, keeping the zone kind (a local time looks its offset up again).
  Time Add(std::chrono::nanoseconds d) const;
  // this - other, saturating at the limits of nanoseconds.
  std::chrono::nanoseconds Sub(const Time& other) const;

  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch, negated.
  static constexpr std::int64_t kZeroUnix = -62135596800;

 private:
  Time(std::int64_t sec, std::int32_t nsec, std::int32_t offset, Zone zone)
      : sec_(sec), nsec_(nsec), offset_(offset), zone_(zone) {}

  std::int64_t sec_ = kZeroUnix;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
  Zone zone_ = Zone::kUTC;
};

// Strict RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional "." with one
// or more digits (nanoseconds kept, further digits dropped), then "Z" or
// "+hh:mm"/"-hh:mm". Upper-case T and Z only; ranges are checked (no
// 31 April, no second 60, offset hours below 24). A "Z" time is in UTC; a
// numeric offset is the local zone when the local zone has that offset at
// that instant, else a fixed offset.
Result<Time> ParseRFC3339(std::string_view text);

// "2006-01-02T15:04:05.999999999Z07:00": up to nine fractional digits with
// trailing zeros dropped (none when the fraction is zero), Z when the offset is zero.
std::string FormatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05Z07:00": whole seconds, Z when the offset is zero.
std::string FormatRFC3339Seconds(const Time& t);
// "2006-01-02 15:04:05.999999999 -0700 MST": date, time of day (fraction only
// when not zero, trailing zeros dropped), offset as sign and four digits, and
// the zone name ("UTC", the local abbreviation, or the offset again for a
// fixed zone). The form failure messages print a time in.
std::string FormatWithZone(const Time& t);

}  // namespace ferrovane::base
