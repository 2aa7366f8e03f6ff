/*
 * Parses a DCC SEND offer out of an IRC line and receives the offered file over a direct TCP
 * connection. parseDCCSendLine extracts filename, sender address, port and size; dccDownload dials
 * that address, opens the partial file from zero and hands connection and file to dccReceive.
 * dccReceive pulls blocks through a rate-limited reader, writes each to the file, acknowledges the
 * running total and calls the idle callback at most once a second. The partial file is renamed to
 * its final name only after a successful receive.
 */
#include "download/dcc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/number.h"
#include "base/platform.h"
#include "base/text.h"
#include "download/download.h"
#include "download/ratelimit.h"

namespace ferrovane::download {
namespace {

// Size of the receive buffer and of the largest single read; a sized receive asks for less when
// fewer bytes remain.
constexpr std::size_t kBlockSize = 32 * 1024;

base::Error SyntaxError(std::string_view text) {
  return base::Error(fmt::format("parsing {}: invalid syntax", base::Quote(text)));
}
base::Error RangeError(std::string_view text) {
  return base::Error(fmt::format("parsing {}: value out of range", base::Quote(text)));
}

// The number parser's error in the texts the offer's errors carry.
base::Error NumberError(base::DecimalError err, std::string_view text) {
  return err == base::DecimalError::kRange ? RangeError(text) : SyntaxError(text);
}

// Splits at runs of white space (Unicode), dropping empty fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    // Decodes one UTF-8 character at i so multi-byte spaces split fields too; "a  b" gives "a" and
    // "b".
    const base::Rune r = base::DecodeRune(s, i);
    if (base::IsUnicodeSpace(r.value)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Four decimal parts of 0 to 255 without leading zeros.
std::optional<std::array<std::uint8_t, 4>> ParseDottedV4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = part < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view p = s.substr(0, dot);
    auto v = base::ParseDecimal(p, {.leading_zeros = false, .max = 255});
    if (!v) return std::nullopt;
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(*v);
    s = part < 3 ? s.substr(dot + 1) : std::string_view();
  }
  return out;
}

// A sender address that no connect could sensibly reach.
bool Unusable(const std::array<std::uint8_t, 4>& ip) {
  bool zero = ip == std::array<std::uint8_t, 4>{0, 0, 0, 0};
  bool broadcast = ip == std::array<std::uint8_t, 4>{255, 255, 255, 255};
  bool multicast = ip[0] >= 224 && ip[0] <= 239;
  return zero || broadcast || multicast;
}

// The DCC connection as a byte source. Each read waits at most stall_limit
// for a byte, counted from its own start: the limiter's waits come between
// reads and never count.
class ConnReader final : public Reader {
 public:
  ConnReader(base::Conn& conn, std::chrono::nanoseconds stall_limit) : conn_(&conn), stall_limit_(stall_limit) {}
  ReadResult Read(const base::Ctx& ctx, std::span<char> buf) override {
    if (buf.empty()) return {};
    // Waits up to stall_limit for data; a timeout becomes "dcc_stalled", and a read of zero bytes
    // means the sender closed the connection.
    auto n = conn_->Read(ctx, buf, stall_limit_);
    if (!n) {
      if (base::Is(n.error(), base::kIOTimeout)) return ReadResult{0, false, base::Error("dcc_stalled")};
      return ReadResult{0, false, n.error()};
    }
    if (*n == 0) return ReadResult{0, true, std::nullopt};
    return ReadResult{*n, false, std::nullopt};
  }

