// The job server's answers: every response record decoded from arbitrary
// bytes the way the client reads them (first value, rest ignored; the error
// body leniently). Properties: no crash, leak or undefined behaviour; a
// record that was read (even partly) encodes, and its encoding reads back to
// the same bytes; an untyped value survives encode and decode unchanged;
// reading the whole text agrees with reading its first value; the server's
// numbers become waits and limits that are never negative, zero where a
// period is needed, or overflowed, and the bandwidth limiter holds a transfer
// to the server's rate.

#include <cmath>

#include "api/records.h"
#include "base/json.h"
#include "base/text.h"
#include "download/ratelimit.h"
#include "fuzz.h"
#include "runtime/config.h"

namespace json = ferrovane::json;
namespace api = ferrovane::api;
namespace base = ferrovane::base;
namespace download = ferrovane::download;
namespace runtime = ferrovane::runtime;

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

// As the client reads an answer; an error body is read the same way, with
// the failure ignored.
template <class T>
void Record(std::string_view body) {
  T record;
  (void)json::DecodeFirst(body, record);
  StableEncoding(record, body);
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

// The runtime settings as the holder adopts them, and what the job runner
// makes of them.
void ServerSettings(std::string_view body) {
  api::RuntimeConfigResponse r;
  if (!json::DecodeFirst(body, r)) return;
  runtime::Config cfg = runtime::Config{
      .ClientName = r.ClientName,
      .PollIntervalSec = r.PollIntervalSec,
      .MaxParallelDownloads = r.MaxParallelDownloads,
      .BandwidthLimitKiBPerSec = r.BandwidthLimitKiBPerSec,
      .HeartbeatIntervalSec = r.HeartbeatIntervalSec,
      .HeartbeatExtendSec = r.HeartbeatExtendSec,
      .DedupeClaimTTLSec = r.DedupeClaimTTLSec,
  }.WithDefaults();
  FUZZ_CHECK(cfg.PollIntervalSec > 0 && cfg.HeartbeatIntervalSec > 0 && cfg.HeartbeatExtendSec > 0 &&
                 cfg.DedupeClaimTTLSec > 0 && cfg.BandwidthLimitKiBPerSec >= 0,
             "unset settings left unfilled");
  const auto period = cfg.HeartbeatInterval();
  FUZZ_CHECK(period > std::chrono::nanoseconds::zero() && period <= std::chrono::seconds(base::kMaxSeconds),
             "heartbeat period " + std::to_string(period.count()) + " ns");
  const auto poll = base::SaturatingSeconds(cfg.PollIntervalSec);
  FUZZ_CHECK(poll > std::chrono::nanoseconds::zero(), "poll wait " + std::to_string(poll.count()) + " ns");

  const base::RateLimit limit = cfg.BandwidthLimit();
  FUZZ_CHECK(limit.Limited() == (cfg.BandwidthLimitKiBPerSec > 0), "bandwidth limit of " +
                                                                        std::to_string(cfg.BandwidthLimitKiBPerSec) +
                                                                        " KiB/s");
  if (!limit.Limited()) return;
  const std::int64_t rate = limit.BytesPerSec();
  // 8 KiB through the limiter on a simulated clock: the first second's worth
  // is free, the rest waits at the server's rate.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  auto slept = std::make_shared<std::chrono::nanoseconds>(0);
  download::LimiterClock clock{[now] { return *now; },
                               [now, slept](const base::Ctx&, std::chrono::nanoseconds d) -> base::Status {
                                 FUZZ_CHECK(d > std::chrono::nanoseconds::zero(), "limiter sleeps for nothing");
                                 *now += d;
                                 *slept += d;
                                 return {};
                               }};
  download::TokenBucket bucket(rate, clock);
  constexpr std::size_t kBytes = 8192;
  FUZZ_CHECK(bucket.Take(base::Context::Background(), kBytes).has_value(), "limiter failed");
  FUZZ_CHECK(bucket.Allowance() >= 0 && std::isfinite(bucket.Allowance()), "limiter level out of range");
  if (static_cast<std::uint64_t>(rate) >= kBytes) {
    FUZZ_CHECK(slept->count() == 0, "limiter held back bytes within the first second's worth");
  } else {
    // (kBytes - rate) / rate seconds at least, give or take rounding.
    const double want = static_cast<double>(kBytes - static_cast<std::size_t>(rate)) / static_cast<double>(rate);
    const double got = static_cast<double>(slept->count()) / 1e9;
    FUZZ_CHECK(got >= want * 0.999 - 1e-6, "limiter too fast: " + std::to_string(got) + " s for " +
                                                std::to_string(want) + " s at " + std::to_string(rate) + " B/s");
    FUZZ_CHECK(got <= want * 1.01 + 0.01 * kBytes / 1000.0,
               "limiter too slow: " + std::to_string(got) + " s for " + std::to_string(want) + " s");
  }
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
  ServerSettings(body);

  api::LeaseResponse lease;
  if (json::DecodeFirst(body, lease)) {
    const auto wait = base::SaturatingSeconds(lease.RetryAfterSeconds);
    FUZZ_CHECK(wait >= std::chrono::nanoseconds::zero() && wait <= std::chrono::seconds(base::kMaxSeconds),
               "retry wait " + std::to_string(wait.count()) + " ns");
  }
  return 0;
}
