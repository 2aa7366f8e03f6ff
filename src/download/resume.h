#pragma once
// The resume decision of the HTTP transfer: what an answer's status and
// headers call for, given the partial file being resumed and what the request
// sent. Pure (no I/O, no clock), so that it is tested as a table and fuzzed;
// the transfer does the I/O around it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace ferrovane::download {

// The validators of one version of the file, as the partial record keeps
// them; empty when not known.
struct Validators {
  std::string etag;
  std::string last_modified;

  friend bool operator==(const Validators&, const Validators&) = default;
};

// What the transfer knows before it asks.
struct ResumeState {
  // Bytes in the partial file being resumed; 0 asks for the whole file.
  std::int64_t offset = 0;
  // The size the job announced; 0 when unknown.
  std::int64_t expected_size = 0;
  // The record's validators, those of the bytes in the partial file.
  Validators record;
};

// The request headers of that state: none at offset 0; otherwise "Range"
// from the offset, made conditional by "If-Range" with the record's strong
// ETag, else with its date, when the record has one.
std::vector<base::HttpHeader> ResumeHeaders(const ResumeState& state);

// The error of a 206 whose bytes cannot be those of its range in the file: to
// a request without Range, a range that does not start at byte 0; a
// Content-Length other than the range's length; a body that runs past the
// range's end. None of its bytes are kept; a later attempt asks again.
inline constexpr std::string_view kErrBadRange = "http_bad_range";

enum class Action {
  kAppend,         // write the body after the partial file's bytes
  kWriteFromZero,  // truncate the partial file and write the body from byte 0
  kRestart,        // read no body; delete the side files and ask again from zero
  kPromote,        // read no body; the partial file is complete as it is
  kFail,           // read no body; end with Decision::error
};

struct Decision {
  Action action = Action::kFail;
  std::string error;  // kFail: "http_" and the status, or kErrBadRange
  // kAppend and kWriteFromZero: where the body's first byte goes (the
  // offset, or 0), and the file length the body must reach, when known: the
  // one the answer announces, else, for an answer without a length of its
  // own (its body ends when the connection closes), the expected size. A
  // body that ends short of it is incomplete.
  std::int64_t start = 0;
  std::optional<std::int64_t> promised_end;
  // For a 206 whose Content-Range names its bytes: the end of that range. A
  // body that runs past it is not the range (kErrBadRange).
  std::optional<std::int64_t> range_end;
  // The validators the record holds after this answer: the answer's own
  // when the file is written from byte 0; the record's, with those it lacks
  // taken from the answer, when the body is appended; else (an answer whose
  // bytes are not kept) the record's as they were.
  Validators validators;
};

// Decides on the final answer (status and headers) to the request that
// ResumeHeaders(state) made. Only 200, 203 (a proxy's copy of a 200) and 206
// carry the file; another 2xx fails as "http_" and its status. A 206 is
// appended only when its Content-Range parses as one byte range from the
// offset (not multipart/byteranges) of the record's version; any other 206
// to a resumed request starts again from zero.
Decision Decide(long status, const std::vector<base::HttpHeader>& headers, const ResumeState& state);

// A figure of "Content-Range": decimal digits only (surrounding blanks
// aside), no sign, at most INT64_MAX; anything else is malformed.
// Content-Length is read by base::ParseContentLength.
std::optional<std::int64_t> ParseHeaderFigure(std::string_view text);

// "Content-Range" of a byte range ("bytes first-last/complete",
// "bytes first-last/*") or of an unsatisfied one ("bytes */complete"), the
// unit in any letter case. Malformed, and so absent, when a figure is, when
// last < first, when last + 1 is not representable or when the complete
// length does not exceed last.
struct ContentRange {
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  std::optional<std::int64_t> complete;
};
std::optional<ContentRange> ParseContentRange(std::string_view text);

}  // namespace ferrovane::download
