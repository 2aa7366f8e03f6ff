#include "download/resume.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/number.h"
#include "base/text.h"

namespace ferrovane::download {

namespace {

// a + b for figures of 0 or more; absent when the sum is not representable.
std::optional<std::int64_t> AddFigures(std::int64_t a, std::int64_t b) {
  if (a < 0 || b < 0 || b > std::numeric_limits<std::int64_t>::max() - a) return std::nullopt;
  return a + b;
}

// Weak validators ("W/...") cannot make a range request conditional.
bool IsStrongETag(std::string_view etag) { return !etag.empty() && !etag.starts_with("W/"); }

// Weak comparison: the tags equal once a "W/" prefix is dropped from each.
bool WeakETagsEqual(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Which of the record's validators the range request sent as If-Range.
enum class Condition { kNone, kETag, kDate };

Condition ConditionOf(const ResumeState& state) {
  if (state.offset <= 0) return Condition::kNone;
  if (IsStrongETag(state.record.etag) && !base::HasControlChar(state.record.etag)) return Condition::kETag;
  if (!state.record.last_modified.empty() && !base::HasControlChar(state.record.last_modified)) {
    return Condition::kDate;
  }
  return Condition::kNone;
}

std::string_view HeaderOr(const std::vector<base::HttpHeader>& headers, std::string_view name) {
  const std::string* v = base::FindHeader(headers, name);
  return v ? std::string_view(*v) : std::string_view();
}

// Only these answers carry the file: 204 and 205 carry no body, 202 says
// "not yet", and any other 2xx is no copy of it.
bool CarriesTheFile(long status) { return status == 200 || status == 203 || status == 206; }

// The figure of a Content-Length, when it is one (a list of equal figures
// included).
std::optional<std::int64_t> LengthOf(std::string_view content_length) {
  const auto v = base::ParseContentLength(content_length);
  return v ? std::optional(*v) : std::nullopt;
}

// A multipart/byteranges body frames its parts with boundary lines and part
// headers: it is never the bytes of one range, whatever Content-Range says.
bool IsMultipartByteranges(std::string_view content_type) {
  const std::string_view media_type = base::TrimSpace(content_type.substr(0, content_type.find(';')));
  return base::EqualFoldASCII(media_type, "multipart/byteranges");
}

// The one byte range a 206 carries: its Content-Range parsed as a range of
// bytes (not an unsatisfied one), in a body that is not multipart. Absent
// otherwise: such a 206 names no place in the file for its bytes.
std::optional<ContentRange> RangeOf(long status, std::string_view content_range, std::string_view content_type) {
  if (status != 206 || IsMultipartByteranges(content_type)) return std::nullopt;
  auto cr = ParseContentRange(content_range);
  if (!cr || !cr->first) return std::nullopt;
  return cr;
}

// Whether a Content-Length, when there is one, is the length of the range
// the body fills. A server that compressed the range on the fly sends
// another.
bool LengthFitsRange(std::string_view content_length, const std::optional<ContentRange>& range) {
  if (content_length.empty() || !range) return true;
  return LengthOf(content_length) == *range->last - *range->first + 1;
}

// A chunked body ends with a last chunk of its own, never merely when the
// connection closes.
bool IsChunked(std::string_view transfer_encoding) {
  return base::ToLowerASCII(transfer_encoding).find("chunked") != std::string::npos;
}

// The file length a written answer must reach: its Content-Length counted
// from where its body goes, and for a 206 the end of its range (or the
// complete length, when named: a short range leaves the file short). An
// answer without a length of its own (no Content-Length, no range, not
// chunked: its body ends when the connection closes, so a cut looks like
// the end) must reach the job's expected size, when one is given.
std::optional<std::int64_t> PromisedEnd(std::int64_t start, std::string_view content_length,
                                        const std::optional<ContentRange>& range, bool chunked,
                                        std::int64_t expected_size) {
  const std::optional<std::int64_t> length = LengthOf(content_length);
  std::optional<std::int64_t> end;
  if (length) end = AddFigures(start, *length);
  if (range) end = std::max(end.value_or(0), range->complete ? *range->complete : *range->last + 1);
  if (!length && !range && !chunked && expected_size > start) end = expected_size;
  return end;
}

// Whether the answer's validators name the record's version: an ETag on
// both sides decides by weak comparison, else a date on both sides by its
// text; nothing when neither pair can be compared.
std::optional<bool> SameVersion(const Validators& record, std::string_view etag, std::string_view last_modified) {
  if (!record.etag.empty() && !etag.empty()) return WeakETagsEqual(record.etag, etag);
  if (!record.last_modified.empty() && !last_modified.empty()) return record.last_modified == last_modified;
  return std::nullopt;
}

// Whether a 206 to a resumed request carries the version whose bytes the
// partial file holds. When no pair of validators can be compared, only a
// server that evaluated If-Range has vouched for the version, or the record
// names none that could differ.
bool NamesTheRecordsVersion(const ResumeState& state, std::string_view etag, std::string_view last_modified) {
  const Validators& record = state.record;
  return SameVersion(record, etag, last_modified)
      .value_or(ConditionOf(state) != Condition::kNone || (record.etag.empty() && record.last_modified.empty()));
}

}  // namespace

std::optional<std::int64_t> ParseHeaderFigure(std::string_view text) {
  auto v = base::ParseDecimal(base::TrimSpace(text), base::kCount);
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<ContentRange> ParseContentRange(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.size() < 6 || base::ToLowerASCII(text.substr(0, 6)) != "bytes ") return std::nullopt;
  text.remove_prefix(6);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = base::TrimSpace(text.substr(0, slash));
  const std::string_view complete = base::TrimSpace(text.substr(slash + 1));
  ContentRange cr;
  if (complete != "*") {
    cr.complete = ParseHeaderFigure(complete);
    if (!cr.complete) return std::nullopt;
  }
  if (range == "*") {
    if (!cr.complete) return std::nullopt;  // "bytes */*" names nothing
    return cr;
  }
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  cr.first = ParseHeaderFigure(range.substr(0, dash));
  cr.last = ParseHeaderFigure(range.substr(dash + 1));
  if (!cr.first || !cr.last || *cr.last < *cr.first) return std::nullopt;
  // The range's end (last + 1) must be a figure too, and lie within the file.
  if (!AddFigures(*cr.last, 1)) return std::nullopt;
  if (cr.complete && *cr.complete <= *cr.last) return std::nullopt;
  return cr;
}

std::vector<base::HttpHeader> ResumeHeaders(const ResumeState& state) {
  std::vector<base::HttpHeader> headers;
  if (state.offset <= 0) return headers;
  headers.push_back({"Range", fmt::format("bytes={}-", state.offset)});
  switch (ConditionOf(state)) {
    case Condition::kETag:
      headers.push_back({"If-Range", state.record.etag});
      break;
    case Condition::kDate:
      headers.push_back({"If-Range", state.record.last_modified});
      break;
    case Condition::kNone:
      break;
  }
  return headers;
}

Decision Decide(long status, const std::vector<base::HttpHeader>& headers, const ResumeState& state) {
  const std::string_view etag = HeaderOr(headers, "ETag");
  const std::string_view last_modified = HeaderOr(headers, "Last-Modified");
  const std::string_view content_range = HeaderOr(headers, "Content-Range");
  const std::string_view content_length = HeaderOr(headers, "Content-Length");
  const std::optional<ContentRange> range = RangeOf(status, content_range, HeaderOr(headers, "Content-Type"));
  const bool resuming = state.offset > 0;

  Decision d;
  if (status == 404) {
    d.action = Action::kFail;
  } else if (resuming && status == 200) {
    d.action = Action::kRestart;  // the range was ignored, or the file changed
  } else if (resuming && status == 206) {
    // Its bytes belong where its one range says, and only a range from the
    // partial file's size continues it: without a usable Content-Range (or
    // as multipart parts) a 206 may well be the whole file. A weak ETag sends
    // no If-Range, a date may match across a change within its second, and a
    // server may ignore If-Range: the answer's own validators must name the
    // record's version.
    const bool starts_at_offset = range && *range->first == state.offset;
    d.action = starts_at_offset && NamesTheRecordsVersion(state, etag, last_modified) ? Action::kAppend
                                                                                       : Action::kRestart;
  } else if (resuming && status == 416) {
    // Nothing left to send is only believable when a known length, the
    // server's or the job's, is the partial file's, and the answer names no
    // other version than the record's.
    bool complete = false;
    if (!content_range.empty()) {
      auto cr = ParseContentRange(content_range);
      complete = cr && !cr->first && cr->complete == state.offset;
    } else {
      complete = state.expected_size > 0 && state.expected_size == state.offset;
    }
    complete = complete && SameVersion(state.record, etag, last_modified).value_or(true);
    d.action = complete ? Action::kPromote : Action::kRestart;
  } else if (!resuming && status == 206 && !(range && *range->first == 0)) {
    // To a request without Range, a 206 is the file only from its first byte.
    d.action = Action::kFail;
    d.error = std::string(kErrBadRange);
  } else if (!CarriesTheFile(status)) {
    d.action = Action::kFail;
  } else {
    d.action = Action::kWriteFromZero;
  }
  // A body of another length than its range is not those bytes of the file.
  if ((d.action == Action::kAppend || d.action == Action::kWriteFromZero) &&
      !LengthFitsRange(content_length, range)) {
    d.action = Action::kFail;
    d.error = std::string(kErrBadRange);
  }

  if (d.action == Action::kFail && d.error.empty()) d.error = fmt::format("http_{}", status);
  if (d.action == Action::kAppend || d.action == Action::kWriteFromZero) {
    d.start = d.action == Action::kAppend ? state.offset : 0;
    d.promised_end = PromisedEnd(d.start, content_length, range, IsChunked(HeaderOr(headers, "Transfer-Encoding")),
                                 state.expected_size);
    if (range) d.range_end = *range->last + 1;
  }

  // The record describes the bytes in the partial file: written from byte 0,
  // they are this answer's version, whatever the record named before;
  // appended, they are the record's version, whose validators the answer may
  // complete. An answer whose bytes are not kept names no version of them
  // (an error page carries its own ETag).
  if (d.action == Action::kWriteFromZero) {
    d.validators = Validators{std::string(etag), std::string(last_modified)};
  } else {
    d.validators = state.record;
    if (d.action == Action::kAppend && d.validators.etag.empty()) d.validators.etag = etag;
    if (d.action == Action::kAppend && d.validators.last_modified.empty()) d.validators.last_modified = last_modified;
  }
  return d;
}

}  // namespace ferrovane::download
