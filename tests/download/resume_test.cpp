// The resume decision on its own: every answer the transfer can meet, as a
// table, with no server. download_test.cpp and http_nginx_test.cpp run the
// same answers end to end.

#include "download/resume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ferrovane::download {
namespace {

using Headers = std::vector<base::HttpHeader>;
// The largest int64_t. Rows set figures at it and one below it, so that a last byte, a length or a
// sum that would pass it is expected to be refused and never wrapped. ParseContentRange accepts a
// last byte of kMax - 1, whose end one past it is kMax. It refuses a last byte of kMax.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A partial file of 1000 bytes whose record names ETag "v1".
ResumeState Resumed(std::int64_t expected_size = 0) {
  // Offset 1000 with a strong ETag and no date in the record. A 206 that continues it must start
  // at byte 1000, and any ETag the 206 names must match. expected_size 0 counts as no size known:
  // a bare 416 restarts with Resumed(0) but promotes with Resumed(1000).
  return ResumeState{.offset = 1000, .expected_size = expected_size, .record = {"\"v1\"", ""}};
}
ResumeState Fresh(std::int64_t expected_size = 0) {
  // Offset 0 with an empty record, so Decide treats the request as not resuming. Only a full body
  // or a 206 from byte 0 is written. A row with offset 0 and an ETag in the record fails just as
  // Fresh() does, so the offset alone decides this.
  return ResumeState{.offset = 0, .expected_size = expected_size, .record = {}};
}
// Two different Last-Modified texts. The rows show dates are matched as text: the same instant
// written as "Monday, 30-Sep-24 10:00:00 GMT" counts as another version and restarts.
constexpr const char* kMonday = "Mon, 30 Sep 2024 10:00:00 GMT";
constexpr const char* kTuesday = "Tue, 01 Oct 2024 10:00:00 GMT";
// Resumed at 1000 with a record of these validators.
ResumeState Dated(std::string etag, std::string last_modified) {
  // An empty string is a validator the record lacks. Dated("", "") names no version, and the rows
  // expect it to accept any 206 whose range starts at 1000, whatever ETag that 206 carries.
  return ResumeState{.offset = 1000, .expected_size = 0, .record = {std::move(etag), std::move(last_modified)}};
}
// Resumed at 1000 with a record whose ETag is W/"v1" (never sent as If-Range).
ResumeState Weak(std::string last_modified = "") { return Dated("W/\"v1\"", std::move(last_modified)); }
// The headers of a 206 that continues a partial file of 1000 bytes, and more.
Headers From1000(Headers more = {}) {
  // Puts Content-Range first and keeps the caller's headers after it. The range, bytes
  // 1000-1999/2000, starts at Resumed's offset and holds 1000 bytes. Rows built on it therefore
  // differ only in validators, Content-Type or Content-Length. A Content-Length of 1000, or a list
  // of 1000s, agrees with it.
  more.insert(more.begin(), {"Content-Range", "bytes 1000-1999/2000"});
  return more;
}

// Turns an Action into text, so that EXPECT_STREQ prints both actions by name when a row fails.
const char* Name(Action a) {
  switch (a) {
    case Action::kAppend:
      return "append";
    case Action::kWriteFromZero:
      return "write from zero";
    case Action::kRestart:
      return "restart";
    case Action::kPromote:
      return "promote";
    case Action::kFail:
      return "fail";
  }
  // The switch lists each enumerator and has no default; this return answers any value outside
  // them.
  return "?";
}

// Runs Decide on one row per answer. When resuming, a 206 appends only when all of these hold: its
// single Content-Range starts at the offset, it is not multipart/byteranges, its validators agree
// with the record, and any Content-Length equals the range's length. A 200 or an unusable range
// restarts, and a disagreeing length fails. A 416 promotes when its complete length equals the
// offset, or, without Content-Range, when expected_size does. Other statuses fail.
TEST(DecideTest, EachAnswerCallsForOneAction) {
  // ETags are compared by exact text once any W/ is set aside, so W/"v1" matches "v1" but "V1"
  // does not. A weak record with no date needs the 206 to repeat its tag, since nothing
  // conditional was sent. When both the record and the answer name an ETag, dates are not
  // compared. A date is compared when the answer names no ETag.
  struct Row {
    std::string name;
    long status;
    Headers headers;
    ResumeState state;
    Action action;
    // Empty for every action but kFail. A failing row names "http_bad_range" when a 206 cannot be
    // written as asked (wrong start, length or multipart without an offset to keep). Any other
    // failure is "http_" plus the status, e.g. 503 gives "http_503". A fresh 416 fails as
    // "http_416" because there is no partial file to promote.
    std::string error = "";
  } rows[] = {
      // Resumed at 1000.
      {"206 from the offset", 206, {{"Content-Range", "bytes 1000-1999/2000"}}, Resumed(), Action::kAppend},
      {"206 in capitals", 206, {{"Content-Range", "BYTES 1000-1999/2000"}}, Resumed(), Action::kAppend},
      {"206 with unknown length", 206, {{"Content-Range", "bytes 1000-1999/*"}}, Resumed(), Action::kAppend},
      {"206 from a wrong start", 206, {{"Content-Range", "bytes 0-1999/2000"}}, Resumed(), Action::kRestart},
      {"206 from a later start", 206, {{"Content-Range", "bytes 10000-10999/20000"}}, Resumed(), Action::kRestart},
      {"206 from a start that only begins like the offset", 206, {{"Content-Range", "bytes 10001-10999/20000"}},
       Resumed(), Action::kRestart},
      {"206 of another version (If-Range ignored)",
       206,
       {{"Content-Range", "bytes 1000-1999/2000"}, {"ETag", "\"v2\""}},
       Resumed(),
       Action::kRestart},
      {"206 of the same version",
       206,
       {{"Content-Range", "bytes 1000-1999/2000"}, {"ETag", "\"v1\""}},
       Resumed(),
       Action::kAppend},
      {"206 of another date when the date was sent",
       206,
       {{"Content-Range", "bytes 1000-1999/2000"}, {"Last-Modified", "Wed, 02 Oct 2024 10:00:00 GMT"}},
       ResumeState{.offset = 1000, .expected_size = 0, .record = {"", "Tue, 01 Oct 2024 10:00:00 GMT"}},
       Action::kRestart},
      {"200 (range ignored)", 200, {}, Resumed(), Action::kRestart},
      // The version of a 206 to a resumed request; the offset is 1000.
      {"weak record, 206 of another weak ETag", 206, From1000({{"ETag", "W/\"v2\""}}), Weak(), Action::kRestart},
      {"weak record, 206 of the same weak ETag", 206, From1000({{"ETag", "W/\"v1\""}}), Weak(), Action::kAppend},
      {"weak record, 206 of the same tag strong", 206, From1000({{"ETag", "\"v1\""}}), Weak(), Action::kAppend},
      {"weak record, 206 of the tag in other letter case", 206, From1000({{"ETag", "W/\"V1\""}}), Weak(), Action::kRestart},
      {"strong record, 206 of the tag in other letter case", 206, From1000({{"ETag", "\"V1\""}}), Resumed(), Action::kRestart},
      {"strong record, 206 of the same tag weak", 206, From1000({{"ETag", "W/\"v1\""}}), Resumed(), Action::kAppend},
      {"weak record, 206 naming no version", 206, From1000(), Weak(), Action::kRestart},
      {"weak record, 206 naming only a date", 206, From1000({{"Last-Modified", kMonday}}), Weak(), Action::kRestart},
      {"weak record, 206 whose tag lacks only the quotes", 206, From1000({{"ETag", "v1"}}), Weak(), Action::kRestart},
      {"weak record and date, 206 of the same date and another weak ETag", 206,
       From1000({{"ETag", "W/\"v2\""}, {"Last-Modified", kMonday}}), Weak(kMonday), Action::kRestart},
      {"weak record and date, 206 of the same date and weak ETag", 206,
       From1000({{"ETag", "W/\"v1\""}, {"Last-Modified", kMonday}}), Weak(kMonday), Action::kAppend},
      {"weak record and date, 206 of the same date only (If-Range sent)", 206, From1000({{"Last-Modified", kMonday}}),
       Weak(kMonday), Action::kAppend},
      {"weak record and date, 206 naming no version (If-Range sent)", 206, From1000(), Weak(kMonday), Action::kAppend},
      {"strong record and date, 206 of the same ETag and a newer date", 206,
       From1000({{"ETag", "\"v1\""}, {"Last-Modified", kTuesday}}), Dated("\"v1\"", kMonday), Action::kAppend},
      {"strong record and date, 206 of a newer date and no ETag", 206, From1000({{"Last-Modified", kTuesday}}),
       Dated("\"v1\"", kMonday), Action::kRestart},
      {"strong record, 206 of a date only (If-Range sent)", 206, From1000({{"Last-Modified", kTuesday}}), Resumed(),
       Action::kAppend},
      {"date record, 206 of the same date", 206, From1000({{"Last-Modified", kMonday}}), Dated("", kMonday), Action::kAppend},
      {"date record, 206 of the date in another form", 206, From1000({{"Last-Modified", "Monday, 30-Sep-24 10:00:00 GMT"}}),
       Dated("", kMonday), Action::kRestart},
      {"date record, 206 of an ETag only (If-Range sent)", 206, From1000({{"ETag", "\"x\""}}), Dated("", kMonday),
       Action::kAppend},
      {"record naming no version, 206 of an ETag", 206, From1000({{"ETag", "\"x\""}}), Dated("", ""), Action::kAppend},
      {"record naming no version, 206 naming none", 206, From1000(), Dated("", ""), Action::kAppend},
      {"206 whose length is its range's", 206,
       {{"Content-Range", "bytes 1000-1499/2000"}, {"Content-Length", "500"}}, Resumed(), Action::kAppend},
      {"206 longer than its range (compressed on the fly)", 206,
       {{"Content-Range", "bytes 1000-1999/2000"}, {"Content-Length", "1023"}}, Resumed(), Action::kFail,
       "http_bad_range"},
      {"206 shorter than its range", 206, {{"Content-Range", "bytes 1000-1999/2000"}, {"Content-Length", "999"}},
       Resumed(), Action::kFail, "http_bad_range"},
      {"206 whose length is no figure", 206, {{"Content-Range", "bytes 1000-1999/2000"}, {"Content-Length", "1e3"}},
       Resumed(), Action::kFail, "http_bad_range"},
      {"206 of another version whose length differs", 206,
       {{"Content-Range", "bytes 1000-1999/2000"}, {"Content-Length", "1023"}, {"ETag", "\"v2\""}}, Resumed(),
       Action::kRestart},
      // A resumed 206 is appended only where its one byte range puts it:
      // without a Content-Range that parses as one, or as multipart parts, it
      // may be the whole file, so the transfer starts again from zero.
      {"206 without Content-Range", 206, {}, Resumed(), Action::kRestart},
      {"206 with an empty Content-Range", 206, {{"Content-Range", ""}}, Resumed(), Action::kRestart},
      {"206 with a length and no range", 206, {{"Content-Length", "1023"}}, Resumed(), Action::kRestart},
      {"206 of the whole file without Content-Range", 206, {{"Content-Length", "2000"}, {"ETag", "\"v1\""}},
       Resumed(2000), Action::kRestart},
      {"206 without length or range, size expected", 206, {}, Resumed(2500), Action::kRestart},
      {"206 whose length overflows the offset, no range", 206, {{"Content-Length", "9223372036854775807"}}, Resumed(),
       Action::kRestart},
      {"206 whose range is only the offset's prefix", 206, {{"Content-Range", "bytes 1000-"}}, Resumed(),
       Action::kRestart},
      {"206 whose range is the offset's prefix and no figures", 206, {{"Content-Range", "bytes 1000-abc/2000"}},
       Resumed(), Action::kRestart},
      {"206 whose range lacks the complete length", 206, {{"Content-Range", "bytes 1000-1999"}}, Resumed(),
       Action::kRestart},
      {"206 whose range runs past its complete length", 206, {{"Content-Range", "bytes 1000-1999/1500"}}, Resumed(),
       Action::kRestart},
      {"206 whose range's last byte is INT64_MAX", 206,
       {{"Content-Range", "bytes 1000-9223372036854775807/*"}, {"Content-Length", "5"}}, Resumed(), Action::kRestart},
      {"206 whose range's last byte is INT64_MAX, no length", 206,
       {{"Content-Range", "bytes 1000-9223372036854775807/*"}}, Resumed(), Action::kRestart},
      {"206 whose range ends before it starts", 206, {{"Content-Range", "bytes 1000-999/2000"}}, Resumed(),
       Action::kRestart},
      {"multipart 206", 206, {{"Content-Type", "multipart/byteranges; boundary=3d6b6a416f9b5"}}, Resumed(),
       Action::kRestart},
      {"multipart 206 that names the range too", 206,
       From1000({{"Content-Type", "multipart/byteranges; boundary=B"}, {"ETag", "\"v1\""}}), Resumed(),
       Action::kRestart},
      {"multipart 206 in other letter case", 206, From1000({{"Content-Type", " Multipart/ByteRanges;boundary=B"}}),
       Resumed(), Action::kRestart},
      // Content-Length as a list of equal figures is that figure; anything
      // else is no length, as one figure that does not read.
      {"206 whose length is a list of its range's length", 206, From1000({{"Content-Length", "1000, 1000"}}),
       Resumed(), Action::kAppend},
      {"206 whose length is a list without blanks", 206, From1000({{"Content-Length", "1000,1000,1000"}}), Resumed(),
       Action::kAppend},
      {"206 whose length is a list of unequal figures", 206, From1000({{"Content-Length", "1000, 1001"}}), Resumed(),
       Action::kFail, "http_bad_range"},
      {"206 whose length list has an empty element", 206, From1000({{"Content-Length", "1000, , 1000"}}), Resumed(),
       Action::kFail, "http_bad_range"},
      {"206 whose length list holds a sign", 206, From1000({{"Content-Length", "1000, +1000"}}), Resumed(),
       Action::kFail, "http_bad_range"},
      // Only 200, 203 and 206 carry the file.
      {"203", 203, {}, Resumed(), Action::kWriteFromZero},
      {"204", 204, {}, Resumed(), Action::kFail, "http_204"},
      {"205", 205, {}, Resumed(), Action::kFail, "http_205"},
      {"202", 202, {}, Resumed(2000), Action::kFail, "http_202"},
      {"201 with a body", 201, {{"Content-Length", "1000"}}, Resumed(), Action::kFail, "http_201"},
      {"299", 299, {}, Resumed(), Action::kFail, "http_299"},
      {"416 whose length is the partial file's", 416, {{"Content-Range", "bytes */1000"}}, Resumed(2000),
       Action::kPromote},
      // A 416 promotes only when it names no other version than the record's.
      {"416 of the record's ETag", 416, {{"Content-Range", "bytes */1000"}, {"ETag", "\"v1\""}}, Resumed(),
       Action::kPromote},
      {"416 of another ETag", 416, {{"Content-Range", "bytes */1000"}, {"ETag", "\"v2\""}}, Resumed(),
       Action::kRestart},
      {"weak record, 416 of another weak ETag", 416, {{"Content-Range", "bytes */1000"}, {"ETag", "W/\"new\""}},
       Dated("W/\"old\"", ""), Action::kRestart},
      {"weak record, 416 of the same tag strong", 416, {{"Content-Range", "bytes */1000"}, {"ETag", "\"v1\""}},
       Weak(), Action::kPromote},
      {"weak record, 416 of the tag in other letter case", 416,
       {{"Content-Range", "bytes */1000"}, {"ETag", "W/\"V1\""}}, Weak(), Action::kRestart},
      {"weak record, bare 416 of another weak ETag, size matches", 416, {{"ETag", "W/\"new\""}},
       ResumeState{.offset = 1000, .expected_size = 1000, .record = {"W/\"old\"", ""}}, Action::kRestart},
      {"weak record, bare 416 of the same weak ETag, size matches", 416, {{"ETag", "W/\"old\""}},
       ResumeState{.offset = 1000, .expected_size = 1000, .record = {"W/\"old\"", ""}}, Action::kPromote},
      {"date record, 416 of another date", 416, {{"Content-Range", "bytes */1000"}, {"Last-Modified", kTuesday}},
       Dated("", kMonday), Action::kRestart},
      {"date record, 416 of the same date", 416, {{"Content-Range", "bytes */1000"}, {"Last-Modified", kMonday}},
       Dated("", kMonday), Action::kPromote},
      {"weak record and date, 416 of the same date and another weak ETag", 416,
       {{"Content-Range", "bytes */1000"}, {"ETag", "W/\"v2\""}, {"Last-Modified", kMonday}}, Weak(kMonday),
       Action::kRestart},
      {"strong record and date, 416 of the same ETag and a newer date", 416,
       {{"Content-Range", "bytes */1000"}, {"ETag", "\"v1\""}, {"Last-Modified", kTuesday}},
       Dated("\"v1\"", kMonday), Action::kPromote},
      {"weak record, 416 naming only a date", 416, {{"Content-Range", "bytes */1000"}, {"Last-Modified", kMonday}},
       Weak(), Action::kPromote},
      {"record naming no version, 416 of an ETag", 416, {{"Content-Range", "bytes */1000"}, {"ETag", "\"x\""}},
       Dated("", ""), Action::kPromote},
      {"416 whose length differs", 416, {{"Content-Range", "bytes */2000"}}, Resumed(), Action::kRestart},
      {"416 with a garbled Content-Range", 416, {{"Content-Range", "bytes 0-5/1000"}}, Resumed(), Action::kRestart},
      {"416 with bytes */*", 416, {{"Content-Range", "bytes */*"}}, Resumed(), Action::kRestart},
      {"416 with the largest length", 416, {{"Content-Range", "bytes */9223372036854775807"}}, Resumed(),
       Action::kRestart},
      {"416 without Content-Range, no size known", 416, {}, Resumed(0), Action::kRestart},
      {"416 without Content-Range, size matches", 416, {}, Resumed(1000), Action::kPromote},
      {"416 without Content-Range, size differs", 416, {}, Resumed(2000), Action::kRestart},
      {"404", 404, {}, Resumed(), Action::kFail, "http_404"},
      {"503", 503, {}, Resumed(), Action::kFail, "http_503"},
      {"302 that was not followed", 302, {}, Resumed(), Action::kFail, "http_302"},
      {"100 as the last answer", 100, {}, Resumed(), Action::kFail, "http_100"},
      // Not resuming.
      {"fresh 200", 200, {}, Fresh(), Action::kWriteFromZero},
      {"fresh 206 (taken from byte 0)", 206, {{"Content-Range", "bytes 0-2999/3000"}}, Fresh(),
       Action::kWriteFromZero},
      {"fresh 206 from byte 0 of unknown length", 206, {{"Content-Range", "bytes 0-2999/*"}}, Fresh(),
       Action::kWriteFromZero},
      {"fresh 206 from a later start", 206, {{"Content-Range", "bytes 500-999/1000"}}, Fresh(), Action::kFail,
       "http_bad_range"},
      {"fresh 206 from a start of 0 and more digits", 206, {{"Content-Range", "bytes 05-999/1000"}}, Fresh(),
       Action::kFail, "http_bad_range"},
      {"fresh 206 without Content-Range", 206, {}, Fresh(), Action::kFail, "http_bad_range"},
      {"fresh 206 with a garbled Content-Range", 206, {{"Content-Range", "bytes 0-99/50"}}, Fresh(), Action::kFail,
       "http_bad_range"},
      {"fresh 206 of an unsatisfied range", 206, {{"Content-Range", "bytes */1000"}}, Fresh(), Action::kFail,
       "http_bad_range"},
      {"206 from a later start to an empty partial file", 206, {{"Content-Range", "bytes 500-999/1000"}},
       ResumeState{.offset = 0, .expected_size = 0, .record = {"\"v1\"", ""}}, Action::kFail, "http_bad_range"},
      {"fresh multipart 206 from byte 0", 206,
       {{"Content-Range", "bytes 0-2999/3000"}, {"Content-Type", "multipart/byteranges; boundary=B"}}, Fresh(),
       Action::kFail, "http_bad_range"},
      {"fresh 206 from byte 0 longer than its range", 206,
       {{"Content-Range", "bytes 0-2999/3000"}, {"Content-Length", "3001"}}, Fresh(), Action::kFail, "http_bad_range"},
      {"fresh 203", 203, {}, Fresh(), Action::kWriteFromZero},
      {"fresh 204", 204, {}, Fresh(), Action::kFail, "http_204"},
      {"fresh 205", 205, {}, Fresh(), Action::kFail, "http_205"},
      {"fresh 202", 202, {{"Content-Length", "0"}}, Fresh(), Action::kFail, "http_202"},
      {"fresh 404", 404, {}, Fresh(), Action::kFail, "http_404"},
      {"fresh 416", 416, {{"Content-Range", "bytes */0"}}, Fresh(), Action::kFail, "http_416"},
      {"fresh 500", 500, {}, Fresh(), Action::kFail, "http_500"},
  };
  for (const auto& r : rows) {
    // All rows share one test, so the row's name is attached to any failure reported inside the
    // loop.
    SCOPED_TRACE(r.name);
    // Decide takes the final status, the answer's headers and the partial file's state, and
    // returns one Decision. The loop checks its action, error and start.
    const Decision d = Decide(r.status, r.headers, r.state);
    // Compared by name rather than as enum values, so the failure output is readable.
    EXPECT_STREQ(Name(d.action), Name(r.action));
    EXPECT_EQ(d.error, r.error);
    // start is where writing begins: the offset for kAppend, and 0 for every other action, promote
    // and fail included. A Resumed() row that appends expects 1000.
    EXPECT_EQ(d.start, d.action == Action::kAppend ? r.state.offset : 0);
  }
}

// The end an answer announces decides whether a body that stopped was short;
// the end of a 206's range bounds the body written, also when no
// Content-Length does, so nothing past the range is kept. A figure beyond
// INT64_MAX, or a sum of figures beyond it, makes its header malformed: it
// announces nothing.
TEST(DecideTest, AWrittenAnswerAnnouncesItsEndsOnlyFromFiguresThatAddUp) {
  struct Row {
    std::string name;
    long status;
    Headers headers;
    ResumeState state;
    // Expected promised_end, nullopt when the answer promises no end. For a 206 it is the complete
    // length, or the range's end when the length is *. For 200 and 203 it is a valid
    // Content-Length, else a non-zero expected_size. A chunked body promises nothing even with a
    // size expected. A Content-Length wins over a larger expected size: 100 against 2500 gives
    // 100.
    std::optional<std::int64_t> end;
    std::optional<std::int64_t> range_end = std::nullopt;
  } rows[] = {
      {"206 with range and length", 206, {{"Content-Range", "bytes 1000-1999/2000"}, {"Content-Length", "1000"}},
       Resumed(), 2000, 2000},
      {"206 of a shorter range keeps the complete length", 206,
       {{"Content-Range", "bytes 1000-1499/2000"}, {"Content-Length", "500"}}, Resumed(), 2000, 1500},
      {"206 of unknown length ends at its last byte", 206, {{"Content-Range", "bytes 1000-1499/*"}}, Resumed(), 1500,
       1500},
      {"resumed length just within", 206,
       {{"Content-Range", "bytes 1000-9223372036854775806/*"}, {"Content-Length", "9223372036854774807"}}, Resumed(),
       kMax, kMax},
      {"length beyond INT64_MAX", 200, {{"Content-Length", "9223372036854775808"}}, Fresh(), std::nullopt},
      {"negative length", 200, {{"Content-Length", "-5"}}, Fresh(), std::nullopt},
      {"signed length", 200, {{"Content-Length", "+5"}}, Fresh(), std::nullopt},
      {"length with a fraction", 200, {{"Content-Length", "5.0"}}, Fresh(), std::nullopt},
      {"fresh 200 with length", 200, {{"Content-Length", " 3000 "}}, Fresh(), 3000},
      {"fresh 200 whose length is a list of equal figures", 200, {{"Content-Length", "3000, 3000"}}, Fresh(), 3000},
      {"fresh 200 whose length is a list of unequal figures, size expected", 200, {{"Content-Length", "100, 3000"}},
       Fresh(2500), 2500},
      {"fresh 200 with the largest length", 200, {{"Content-Length", "9223372036854775807"}}, Fresh(), kMax},
      {"fresh 200 whose Content-Range is not read", 200, {{"Content-Range", "bytes 0-99/100"}}, Fresh(),
       std::nullopt},
      {"fresh 206 from byte 0", 206, {{"Content-Range", "bytes 0-2999/3000"}}, Fresh(), 3000, 3000},
      // An answer without a length of its own ends when the connection
      // closes: the expected size is the end it must reach.
      {"fresh 200 without length, size expected", 200, {}, Fresh(2500), 2500},
      {"fresh 200 with a length below the size expected", 200, {{"Content-Length", "100"}}, Fresh(2500), 100},
      {"fresh 200 whose length is no figure, size expected", 200, {{"Content-Length", "x"}}, Fresh(2500), 2500},
      {"fresh chunked 200, size expected", 200, {{"Transfer-Encoding", "Chunked"}}, Fresh(2500), std::nullopt},
      {"fresh 203 without length, size expected", 203, {}, Fresh(2500), 2500},
      {"resumed 206 without length, its range names the end", 206, {{"Content-Range", "bytes 1000-1499/*"}},
       Resumed(2500), 1500, 1500},
      {"resumed 206 without length, size expected below its range's end", 206, {{"Content-Range", "bytes 1000-1499/*"}},
       Resumed(1200), 1500, 1500},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Decision d = Decide(r.status, r.headers, r.state);
    // Ends matter only to an answer that is written, so every row must append or write from zero.
    // ASSERT_TRUE returns from the whole test on the first row that does not, and the later rows
    // go unchecked.
    ASSERT_TRUE(d.action == Action::kAppend || d.action == Action::kWriteFromZero) << Name(d.action);
    EXPECT_EQ(d.promised_end, r.end);
    EXPECT_EQ(d.range_end, r.range_end);
  }
}

// The record names the version of the bytes in the partial file: an answer
// whose bytes are not kept names none of them (an error page, a proxy's
// answer, a 206 refused, a 416 that starts again carry validators of their
// own).
TEST(DecideTest, ValidatorsAreTheAnswersWhenTheFileIsWrittenFromZeroElseTheRecordsFilledInOnlyWhenAppended) {
  // A strong ETag with a date. resumed_a carries it, so rows can show an answer with other
  // validators leaving it whole.
  const Validators a{"\"A\"", "Tue, 01 Oct 2024 10:00:00 GMT"};
  // Records holding one validator or none, to see which empty fields an answer may fill. Only an
  // appended 206 fills them; error pages, 200s to a resumed request and refused 206s leave the
  // record as it was.
  const ResumeState date_only{.offset = 1000, .expected_size = 0, .record = {"", kMonday}};
  const ResumeState etag_only{.offset = 1000, .expected_size = 0, .record = {"\"A\"", ""}};
  const ResumeState none{.offset = 1000, .expected_size = 0, .record = {}};
  const ResumeState resumed_a{.offset = 1000, .expected_size = 0, .record = a};
  struct Row {
    std::string name;
    long status;
    Headers headers;
    ResumeState state;
    // Expected validators after Decide. When the file is written from zero they are the answer's,
    // so a 203 without validators leaves none. When appending, they are the record's, with its
    // empty fields filled from the answer: an empty record takes "E" and "L". Otherwise the record
    // is unchanged, a promoting 416 included.
    Validators after;
  } rows[] = {
      {"fresh 200 of version B", 200, {{"ETag", "\"B\""}, {"Last-Modified", "Wed, 02 Oct 2024 10:00:00 GMT"}},
       Fresh(), {"\"B\"", "Wed, 02 Oct 2024 10:00:00 GMT"}},
      {"fresh 200 without validators", 200, {}, Fresh(), {}},
      {"resumed, 204 of version B keeps the record's", 204, {{"ETag", "\"B\""}}, resumed_a, a},
      {"resumed, 204 fills nothing the record lacks", 204, {{"ETag", "\"B\""}, {"Last-Modified", "M"}},
       ResumeState{.offset = 1000, .expected_size = 0, .record = {"", "L"}}, {"", "L"}},
      {"206 longer than its range fills nothing the record lacks", 206,
       {{"Content-Range", "bytes 1000-1999/2000"}, {"Content-Length", "1023"}, {"ETag", "\"E\""}},
       ResumeState{.offset = 1000, .expected_size = 0, .record = {}}, {}},
      {"resumed, 203 without validators", 203, {}, resumed_a, {}},
      {"appended 206 keeps the record's", 206, From1000({{"ETag", "\"A\""}, {"Last-Modified", "other"}}), resumed_a,
       a},
      {"appended 206 fills what the record lacks", 206, From1000({{"ETag", "\"E\""}, {"Last-Modified", "L"}}), none,
       {"\"E\"", "L"}},
      {"404 fills nothing the record lacks", 404, {{"ETag", "\"X\""}},
       ResumeState{.offset = 1000, .expected_size = 0, .record = {"", "L"}}, {"", "L"}},
      {"500 keeps the record's", 500, {{"ETag", "\"X\""}, {"Last-Modified", "M"}}, resumed_a, a},
      {"500 of an ETag, record of a date only", 500, {{"ETag", "\"errpage\""}}, date_only, date_only.record},
      {"503 of an ETag, record of a date only", 503, {{"ETag", "\"errpage\""}}, date_only, date_only.record},
      {"429 of a date, record of an ETag only", 429, {{"Last-Modified", kTuesday}}, etag_only, etag_only.record},
      {"404 of both, record of neither", 404, {{"ETag", "\"X\""}, {"Last-Modified", kTuesday}}, none, {}},
      {"416 that starts again, record of neither", 416, {{"Content-Range", "bytes */5000"}, {"ETag", "\"X\""}}, none,
       {}},
      {"416 that promotes, record of an ETag only", 416, {{"Content-Range", "bytes */1000"}, {"Last-Modified", "M"}},
       etag_only, etag_only.record},
      {"200 to a resumed request, record of a date only", 200, {{"ETag", "\"X\""}}, date_only, date_only.record},
      {"206 without Content-Range, record of a date only", 206, {{"ETag", "\"X\""}}, date_only, date_only.record},
      {"206 of another version, record of an ETag only", 206,
       From1000({{"ETag", "\"B\""}, {"Last-Modified", kTuesday}}), etag_only, etag_only.record},
      {"fresh 206 from a later start names nothing", 206,
       {{"Content-Range", "bytes 500-999/1000"}, {"ETag", "\"X\""}, {"Last-Modified", "M"}}, Fresh(), {}},
      {"206 from a later start to an empty partial file keeps the record's", 206,
       {{"Content-Range", "bytes 500-999/1000"}, {"ETag", "\"X\""}},
       ResumeState{.offset = 0, .expected_size = 0, .record = {"", "L"}}, {"", "L"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Only validators is checked here; the action each row reaches is checked by the first test.
    EXPECT_EQ(Decide(r.status, r.headers, r.state).validators, r.after);
  }
}

// ResumeHeaders builds a resume request's headers. For a non-zero offset it gives Range
// bytes=<offset>-. If-Range is a strong ETag if the record has one, else the date, else it is left
// out. An offset of 0 sends neither header and asks for the whole file.
TEST(ResumeHeadersTest, RangeFromTheOffsetMadeConditionalByAStrongETagElseTheDate) {
  const std::string date = "Tue, 01 Oct 2024 10:00:00 GMT";
  struct Row {
    std::string name;
    ResumeState state;
    // nullopt means the header must be absent.
    std::optional<std::string> range, if_range;
  } rows[] = {
      {"offset 0 asks for everything", {.offset = 0, .expected_size = 0, .record = {"\"s\"", date}}, std::nullopt,
       std::nullopt},
      {"strong ETag", {.offset = 3, .expected_size = 0, .record = {"\"s\"", date}}, "bytes=3-", "\"s\""},
      {"weak ETag, date", {.offset = 3, .expected_size = 0, .record = {"W/\"w\"", date}}, "bytes=3-", date},
      {"weak ETag only", {.offset = 3, .expected_size = 0, .record = {"W/\"w\"", ""}}, "bytes=3-", std::nullopt},
      {"ETag with a line break, date", {.offset = 3, .expected_size = 0, .record = {"\"a\r\nX: y\"", date}},
       "bytes=3-", date},
      {"no validators", {.offset = 1048576, .expected_size = 0, .record = {}}, "bytes=1048576-", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // An ETag holding CR LF is not sent as If-Range even though it is quoted; the date goes in its
    // place, as the line-break row expects.
    const Headers h = ResumeHeaders(r.state);
    const std::string* range = base::FindHeader(h, "Range");
    const std::string* if_range = base::FindHeader(h, "If-Range");
    // FindHeader's pointer, null when the header is absent, is turned into an optional so one
    // EXPECT_EQ covers both presence and value.
    EXPECT_EQ(range ? std::optional<std::string>(*range) : std::nullopt, r.range);
    EXPECT_EQ(if_range ? std::optional<std::string>(*if_range) : std::nullopt, r.if_range);
    // Counting the headers shows that ResumeHeaders adds nothing beyond Range and If-Range. Offset
    // 3 with a strong ETag must give exactly 2, and offset 0 none.
    EXPECT_EQ(h.size(), (r.range ? 1u : 0u) + (r.if_range ? 1u : 0u));
  }
}

TEST(ParseContentRangeTest, ReadsTheThreeFormsAndRefusesFiguresThatDoNotAddUp) {
  using CR = ContentRange;
  struct Row {
    std::string text;
    // nullopt means the text must be refused; otherwise each of the three fields is compared, an
    // absent one as nullopt.
    std::optional<CR> want;
  } rows[] = {
      {"bytes 0-99/100", CR{0, 99, 100}},
      {"Bytes 5-9/*", CR{5, 9, std::nullopt}},
      {"bytes */100", CR{std::nullopt, std::nullopt, 100}},
      {" bytes 0-0/1 ", CR{0, 0, 1}},
      {"bytes 0-9223372036854775806/9223372036854775807", CR{0, kMax - 1, kMax}},
      {"bytes 0-9223372036854775807/*", std::nullopt},
      {"bytes 0-9223372036854775806/*", CR{0, kMax - 1, std::nullopt}},
      {"bytes 0-99/99", std::nullopt},
      {"bytes 9-5/100", std::nullopt},
      {"bytes */*", std::nullopt},
      {"bytes 0-99", std::nullopt},
      {"bytes -5-9/100", std::nullopt},
      {"bytes 0-99/1e3", std::nullopt},
      {"bytes 0-99/99999999999999999999", std::nullopt},
      {"items 0-99/100", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = ParseContentRange(r.text);
    // A mismatch in whether a value came back ends the test here, before got or want is
    // dereferenced below.
    ASSERT_EQ(got.has_value(), r.want.has_value());
    // A refused text has no fields to compare.
    if (!got) continue;
    EXPECT_EQ(got->first, r.want->first);
    EXPECT_EQ(got->last, r.want->last);
    EXPECT_EQ(got->complete, r.want->complete);
  }
}

}  // namespace
}  // namespace ferrovane::download
