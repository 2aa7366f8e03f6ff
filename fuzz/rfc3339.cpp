// The RFC 3339 parser that reads every time on the wire and in the settings
// file. The local zone is a fixed rule with summer time, so that numeric
// offsets sometimes read as local time. Properties: no crash, leak or
// undefined behaviour; an accepted text has the date, time, fraction and
// offset it spells (checked against timegm); formatting the time and parsing
// that again gives the same instant and offset, and the same text.

#include <cstdlib>
#include <ctime>

#include "base/time.h"
#include "fuzz.h"

namespace base = ferrovane::base;

namespace {

int Num(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Text(data, size);
  auto t = base::ParseRFC3339(text);
  if (!t) {
    FUZZ_CHECK(t.error().Message().starts_with("parsing time "), t.error().Message());
    return 0;
  }
  const std::string in(text);

  // "YYYY-MM-DDTHH:MM:SS[.f+](Z|±hh:mm)": the fields it spells.
  FUZZ_CHECK(text.size() >= 20 && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' &&
                 text[16] == ':',
             "accepted " + in);
  std::tm tm{};
  tm.tm_year = Num(text, 0, 4) - 1900;
  tm.tm_mon = Num(text, 5, 2) - 1;
  tm.tm_mday = Num(text, 8, 2);
  tm.tm_hour = Num(text, 11, 2);
  tm.tm_min = Num(text, 14, 2);
  tm.tm_sec = Num(text, 17, 2);
  std::size_t pos = 19;
  std::int64_t nsec = 0;
  if (text[pos] == '.') {
    std::int64_t scale = 100000000;
    for (++pos; text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      nsec += (text[pos] - '0') * scale;
      scale /= 10;
    }
  }
  std::int32_t offset = 0;
  if (text[pos] != 'Z') {
    offset = (Num(text, pos + 1, 2) * 60 + Num(text, pos + 4, 2)) * 60;
    if (text[pos] == '-') offset = -offset;
  }
  const std::int64_t want = static_cast<std::int64_t>(::timegm(&tm)) - offset;
  FUZZ_CHECK(t->UnixSeconds() == want, in + " read as " + std::to_string(t->UnixSeconds()) + ", want " +
                                           std::to_string(want));
  FUZZ_CHECK(t->Nanosecond() == nsec, in + ": nanoseconds " + std::to_string(t->Nanosecond()));
  FUZZ_CHECK(t->OffsetSeconds() == offset, in + ": offset " + std::to_string(t->OffsetSeconds()));
  base::CivilTime c = t->Civil();
  FUZZ_CHECK(c.year == tm.tm_year + 1900 && c.month == tm.tm_mon + 1 && c.day == tm.tm_mday &&
                 c.hour == tm.tm_hour && c.minute == tm.tm_min && c.second == tm.tm_sec,
             in + ": civil time differs");

  // Format, parse again: the same instant, offset and text.
  const std::string nano = base::FormatRFC3339Nano(*t);
  auto back = base::ParseRFC3339(nano);
  FUZZ_CHECK(back.has_value(), in + " formats as " + nano + ", which does not parse");
  FUZZ_CHECK(*back == *t && back->OffsetSeconds() == t->OffsetSeconds(),
             in + " -> " + nano + " reads as another time");
  FUZZ_CHECK(base::FormatRFC3339Nano(*back) == nano, in + " -> " + nano + ": unstable format");

  const std::string secs = base::FormatRFC3339Seconds(*t);
  auto whole = base::ParseRFC3339(secs);
  FUZZ_CHECK(whole.has_value() && whole->UnixSeconds() == t->UnixSeconds() && whole->Nanosecond() == 0,
             in + " -> " + secs + " (whole seconds) reads as another time");

  (void)base::FormatWithZone(*t);
  (void)base::FormatWithZone(t->Local());
  (void)base::FormatWithZone(t->UTC());
  (void)t->ToSys();
  return 0;
}
