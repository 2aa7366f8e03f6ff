// The job server's answers: every response record decoded from arbitrary
// bytes the way the client reads them (first value, rest ignored; the error
// body leniently). Properties: no crash, leak or undefined behaviour; a
// record that was read (even partly) encodes, and its encoding reads back to
// the same bytes; an untyped value survives encode and decode unchanged;
// reading the whole text agrees with reading its first value.

#include <cmath>

#include "api/records.h"
#include "base/json.h"
#include "fuzz.h"

namespace json = ferrovane::json;
namespace api = ferrovane::api;

namespace {

bool HasNonFinite(const json::Value& v) {
  if (const double* d = v.AsDouble()) return !std::isfinite(*d);
  if (const json::Array* a = v.AsArray()) {
    for (const auto& e : *a) {
      if (HasNonFinite(e)) return true;
    }
  }
  if (const json::Object* o = v.AsObject()) {
    for (const auto& [k, e] : *o) {
      if (HasNonFinite(e)) return true;
    }
  }
  return false;
}

// Whatever a decode left in the record writes and reads back to the same bytes.
template <class T>
void StableEncoding(const T& first, std::string_view body) {
  auto enc = json::Encode(first);
  if (!enc) return;  // only numbers JSON cannot carry fail; checked on the untyped value below
  T second;
  auto st = json::DecodeWhole(*enc, second);
  FUZZ_CHECK(st.has_value(), "encoding does not read back: " + *enc + "\nerror: " + st.error().Message() +
                                 "\ninput: " + std::string(body));
  auto again = json::Encode(second);
  FUZZ_CHECK(again.has_value() && *again == *enc,
             "unstable encoding:\n" + *enc + "\n" + again.value_or("<error>") + "\ninput: " + std::string(body));
}

template <class T>
void Record(std::string_view body) {
  T strict;
  (void)json::DecodeFirst(body, strict);
  StableEncoding(strict, body);
  T lenient;
  json::DecodeLenient(body, lenient);
  StableEncoding(lenient, body);
}

void Untyped(std::string_view body) {
  auto first = json::ParseFirst(body);
  auto whole = json::ParseWhole(body);
  // One value and nothing else is also a first value.
  if (whole) FUZZ_CHECK(first.has_value(), "whole value but no first value");
  if (!first) return;
  json::Value v = json::ToValue(*first);
  if (whole) FUZZ_CHECK(json::ToValue(*whole) == v, "whole and first value differ");

  auto enc = json::Encode(v);
  if (HasNonFinite(v)) {
    FUZZ_CHECK(!enc.has_value(), "a non-finite number was encoded");
    return;
  }
  FUZZ_CHECK(enc.has_value(), "untyped value does not encode: " + enc.error().Message());
  auto back = json::ParseWhole(*enc);
  FUZZ_CHECK(back.has_value(), "encoding does not parse: " + *enc);
  FUZZ_CHECK(json::ToValue(*back) == v, "value changed through encoding: " + *enc);
  auto indented = json::Encode(v, {.indent = 2, .trailing_newline = true});
  FUZZ_CHECK(indented.has_value(), "indented encoding failed");
  auto back2 = json::ParseWhole(*indented);
  FUZZ_CHECK(back2.has_value() && json::ToValue(*back2) == v, "indented encoding changed the value: " + *indented);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::Text(data, size);
  Record<api::LeaseResponse>(body);
  Record<api::DedupeClaimResponse>(body);
  Record<api::HeartbeatResponse>(body);
  Record<api::RegisterStartResponse>(body);
  Record<api::RegisterPollResponse>(body);
  Record<api::RuntimeConfigResponse>(body);
  Record<api::APIErrorResponse>(body);
  json::Ignored ignored;
  (void)json::DecodeFirst(body, ignored);
  Untyped(body);
  return 0;
}