 private:
  base::Conn* conn_;
  std::chrono::nanoseconds stall_limit_;
};

// Writes straight to the file, without a buffer of its own.
class FileWriter final : public Writer {
 public:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // WriteAll either writes every byte or fails, so success reports the whole span.
  base::Result<std::size_t> Write(std::span<const char> bytes) override {
    if (auto written = base::WriteAll(fd_, std::string_view(bytes.data(), bytes.size()), path_); !written) {
      return std::unexpected(written.error());
    }
    return bytes.size();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

base::Result<std::int64_t> parseDecimalInt64(std::string_view text) {
  auto v = base::ParseDecimal(text, base::kSignedInt64);
  if (!v) return std::unexpected(NumberError(v.error(), text));
  return *v;
}

base::Result<std::array<std::uint8_t, 4>> parseDCCIP(std::string_view field) {
  std::string_view s = base::TrimSpace(field);
  if (std::count(s.begin(), s.end(), '.') == 3) {
    if (auto v4 = ParseDottedV4(s)) return *v4;
    in6_addr a6{};
    std::string text(s);
    if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
      return std::array<std::uint8_t, 4>{a6.s6_addr[12], a6.s6_addr[13], a6.s6_addr[14], a6.s6_addr[15]};
    }
    return std::unexpected(base::Error("bad_ip"));
  }
  // Otherwise the field is one decimal number up to 2^32-1, most significant byte first:
  // 3232235777 is 0xC0A80101, giving 192.168.1.1.
  auto v = base::ParseDecimal(s, {.max = 0xFFFFFFFF});
  if (!v) return std::unexpected(NumberError(v.error(), s));
  return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(*v >> 24), static_cast<std::uint8_t>(*v >> 16),
                                     static_cast<std::uint8_t>(*v >> 8), static_cast<std::uint8_t>(*v)};
}

base::Result<dccOffer> parseDCCSendLine(std::string_view line) {
  auto fail = [](const char* text) { return std::unexpected(base::Error(text)); };
  std::size_t first = line.find('\x01');
  std::size_t last = line.rfind('\x01');
  // The CTCP body lies between the first and the last \x01 byte, which must be two different
  // bytes.
  if (first == std::string_view::npos || last == first) return fail("no_ctcp");
  std::string_view ctcp = base::TrimSpace(line.substr(first + 1, last - first - 1));
  if (!ctcp.starts_with("DCC SEND")) return fail("not_dcc_send");
  std::string_view rest = base::TrimSpace(ctcp.substr(8));
  if (rest.empty()) return fail("dcc_send_empty");

  dccOffer offer;
  std::string_view remainder;
  // A quoted filename ends at the next quote and may hold spaces; an unquoted one ends at the
  // first space.
  if (rest[0] == '"') {
    std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return fail("bad_quote");
    offer.Filename = std::string(rest.substr(1, close - 1));
    remainder = base::TrimSpace(rest.substr(close + 1));
  } else {
    std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return fail("bad_dcc");
    offer.Filename = std::string(rest.substr(0, blank));
    remainder = base::TrimSpace(rest.substr(blank + 1));
  }

  std::vector<std::string_view> fields = Fields(remainder);
  if (fields.size() < 3) return fail("bad_fields");
  auto ip = parseDCCIP(fields[0]);
  if (!ip) return std::unexpected(ip.error());
  auto port = parseDecimalInt64(fields[1]);
  if (!port) return std::unexpected(port.error());
  // A size that fails to parse does not reject the offer: Size becomes 0, and the receive then
  // runs unsized.
  auto size = parseDecimalInt64(fields[2]);
  // An offer that could never be dialled counts as malformed.
  if (Unusable(*ip)) return fail("unusable_ip");
  if (*port < 1 || *port > 65535) return fail("bad_port");
  offer.IP = *ip;
  offer.Port = *port;
  offer.Size = size ? *size : 0;
  return offer;
}

base::Result<std::int64_t> dccReceive(const base::Ctx& ctx, base::Conn& conn, Writer& sink, Progress& progress,
                                      std::int64_t size, base::RateLimit limit, const dccIdleFunc& idle,
                                      std::chrono::nanoseconds stall_limit) {
  std::shared_ptr<Reader> src = NewRateLimitedReader(std::make_shared<ConnReader>(conn, stall_limit), limit);
  std::vector<char> buf(kBlockSize);
  std::int64_t total = 0;
  // A size of zero or less means unknown: the receive ends only when the sender closes, and that
  // close counts as success.
  const bool sized = size > 0;
  auto next_idle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (ctx->Done()) return std::unexpected(*ctx->Err());
    // Never more than the offer's rest: what a sender sends past it stays
    // unread and never reaches the file.
    std::size_t want = kBlockSize;
    // Never zero here, since a sized receive returns as soon as total reaches size.
    if (sized) want = static_cast<std::size_t>(std::min(size - total, static_cast<std::int64_t>(kBlockSize)));
    ReadResult r = src->Read(ctx, std::span<char>(buf.data(), want));
    if (r.n > 0) {
      auto written = sink.Write(std::span<const char>(buf.data(), r.n));
      if (!written) return std::unexpected(written.error());
      total += static_cast<std::int64_t>(r.n);
      progress.SetDownloaded(total);
      // The low 32 bits of the total, most significant byte first.
      auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(total));
      const char ack[4] = {static_cast<char>(low >> 24), static_cast<char>(low >> 16), static_cast<char>(low >> 8),
                           static_cast<char>(low)};
      // A lost acknowledgement does not end the receive; a sender that takes
      // none of it for the stall limit does, as one that sends nothing would.
      auto acked = conn.Write(ctx, std::span<const char>(ack, 4), stall_limit);
      if (!acked && base::Is(acked.error(), base::kIOTimeout)) return std::unexpected(base::Error("dcc_stalled"));
      // The whole offer is in: whatever the sender does next (sends on,
      // resets, is gone already) cannot touch the file.
      if (sized && total >= size) return total;
    }
    if (r.eof) {
      if (sized) return std::unexpected(base::Error("dcc_incomplete"));
      return total;
    }
    // Checked only after the bytes of the same read were written and acknowledged, so data that
    // came with an error still reaches the file.
    if (r.err) return std::unexpected(*r.err);
    // Runs after a read that neither finished nor failed the receive, and at most once a second.
    if (idle) {
      auto now = std::chrono::steady_clock::now();
      if (now >= next_idle) {
        idle();
        next_idle = now + std::chrono::seconds(1);
      }
    }
  }
}

