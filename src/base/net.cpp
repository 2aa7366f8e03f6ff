#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/liveness.h"
#include "base/number.h"
#include "base/signals.h"
#include "base/tls_trust.h"

namespace ferrovane::base {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Platform differences: macOS has no MSG_NOSIGNAL (SO_NOSIGPIPE instead),
// no SOCK_CLOEXEC and no pipe2.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

void SetCloexecNonblock(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int NewSocket(int family) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return fd;
  SetCloexecNonblock(fd);
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return fd;
}

std::string Errno(int err) { return std::strerror(err); }

// now + d, saturated; none for d <= 0.
std::optional<Clock::time_point> DeadlineAfter(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return std::nullopt;
  const auto now = Clock::now();
  const auto step = std::chrono::duration_cast<Clock::duration>(d);
  if (step >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + step;
}

// The self-pipe: a stop callback writes a byte, poll() sees it.
struct WakePipe {
  Fd rd, wr;
  static Result<WakePipe> Make() {
    int p[2];
    if (::pipe(p) != 0) return Fail("pipe: " + Errno(errno));
    WakePipe w{Fd(p[0]), Fd(p[1])};
    SetCloexecNonblock(p[0]);
    SetCloexecNonblock(p[1]);
    return w;
  }
  void Drain() const {
    char junk[64];
    while (::read(rd.get(), junk, sizeof junk) > 0) {
    }
  }
};

// Runs on the cancelling thread: only signals.
struct Poke {
  int fd;
  void operator()() const noexcept {
    char c = 1;
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
  }
};

enum class Ready { kReady, kTimeout };

// Waits until fd is ready for events, the deadline passes or ctx stops
// (the context's error).
Result<Ready> WaitFd(int fd, short events, const WakePipe& wake, const Ctx& ctx, std::optional<Clock::time_point> deadline) {
  if (ctx->Done()) return Fail(*ctx->Err());
  std::stop_callback<Poke> on_stop(ctx->StopToken(), Poke{wake.wr.get()});
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Ready::kTimeout;
      timeout_ms = static_cast<int>(std::min<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 24 * 3600 * 1000));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake.rd.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail("poll: " + Errno(errno));
    }
    if (fds[1].revents != 0) {
      wake.Drain();
      if (ctx->Done()) return Fail(*ctx->Err());
    }
    if (fds[0].revents != 0) return Ready::kReady;
  }
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The longest plain-text line kept from a peer that answered a handshake
// with text: an IRC line's length.
constexpr std::size_t kMaxPlainReply = 512;

// Keeps the first bytes the handshake reads from the socket, so that a peer
// that answered in plain text can be quoted.
long RecordHandshakeRead(BIO* bio, int oper, const char* argp, std::size_t, int, long, int ret,
                         std::size_t* processed) {
  if (oper == (BIO_CB_READ | BIO_CB_RETURN) && ret > 0 && processed != nullptr) {
    auto* seen = reinterpret_cast<std::string*>(BIO_get_callback_arg(bio));
    seen->append(argp, std::min(*processed, kMaxPlainReply - std::min(seen->size(), kMaxPlainReply)));
  }
  return ret;
}

// A TLS record never begins with a printable byte; a text protocol does.
bool LooksLikeText(std::string_view bytes) {
  return !bytes.empty() && bytes[0] >= 0x20 && bytes[0] < 0x7F;
}

std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// The CAs to trust: the test's bundle, or the system's bundle file and folder
// each unless SSL_CERT_FILE or SSL_CERT_DIR names another. A location the
// user named must load; the system's may be missing (a platform with only one
// of the two), as OpenSSL's own defaults allow.
Status LoadTrust(SSL_CTX* sctx, const DialOptions& options) {
  if (!options.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(sctx, options.ca_file.c_str(), nullptr) != 1) {
      return Fail("tls: loading trusted certificates: " + OpenSslErrors());
    }
    return {};
  }
  const TlsTrust trust = TlsTrustFromEnv(options.env ? options.env : ProcessEnv());
  if (trust.file.empty()) {
    (void)SSL_CTX_load_verify_locations(sctx, X509_get_default_cert_file(), nullptr);
  } else if (SSL_CTX_load_verify_locations(sctx, trust.file.c_str(), nullptr) != 1) {
    return Fail("tls: loading trusted certificates from SSL_CERT_FILE " + trust.file + ": " + OpenSslErrors());
  }
  const char* dir = trust.dir.empty() ? X509_get_default_cert_dir() : trust.dir.c_str();
  if (SSL_CTX_load_verify_locations(sctx, nullptr, dir) != 1 && !trust.dir.empty()) {
    return Fail("tls: loading trusted certificates from SSL_CERT_DIR " + trust.dir + ": " + OpenSslErrors());
  }
  ERR_clear_error();
  return {};
}

