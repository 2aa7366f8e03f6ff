#include "base/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/liveness.h"
#include "base/number.h"
#include "base/text.h"
#include "base/tls_trust.h"

#ifndef CURL_WRITEFUNC_ERROR
#define CURL_WRITEFUNC_ERROR 0
#endif

namespace ferrovane::base {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Bytes of response headers we accept over one exchange (all responses of it:
// interim ones and redirects included). Ends a server that never stops
// sending headers before it eats the memory.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
constexpr long kMaxRedirects = 10;
// Receive buffer for streamed bodies: big blocks keep a loopback gigabyte
// as fast as curl's own tool.
constexpr long kStreamBufferSize = 512 * 1024;
// Idle sessions kept for reuse (each with its own connection cache).
constexpr std::size_t kMaxIdleSessions = 8;

// DNS answers and TLS sessions shared by every exchange in the process. The
// connection cache is deliberately not shared: libcurl does not support
// sharing connections between concurrently running threads. Connections are
// reused through the session pool below instead. Never destroyed, so exchanges
// on threads still running at exit stay safe.
class Share {
 public:
  static CURLSH* Get() {
    static Share* share = new Share();
    return share->handle_.get();
  }

 private:
  Share() : handle_(curl_share_init()) {
    if (!handle_) std::abort();  // out of memory at start-up
    curl_share_setopt(handle_.get(), CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(handle_.get(), CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(handle_.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->Mutex(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->Mutex(data).unlock(); }

  std::mutex& Mutex(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return locks_[i < locks_.size() ? i : 0];
  }

  SharePtr handle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// A multi handle that drives one exchange at a time. It keeps the connections
// of earlier exchanges, so a session taken again (by any thread) reuses them.
// Each exchange gets a fresh easy handle: the connections live in the multi
// handle, and a used easy handle keeps state that refuses some options (a
// receive buffer already allocated refuses a new size).
struct Session {
  MultiPtr multi;
};

class SessionPool {
 public:
  static SessionPool& Instance() {
    static auto* pool = new SessionPool();
    return *pool;
  }

  std::unique_ptr<Session> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Session>();
    s->multi.reset(curl_multi_init());
    if (!s->multi) return nullptr;
    return s;
  }

  void Give(std::unique_ptr<Session> s) {
    std::unique_ptr<Session> surplus;
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleSessions) {
        idle_.push_back(std::move(s));
      } else {
        surplus = std::move(s);
      }
    }
    // A surplus session (and its connections) is closed outside the lock.
  }

  void Clear() {
    std::vector<std::unique_ptr<Session>> idle;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_);
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_;
};

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Where the authority of url begins (after "://") and where it ends (its
// path, query or fragment begins, or the URL ends); npos for a URL without
// "://".
struct UrlParts {
  std::size_t authority_start = std::string_view::npos;
  std::size_t authority_end = std::string_view::npos;
};
UrlParts SplitUrl(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  UrlParts p;
  p.authority_start = scheme_end + 3;
  p.authority_end = std::min(url.find_first_of("/?#", p.authority_start), url.size());
  return p;
}

// The URL as error texts show it: without user information, query and
// fragment, which may carry credentials or signed tokens.
std::string RedactUrl(std::string_view url) {
  url = url.substr(0, std::min(url.find('?'), url.find('#')));
  const UrlParts parts = SplitUrl(url);
  if (parts.authority_start == std::string_view::npos) return std::string(url);
  auto authority = url.substr(parts.authority_start, parts.authority_end - parts.authority_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, parts.authority_start));
  out += url.substr(parts.authority_start + at + 1);
  return out;
}

// The URL as libcurl gets it: scheme and authority as given (an
// international host name is libcurl's to convert), the rest with the bytes
// that cannot stand in a request line percent-encoded, as browsers send it.
std::string UrlForWire(std::string_view url) {
  const UrlParts parts = SplitUrl(url);
  if (parts.authority_start == std::string_view::npos) return std::string(url);  // refused before
  std::string out(url.substr(0, parts.authority_end));
  out += PercentEncodeForWire(url.substr(parts.authority_end));
  return out;
}

// True when the headers declare a body longer than limit (an unreadable or
// huge Content-Length counts as longer: it cannot be a small body).
bool DeclaresLongerBody(const std::vector<HttpHeader>& headers, std::size_t limit) {
  const std::string* value = FindHeader(headers, "Content-Length");
  if (!value || value->empty()) return false;
  const auto length = ParseContentLength(*value);
  if (!length) return length.error() == DecimalError::kRange;
  return static_cast<std::uint64_t>(*length) > limit;
}

// What one exchange collects while libcurl runs it.
struct Exchange {
  const HttpStreamHandler* handler = nullptr;  // null: collect the body
  std::string body;                            // for Do
  bool follow_redirects = false;
  std::size_t max_body = 0;                    // for Do; zero: no bound
  bool body_too_large = false;
  bool head_request = false;  // its answers declare a length but carry no body

  long status = 0;
  std::vector<HttpHeader> headers;  // of the latest response
  bool in_header_block = false;
  bool headers_delivered = false;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  // When positive, how long the exchange may receive nothing; last_heard is
  // the start or the end of the latest callback, on the clock now.
  std::chrono::milliseconds stall_limit{0};
  std::function<std::chrono::steady_clock::time_point()> now;
  std::chrono::steady_clock::time_point last_heard{};
  // A stop seen between two blocks: no further block is delivered.
  std::stop_token stop;
  bool stopped = false;
  std::optional<Error> abort;  // the caller's callback ended the exchange with this

  Status DeliverHeaders() {
    headers_delivered = true;
    if (handler && handler->on_headers) return handler->on_headers(status, headers);
    return {};
  }

  // Whether the response whose headers just ended is the last of the
  // exchange: not an interim 1xx, nor a redirect that libcurl follows (it
  // follows any 3xx with a non-empty Location).
  bool IsFinal() const {
    if (status < 200) return false;
    if (follow_redirects && status >= 300 && status <= 399) {
      const std::string* location = FindHeader(headers, "Location");
      if (location && !location->empty()) return false;
    }
    return true;
  }

  // The headers just ended announce a body over the bound of Do.
  bool AnnouncesTooLargeBody() const {
    if (handler || max_body == 0 || head_request || status < 200 || status == 204 || status == 304) return false;
    return DeclaresLongerBody(headers, max_body);
  }

  // One header line of any response, status lines and the blank line included.
  bool OnHeaderLine(std::string_view line) {
    header_bytes += line.size();
    if (header_bytes > kMaxHeaderBytes) {
      headers_too_large = true;
      return false;
    }
    if (headers_delivered) return true;  // trailers after the body: not kept
    if (line.starts_with("HTTP/")) {
      // A new response (after an interim answer or a redirect): only the
      // final one's headers count.
      headers.clear();
      in_header_block = true;
      status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto code = line.substr(sp + 1, 3);
        if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
        }
      }
      return true;
    }
    std::string_view content = TrimOws(line);
    if (content.empty()) {
      const bool ended = in_header_block;
      // A body we would refuse anyway is not waited for.
      if (in_header_block && AnnouncesTooLargeBody()) {
        body_too_large = true;
        return false;
      }
      in_header_block = false;
      // The final response's headers are handed over as soon as they end,
      // so that one whose body breaks off is still judged by them.
      if (ended && IsFinal()) {
        if (auto st = DeliverHeaders(); !st) {
          abort = std::move(st.error());
          return false;
        }
      }
      return true;
    }
    if (!in_header_block) return true;  // trailers
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      // An obsolete folded continuation of the previous header.
      auto& value = headers.back().value;
      if (!value.empty()) value += ' ';
      value += content;
      return true;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    headers.push_back({std::string(TrimOws(line.substr(0, colon))), std::string(TrimOws(line.substr(colon + 1)))});
    return true;
  }

  bool OnBody(const char* data, std::size_t size) {
    if (stop.stop_requested()) {
      stopped = true;
      return false;
    }
    if (!headers_delivered) {
      if (auto st = DeliverHeaders(); !st) {
        abort = std::move(st.error());
        return false;
      }
    }
    if (!handler) {
      if (max_body > 0 && size > max_body - body.size()) {
        body_too_large = true;
        return false;
      }
      body.append(data, size);
      return true;
    }
    if (handler->on_body) {
      if (auto st = handler->on_body(std::span<const char>(data, size)); !st) {
        abort = std::move(st.error());
        return false;
      }
    }
    return true;
  }

  // Taken after a callback has returned: the time spent inside it is no silence.
  void Heard() {
    if (stall_limit.count() > 0) last_heard = now();
  }

  static size_t HeaderCallback(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    const bool ok = ex->OnHeaderLine(std::string_view(data, size * n));
    ex->Heard();
    return ok ? size * n : 0;
  }
  static size_t WriteCallback(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    const bool ok = ex->OnBody(data, size * n);
    ex->Heard();
    return ok ? size * n : CURL_WRITEFUNC_ERROR;
  }
};

Status ValidateRequest(const HttpRequest& request) {
  if (!IsToken(request.method)) return Fail(fmt::format("invalid HTTP method {}", Quote(request.method)));
  if (HasControlChar(request.url)) {
    return Fail(fmt::format("{}: URL holds a control character", request.method));
  }
  // libcurl would guess "http://" for a URL without a scheme and send
  // credentials in the clear.
  if (!HasHttpScheme(request.url)) {
    return Fail(fmt::format("{} {}: not an http:// or https:// URL", request.method, RedactUrl(request.url)));
  }
  if ((request.method == "GET" || request.method == "HEAD") && !request.body.empty()) {
    return Fail(
        fmt::format("{} {}: a {} request carries no body", request.method, RedactUrl(request.url), request.method));
  }
  for (const auto& h : request.headers) {
    if (!IsToken(h.name)) {
      return Fail(fmt::format("{} {}: invalid header name {}", request.method, RedactUrl(request.url), Quote(h.name)));
    }
    if (HasControlChar(h.value)) {
      // The value itself is not shown: it may be a credential.
      return Fail(
          fmt::format("{} {}: header {} holds a control character", request.method, RedactUrl(request.url), h.name));
    }
  }
  return {};
}

// The request headers as libcurl takes them, with our defaults.
Result<SlistPtr> BuildHeaderList(const HttpRequest& request) {
  SlistPtr list;
  auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (EqualFoldASCII(h.name, "Content-Type")) has_content_type = true;
    // "Name:" would make libcurl drop the header; "Name;" sends it empty.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!add(line)) return Fail("out of memory");
  }
  // No "Expect: 100-continue" round trip, and no made-up form content type
  // for bodies whose caller named none.
  if (!add("Expect:")) return Fail("out of memory");
  if (!has_content_type && request.method != "GET" && request.method != "HEAD" && !add("Content-Type:")) {
    return Fail("out of memory");
  }
  return list;
}

// "900 s" for whole seconds, "250 ms" otherwise.
std::string FormatSpan(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Sets options, keeping the first failure.
struct Setup {
  CURL* easy;
  CURLcode first_error = CURLE_OK;
  int failed_option = 0;
  template <class T>
  void Set(CURLoption option, T value) {
    CURLcode rc = curl_easy_setopt(easy, option, value);
    if (rc != CURLE_OK && first_error == CURLE_OK) {
      first_error = rc;
      failed_option = static_cast<int>(option);
    }
  }
};

// Runs one exchange on a pooled session. The context's stop wakes the poll at
// once through curl_multi_wakeup.
Status Run(const Ctx& ctx, const HttpClientOptions& options, const HttpRequest& request, Exchange& ex,
           long* status_out) {
  HttpGlobalInit();
  if (auto st = ValidateRequest(request); !st) return st;
  const std::string what = fmt::format("{} {}", request.method, RedactUrl(request.url));
  if (auto err = ctx->Err()) return Fail(Error::Wrap(what, *err));

  auto headers = BuildHeaderList(request);
  if (!headers) return Fail(headers.error());

  SessionPool& pool = SessionPool::Instance();
  std::unique_ptr<Session> session = pool.Take();
  // Declared after the session: it is cleaned up first.
  EasyPtr easy_handle(curl_easy_init());
  if (!session || !easy_handle) return Fail(fmt::format("{}: cannot create an HTTP handle", what));
  CURL* easy = easy_handle.get();
  CURLM* multi = session->multi.get();

  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  ex.head_request = request.method == "HEAD";
  Setup s{easy};
  s.Set(CURLOPT_SHARE, Share::Get());
  s.Set(CURLOPT_NOSIGNAL, 1L);
  s.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  s.Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  s.Set(CURLOPT_SSL_VERIFYPEER, 1L);
  s.Set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) s.Set(CURLOPT_CAINFO, options.ca_file.c_str());
  if (!options.ca_dir.empty()) s.Set(CURLOPT_CAPATH, options.ca_dir.c_str());
  if (options.timeout.count() > 0) s.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // A peer that vanished without closing (a dropped NAT mapping, a laptop
  // that slept) is found by the probes instead of being waited for forever.
  s.Set(CURLOPT_TCP_KEEPALIVE, 1L);
  s.Set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAliveIdle.count()));
  s.Set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAliveInterval.count()));
  if (options.follow_redirects) {
    s.Set(CURLOPT_FOLLOWLOCATION, 1L);
    s.Set(CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  ex.follow_redirects = options.follow_redirects;
  // A proxy's answer to CONNECT is not the server's: keep it from the
  // header callback, which takes the first final-looking answer as the one.
  s.Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  const std::string wire_url = UrlForWire(request.url);
  s.Set(CURLOPT_URL, wire_url.c_str());
  // "a/../b" goes out as given: a job id in a path must not climb out of it.
  s.Set(CURLOPT_PATH_AS_IS, 1L);
  s.Set(CURLOPT_HTTPHEADER, headers->get());
  if (request.method == "GET") {
    s.Set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    s.Set(CURLOPT_NOBODY, 1L);
  } else {
    // POSTFIELDS with an explicit size: the body may hold NUL bytes.
    s.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    s.Set(CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") s.Set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (ex.handler) s.Set(CURLOPT_BUFFERSIZE, kStreamBufferSize);
  s.Set(CURLOPT_HEADERFUNCTION, &Exchange::HeaderCallback);
  s.Set(CURLOPT_HEADERDATA, &ex);
  s.Set(CURLOPT_WRITEFUNCTION, &Exchange::WriteCallback);
  s.Set(CURLOPT_WRITEDATA, &ex);
  s.Set(CURLOPT_ERRORBUFFER, error_buffer.data());
  if (s.first_error != CURLE_OK) {
    return Fail(fmt::format("{}: cannot set up the HTTP handle (option {}): {}", what, s.failed_option,
                            curl_easy_strerror(s.first_error)));
  }

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return Fail(fmt::format("{}: cannot start the HTTP exchange", what));
  }

  std::optional<CURLcode> result;
  std::optional<Error> failure;
  bool reusable = true;
  {
    const std::stop_token stop = ctx->StopToken();
    ex.stop = stop;
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    const auto deadline = ctx->Deadline();
    ex.stall_limit = request.stall_limit;
    ex.now = options.clock ? options.clock : [] { return std::chrono::steady_clock::now(); };
    ex.last_heard = ex.now();
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        failure = Error(fmt::format("{}: HTTP exchange failed", what));
        reusable = false;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
      }
      if (result || ex.abort || ex.headers_too_large || ex.body_too_large || ex.stopped) break;
      if (stop.stop_requested()) {
        failure = Error::Wrap(what, ctx->Err().value_or(Error(kCancelled)));
        break;
      }
      // Long waits are fine: libcurl bounds the poll by its own timers and the
      // stop wakes it at once; only a deadline the timer has not fired yet
      // needs a bound of ours.
      int wait_ms = 10000;
      if (deadline) {
        auto left_time = *deadline - std::chrono::steady_clock::now();
        if (left_time <= std::chrono::steady_clock::duration::zero()) {
          failure = Error::Wrap(what, Error(kDeadlineExceeded));
          break;
        }
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left_time).count();
        wait_ms = static_cast<int>(std::min<decltype(ms)>(ms, wait_ms));
      }
      if (ex.stall_limit.count() > 0) {
        const auto silent = ex.now() - ex.last_heard;
        if (silent >= ex.stall_limit) {
          failure = Error::WithIdentity(
              kStalled, fmt::format("{}: nothing received for {}", what, FormatSpan(ex.stall_limit)));
          break;
        }
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(ex.stall_limit - silent).count();
        wait_ms = static_cast<int>(std::min<decltype(ms)>(ms, wait_ms));
      }
      if (curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
        failure = Error(fmt::format("{}: HTTP exchange failed", what));
        reusable = false;
        break;
      }
    }
  }

  long status = ex.status;
  if (status == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Removing an unfinished exchange closes its connection; a finished one's
  // connection stays in the session for the next exchange.
  if (curl_multi_remove_handle(multi, easy) != CURLM_OK) reusable = false;
  if (reusable) pool.Give(std::move(session));

  // A callback's own error is the caller's, returned as it is.
  if (ex.abort) return Fail(std::move(*ex.abort));
  if (failure) return Fail(std::move(*failure));
  if (ex.stopped) return Fail(Error::Wrap(what, ctx->Err().value_or(Error(kCancelled))));
  if (ex.headers_too_large) {
    return Fail(fmt::format("{}: response headers larger than {} bytes", what, kMaxHeaderBytes));
  }
  if (ex.body_too_large) return Fail(fmt::format("{}: response body larger than {} bytes", what, ex.max_body));
  if (*result != CURLE_OK) {
    std::string_view detail = error_buffer.data();
    if (detail.empty()) detail = curl_easy_strerror(*result);
    return Fail(fmt::format("{}: {}", what, TrimOws(detail)));
  }
  if (!ex.headers_delivered) {
    // No body: the headers are delivered at the end.
    ex.status = status;
    if (auto st = ex.DeliverHeaders(); !st) return st;
  }
  *status_out = status;
  return {};
}

}  // namespace

