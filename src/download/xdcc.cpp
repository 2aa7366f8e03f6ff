#include "download/xdcc.h"

#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/liveness.h"
#include "base/log.h"
#include "base/net.h"
#include "base/number.h"
#include "base/text.h"
#include "download/dcc.h"

namespace ferrovane::download {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultNick = "ferrovane";

// The errors of the two waits: a time-out, a stop, or a server that takes no
// byte of a line that opens the wait.
constexpr std::string_view kHandshakeTimeout = "irc_handshake_timeout";
constexpr std::string_view kOfferTimeout = "xdcc_offer_timeout";

bool BreaksIRCLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// IRC's case rules: "ascii" folds A-Z only; "rfc1459" also folds []\~ to
// {}|^ ("strict-rfc1459" leaves ~ and ^ apart).
enum class CaseMapping { kRFC1459, kStrictRFC1459, kASCII };

char FoldIRC(char c, CaseMapping m) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (m == CaseMapping::kASCII) return c;
  switch (c) {
    case '[': return '{';
    case ']': return '}';
    case '\\': return '|';
    case '~': return m == CaseMapping::kRFC1459 ? '^' : c;
    default: return c;
  }
}

bool SameNick(std::string_view a, std::string_view b, CaseMapping m) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldIRC(a[i], m) != FoldIRC(b[i], m)) return false;
  }
  return true;
}

// One IRC message: ":prefix COMMAND params... :trailing".
struct IRCMessage {
  std::string_view nick;  // the prefix up to '!' or '@'
  std::string_view command;
  std::vector<std::string_view> params;
};

IRCMessage ParseIRC(std::string_view line) {
  IRCMessage m;
  auto next_token = [&line]() {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::size_t end = line.find(' ');
    std::string_view tok = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return tok;
  };
  if (line.starts_with(':')) {
    std::string_view prefix = next_token().substr(1);
    m.nick = prefix.substr(0, prefix.find_first_of("!@"));
  }
  m.command = next_token();
  for (;;) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) break;
    if (line.front() == ':') {
      m.params.push_back(line.substr(1));
      break;
    }
    m.params.push_back(next_token());
  }
  return m;
}

// The longest server reason we pass on, in bytes: it goes into a log line,
// onto the status page and into the job server's completion report.
constexpr std::size_t kMaxReasonBytes = 300;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the IRC formatting code at the start of s, 0 when there is
// none: a colour code is \x03 with up to two digits, then, only after a
// digit, a comma with one or two more; the toggles are one byte each.
std::size_t FormattingCodeLength(std::string_view s) {
  if (s.empty()) return 0;
  switch (s[0]) {
    case '\x02':  // bold
    case '\x0f':  // reset
    case '\x16':  // reverse
    case '\x1d':  // italic
    case '\x1f':  // underline
      return 1;
    case '\x03':
      break;
    default:
      return 0;
  }
  auto digits_at = [s](std::size_t at) {
    std::size_t n = 0;
    while (n < 2 && at + n < s.size() && IsDigit(s[at + n])) ++n;
    return n;
  };
  std::size_t len = 1 + digits_at(1);
  if (len == 1 || len >= s.size() || s[len] != ',') return len;
  const std::size_t background = digits_at(len + 1);
  return background == 0 ? len : len + 1 + background;
}

}  // namespace

std::string SanitizeIRCReason(std::string_view raw) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < raw.size();) {
    if (const std::size_t code = FormattingCodeLength(raw.substr(i))) {
      i += code;
      continue;
    }
    const base::Rune r = base::DecodeRune(raw, i);
    std::string_view piece = r.valid ? raw.substr(i, r.size) : kReplacement;
    i += r.size;
    // What would break a line: blanked here rather than escaped, since the
    // reason also goes into the completion report as plain text.
    if (r.valid && base::BreaksLine(r.value)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty() && out.back() != ' ' && piece != " ") out += ' ';
    gap = false;
    out += piece;
  }
  out = std::string(base::TrimSpace(out));
  if (out.size() <= kMaxReasonBytes) return out;
  return std::string(base::TrimSpace(base::PrefixWithin(out, kMaxReasonBytes - kEllipsis.size()))) +
         std::string(kEllipsis);
}

