#pragma once
// TCP client connections for IRC and DCC: POSIX sockets driven by poll(),
// with a self-pipe per connection as the wake-up, so a stop of the caller's
// context ends a connect, a read or a write at once. Optional TLS through
// OpenSSL with SNI, the system trust store (or SSL_CERT_FILE/SSL_CERT_DIR,
// see base/tls_trust.h) and a host-name check.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/platform.h"

namespace ferrovane::base {

struct DialOptions {
  // One bound over the name look-up, the connect attempts to every resolved
  // address and the TLS handshake; zero means none.
  std::chrono::nanoseconds timeout{0};
  bool tls = false;
  // A CA bundle to trust instead of the system's (tests with a private CA).
  std::string ca_file = {};
  // Where SSL_CERT_FILE and SSL_CERT_DIR are read when ca_file is empty (at
  // each dial); the process environment when empty.
  EnvLookup env = {};
  // Runs when a connect attempt has completed and before its outcome is
  // read: a seam for tests that let the peer act in that window. Empty:
  // nothing runs.
  std::function<void()> before_connect_check = {};
};

class Conn {
 public:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One read of whatever has arrived, up to buf.size() bytes (buf must not be
  // empty); 0 at the end of the stream. Waits for data; a stop of ctx ends
  // the wait at once with the context's error.
  Result<std::size_t> Read(const Ctx& ctx, std::span<char> buf);
  // The same, but a wait that sees no byte for `within` (counted from this
  // call) ends with an error of identity kIOTimeout; zero or less: no bound.
  Result<std::size_t> Read(const Ctx& ctx, std::span<char> buf, std::chrono::nanoseconds within);
  // One read that never waits: nullopt when nothing has arrived yet.
  Result<std::optional<std::size_t>> TryRead(std::span<char> buf);
  // Writes every byte, waiting for room as needed; a stop of ctx ends the
  // wait with the context's error.
  Status Write(const Ctx& ctx, std::span<const char> bytes);
  // The same, but a wait in which the socket takes no byte for `stall_limit`
  // ends with an error of identity kIOTimeout; the clock starts with this
  // call and again with every byte taken. Zero or less: no bound.
  Status Write(const Ctx& ctx, std::span<const char> bytes, std::chrono::nanoseconds stall_limit);

  // "host:port" of the peer as dialled.
  const std::string& Address() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The identity of a read that saw no byte within its bound, and of a write
// whose bytes the peer did not take within its bound.
inline const Sentinel kIOTimeout{"i/o timeout"};

// Carried by the error of a TLS handshake that the peer answered in plain
// text, as a server does that refuses before any handshake: the first line
// it sent (at most 512 bytes, without the line feed). Find it with
// Find<PlainTextReply>.
struct PlainTextReply {
  std::string line;
};

// Connects to host:port: resolves the host (a literal address needs no
// look-up) and tries every address in turn within the one time-out. Every
// socket sends TCP keep-alive probes (base/liveness.h), so a peer that
// vanished without closing ends a read with an error instead of holding it. A stop
// of ctx ends the attempt at once with an error whose chain holds the
// context's error; pass a context that never stops to make the attempt
// bounded by the time-out alone.
Result<std::unique_ptr<Conn>> Dial(const Ctx& ctx, std::string_view host, std::uint16_t port,
                                   const DialOptions& options = {});

// "host:port", with an IPv6 host in square brackets.
std::string JoinHostPort(std::string_view host, std::int64_t port);

// Whether an address text must name a port.
enum class PortPart {
  kRequired,
  kOptional,  // "host" and "[v6]" split into the host alone
};

struct HostPort {
  std::string_view host;                 // without the brackets; may be empty
  std::optional<std::string_view> port;  // the text after the ':', unread; may be empty
};

// The one host:port split, by the usual address rules: the port follows the
// last ':'; a host that holds a ':' (IPv6) stands in square brackets, and '['
// and ']' appear nowhere but as those brackets. Errors: "missing port in
// address", "missing ']' in address", "too many colons in address",
// "unexpected '[' in address", "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view address, PortPart port = PortPart::kRequired);

// A port as listen addresses and Host headers carry it: decimal digits only,
// leading zeros allowed, 0 to 65535.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// Reads lines from a connection through a 4096-byte buffer. A line longer
// than max_line bytes is an error rather than an unbounded allocation.
class LineReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = 64 * 1024;
  explicit LineReader(Conn& conn, std::size_t max_line = kDefaultMaxLine) : conn_(&conn), max_line_(max_line) {}

  // The next line, its line feed included. At the end of the stream the error
  // is "EOF" and a partial last line is dropped; read errors (a stop of ctx
  // included) are returned as they come.
  Result<std::string> ReadLine(const Ctx& ctx);
  // The next line if one is complete without waiting; nullopt otherwise.
  Result<std::optional<std::string>> TryReadLine();

 private:
  std::optional<std::string> TakeBufferedLine(std::optional<Error>& err);

  Conn* conn_;
  std::size_t max_line_;
  char buf_[4096];
  std::size_t start_ = 0, end_ = 0;
  std::string partial_;
};

// The error of a line read at the end of the stream.
inline const Sentinel kEOF{"EOF"};

// Ignores SIGPIPE for the whole process; Dial and the status server call it.
// Every call sets the disposition again, so a caller that restored the
// default in between is covered too.
void IgnoreSigpipe();

}  // namespace ferrovane::base
