#include "base/time.h"

#include <gtest/gtest.h>

#include <string>

#include "support/time_zone.h"

namespace ferrovane::base {
namespace {

using testing::kCentralEurope;
using testing::ScopedTimeZone;

TEST(TimeTest, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.UnixSeconds(), Time::kZeroUnix);
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatWithZone(zero), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(Time::Date(1, 1, 1), zero);
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_FALSE(Time().Add(std::chrono::nanoseconds(1)).IsZero());
  // The zero time is far outside system_clock's range: it saturates.
  EXPECT_EQ(zero.ToSys(), std::chrono::system_clock::time_point::min());
}

TEST(TimeTest, ParseAccepted) {
  struct Case {
    const char* text;
    const char* nano;       // FormatRFC3339Nano of the result
    std::int64_t unix_sec;  // the instant
    std::int32_t nsec;
    std::int32_t offset;
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z", 1714564800, 0, 0},
      {"2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.5Z", 1714564800, 500000000, 0},
      {"2024-05-01T12:00:00.000Z", "2024-05-01T12:00:00Z", 1714564800, 0, 0},
      {"2024-05-01T12:00:00.123456789Z", "2024-05-01T12:00:00.123456789Z", 1714564800, 123456789, 0},
      // Digits beyond nanoseconds are dropped.
      {"2024-05-01T12:00:00.1234567899Z", "2024-05-01T12:00:00.123456789Z", 1714564800, 123456789, 0},
      {"2024-05-01T14:00:00+02:00", "2024-05-01T14:00:00+02:00", 1714564800, 0, 7200},
      {"2024-05-01T11:30:00-00:30", "2024-05-01T11:30:00-00:30", 1714564800, 0, -1800},
      {"2024-05-01T12:00:00+00:00", "2024-05-01T12:00:00Z", 1714564800, 0, 0},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"2000-02-29T23:59:59Z", "2000-02-29T23:59:59Z", 951868799, 0, 0},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z", -1, 999000000, 0},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0},
      {"2024-05-01T23:59:59+23:59", "2024-05-01T23:59:59+23:59", 1714607999 - 86340, 0, 86340},
  };
  ScopedTimeZone tz("UTC0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Time> t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.nano);
    EXPECT_EQ(t->UnixSeconds(), c.unix_sec);
    EXPECT_EQ(t->Nanosecond(), c.nsec);
    EXPECT_EQ(t->OffsetSeconds(), c.offset);
  }
}

TEST(TimeTest, ParseRefused) {
  const char* cases[] = {
      "",
      "2024-05-01",
      "2024-05-01 12:00:00Z",            // blank instead of T
      "2024-05-01t12:00:00Z",            // lower-case t
      "2024-05-01T12:00:00z",            // lower-case z
      "2024-05-01T12:00:00",             // no zone
      "2024-05-01T12:00Z",               // no seconds
      "2024-05-01T1:00:00Z",             // one-digit hour
      "24-05-01T12:00:00Z",              // two-digit year
      "2024-5-01T12:00:00Z",             // one-digit month
      "2024-13-01T00:00:00Z",            // month 13
      "2024-00-01T00:00:00Z",            // month 0
      "2024-01-00T00:00:00Z",            // day 0
      "2023-02-29T00:00:00Z",            // not a leap year
      "1900-02-29T00:00:00Z",            // century, not a leap year
      "2024-04-31T00:00:00Z",            // 31 April
      "2024-05-01T24:00:00Z",            // hour 24
      "2024-05-01T12:60:00Z",            // minute 60
      "2024-05-01T12:00:60Z",            // leap second
      "2024-05-01T12:00:00+24:00",       // offset hour 24
      "2024-05-01T12:00:00+02:60",       // offset minute 60
      "2024-05-01T12:00:00+0200",        // offset without colon
      "2024-05-01T12:00:00+02",          // offset without minutes
      "2024-05-01T12:00:00.Z",           // point without digits
      "2024-05-01T12:00:00,5Z",          // comma fraction
      "2024-05-01T12:00:00Z ",           // trailing blank
      " 2024-05-01T12:00:00Z",           // leading blank
      "2024-05-01T12:00:00Zjunk",
      "20240501T120000Z",                // basic format
      "2024-05-01T12:00:00.5",           // fraction without zone
      "abc",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    Result<Time> t = ParseRFC3339(c);
    EXPECT_FALSE(t.has_value()) << FormatRFC3339Nano(*t);
  }
}