namespace {

// The reason of a server's ERROR line, made safe; nullopt for any other line.
std::optional<std::string> ServerErrorReason(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.find("ERROR") == std::string_view::npos) return std::nullopt;
  IRCMessage m = ParseIRC(line);
  if (m.command != "ERROR") return std::nullopt;
  return SanitizeIRCReason(m.params.empty() ? std::string_view() : m.params.back());
}

std::string ClosedByServer(const std::string& reason) {
  return reason.empty() ? "irc: server closed the connection" : "irc: server closed the connection: " + reason;
}

// Closes the wait timers on every return.
struct CancelOnExit {
  base::CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

// The IRC side of one call: the connection, its line reader, our nick as the
// server knows it and the server's case rules. A session that got as far as
// the welcome leaves with a QUIT, unless the server has ended it already.
class IRCSession {
 public:
  IRCSession(std::unique_ptr<base::Conn> conn, std::string nick)
      : conn_(std::move(conn)), reader_(*conn_), nick_(std::move(nick)) {}
  ~IRCSession() { Quit(); }
  IRCSession(const IRCSession&) = delete;
  IRCSession& operator=(const IRCSession&) = delete;

  // Sends one line. A server that takes no byte of it for `within` (zero:
  // no bound) ends the write with an error of identity base::kIOTimeout and
  // leaves the session stalled: the next wait ends at once with its own
  // error.
  base::Status Send(const base::Ctx& ctx, std::string_view line, std::chrono::nanoseconds within = {}) {
    std::string wire;
    wire.reserve(line.size() + 2);
    wire.append(line);
    wire.append("\r\n");
    auto sent = conn_->Write(ctx, std::span<const char>(wire), within);
    if (!sent && base::Is(sent.error(), base::kIOTimeout)) stalled_ = true;
    return sent;
  }

  // Whether a line found the server taking no byte of it within its bound.
  bool Stalled() const { return stalled_; }

  base::Result<std::string> ReadLine(const base::Ctx& ctx) { return reader_.ReadLine(ctx); }
  base::LineReader& Reader() { return reader_; }

  // Answers a PING; true when the line was one.
  bool AnswerPing(const base::Ctx& ctx, std::string_view line) {
    if (!line.starts_with("PING ")) return false;
    (void)Send(ctx, fmt::format("PONG {}", line.substr(5)));
    return true;
  }

  // Sends a line that opens the registration; its failure ends the call. A
  // server that refused us at connect (a ban, a connection limit) wrote its
  // ERROR line and closed without reading: the line is still readable after
  // the failed write, and its reason is the error. A server that takes no
  // byte of the line for the registration's time-out fails it as the
  // registration would.
  base::Status SendOrExplain(const base::Ctx& ctx, std::string_view line, std::chrono::nanoseconds timeout) {
    auto sent = Send(ctx, line, timeout);
    if (sent) return sent;
    ReadPending([](std::string_view) {});
    ended_ = true;
    if (server_error_) return base::Fail(ClosedByServer(*server_error_));
    if (stalled_) return base::Fail(std::string(kHandshakeTimeout));
    return sent;
  }

  // True when the line is the server's ERROR, its last word: its reason is
  // kept (made safe) and nothing more is sent.
  bool NoteError(std::string_view line) {
    auto reason = ServerErrorReason(line);
    if (!reason) return false;
    server_error_ = std::move(*reason);
    ended_ = true;
    return true;
  }
  // The reason of the server's ERROR line, once one came.
  const std::optional<std::string>& ServerError() const { return server_error_; }

  // The next line within wait, trimmed, once PINGs are answered and what it
  // tells about us is noted; timeout_error when the wait ends first, and at
  // once in a stalled session. The server's ERROR ends the session at once
  // with its reason, whether or not the server closes after it.
  base::Result<std::string> NextLine(const base::Ctx& wait, std::string_view timeout_error) {
    for (;;) {
      if (server_error_) return base::Fail(ClosedByServer(*server_error_));
      if (stalled_ || wait->Done()) return base::Fail(std::string(timeout_error));
      auto raw = ReadLine(wait);
      if (!raw) {
        if (wait->Done()) return base::Fail(std::string(timeout_error));
        ended_ = true;
        return std::unexpected(raw.error());
      }
      std::string_view line = base::TrimSpace(*raw);
      if (NoteError(line)) continue;
      if (AnswerPing(wait, line)) continue;
      Observe(line);
      return std::string(line);
    }
  }

