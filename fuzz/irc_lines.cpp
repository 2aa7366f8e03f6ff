// What the IRC/XDCC transfer does with the lines a server sends: the line
// reader over the connection, then the registration and the wait for the
// bot's offer as the transfer runs them (PING answers, nick and case-mapping
// tracking, "is this the bot, to us", the DCC SEND offer, the server's
// ERROR and the QUIT on the way out). The input is the server's byte stream;
// the harness's own replies go into a closed socket. The line handling is
// internal to its source file, which this file compiles itself. Properties:
// no crash, leak or undefined behaviour; the reader yields the stream's lines
// in order, each ending in its one line feed and never over the length cap;
// an accepted offer came from the bot we asked, addressed to our nick, and
// can be dialled; an ERROR's reason is short, valid UTF-8 without control
// characters or surrounding blanks.
#include "download/xdcc.cpp"

#include <sys/socket.h>
#include <unistd.h>

#include "fuzz.h"
#include "irc_conn.h"

namespace dl = ferrovane::download;
namespace base = ferrovane::base;

namespace {

constexpr std::string_view kBot = "XDCC|Bot[1]";
constexpr std::string_view kFile = "file.bin";

struct Dialogue {
  std::vector<std::string> lines;  // every line the reader gave, in order
  bool registered = false;
  std::optional<dl::dccOffer> offer;
  std::string offer_line;
  std::string nick_at_offer;
  std::optional<std::string> server_error;
};

void Run(dl::IRCSession& irc, Dialogue& d) {
  const base::Ctx& ctx = base::Context::Background();
  auto read = [&]() -> std::optional<std::string> {
    auto raw = irc.ReadLine(ctx);
    if (!raw) return std::nullopt;
    d.lines.push_back(*raw);
    return std::move(*raw);
  };
  // Registration.
  for (;;) {
    auto raw = read();
    if (!raw) return;
    std::string_view line = base::TrimSpace(*raw);
    if (irc.ServerError() || irc.NoteError(line)) continue;  // only its end counts now
    if (irc.AnswerPing(ctx, line)) continue;
    irc.Observe(line);
    if (line.find(" 001 ") != std::string_view::npos) break;
    if (line.find(" 433 ") != std::string_view::npos) {
      irc.Nick() += "_";
      (void)irc.Send(ctx, "NICK " + irc.Nick());
    }
  }
  d.registered = true;
  irc.MarkRegistered();
  // The offer.
  while (!d.offer) {
    auto raw = read();
    if (!raw) return;
    std::string_view line = base::TrimSpace(*raw);
    if (irc.ServerError() || irc.NoteError(line)) continue;
    if (irc.AnswerPing(ctx, line)) continue;
    irc.Observe(line);
    if (line.find("DCC SEND") == std::string_view::npos) continue;
    if (!irc.FromBotToUs(line, kBot)) continue;
    if (auto parsed = dl::parseDCCSendLine(line)) {
      d.offer = std::move(*parsed);
      d.offer_line = std::string(line);
      d.nick_at_offer = irc.Nick();
    }
  }
  // During the transfer, pending PINGs are answered without waiting.
  for (int i = 0; i < 64; ++i) {
    auto raw = irc.Reader().TryReadLine();
    if (!raw || !*raw) return;
    d.lines.push_back(**raw);
    std::string_view line = base::TrimSpace(**raw);
    if (irc.NoteError(line)) return;
    irc.AnswerPing(ctx, line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::IgnoreSigpipe();
  std::string_view stream = fuzz::Text(data, size);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  int big = 4 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  for (std::size_t done = 0; done < stream.size();) {
    ssize_t n = ::write(sv[1], stream.data() + done, stream.size() - done);
    if (n <= 0) std::abort();  // the buffers hold any input libFuzzer is allowed to make
    done += static_cast<std::size_t>(n);
  }
  ::close(sv[1]);  // the server hangs up after its lines; our replies fail quietly

  Dialogue d;
  {
    dl::IRCSession irc(fuzz::ConnOverFd(sv[0]), "ferrovane");
    Run(irc, d);
    d.server_error = irc.ServerError();
  }  // leaves with a QUIT when registered and the server did not end it

  // The lines are the stream's, in order, each ending in its only line feed.
  std::size_t pos = 0;
  for (const std::string& line : d.lines) {
    FUZZ_CHECK(!line.empty() && line.back() == '\n', "a line without its line feed");
    FUZZ_CHECK(line.find('\n') == line.size() - 1, "a line with two line feeds");
    FUZZ_CHECK(line.size() <= base::LineReader::kDefaultMaxLine, "a line over the cap");
    FUZZ_CHECK(stream.substr(pos, line.size()) == line, "a line that is not the stream's next");
    pos += line.size();
  }

  if (d.server_error) {
    const std::string& reason = *d.server_error;
    FUZZ_CHECK(reason.size() <= dl::kMaxReasonBytes, "a reason of " + std::to_string(reason.size()) + " bytes");
    FUZZ_CHECK(base::TrimSpace(reason) == reason, "a reason with surrounding blanks");
    for (std::size_t i = 0; i < reason.size();) {
      const base::Rune r = base::DecodeRune(reason, i);
      FUZZ_CHECK(r.valid, "a reason that is not valid UTF-8");
      FUZZ_CHECK(!base::BreaksLine(r.value), "a reason with a control character");
      i += r.size;
    }
  }

  if (d.offer) {
    FUZZ_CHECK(d.registered, "an offer before registration");
    dl::IRCMessage m = dl::ParseIRC(d.offer_line);
    FUZZ_CHECK(m.command == "PRIVMSG" || m.command == "NOTICE", "an offer in " + std::string(m.command));
    FUZZ_CHECK(dl::SameNick(m.nick, kBot, dl::CaseMapping::kASCII) ||
                   dl::SameNick(m.nick, kBot, dl::CaseMapping::kRFC1459),
               "an offer from " + std::string(m.nick));
    FUZZ_CHECK(!m.params.empty(), "an offer without a target");
    FUZZ_CHECK(dl::SameNick(m.params[0], d.nick_at_offer, dl::CaseMapping::kRFC1459) ||
                   dl::SameNick(m.params[0], d.nick_at_offer, dl::CaseMapping::kASCII),
               "an offer to " + std::string(m.params[0]) + ", we are " + d.nick_at_offer);
    FUZZ_CHECK(d.offer->Port >= 1 && d.offer->Port <= 65535, "an offer with a port that cannot be dialled");
    // Only a matching name is received; a mismatch is an error, never a crash.
    std::string offered(base::TrimSpace(d.offer->Filename));
    if (offered != kFile) (void)dl::XDCCFilenameMismatchError{std::string(kFile), offered}.AsError();
  }
  return 0;
}
