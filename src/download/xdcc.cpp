#include "download/xdcc.h"

#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/net.h"
#include "base/number.h"
#include "base/text.h"
#include "download/dcc.h"

namespace ferrovane::download {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultNick = "ferrovane";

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

// Closes the wait timers on every return.
struct CancelOnExit {
  base::CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

// The IRC side of one call: the connection, its line reader, our nick as the
// server knows it and the server's case rules.
class IRCSession {
 public:
  IRCSession(std::unique_ptr<base::Conn> conn, std::string nick)
      : conn_(std::move(conn)), reader_(*conn_), nick_(std::move(nick)) {}

  base::Status Send(const base::Ctx& ctx, std::string_view line) {
    std::string wire;
    wire.reserve(line.size() + 2);
    wire.append(line);
    wire.append("\r\n");
    return conn_->Write(ctx, std::span<const char>(wire));
  }

  base::Result<std::string> ReadLine(const base::Ctx& ctx) { return reader_.ReadLine(ctx); }
  base::LineReader& Reader() { return reader_; }

  // Answers a PING; true when the line was one.
  bool AnswerPing(const base::Ctx& ctx, std::string_view line) {
    if (!line.starts_with("PING ")) return false;
    (void)Send(ctx, fmt::format("PONG {}", line.substr(5)));
    return true;
  }