  // Keeps the session alive while a file comes in: answers the PINGs that
  // have arrived, never waiting for a line, and never holding the receive up
  // for long on a server that stopped reading.
  void ServePending(const base::Ctx& ctx) {
    ReadPending([&](std::string_view ping) {
      auto [pong, cancel] = base::WithTimeout(ctx, 2s);
      AnswerPing(pong, ping);
      cancel();
    });
  }

  // Keeps track of what the server tells about us: the nick it registered
  // (001), a forced nick change, its case rules (005).
  void Observe(std::string_view line) {
    IRCMessage m = ParseIRC(line);
    if (m.command == "001" && !m.params.empty() && !m.params[0].empty() && m.params[0] != "*") {
      nick_ = std::string(m.params[0]);
    } else if (m.command == "NICK" && !m.params.empty() && SameNick(m.nick, nick_, mapping_)) {
      nick_ = std::string(m.params[0]);
    } else if (m.command == "005") {
      for (std::string_view p : m.params) {
        if (p == "CASEMAPPING=ascii") mapping_ = CaseMapping::kASCII;
        if (p == "CASEMAPPING=rfc1459") mapping_ = CaseMapping::kRFC1459;
        if (p == "CASEMAPPING=strict-rfc1459") mapping_ = CaseMapping::kStrictRFC1459;
      }
    }
  }

  // True for a PRIVMSG or NOTICE from bot addressed to us.
  bool FromBotToUs(std::string_view line, std::string_view bot) const {
    IRCMessage m = ParseIRC(line);
    if (m.command != "PRIVMSG" && m.command != "NOTICE") return false;
    if (m.params.empty()) return false;
    return SameNick(m.nick, bot, mapping_) && SameNick(m.params[0], nick_, mapping_);
  }

  std::string& Nick() { return nick_; }

  // Reads the lines that have arrived without waiting for more, noting the
  // server's ERROR and the end of the connection; PINGs go to on_ping.
  template <class OnPing>
  void ReadPending(OnPing&& on_ping) {
    for (int i = 0; i < 64 && !ended_; ++i) {
      auto raw = reader_.TryReadLine();
      if (!raw) {
        ended_ = true;
        return;
      }
      if (!*raw) return;
      std::string_view line = base::TrimSpace(**raw);
      if (!NoteError(line) && line.starts_with("PING ")) on_ping(line);
    }
  }

  // The server has welcomed us: from now on the session ends with a QUIT.
  void MarkRegistered() { registered_ = true; }

  // Says goodbye once, best effort: a QUIT that goes out only if the socket
  // takes it at once (whatever became of the job), then what has arrived is
  // read away so that the close is an orderly one. Nothing is sent before
  // the welcome, after the server's ERROR or after the connection failed,
  // including an ERROR or an end that has arrived but was not read yet.
  void Quit() {
    if (!registered_ || ended_) return;
    ReadPending([](std::string_view) {});
    if (ended_) return;
    ended_ = true;
    // A stopped context makes the write give up where it would wait for room.
    auto [at_once, stop] = base::WithCancel(base::Context::Background());
    stop();
    if (!Send(at_once, "QUIT :bye")) return;
    char junk[4096];
    for (int i = 0; i < 16; ++i) {
      auto n = conn_->TryRead(std::span<char>(junk, sizeof junk));
      if (!n || !*n || **n == 0) return;
    }
  }

 private:
  std::unique_ptr<base::Conn> conn_;
  base::LineReader reader_;
  std::string nick_;
  CaseMapping mapping_ = CaseMapping::kRFC1459;
  bool registered_ = false;
  bool ended_ = false;  // the server closed or said ERROR, a read failed, or we said QUIT
  bool stalled_ = false;
  std::optional<std::string> server_error_;
};

Outcome Failed(std::shared_ptr<Progress> progress, base::Error err) {
  return Outcome{std::unexpected(std::move(err)), std::move(progress)};
}

}  // namespace

std::string XDCCFilenameMismatchError::Error() const {
  return fmt::format("xdcc_filename_mismatch: expected={} offered={}", base::Quote(Expected), base::Quote(Offered));
}

base::Error XDCCFilenameMismatchError::AsError() const {
  return base::Error::Typed(*this, Error(), Unwrap());
}

std::string OfferedFilename(const base::Error& err) {
  const auto* mismatch = base::Find<XDCCFilenameMismatchError>(err);
  return mismatch ? mismatch->Offered : std::string();
}

std::string OfferedFilename(const std::optional<base::Error>& err) {
  return err ? OfferedFilename(*err) : std::string();
}