TEST(TimeTest, FormatsDropTrailingZerosAndWriteZForZeroOffset) {
  Time t = Time::Date(2024, 5, 1, 12, 0, 0, 120000000);
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-05-01T12:00:00.12Z");
  EXPECT_EQ(FormatRFC3339Seconds(t), "2024-05-01T12:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t.In(-5 * 3600)), "2024-05-01T07:00:00.12-05:00");
  EXPECT_EQ(FormatRFC3339Seconds(t.In(5 * 3600 + 1800)), "2024-05-01T17:30:00+05:30");
  // A fixed zone at offset zero is still written with Z.
  EXPECT_EQ(FormatRFC3339Seconds(t.In(0)), "2024-05-01T12:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::Date(2024, 5, 1, 0, 0, 0, 1)), "2024-05-01T00:00:00.000000001Z");
}

TEST(TimeTest, FormatWithZoneNamesTheZone) {
  ScopedTimeZone tz(kCentralEurope);
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      // Z: UTC by name.
      {"2024-07-01T10:00:00Z", "2024-07-01 10:00:00 +0000 UTC"},
      {"2024-07-01T10:00:00.250Z", "2024-07-01 10:00:00.25 +0000 UTC"},
      // The local zone has this offset at that moment: its name.
      {"2024-07-01T12:00:00+02:00", "2024-07-01 12:00:00 +0200 CEST"},
      {"2024-01-15T12:00:00+01:00", "2024-01-15 12:00:00 +0100 CET"},
      // It does not (winter, +02:00): the offset stands in for the name.
      {"2024-01-15T12:00:00+02:00", "2024-01-15 12:00:00 +0200 +0200"},
      {"2024-01-15T12:00:00-03:30", "2024-01-15 12:00:00 -0330 -0330"},
      // +00:00 is not the local zone here either.
      {"2024-01-15T12:00:00+00:00", "2024-01-15 12:00:00 +0000 +0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Time> t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(FormatWithZone(*t), c.want);
  }
}

TEST(TimeTest, LocalUsesTheComputersZone) {
  {
    ScopedTimeZone tz(kCentralEurope);
    Time summer = Time::Date(2024, 7, 1, 10, 0, 0).Local();
    EXPECT_EQ(summer.zone(), Time::Zone::kLocal);
    EXPECT_EQ(summer.OffsetSeconds(), 7200);
    EXPECT_EQ(summer.ZoneName(), "CEST");
    EXPECT_EQ(FormatRFC3339Seconds(summer), "2024-07-01T12:00:00+02:00");
    Time winter = Time::Date(2024, 1, 1, 10, 0, 0).Local();
    EXPECT_EQ(FormatRFC3339Seconds(winter), "2024-01-01T11:00:00+01:00");
    // Across the change in spring the offset is looked up again.
    Time before = Time::Date(2024, 3, 31, 0, 30, 0).Local();
    EXPECT_EQ(before.OffsetSeconds(), 3600);
    EXPECT_EQ(before.Add(std::chrono::hours(1)).OffsetSeconds(), 7200);
    // Same instant, whatever the zone.
    EXPECT_EQ(summer, summer.UTC());
  }
  {
    ScopedTimeZone tz("UTC0");
    Time t = Time::Date(2024, 7, 1, 10, 0, 0).Local();
    EXPECT_EQ(FormatRFC3339Seconds(t), "2024-07-01T10:00:00Z");
    // With a UTC local zone, +00:00 is the local zone, named as it names itself.
    Result<Time> p = ParseRFC3339("2024-07-01T10:00:00+00:00");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->zone(), Time::Zone::kLocal);
    EXPECT_EQ(FormatWithZone(*p), "2024-07-01 10:00:00 +0000 UTC");
  }
}

TEST(TimeTest, ArithmeticAndConversions) {
  Time t = Time::Unix(10, -1);  // carried: 9 s + 999999999 ns
  EXPECT_EQ(t.UnixSeconds(), 9);
  EXPECT_EQ(t.Nanosecond(), 999999999);
  EXPECT_EQ(Time::Date(2024, 13, 1), Time::Date(2025, 1, 1));
  EXPECT_EQ(Time::Date(2024, 3, 0), Time::Date(2024, 2, 29));
  Time a = Time::Date(2024, 5, 1, 12, 0, 0);
  Time b = a.Add(std::chrono::milliseconds(-1500));
  EXPECT_EQ(FormatRFC3339Nano(b), "2024-05-01T11:59:58.5Z");
  EXPECT_EQ(a.Sub(b), std::chrono::milliseconds(1500));
  EXPECT_LT(b, a);
  EXPECT_EQ(Time().Sub(Time::Date(9999, 1, 1)), std::chrono::nanoseconds::min());
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(Time::FromSys(now).ToSys(), now);
  CivilTime c = Time::DateAt(3600, 2024, 12, 31, 23, 30, 0).Civil();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 12);
  EXPECT_EQ(c.day, 31);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(Time::DateAt(3600, 2024, 12, 31, 23, 30, 0).UTC().Civil().hour, 22);
  Time now_t = Time::Now();
  EXPECT_EQ(now_t.zone(), Time::Zone::kUTC);
  EXPECT_FALSE(now_t.IsZero());
}

}  // namespace
}  // namespace ferrovane::base