base::Result<Result> dccDownload(const base::Ctx& ctx, const dccOffer& offer, const base::Dir& dir,
                                 const std::string& name, const std::string& final_path, Progress& progress,
                                 std::chrono::nanoseconds dial_timeout, base::RateLimit limit, const dccIdleFunc& idle,
                                 std::chrono::nanoseconds stall_limit) {
  // Rejects a port outside 1 to 65535 before dialling, whatever built the offer.
  if (offer.Port < 1 || offer.Port > 65535) return std::unexpected(base::Error("bad_port"));
  std::string ip = fmt::format("{}.{}.{}.{}", offer.IP[0], offer.IP[1], offer.IP[2], offer.IP[3]);
  base::DialOptions dial;
  dial.timeout = dial_timeout;
  auto conn = base::Dial(ctx, ip, static_cast<std::uint16_t>(offer.Port), dial);
  if (!conn) return std::unexpected(conn.error());

  const std::string part = PartialPath(name);
  const std::string part_path = dir.PathOf(part);  // for messages
  const std::string meta = PartialRecordPath(name);
  base::Result<base::Fd> opened = dir.OpenOwnFile(part, base::OwnOpen::kFromZero, 0644);
  if (!opened) return std::unexpected(opened.error());
  base::Fd fd = std::move(*opened);
  // The partial file now holds DCC bytes from zero: an HTTP record beside it
  // must not let a later HTTP attempt resume onto them.
  (void)dir.Remove(meta);

  FileWriter file(fd.get(), part_path);
  // On any receive error this returns before close and rename, so the final name appears only
  // after dccReceive succeeds.
  auto total = dccReceive(ctx, **conn, file, progress, offer.Size, limit, idle, stall_limit);
  if (!total) return std::unexpected(total.error());

  if (auto closed = fd.Close(part_path); !closed) return std::unexpected(closed.error());
  // A rename failure carries its system error code when one is attached, and EIO otherwise.
  if (auto renamed = dir.Rename(part, name); !renamed) {
    const auto* code = base::Find<std::error_code>(renamed.error());
    return std::unexpected(base::SystemError("rename", part_path, code ? code->value() : EIO));
  }
  (void)dir.Remove(meta);
  return Result{final_path, *total};
}

}  // namespace ferrovane::download