  // The next line within wait, trimmed, once PINGs are answered and what it
  // tells about us is noted; timeout_error when the wait ends first.
  base::Result<std::string> NextLine(const base::Ctx& wait, std::string_view timeout_error) {
    for (;;) {
      if (wait->Done()) return base::Fail(std::string(timeout_error));
      auto raw = ReadLine(wait);
      if (!raw) {
        if (wait->Done()) return base::Fail(std::string(timeout_error));
        return std::unexpected(raw.error());
      }
      std::string_view line = base::TrimSpace(*raw);
      if (AnswerPing(wait, line)) continue;
      Observe(line);
      return std::string(line);
    }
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

 private:
  std::unique_ptr<base::Conn> conn_;
  base::LineReader reader_;
  std::string nick_;
  CaseMapping mapping_ = CaseMapping::kRFC1459;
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
  if (!base::IsBlank(options.Host)) {
    if (options.Port <= 0) return std::unexpected(base::Error("missing irc.port"));
    if (options.Port > 65535) return std::unexpected(base::Error("invalid_port"));
    return IRCAddress{std::string(base::TrimSpace(options.Host)), options.Port, options.TLS};
  }
  return parseNetwork(options.Network);
}

Outcome DownloadXDCCToFile(const base::Ctx& ctx, const std::string& dest, std::int64_t bytes_per_sec,
                           std::shared_ptr<Progress> progress, XDCCOptions o) {
  auto trim = [](std::string& s) { s = std::string(base::TrimSpace(s)); };
  trim(o.Nick);
  if (o.Nick.empty()) o.Nick = kDefaultNick;
  trim(o.Host);
  trim(o.Network);
  trim(o.Channel);
  trim(o.Bot);
  trim(o.Filename);
  if (o.PrerequisiteChannels.empty() && !o.Channel.empty()) o.PrerequisiteChannels = {o.Channel};

  if ((o.Host.empty() && o.Network.empty()) || o.Bot.empty() || o.Filename.empty() || o.Package <= 0) {
    return Failed(progress, base::Error("xdcc_missing_fields"));
  }
  // Whatever goes out on an IRC line must not be able to add a line of its own.
  bool breaks = BreaksIRCLine(o.Nick) || BreaksIRCLine(o.Bot) || BreaksIRCLine(o.Channel);
  // Join entries are trimmed when joined, so only their inner bytes count.
  for (const auto& ch : o.PrerequisiteChannels) breaks = breaks || BreaksIRCLine(base::TrimSpace(ch));
  if (breaks) return Failed(progress, base::Error("xdcc_invalid_field"));

  if (o.HandshakeTimeout <= 0ns) o.HandshakeTimeout = 15s;
  if (o.OfferTimeout <= 0ns) o.OfferTimeout = 45s;
  if (o.DCCDialTimeout <= 0ns) o.DCCDialTimeout = 20s;

  if (auto made = base::MakeDirs(base::DirOf(dest)); !made) return Failed(progress, made.error());
  auto addr = resolveIRCAddress(o);
  if (!addr) return Failed(progress, addr.error());

  base::Logf("IRC job: host={} port={} tls={} channel={} bot={} package={}", addr->Host, addr->Port,
             addr->TLS ? "true" : "false", o.Channel, o.Bot, o.Package);

  base::DialOptions dial;
  dial.timeout = o.HandshakeTimeout;
  dial.tls = addr->TLS;
  dial.ca_file = o.CAFile;
  // The TLS connect runs to its time-out whatever happens to the job.
  const base::Ctx& dial_ctx = addr->TLS ? base::Context::Background() : ctx;
  auto conn = base::Dial(dial_ctx, addr->Host, static_cast<std::uint16_t>(addr->Port), dial);
  if (!conn) return Failed(progress, conn.error());
  IRCSession irc(std::move(*conn), o.Nick);

  if (auto sent = irc.Send(ctx, "NICK " + o.Nick); !sent) return Failed(progress, sent.error());
  if (auto sent = irc.Send(ctx, "USER " + o.Nick + " 0 * :ferrovane"); !sent) return Failed(progress, sent.error());

  // Registration.
  {
    auto [wait, cancel] = base::WithTimeout(ctx, o.HandshakeTimeout);
    CancelOnExit release{cancel};
    for (;;) {
      auto line = irc.NextLine(wait, "irc_handshake_timeout");
      if (!line) return Failed(progress, line.error());
      if (line->find(" 001 ") != std::string::npos) break;
      if (line->find(" 433 ") != std::string::npos) {
        irc.Nick() += "_";
        (void)irc.Send(wait, "NICK " + irc.Nick());
      }
    }
  }

  for (const auto& entry : o.PrerequisiteChannels) {
    std::string_view channel = base::TrimSpace(entry);
    if (channel.empty()) continue;
    base::Logf("Joining channel: {}", channel);
    (void)irc.Send(ctx, fmt::format("JOIN {}", channel));
  }
  base::Logf("Requesting XDCC pack {}", o.Package);
  (void)irc.Send(ctx, fmt::format("PRIVMSG {} :XDCC SEND {}", o.Bot, o.Package));

  // The offer.
  std::optional<dccOffer> offer;
  {
    auto [wait, cancel] = base::WithTimeout(ctx, o.OfferTimeout);
    CancelOnExit release{cancel};
    while (!offer) {
      auto line = irc.NextLine(wait, "xdcc_offer_timeout");
      if (!line) return Failed(progress, line.error());
      if (line->find("DCC SEND") == std::string::npos) continue;
      // Only the bot we asked may make the offer, and only to us.
      if (!irc.FromBotToUs(*line, o.Bot)) continue;
      if (auto parsed = parseDCCSendLine(*line)) offer = std::move(*parsed);
    }
  }

  std::string offered(base::TrimSpace(offer->Filename));
  if (offered != o.Filename) {
    return Outcome{std::unexpected(XDCCFilenameMismatchError{o.Filename, offered}.AsError()), nullptr};
  }

  if (progress) {
    progress->SetExpected(offer->Size);
    progress->SetStartIfUnset(Progress::Clock::now());
    progress->SetDownloaded(0);
  } else {
    progress = NewProgress(offer->Size);
  }

  // Keep the IRC side alive while the file comes in: answer the server's
  // PINGs, never holding the receive up for long on a server that stopped reading.
  auto serve_irc = [&irc, &ctx] {
    for (int i = 0; i < 64; ++i) {
      auto raw = irc.Reader().TryReadLine();
      if (!raw || !*raw) return;
      std::string_view line = base::TrimSpace(**raw);
      if (!line.starts_with("PING ")) continue;
      auto [pong, cancel] = base::WithTimeout(ctx, 2s);
      irc.AnswerPing(pong, line);
      cancel();
    }
  };
  auto received = dccDownload(ctx, *offer, dest, *progress, o.DCCDialTimeout, bytes_per_sec, serve_irc);
  if (!received) return Failed(progress, received.error());
  return Outcome{std::move(*received), progress};
}

}  // namespace ferrovane::download