XDCCOptions WithDefaultTimings(XDCCOptions o) {
  auto or_default = [](std::chrono::nanoseconds& timing, std::chrono::nanoseconds fallback) {
    if (timing <= 0ns) timing = fallback;
  };
  or_default(o.HandshakeTimeout, 15s);
  or_default(o.OfferTimeout, 45s);
  or_default(o.DCCDialTimeout, 20s);
  or_default(o.DCCStallLimit, base::kStallLimit);
  return o;
}

base::Result<IRCAddress> parseNetwork(std::string_view network) {
  std::string_view text = base::TrimSpace(network);
  const std::string lower = base::ToLowerASCII(text);
  IRCAddress addr{"", 6667, false};
  std::string_view rest = text;
  if (lower.starts_with("ircs://")) {
    addr.TLS = true;
    addr.Port = 6697;
    rest = text.substr(7);
  } else if (lower.starts_with("irc://")) {
    rest = text.substr(6);
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);

  // A rest that does not split into host and port is all host.
  base::Result<base::HostPort> split = base::SplitHostPort(rest);
  if (!split) {
    addr.Host = std::string(rest);
    return addr;
  }
  auto port = base::ParseDecimal(*split->port, {.sign = true, .min = 1, .max = 65535});
  if (!port) return std::unexpected(base::Error("invalid_port"));
  addr.Host = std::string(split->host);
  addr.Port = *port;
  return addr;
}

base::Result<IRCAddress> resolveIRCAddress(const XDCCOptions& options) {
  const IRCInstruction& irc = options.IRC;
  if (!base::IsBlank(irc.Host)) {
    if (irc.Port <= 0) return std::unexpected(base::Error("missing irc.port"));
    if (irc.Port > 65535) return std::unexpected(base::Error("invalid_port"));
    return IRCAddress{std::string(base::TrimSpace(irc.Host)), irc.Port, irc.TLS};
  }
  return parseNetwork(irc.Network);
}

