// The HTTP transfer's resume decision: an answer's status and headers against
// a partial file of some size and its record. The input is lines: the status,
// the partial file's size (the offset), the expected size, the record's ETag
// and Last-Modified, then the answer's header lines ("Name: value").
// Properties: no crash, leak or undefined behaviour (header figures near
// INT64_MAX are added and compared only when the sum is representable); the
// body is appended only to a resumed partial file, only when the answer's
// Content-Range parses as one byte range that starts at its size (never a
// multipart/byteranges answer, never by a prefix alone) and only when the
// validators agree (an ETag on both
// sides equal but for "W/", else a date on both sides equal, else If-Range
// was sent or the record names no version); a 416 takes the partial file as
// complete only when the length it names is the file's size, and a bare 416
// only when the expected size is known and is that size, and never when it
// names another version than the record's (the same comparison, tags byte
// for byte); a status other than 200, 203 and 206 is never written; a 206 to
// a request without Range is written only when its range starts at byte 0,
// and otherwise fails as http_bad_range; nothing past a 206's range is kept
// (a Content-Length other than the range's length is refused, and the
// range's end bounds the body); a 206 fails as http_bad_range only for such
// a length or a range that does not fit (a Content-Length that is a list of
// equal figures is that figure); an answer whose bytes are not kept (any
// failure, a start again, a promotion) leaves the record's validators as
// they were; a body without a length of its own (no
// Content-Length, no range, not chunked) must reach the expected size; a
// file written from byte 0 gets the answer's validators; an announced end
// never lies before where the body goes; the range request asks from the
// offset and sends only the record's validators.

#include <algorithm>
#include <charconv>
#include <string>

#include "base/http.h"
#include "base/text.h"
#include "download/resume.h"
#include "fuzz.h"

namespace base = ferrovane::base;
namespace download = ferrovane::download;
using download::Action;

