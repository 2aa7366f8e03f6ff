#pragma once
// HTTP client over libcurl's multi interface. A context's stop ends an
// exchange at once (curl_multi_wakeup from a stop callback). Connections, DNS
// and TLS sessions are shared by every client instance in the process. Every
// connection sends TCP keep-alive probes (base/liveness.h), so a peer that
// vanished without closing ends the exchange with an error.
// Only http and https are spoken, also across redirects; a URL without one
// of those schemes is refused rather than guessed. URLs go out as given
// (dot segments included), with the bytes that cannot stand in a request
// line percent-encoded. TLS trust follows SSL_CERT_FILE and SSL_CERT_DIR
// (base/tls_trust.h), read once when a client is made.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/number.h"
#include "base/platform.h"

namespace ferrovane::base {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given; nothing else is added but curl's own defaults (and an empty
  // "Expect:"). Values holding CR, LF or NUL are refused before sending.
  std::vector<HttpHeader> headers;
  // Sent with its length as Content-Length for methods other than GET/HEAD.
  std::string body;
  // When positive, an exchange that receives nothing for this long ends with
  // an error of identity kStalled. The silence counts from the start and from
  // the end of each header or body callback, so the time a callback itself
  // takes (a bandwidth limiter's wait) never counts.
  std::chrono::milliseconds stall_limit{0};
};

// The identity of an exchange ended by its request's stall limit.
inline const Sentinel kStalled{"stalled"};

// The value of the first header of that name (compared without regard to
// case), or null.
const std::string* FindHeader(const std::vector<HttpHeader>& headers, std::string_view name);

// The one reader of a Content-Length value, for every rule that judges one:
// a figure of decimal digits (blanks around it aside, no sign), or a list of
// such figures separated by commas that are all equal, which stands for that
// figure (a recipient may take it so, as libcurl does). Anything else is no
// length (kSyntax): unequal figures, an empty element, a sign, a fraction. A
// figure beyond INT64_MAX, or a list of only such figures, is kRange.
std::expected<std::int64_t, DecimalError> ParseContentLength(std::string_view value);

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in order
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

struct HttpClientOptions {
  // One bound for connecting, sending, waiting and reading; zero means none.
  std::chrono::milliseconds timeout{0};
  bool follow_redirects = false;
  // A CA bundle to trust instead of the system's bundle file, and a folder of
  // hashed certificates instead of the system's folder. When both are empty
  // the client takes them from SSL_CERT_FILE and SSL_CERT_DIR (see env).
  std::string ca_file;
  std::string ca_dir = {};
  // Where SSL_CERT_FILE and SSL_CERT_DIR are read, once, by the constructor;
  // the process environment when empty.
  EnvLookup env = {};
  // An answer read whole (Do) with a longer body ends the exchange with an
  // error, as soon as its Content-Length or its bytes say so; nothing beyond
  // it is kept. Zero means no bound. Streamed answers are not bounded.
  std::size_t max_body_bytes = 0;
  // The clock stall limits are measured on; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock = {};
};

// Receives a streamed answer. on_headers is called once for the final
// response (after interim answers and followed redirects), as soon as its
// headers end: before any body byte, also when the body then breaks off.
// on_body is called with each block as it arrives. Returning an error from
// either aborts the exchange with that error.
struct HttpStreamHandler {
  std::function<Status(long status, const std::vector<HttpHeader>& headers)> on_headers;
  std::function<Status(std::span<const char> block)> on_body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The whole answer in memory. A transport failure (no connection, TLS, the
  // time-out, a body shorter than its Content-Length) or the context's stop is
  // an error; any HTTP status is a response.
  Result<HttpResponse> Do(const Ctx& ctx, const HttpRequest& request);

  // Streams the answer through the handler; returns the final status.
  Result<long> Stream(const Ctx& ctx, const HttpRequest& request, const HttpStreamHandler& handler);

  // The options as given, the trust read from the environment filled in.
  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

// True when url starts with "http://" or "https://", in any letter case.
bool HasHttpScheme(std::string_view url);

// s with every byte that cannot stand in a request line percent-encoded
// ("%" and two upper-case hex digits): space, the controls below 0x20, DEL
// and every byte above it. Every other byte, "%" included, stays as it is,
// so an already encoded text goes through unchanged.
std::string PercentEncodeForWire(std::string_view s);

// curl_global_init, once, before any thread starts (idempotent).
void HttpGlobalInit();

// Closes the connections kept for reuse that no exchange is using right now
// (for instance before a peer is stopped, so it need not wait them out).
void HttpCloseIdleConnections();

}  // namespace ferrovane::base