namespace {

// The transfer on options whose texts are trimmed already.
Outcome FetchXDCC(const base::Ctx& ctx, const Destination& dest, base::RateLimit limit,
                  std::shared_ptr<Progress> progress, XDCCOptions o) {
  if (o.Nick.empty()) o.Nick = kDefaultNick;
  IRCInstruction& target = o.IRC;
  if (target.PrerequisiteChannels.empty() && !target.Channel.empty()) target.PrerequisiteChannels = {target.Channel};

  if ((target.Host.empty() && target.Network.empty()) || target.Bot.empty() || target.Filename.empty() ||
      target.Package <= 0) {
    return Failed(progress, base::Error("xdcc_missing_fields"));
  }
  // Whatever goes out on an IRC line must not be able to add a line of its own.
  bool breaks = BreaksIRCLine(o.Nick) || BreaksIRCLine(target.Bot) || BreaksIRCLine(target.Channel);
  for (const auto& ch : target.PrerequisiteChannels) breaks = breaks || BreaksIRCLine(ch);
  if (breaks) return Failed(progress, base::Error("xdcc_invalid_field"));

  o = WithDefaultTimings(std::move(o));

  base::Result<base::Dir> folder = dest.MakeFolder();
  if (!folder) return Failed(progress, folder.error());
  auto addr = resolveIRCAddress(o);
  if (!addr) return Failed(progress, addr.error());

  base::Logf("IRC job: host={} port={} tls={} channel={} bot={} package={}", addr->Host, addr->Port,
             addr->TLS ? "true" : "false", target.Channel, target.Bot, target.Package);

  base::DialOptions dial;
  dial.timeout = o.HandshakeTimeout;
  dial.tls = addr->TLS;
  dial.ca_file = o.CAFile;
  dial.before_connect_check = o.BeforeConnectCheck;
  // The TLS connect runs to its time-out whatever happens to the job.
  const base::Ctx& dial_ctx = addr->TLS ? base::Context::Background() : ctx;
  auto conn = base::Dial(dial_ctx, addr->Host, static_cast<std::uint16_t>(addr->Port), dial);
  if (!conn) {
    // A TLS port that refuses may say why in plain text before any handshake.
    if (const auto* reply = base::Find<base::PlainTextReply>(conn.error())) {
      if (auto reason = ServerErrorReason(reply->line)) return Failed(progress, base::Error(ClosedByServer(*reason)));
    }
    return Failed(progress, conn.error());
  }
  IRCSession irc(std::move(*conn), o.Nick);
  if (o.AfterConnect) o.AfterConnect();

  if (auto sent = irc.SendOrExplain(ctx, "NICK " + o.Nick, o.HandshakeTimeout); !sent) {
    return Failed(progress, sent.error());
  }
  if (auto sent = irc.SendOrExplain(ctx, "USER " + o.Nick + " 0 * :ferrovane", o.HandshakeTimeout); !sent) {
    return Failed(progress, sent.error());
  }

  // Registration.
  {
    auto [wait, cancel] = base::WithTimeout(ctx, o.HandshakeTimeout);
    CancelOnExit release{cancel};
    for (;;) {
      auto line = irc.NextLine(wait, kHandshakeTimeout);
      if (!line) return Failed(progress, line.error());
      if (line->find(" 001 ") != std::string::npos) {
        irc.MarkRegistered();
        break;
      }
      if (line->find(" 433 ") != std::string::npos) {
        irc.Nick() += "_";
        (void)irc.Send(wait, "NICK " + irc.Nick());
      }
    }
  }

  // Send errors are left to the offer wait, which meets the same connection.
  // So is a line of which the server takes no byte for the wait's time-out;
  // nothing is sent (or logged as sent) after it.
  for (const std::string& channel : target.PrerequisiteChannels) {
    if (irc.Stalled()) break;
    if (channel.empty()) continue;
    base::Logf("Joining channel: {}", channel);
    (void)irc.Send(ctx, fmt::format("JOIN {}", channel), o.OfferTimeout);
  }
  if (!irc.Stalled()) {
    base::Logf("Requesting XDCC pack {}", target.Package);
    (void)irc.Send(ctx, fmt::format("PRIVMSG {} :XDCC SEND {}", target.Bot, target.Package), o.OfferTimeout);
  }

  // The offer.
  std::optional<dccOffer> offer;
  {
    auto [wait, cancel] = base::WithTimeout(ctx, o.OfferTimeout);
    CancelOnExit release{cancel};
    while (!offer) {
      auto line = irc.NextLine(wait, kOfferTimeout);
      if (!line) return Failed(progress, line.error());
      if (line->find("DCC SEND") == std::string::npos) continue;
      // Only the bot we asked may make the offer, and only to us.
      if (!irc.FromBotToUs(*line, target.Bot)) continue;
      if (auto parsed = parseDCCSendLine(*line)) offer = std::move(*parsed);
    }
  }

  std::string offered(base::TrimSpace(offer->Filename));
  if (offered != target.Filename) {
    return Outcome{std::unexpected(XDCCFilenameMismatchError{target.Filename, offered}.AsError()), nullptr};
  }

  if (progress) {
    progress->SetExpected(offer->Size);
    progress->SetStartIfUnset(Progress::Clock::now());
    progress->SetDownloaded(0);
  } else {
    progress = NewProgress(offer->Size);
  }

  auto serve_irc = [&irc, &ctx] { irc.ServePending(ctx); };
  auto received = dccDownload(ctx, *offer, *folder, dest.Name(), dest.final_path, *progress, o.DCCDialTimeout, limit,
                              serve_irc, o.DCCStallLimit);
  if (!received) return Failed(progress, received.error());
  return Outcome{std::move(*received), progress};
}

}  // namespace

Outcome DownloadXDCCToFile(const base::Ctx& ctx, const std::string& dest, base::RateLimit limit,
                           std::shared_ptr<Progress> progress, XDCCOptions o) {
  auto trim = [](std::string& s) { s = std::string(base::TrimSpace(s)); };
  trim(o.Nick);
  trim(o.IRC.Host);
  trim(o.IRC.Network);
  trim(o.IRC.Channel);
  trim(o.IRC.Bot);
  trim(o.IRC.Filename);
  for (std::string& entry : o.IRC.PrerequisiteChannels) trim(entry);
  base::Result<Destination> at = Destination::At(dest);
  if (!at) return Failed(progress, at.error());
  return FetchXDCC(ctx, *at, limit, std::move(progress), std::move(o));
}

Outcome XDCCTransfer::Fetch(const base::Ctx& ctx, const Destination& dest, std::shared_ptr<Progress> progress,
                            base::RateLimit limit) const {
  return FetchXDCC(ctx, dest, limit, std::move(progress), options_);
}

}  // namespace ferrovane::download