namespace {

template <class T>
bool ReadNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string HeaderOr(const std::vector<base::HttpHeader>& headers, std::string_view name) {
  const std::string* v = base::FindHeader(headers, name);
  return v ? *v : std::string();
}

// A reference reading of "bytes */N": true when the text is that form and
// the digits of N, leading zeros aside, spell the offset. Looser than the
// parser (it ignores stray characters), which is what a necessary condition
// needs.
bool NamesLength(std::string_view cr, std::int64_t offset) {
  const auto slash = cr.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string range = base::ToLowerASCII(cr.substr(0, slash));
  if (range.find("bytes") == std::string::npos || range.find('*') == std::string::npos) return false;
  if (range.find_first_of("0123456789") != std::string::npos) return false;
  std::string digits;
  for (char c : cr.substr(slash + 1)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  return digits == std::to_string(offset);
}

std::string_view StripWeak(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

// The reference reading of "the answer names another version than the
// record's": an ETag on both sides that differs but for "W/", else a date on
// both sides that differs.
bool NamesAnotherVersion(const download::Validators& record, const download::Validators& answer) {
  if (!record.etag.empty() && !answer.etag.empty()) return StripWeak(record.etag) != StripWeak(answer.etag);
  if (!record.last_modified.empty() && !answer.last_modified.empty()) {
    return record.last_modified != answer.last_modified;
  }
  return false;
}

// A reference reading of a range that starts at the given byte: "bytes",
// spaces, then before the dash the digits of start, leading zeros aside.
// Looser than the parser.
bool NamesStart(std::string_view cr, std::int64_t start) {
  const std::string lower = base::ToLowerASCII(base::TrimSpace(cr));
  if (!lower.starts_with("bytes")) return false;
  const auto dash = lower.find('-');
  if (dash == std::string::npos) return false;
  std::string_view first = base::TrimSpace(std::string_view(lower).substr(5, dash - 5));
  if (first.empty() || first.find_first_not_of("0123456789") != std::string_view::npos) return false;
  first.remove_prefix(std::min(first.find_first_not_of('0'), first.size() - 1));
  return first == std::to_string(start);
}

// Two reference readings of a multipart/byteranges Content-Type: a stricter
// one (the media type before any ";", blanks and tabs aside, in any letter
// case), which the decision must never write, and a looser one (that text
// anywhere), outside which the decision must not see one.
bool SaysMultipart(std::string_view content_type) {
  return base::ToLowerASCII(TrimOws(content_type.substr(0, content_type.find(';')))) == "multipart/byteranges";
}
bool MentionsMultipart(std::string_view content_type) {
  return base::ToLowerASCII(content_type).find("multipart/byteranges") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> lines = fuzz::Split(fuzz::Text(data, size), '\n');
  if (lines.size() < 5) return 0;
  long status = 0;
  download::ResumeState state;
  if (!ReadNumber(TrimOws(lines[0]), status) || !ReadNumber(TrimOws(lines[1]), state.offset) ||
      !ReadNumber(TrimOws(lines[2]), state.expected_size)) {
    return 0;
  }
  if (state.offset < 0) return 0;  // a file's size
  state.record = {std::string(TrimOws(lines[3])), std::string(TrimOws(lines[4]))};
  std::vector<base::HttpHeader> headers;
  for (std::size_t i = 5; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back(
        {std::string(TrimOws(lines[i].substr(0, colon))), std::string(TrimOws(lines[i].substr(colon + 1)))});
  }

  const download::Decision d = download::Decide(status, headers, state);
  const std::string content_range = HeaderOr(headers, "Content-Range");
  const download::Validators answer{HeaderOr(headers, "ETag"), HeaderOr(headers, "Last-Modified")};
  const std::string what = "action " + std::to_string(static_cast<int>(d.action)) + " for status " +
                           std::to_string(status) + " at offset " + std::to_string(state.offset) +
                           ", Content-Range \"" + content_range + "\"";
  const bool resuming = state.offset > 0;

  switch (d.action) {
    case Action::kAppend: {
      FUZZ_CHECK(resuming && status == 206, what);
      FUZZ_CHECK(d.start == state.offset, what);
      // Only a parsed byte range from the partial file's size puts the body
      // right after its bytes.
      const auto cr = download::ParseContentRange(content_range);
      FUZZ_CHECK(cr && cr->first && *cr->first == state.offset && NamesStart(content_range, state.offset),
                 "appended an answer without a range that starts at the partial file's size: " + what);
      FUZZ_CHECK(!SaysMultipart(HeaderOr(headers, "Content-Type")), "appended multipart parts: " + what);
      const download::Validators& rec = state.record;
      const std::string versions = ": record " + rec.etag + " " + rec.last_modified + ", answer " + answer.etag +
                                   " " + answer.last_modified + ", " + what;
      FUZZ_CHECK(!NamesAnotherVersion(rec, answer), "appended another version" + versions);
      if (!rec.etag.empty() && !answer.etag.empty()) {
        FUZZ_CHECK(StripWeak(rec.etag) == StripWeak(answer.etag), "appended another ETag" + versions);
      } else if (!rec.last_modified.empty() && !answer.last_modified.empty()) {
        FUZZ_CHECK(rec.last_modified == answer.last_modified, "appended another date" + versions);
      } else {
        FUZZ_CHECK(base::FindHeader(download::ResumeHeaders(state), "If-Range") ||
                       (rec.etag.empty() && rec.last_modified.empty()),
                   "appended a version nothing vouched for" + versions);
      }
      break;
    }
    case Action::kPromote:
      FUZZ_CHECK(resuming && status == 416, what);
      FUZZ_CHECK(!NamesAnotherVersion(state.record, answer),
                 "promoted for a 416 of another version: record " + state.record.etag + " " +
                     state.record.last_modified + ", answer " + answer.etag + " " + answer.last_modified + ", " + what);
      if (content_range.empty()) {
        FUZZ_CHECK(state.expected_size > 0 && state.expected_size == state.offset,
                   "promoted against the expected size " + std::to_string(state.expected_size) + ": " + what);
      } else {
        FUZZ_CHECK(NamesLength(content_range, state.offset),
                   "promoted a 416 whose length is not the partial file's: " + what);
      }
      break;
    case Action::kWriteFromZero:
      FUZZ_CHECK(!resuming || status == 203, what);
      FUZZ_CHECK(d.start == 0, what);
      FUZZ_CHECK(d.validators == answer, "a file written from byte 0 keeps validators not its own: " + what);
      FUZZ_CHECK(status != 206 || NamesStart(content_range, 0), "wrote a range not from byte 0 as the file: " + what);
      FUZZ_CHECK(status != 206 || !SaysMultipart(HeaderOr(headers, "Content-Type")),
                 "wrote multipart parts as the file: " + what);
      break;
    case Action::kRestart:
      FUZZ_CHECK(resuming && (status == 200 || status == 206 || status == 416), what);
      break;
    case Action::kFail:
      if (d.error == download::kErrBadRange) {
        FUZZ_CHECK(status == 206, d.error + ": " + what);
        // Refused only for a range that cannot be the file's bytes here, or a
        // length other than the range's (a list of equal figures is one).
        const auto cr = download::ParseContentRange(content_range);
        const bool usable = cr && cr->first && !MentionsMultipart(HeaderOr(headers, "Content-Type")) &&
                            (resuming || *cr->first == 0);
        const auto length = base::ParseContentLength(HeaderOr(headers, "Content-Length"));
        FUZZ_CHECK(!usable || HeaderOr(headers, "Content-Length").empty() || !length ||
                       *length != *cr->last - *cr->first + 1,
                   "refused a 206 whose range and length fit: " + what);
        break;
      }
      FUZZ_CHECK(d.error == "http_" + std::to_string(status), d.error + ": " + what);
      FUZZ_CHECK(status != 200 && status != 203 && status != 206, d.error + ": " + what);
      break;
  }
  const bool written = d.action == Action::kAppend || d.action == Action::kWriteFromZero;
  FUZZ_CHECK(!written || status == 200 || status == 203 || status == 206,
             "wrote an answer that does not carry the file: " + what);
  if (written && status == 206) {
    // Nothing past the range is kept: the body may not run past its end, and
    // a Content-Length (when there is one) is the range's own length.
    const std::string content_length = HeaderOr(headers, "Content-Length");
    if (auto cr = download::ParseContentRange(content_range); cr && cr->first) {
      const auto length = base::ParseContentLength(content_length);
      FUZZ_CHECK(content_length.empty() || (length && *length == *cr->last - *cr->first + 1),
                 "wrote a 206 whose Content-Length " + content_length + " is not its range's length: " + what);
      FUZZ_CHECK(d.range_end == *cr->last + 1, "a 206 written without its range's end as the bound: " + what);
    } else {
      FUZZ_CHECK(!d.range_end, what);
    }
  } else {
    FUZZ_CHECK(!d.range_end, what);
  }
  if (written) {
    // A body that ends when the connection closes must reach the expected
    // size: a cut looks like its end.
    const bool own_length = base::ParseContentLength(HeaderOr(headers, "Content-Length")).has_value() || d.range_end ||
                            base::ToLowerASCII(HeaderOr(headers, "Transfer-Encoding")).find("chunked") !=
                                std::string::npos;
    if (!own_length && state.expected_size > d.start) {
      FUZZ_CHECK(d.promised_end && *d.promised_end >= state.expected_size,
                 "a body without a length of its own may end short of the expected size " +
                     std::to_string(state.expected_size) + ": " + what);
    }
    FUZZ_CHECK(!d.promised_end || *d.promised_end >= d.start,
               "announced end " + std::to_string(d.promised_end.value_or(0)) + " before the start: " + what);
  } else {
    FUZZ_CHECK(!d.promised_end, what);
  }
  if (d.action != Action::kWriteFromZero) {
    // The record's own validators stay; the answer's only fill gaps.
    FUZZ_CHECK(state.record.etag.empty() || d.validators.etag == state.record.etag, what);
    FUZZ_CHECK(state.record.last_modified.empty() || d.validators.last_modified == state.record.last_modified, what);
  }
  if (!written) {
    // An answer whose bytes are not kept names no version of the partial
    // file's: an error page carries its own ETag.
    FUZZ_CHECK(d.validators == state.record,
               "took the validators of an answer whose bytes are not kept: record " + state.record.etag + " " +
                   state.record.last_modified + ", now " + d.validators.etag + " " + d.validators.last_modified +
                   ", " + what);
  }

  const std::vector<base::HttpHeader> sent = download::ResumeHeaders(state);
  if (!resuming) {
    FUZZ_CHECK(sent.empty(), "a fresh request sent headers");
  } else {
    const std::string* range = base::FindHeader(sent, "Range");
    FUZZ_CHECK(range && *range == "bytes=" + std::to_string(state.offset) + "-", what);
    if (const std::string* if_range = base::FindHeader(sent, "If-Range")) {
      const bool strong_etag = *if_range == state.record.etag && !if_range->starts_with("W/");
      FUZZ_CHECK(strong_etag || *if_range == state.record.last_modified,
                 "If-Range not a usable validator: " + *if_range);
      FUZZ_CHECK(!base::HasControlChar(*if_range), "If-Range with a control character");
    }
  }
  return 0;
}