bool IsIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Resolves on a helper thread so that a look-up that hangs can be abandoned
// at the deadline or on a stop; literal addresses are converted at once.
struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

Result<Resolved> ToResolved(addrinfo* res) {
  Resolved out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.addrs.push_back(ss);
    out.lens.push_back(static_cast<socklen_t>(ai->ai_addrlen));
  }
  return out;
}

Result<Resolved> Resolve(const Ctx& ctx, const std::string& host, std::uint16_t port,
                         std::optional<Clock::time_point> deadline) {
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) == 0) {
    auto out = ToResolved(res);
    ::freeaddrinfo(res);
    return out;
  }

  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    int rc = 0;
    addrinfo* res = nullptr;
    ~Shared() {
      if (res) ::freeaddrinfo(res);
    }
  };
  auto shared = std::make_shared<Shared>();
  StartDetachedWithoutSignals([shared, host, service] {
    ReportHelperMask("resolver");
    addrinfo h{};
    h.ai_socktype = SOCK_STREAM;
    h.ai_flags = AI_NUMERICSERV;
    addrinfo* r = nullptr;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &h, &r);
    std::lock_guard lock(shared->mu);
    shared->rc = rc;
    shared->res = r;
    shared->done = true;
    shared->cv.notify_all();
  });

  std::unique_lock lock(shared->mu);
  auto token = ctx->StopToken();
  bool done = deadline ? shared->cv.wait_until(lock, token, *deadline, [&] { return shared->done; })
                       : shared->cv.wait(lock, token, [&] { return shared->done; });
  if (!done) {
    if (ctx->Done()) return Fail(*ctx->Err());
    return Fail(Error("lookup " + host + ": i/o timeout"));
  }
  if (shared->rc != 0) return Fail("lookup " + host + ": " + ::gai_strerror(shared->rc));
  auto out = ToResolved(shared->res);
  if (out && out->addrs.empty()) return Fail("lookup " + host + ": no such host");
  return out;
}

}  // namespace

struct Conn::Impl {
  Fd sock;
  WakePipe wake;
  std::unique_ptr<SSL, SslFree> ssl;
  std::string address;
  short want = POLLIN;  // what the last would-block read waits for