std::expected<std::int64_t, DecimalError> ParseContentLength(std::string_view value) {
  std::optional<std::expected<std::int64_t, DecimalError>> first;
  bool unequal = false;
  while (true) {
    const std::size_t comma = value.find(',');
    const auto figure = ParseDecimal(TrimSpace(value.substr(0, comma)), kCount);
    if (!figure && figure.error() == DecimalError::kSyntax) return figure;
    if (!first) {
      first = figure;
    } else if (figure != *first) {
      unequal = true;  // still read on: a malformed element decides first
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (unequal) return std::unexpected(DecimalError::kSyntax);
  return *first;
}

const std::string* FindHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFoldASCII(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  if (const std::string* v = FindHeader(headers, name)) return *v;
  return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  HttpGlobalInit();
  if (options_.ca_file.empty() && options_.ca_dir.empty()) {
    TlsTrust trust = TlsTrustFromEnv(options_.env ? options_.env : ProcessEnv());
    options_.ca_file = std::move(trust.file);
    options_.ca_dir = std::move(trust.dir);
  }
  options_.env = nullptr;  // read once, here: requests on other threads never touch the environment
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Do(const Ctx& ctx, const HttpRequest& request) {
  Exchange ex;
  ex.max_body = options_.max_body_bytes;
  long status = 0;
  if (auto st = Run(ctx, options_, request, ex, &status); !st) return std::unexpected(std::move(st.error()));
  HttpResponse response;
  response.status = status;
  response.headers = std::move(ex.headers);
  response.body = std::move(ex.body);
  return response;
}

Result<long> HttpClient::Stream(const Ctx& ctx, const HttpRequest& request, const HttpStreamHandler& handler) {
  Exchange ex;
  ex.handler = &handler;
  long status = 0;
  if (auto st = Run(ctx, options_, request, ex, &status); !st) return std::unexpected(std::move(st.error()));
  return status;
}

bool HasHttpScheme(std::string_view url) {
  auto starts_with = [url](std::string_view prefix) {
    return url.size() >= prefix.size() && EqualFoldASCII(url.substr(0, prefix.size()), prefix);
  };
  return starts_with("http://") || starts_with("https://");
}

std::string PercentEncodeForWire(std::string_view s) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c < 0x7F) {
      out += ch;
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

void HttpCloseIdleConnections() { SessionPool::Instance().Clear(); }

void HttpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) std::abort();
  });
}

}  // namespace ferrovane::base