  // One attempt that never waits: nullopt when it would block.
  Result<std::optional<std::size_t>> ReadOnce(std::span<char> buf) {
    if (ssl) {
      ERR_clear_error();
      errno = 0;
      std::size_t n = 0;
      if (SSL_read_ex(ssl.get(), buf.data(), buf.size(), &n) == 1) return n;
      int e = SSL_get_error(ssl.get(), 0);
      switch (e) {
        case SSL_ERROR_WANT_READ:
          want = POLLIN;
          return std::nullopt;
        case SSL_ERROR_WANT_WRITE:
          want = POLLOUT;
          return std::nullopt;
        case SSL_ERROR_ZERO_RETURN:
          return std::size_t{0};
        case SSL_ERROR_SYSCALL:
          if (errno == 0) return std::size_t{0};
          return Fail("read " + address + ": " + Errno(errno));
        default:
          return Fail("read " + address + ": tls: " + OpenSslErrors());
      }
    }
    for (;;) {
      ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        want = POLLIN;
        return std::nullopt;
      }
      return Fail("read " + address + ": " + Errno(errno));
    }
  }

  // One write attempt; nullopt when it would block (then `want` says on what).
  Result<std::optional<std::size_t>> WriteOnce(std::span<const char> bytes) {
    if (ssl) {
      ERR_clear_error();
      errno = 0;
      std::size_t n = 0;
      if (SSL_write_ex(ssl.get(), bytes.data(), bytes.size(), &n) == 1) return n;
      int e = SSL_get_error(ssl.get(), 0);
      if (e == SSL_ERROR_WANT_READ) {
        want = POLLIN;
        return std::nullopt;
      }
      if (e == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
        return std::nullopt;
      }
      if (e == SSL_ERROR_SYSCALL && errno != 0) return Fail("write " + address + ": " + Errno(errno));
      return Fail("write " + address + ": tls: " + OpenSslErrors());
    }
    for (;;) {
      ssize_t n = ::send(sock.get(), bytes.data(), bytes.size(), kSendFlags);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        want = POLLOUT;
        return std::nullopt;
      }
      return Fail("write " + address + ": " + Errno(errno));
    }
  }

  // The first line of a peer that answered the handshake in plain text:
  // what the handshake read, then what waits in the socket (a failed write
  // leaves it readable), up to the line feed, the end of the stream, the cap
  // or the deadline. nullopt when the peer did not send text.
  std::optional<std::string> PlainTextLine(std::string seen, const Ctx& ctx,
                                           std::optional<Clock::time_point> deadline) {
    while (seen.size() < kMaxPlainReply && seen.find('\n') == std::string::npos) {
      if (!seen.empty() && !LooksLikeText(seen)) return std::nullopt;
      char buf[kMaxPlainReply];
      ssize_t n = ::recv(sock.get(), buf, kMaxPlainReply - seen.size(), MSG_DONTWAIT);
      if (n > 0) {
        seen.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      // Nothing yet: wait for the rest of a line that has begun, never for a
      // peer that has said nothing.
      if (seen.empty()) break;
      auto ready = WaitFd(sock.get(), POLLIN, wake, ctx, deadline);
      if (!ready || *ready == Ready::kTimeout) break;
    }
    if (!LooksLikeText(seen)) return std::nullopt;
    seen.resize(std::min(seen.find('\n'), std::min(seen.size(), kMaxPlainReply)));
    return seen;
  }

  Status Handshake(const Ctx& ctx, const std::string& host, const DialOptions& options,
                   std::optional<Clock::time_point> deadline) {
    std::unique_ptr<SSL_CTX, SslCtxFree> sctx(SSL_CTX_new(TLS_client_method()));
    if (!sctx) return Fail("tls: " + OpenSslErrors());
    SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
    // A peer that closes without close_notify ends the stream like any other.
    SSL_CTX_set_options(sctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
    if (auto st = LoadTrust(sctx.get(), options); !st) return st;
    SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);

    ssl.reset(SSL_new(sctx.get()));
    if (!ssl) return Fail("tls: " + OpenSslErrors());
    if (SSL_set_fd(ssl.get(), sock.get()) != 1) return Fail("tls: " + OpenSslErrors());
    // Without the name to check, any trusted certificate would do: a failure
    // to set it ends the attempt.
    bool named = false;
    if (IsIPLiteral(host)) {
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
    } else {
      named = SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 && SSL_set1_host(ssl.get(), host.c_str()) == 1;
    }
    if (!named) return Fail("tls: cannot set the server name " + host + ": " + OpenSslErrors());
    const std::string what = "tls handshake with " + address;
    std::string seen;
    BIO* rbio = SSL_get_rbio(ssl.get());
    BIO_set_callback_arg(rbio, reinterpret_cast<char*>(&seen));
    BIO_set_callback_ex(rbio, RecordHandshakeRead);
    struct StopRecording {
      BIO* bio;
      ~StopRecording() { BIO_set_callback_ex(bio, nullptr); }
    } stop_recording{rbio};
    for (;;) {
      ERR_clear_error();
      int r = SSL_connect(ssl.get());
      if (r == 1) return {};
      int e = SSL_get_error(ssl.get(), r);
      short events = 0;
      if (e == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (e == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else {
        long verify = SSL_get_verify_result(ssl.get());
        if (verify != X509_V_OK) {
          return Fail(what + ": certificate verify failed: " + X509_verify_cert_error_string(verify));
        }
        std::string detail = OpenSslErrors();
        if (detail.empty()) detail = e == SSL_ERROR_SYSCALL && errno != 0 ? Errno(errno) : "connection closed";
        std::string error = what + ": " + detail;
        if (auto line = PlainTextLine(std::move(seen), ctx, deadline)) {
          return Fail(Error::Typed(PlainTextReply{std::move(*line)}, std::move(error)));
        }
        return Fail(std::move(error));
      }
      auto ready = WaitFd(sock.get(), events, wake, ctx, deadline);
      if (!ready) return Fail(Error::Wrap(what, ready.error()));
      if (*ready == Ready::kTimeout) return Fail(what + ": i/o timeout");
    }
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

const std::string& Conn::Address() const { return impl_->address; }

Result<std::size_t> Conn::Read(const Ctx& ctx, std::span<char> buf) { return Read(ctx, buf, {}); }

Result<std::size_t> Conn::Read(const Ctx& ctx, std::span<char> buf, std::chrono::nanoseconds within) {
  const std::optional<Clock::time_point> deadline = DeadlineAfter(within);
  for (;;) {
    auto r = impl_->ReadOnce(buf);
    if (!r) return Fail(r.error());
    if (*r) return **r;
    auto ready = WaitFd(impl_->sock.get(), impl_->want, impl_->wake, ctx, deadline);
    if (!ready) return Fail(ready.error());
    if (*ready == Ready::kTimeout) return Fail(Error::WithIdentity(kIOTimeout, "read " + impl_->address + ": i/o timeout"));
  }
}

Result<std::optional<std::size_t>> Conn::TryRead(std::span<char> buf) { return impl_->ReadOnce(buf); }

Status Conn::Write(const Ctx& ctx, std::span<const char> bytes) { return Write(ctx, bytes, {}); }

Status Conn::Write(const Ctx& ctx, std::span<const char> bytes, std::chrono::nanoseconds stall_limit) {
  std::optional<Clock::time_point> deadline = DeadlineAfter(stall_limit);
  while (!bytes.empty()) {
    auto r = impl_->WriteOnce(bytes);
    if (!r) return Fail(r.error());
    if (*r) {
      bytes = bytes.subspan(**r);
      deadline = DeadlineAfter(stall_limit);
      continue;
    }
    auto ready = WaitFd(impl_->sock.get(), impl_->want, impl_->wake, ctx, deadline);
    if (!ready) return Fail(ready.error());
    if (*ready == Ready::kTimeout) {
      return Fail(Error::WithIdentity(kIOTimeout, "write " + impl_->address + ": i/o timeout"));
    }
  }
  return {};
}

std::string JoinHostPort(std::string_view host, std::int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<HostPort> SplitHostPort(std::string_view s, PortPart part) {
  auto fail = [](const char* why) -> Result<HostPort> { return std::unexpected(Error(why)); };
  const bool optional = part == PortPart::kOptional;
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos && !optional) return fail("missing port in address");
  HostPort hp;
  // Past these positions a '[' or ']' is out of place.
  std::size_t open_from = 0, close_from = 0;
  if (s.starts_with('[')) {
    const std::size_t end = s.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == s.size()) {
      if (!optional) return fail("missing port in address");
    } else if (end + 1 == colon) {
      hp.port = s.substr(colon + 1);
    } else {
      return fail(s[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    hp.host = s.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else if (colon == std::string_view::npos) {
    hp.host = s;
  } else {
    hp.host = s.substr(0, colon);
    if (hp.host.find(':') != std::string_view::npos) return fail("too many colons in address");
    hp.port = s.substr(colon + 1);
  }
  if (s.find('[', open_from) != std::string_view::npos) return fail("unexpected '[' in address");
  if (s.find(']', close_from) != std::string_view::npos) return fail("unexpected ']' in address");
  return hp;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  auto port = ParseDecimal(text, {.min = 0, .max = 65535});
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

Result<std::unique_ptr<Conn>> Dial(const Ctx& ctx, std::string_view host_view, std::uint16_t port,
                                   const DialOptions& options) {
  IgnoreSigpipe();
  const std::string host(host_view);
  const std::string address = JoinHostPort(host, port);
  const std::string what = "dial tcp " + address;
  const std::optional<Clock::time_point> deadline = DeadlineAfter(options.timeout);
  if (ctx->Done()) return Fail(Error::Wrap(what, *ctx->Err()));

  auto wake = WakePipe::Make();
  if (!wake) return Fail(wake.error());
  auto resolved = Resolve(ctx, host, port, deadline);
  if (!resolved) return Fail(Error::Wrap(what, resolved.error()));

  auto impl = std::make_unique<Conn::Impl>();
  impl->wake = std::move(*wake);
  impl->address = address;
  std::optional<Error> first_err;
  const std::size_t n = resolved->addrs.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Leave the later addresses their share of the time, as long as each
    // attempt gets a fair chance.
    std::optional<Clock::time_point> attempt_deadline = deadline;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      auto share = std::max<Clock::duration>(left / static_cast<long>(n - i), 2s);
      attempt_deadline = std::min(*deadline, Clock::now() + share);
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(&resolved->addrs[i]);
    Fd sock(NewSocket(sa->sa_family));
    if (sock.get() < 0) {
      if (!first_err) first_err = Error(what + ": socket: " + Errno(errno));
      continue;
    }
    // Small writes (IRC lines, DCC acknowledgements) go out at once: a
    // sender that waits for each acknowledgement must not wait on Nagle.
    int one = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A peer that vanishes without closing (a dropped NAT mapping, a laptop
    // that slept) must end a read rather than hold it forever. Best effort:
    // a socket that refuses still connects.
    (void)SetTcpKeepAlive(sock.get(), {kKeepAliveIdle, kKeepAliveInterval});
    int rc;
    do {
      rc = ::connect(sock.get(), sa, resolved->lens[i]);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
      if (!first_err) first_err = Error(what + ": connect: " + Errno(errno));
      continue;
    }
    if (rc != 0) {
      auto ready = WaitFd(sock.get(), POLLOUT, impl->wake, ctx, attempt_deadline);
      if (!ready) return Fail(Error::Wrap(what, ready.error()));
      if (*ready == Ready::kTimeout) {
        if (!first_err) first_err = Error(what + ": i/o timeout");
        continue;
      }
      if (options.before_connect_check) options.before_connect_check();
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      // A peer that accepted, wrote and reset at once (a server refusing us
      // with its reason) did connect: what it wrote stays readable, and the
      // caller's first write or read meets the reset.
      char peek;
      const bool spoke = soerr == ECONNRESET && ::recv(sock.get(), &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
      if (soerr != 0 && !spoke) {
        if (!first_err) first_err = Error(what + ": connect: " + Errno(soerr));
        continue;
      }
    }
    impl->sock = std::move(sock);
    break;
  }
  if (impl->sock.get() < 0) return Fail(first_err.value_or(Error(what + ": i/o timeout")));
  if (options.tls) {
    if (auto hs = impl->Handshake(ctx, host, options, deadline); !hs) return Fail(hs.error());
  }
  return std::make_unique<Conn>(std::move(impl));
}

std::optional<std::string> LineReader::TakeBufferedLine(std::optional<Error>& err) {
  const char* begin = buf_ + start_;
  const char* end = buf_ + end_;
  const char* nl = std::find(begin, end, '\n');
  if (nl == end) {
    partial_.append(begin, end);
    start_ = end_ = 0;
    if (partial_.size() > max_line_) err = Error("line too long");
    return std::nullopt;
  }
  std::string line = std::move(partial_);
  partial_.clear();
  line.append(begin, nl + 1);
  start_ += static_cast<std::size_t>(nl + 1 - begin);
  if (line.size() > max_line_) {
    err = Error("line too long");
    return std::nullopt;
  }
  return line;
}

Result<std::string> LineReader::ReadLine(const Ctx& ctx) {
  for (;;) {
    std::optional<Error> err;
    if (auto line = TakeBufferedLine(err)) return std::move(*line);
    if (err) return Fail(*err);
    auto n = conn_->Read(ctx, std::span<char>(buf_, sizeof buf_));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      partial_.clear();
      return Fail(Error(kEOF));
    }
    end_ = *n;
  }
}

Result<std::optional<std::string>> LineReader::TryReadLine() {
  for (;;) {
    std::optional<Error> err;
    if (auto line = TakeBufferedLine(err)) return line;
    if (err) return Fail(*err);
    auto n = conn_->TryRead(std::span<char>(buf_, sizeof buf_));
    if (!n) return Fail(n.error());
    if (!*n) return std::optional<std::string>();
    if (**n == 0) {
      partial_.clear();
      return Fail(Error(kEOF));
    }
    end_ = **n;
  }
}

}  // namespace ferrovane::base
