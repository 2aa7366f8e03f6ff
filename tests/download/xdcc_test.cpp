/*
 * Tests the XDCC download, mostly by driving DownloadXDCCToFile against a FakeIrcServer whose
 * thread plays a scripted IRC dialogue while a DccSender serves the file; the lines the server
 * recorded are then compared with what the client should have sent. The pure helpers
 * (parseNetwork, resolveIRCAddress, WithDefaultTimings, SanitizeIRCReason and the filename
 * mismatch error) are checked by tables first. Later groups use the AfterConnect and
 * BeforeConnectCheck hooks in XDCCOptions to hold the client while a server refuses, shrink socket
 * buffers so writes stall, and cancel from another thread in each phase. The last group runs
 * against a real ngircd and iroffer that are started once per suite.
 */
#include "download/xdcc.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "base/platform.h"

#include "support/bytes.h"
#include "support/cancel_after.h"
#include "support/dcc_preamble.h"
#include "support/fake_irc_server.h"
#include "support/iroffer.h"
#include "support/log_capture.h"
#include "support/ngircd.h"
#include "support/wait.h"

namespace ferrovane::download {
namespace {

using testing::DccSendLine;
using testing::FakeIrcServer;
using testing::IrcPeer;
using testing::RandomBytes;
using testing::Sha256;

// Size of the file that the scripted offers announce and that DccSender serves, so a successful
// case can check Bytes, the progress record and the file content against this one number.
constexpr std::int64_t kSize = 70000;

// Options for a client that talks to a scripted server on the loopback address: nick tester,
// channel #files, and pack 7 of file.bin from filebot, which matches the offers that DccSendLine
// builds in the scripts.
XDCCOptions LocalOptions(std::uint16_t port) {
  XDCCOptions o;
  o.Nick = "tester";
  o.IRC.Host = "127.0.0.1";
  o.IRC.Port = port;
  o.IRC.Channel = "#files";
  o.IRC.Bot = "filebot";
  o.IRC.Package = 7;
  o.IRC.Filename = "file.bin";
  // Each wait is bounded at 5 s rather than at the defaults (15 s, 45 s and 20 s, checked below),
  // so a script that goes quiet fails its case within seconds; cases that test a time-out set
  // their own shorter value.
  o.HandshakeTimeout = 5s;
  o.OfferTimeout = 5s;
  o.DCCDialTimeout = 5s;
  return o;
}

// ---------------------------------------------------------------------------
// Server address

struct NetworkCase {
  const char* network;
  // The expected host; it is left empty in the rows that expect an error.
  std::string host;  // empty with error set
  // The expected port, held as a 64-bit value like the parsed address's Port, so the comparison
  // needs no cast.
  std::int64_t port = 0;
  bool tls = false;
  // An empty string marks a row that must parse; a set string is the whole error message expected,
  // and the other fields are then not checked.
  std::string error = "";
};

TEST(ParseNetworkTest, SchemesPortsAndErrors) {
  // The host and port are split only at a single colon or after a bracketed IPv6 address: "::1"
  // with no brackets, a slash path and a stray bracket all stay whole in the host with the default
  // port. Whatever follows a split colon must be a plain number from 1 to 65535, where a leading
  // plus is accepted, otherwise invalid_port.
  const std::vector<NetworkCase> cases = {
      {"irc.example.net", "irc.example.net", 6667, false},
      {"irc://irc.example.net", "irc.example.net", 6667, false},
      {"ircs://irc.example.net", "irc.example.net", 6697, true},
      {"  IRCS://irc.example.net:7000/ ", "irc.example.net", 7000, true},
      {"Irc://irc.example.net:6668", "irc.example.net", 6668, false},
      {"irc.example.net:6669", "irc.example.net", 6669, false},
      {"irc://irc.example.net:+6670", "irc.example.net", 6670, false},
      {"ircs://[::1]:6697", "::1", 6697, true},
      {"irc://::1", "::1", 6667, false},               // too many colons: no split
      {"irc://host/path", "host/path", 6667, false},   // no colon: default port
      {"irc://a]b:6667", "a]b:6667", 6667, false},     // stray bracket: no split
      {"irc://host:", "", 0, false, "invalid_port"},
      {"irc://host:66x", "", 0, false, "invalid_port"},
      {"irc://host:6667/extra", "", 0, false, "invalid_port"},
      {"irc://host:6667//", "", 0, false, "invalid_port"},
      {"irc://host:0", "", 0, false, "invalid_port"},
      {"irc://host:65536", "", 0, false, "invalid_port"},
      {"irc://host:-1", "", 0, false, "invalid_port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    // Each row is parsed on its own, so a failing row does not hide the rows after it;
    // SCOPED_TRACE names the input in any failure.
    auto addr = parseNetwork(c.network);
    if (!c.error.empty()) {
      ASSERT_FALSE(addr);
      EXPECT_EQ(addr.error().Message(), c.error);
      continue;
    }
    // The error message is streamed only when the assert fails, which is also the only time the
    // error is there to read.
    ASSERT_TRUE(addr) << addr.error().Message();
    EXPECT_EQ(addr->Host, c.host);
    EXPECT_EQ(addr->Port, c.port);
    EXPECT_EQ(addr->TLS, c.tls);
  }
}

// A host that is not blank takes precedence, together with its own Port and TLS fields, and
// Network is then ignored completely.
TEST(ResolveIRCAddressTest, HostWinsOverNetwork) {
  XDCCOptions o;
  o.IRC.Host = " irc.example.net ";
  o.IRC.Port = 7000;
  o.IRC.TLS = true;
  o.IRC.Network = "irc://other:1";
  auto addr = resolveIRCAddress(o);
  ASSERT_TRUE(addr);
  // The blanks around the configured host are trimmed before it is used.
  EXPECT_EQ(addr->Host, "irc.example.net");
  EXPECT_EQ(addr->Port, 7000);
  EXPECT_TRUE(addr->TLS);

  // With a host given, a port of zero or below counts as missing, while a port above 65535 is
  // invalid. The two messages differ, so a caller can tell an unset port from a wrong one.
  o.IRC.Port = 0;
  EXPECT_EQ(resolveIRCAddress(o).error().Message(), "missing irc.port");
  o.IRC.Port = -5;
  EXPECT_EQ(resolveIRCAddress(o).error().Message(), "missing irc.port");
  o.IRC.Port = 65536;
  EXPECT_EQ(resolveIRCAddress(o).error().Message(), "invalid_port");

  o.IRC.Host = "  ";
  auto legacy = resolveIRCAddress(o);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->Host, "other");
  EXPECT_EQ(legacy->Port, 1);
  EXPECT_FALSE(legacy->TLS);
}

// ---------------------------------------------------------------------------
// The mismatch error

TEST(XDCCFilenameMismatchTest, TextQuotesBothNamesAndIsFoundThroughWrapping) {
  // The offered name holds a quote, a line feed, a control byte, a stray byte and a backslash. In
  // the message each of these is escaped as the literal shows, while the valid two-byte letter is
  // kept as it is.
  XDCCFilenameMismatchError mismatch{"file.bin", "ev\"il\n\x01\xff\\é.bin"};
  base::Error err = mismatch.AsError();
  EXPECT_EQ(err.Message(),
            "xdcc_filename_mismatch: expected=\"file.bin\" offered=\"ev\\\"il\\n\\x01\\xff\\\\é.bin\"");
  // base::Is matches by the identity of the sentinel ErrXDCCFilenameMismatch, which Unwrap exposes
  // as the address of that object.
  EXPECT_TRUE(base::Is(err, ErrXDCCFilenameMismatch));
  EXPECT_EQ(mismatch.Unwrap().Identity(), &ErrXDCCFilenameMismatch);

  // Two layers of wrapping, as a caller may add, still leave the sentinel findable.
  // OfferedFilename then returns the raw name, not the escaped form shown in the message.
  base::Error wrapped = base::Error::Wrap("transfer", base::Error::Wrap("xdcc", err));
  EXPECT_TRUE(base::Is(wrapped, ErrXDCCFilenameMismatch));
  EXPECT_EQ(OfferedFilename(wrapped), "ev\"il\n\x01\xff\\é.bin");
  // The optional overload behaves the same when it holds an error.
  EXPECT_EQ(OfferedFilename(std::optional<base::Error>(wrapped)), "ev\"il\n\x01\xff\\é.bin");

  // A plain error that only carries the same text is not the sentinel: matching goes by identity,
  // so neither check is fooled by the message.
  EXPECT_EQ(OfferedFilename(base::Error("xdcc_filename_mismatch")), "");
  EXPECT_FALSE(base::Is(base::Error("xdcc_filename_mismatch"), ErrXDCCFilenameMismatch));
  // With no error at all there is no offered name, and the result is an empty string.
  EXPECT_EQ(OfferedFilename(std::nullopt), "");
}

// ---------------------------------------------------------------------------
// Timings

// Each timing that is zero or negative takes its own default; a set one, and
// every other timing, stays as it was.
TEST(XDCCTimingsTest, EachUnsetTimingTakesItsDefault) {
  using Timing = std::chrono::nanoseconds XDCCOptions::*;
  // One row per timing: a pointer to its member, so the loop can set and read any timing, and the
  // default that timing should take.
  struct Case {
    const char* name;
    Timing timing;
    std::chrono::nanoseconds want;
  };
  // The defaults that WithDefaultTimings must supply, one for each of the four timings.
  const Case cases[] = {
      {"HandshakeTimeout", &XDCCOptions::HandshakeTimeout, 15s},
      {"OfferTimeout", &XDCCOptions::OfferTimeout, 45s},
      {"DCCDialTimeout", &XDCCOptions::DCCDialTimeout, 20s},
      {"DCCStallLimit", &XDCCOptions::DCCStallLimit, 15min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The values tried: zero, three negative values and three positive ones. Only the positive
    // values survive, so for example -30s given for HandshakeTimeout comes back as 15s, while 7ms
    // stays 7ms.
    const std::chrono::nanoseconds givens[] = {0ns, -1ns, -30s, 1ns, 7ms, 2h};
    for (std::chrono::nanoseconds given : givens) {
      SCOPED_TRACE(given.count());
      XDCCOptions o;
      // Every timing is first set to 3ms, a value that is none of the defaults. Any default
      // written into a timing that was already set would then show up in the check below.
      for (const Case& other : cases) o.*other.timing = 3ms;
      o.*c.timing = given;
      // The options are passed by value and come back as a new set, so the original o is not what
      // gets checked.
      const XDCCOptions filled = WithDefaultTimings(o);
      EXPECT_EQ(filled.*c.timing, given > 0ns ? given : c.want);
      for (const Case& other : cases) {
        // Only the timing under test may change; every other timing must still read 3ms.
        if (other.timing != c.timing) {
          EXPECT_EQ(filled.*other.timing, 3ms) << other.name;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Checks before anything is connected

TEST(XDCCValidationTest, RefusedBeforeConnecting) {
  // folder_made records whether the destination's missing folders exist after the call, which
  // shows how far the call got before it refused.
  struct Case {
    const char* name;
    std::function<void(XDCCOptions&)> tweak;
    std::string error;
    bool folder_made;
  };
  // The field checks (blank host and network, bot, filename, pack zero, and CR, LF or NUL in any
  // text that goes into a line) refuse before any folder is made. The port errors come only after
  // the folders exist, because the address is resolved after the folder step.
  const std::vector<Case> cases = {
      {"NoHostNoNetwork", [](XDCCOptions& o) { o.IRC.Host = " "; o.IRC.Network = ""; }, "xdcc_missing_fields",
       false},
      {"BlankBot", [](XDCCOptions& o) { o.IRC.Bot = " \t"; }, "xdcc_missing_fields", false},
      {"BlankFilename", [](XDCCOptions& o) { o.IRC.Filename = " "; }, "xdcc_missing_fields", false},
      {"PackageZero", [](XDCCOptions& o) { o.IRC.Package = 0; }, "xdcc_missing_fields", false},
      {"NickWithLineFeed", [](XDCCOptions& o) { o.Nick = "me\nQUIT"; }, "xdcc_invalid_field", false},
      {"BotWithCarriageReturn", [](XDCCOptions& o) { o.IRC.Bot = "bot\rX"; }, "xdcc_invalid_field", false},
      {"ChannelWithNul", [](XDCCOptions& o) { o.IRC.Channel = std::string("#a\0b", 4); }, "xdcc_invalid_field",
       false},
      {"JoinEntryWithLineFeed", [](XDCCOptions& o) { o.IRC.PrerequisiteChannels = {"#ok", "#a\nPART #x"}; },
       "xdcc_invalid_field", false},
      {"PortZero", [](XDCCOptions& o) { o.IRC.Port = 0; }, "missing irc.port", true},
      {"PortAbove65535", [](XDCCOptions& o) { o.IRC.Port = 70000; }, "invalid_port", true},
      {"NetworkBadPort", [](XDCCOptions& o) { o.IRC.Host = ""; o.IRC.Network = "irc://127.0.0.1:x"; },
       "invalid_port", true},
  };
  // Each row gets a fresh temporary folder, so a folder made by one row cannot satisfy the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Two folder levels are missing below the test's folder, so folder_made shows whether the
    // folder step ran.
    std::string dest = (dir / "sub/dir/file.bin").string();
    // Port 1 stays in place for the rows that do not change it; every row expects an error, none
    // of which comes from a connect.
    XDCCOptions o = LocalOptions(1);
    c.tweak(o);
    // A record with a distinct expected size of 123. When the call refuses this early it hands
    // back the very same pointer.
    auto given = NewProgress(123);
    Outcome out = DownloadXDCCToFile(base::Context::Background(), dest, base::RateLimit(), given, o);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().Message(), c.error);
    EXPECT_EQ(out.progress, given) << "the given record comes back";
    EXPECT_EQ(fs::exists(dir / "sub/dir"), c.folder_made);
  }
}

// A file named blocker stands where a folder is needed, so the folder step fails and its file
// system error comes back unchanged; the test only looks for the mkdir step in the message. A null
// progress record is accepted.
TEST(XDCCValidationTest, AFolderThatCannotBeMadeIsTheFileSystemsError) {
  testing::TempDir dir;
  testing::WriteFile(dir / "blocker", "x");
  Outcome out = DownloadXDCCToFile(base::Context::Background(), (dir / "blocker/file.bin").string(), base::RateLimit(), nullptr,
                                   LocalOptions(1));
  ASSERT_FALSE(out.result);
  EXPECT_NE(out.result.error().Message().find("mkdir"), std::string::npos) << out.result.error().Message();
}

// ---------------------------------------------------------------------------
// The dialogue against a scripted server

struct DialogueCase {
  // Names the case in test output and in the generated test name.
  const char* name;
  std::function<void(XDCCOptions&)> tweak;
  // Runs on the server thread for the one connection. It receives the DccSender port so that the
  // offer can point at a real sender.
  std::function<void(IrcPeer&, std::uint16_t dcc_port)> script;
  // Matched exactly against the recorded lines, so a missing QUIT or an extra PONG fails the case.
  std::vector<std::string> want_lines;  // everything the client sent, in order
  std::string want_error = "";          // empty: the file arrives
};

// gtest prints a parameter that fails with this function, giving the case name instead of the
// struct's raw bytes.
void PrintTo(const DialogueCase& c, std::ostream* os) { *os << c.name; }

// For cases that keep LocalOptions as they are.
void NoTweak(XDCCOptions&) {}

// Registration as most servers do it, then the offer once the request came.
void RegisterAndAwaitRequest(IrcPeer& peer) {
  // Register comes from the test support, which handles the client's registration. The script then
  // waits for the request line before it offers, so an offer never arrives before the client is
  // waiting for it.
  peer.Register();
  (void)peer.Expect("PRIVMSG ");
}

// What a client using LocalOptions sends, in order: its nick, the USER line with the real name
// ferrovane, the join of Channel, and the pack request to the bot. This assumes no join list is
// set.
const std::vector<std::string> kUsualLines = {"NICK tester", "USER tester 0 * :ferrovane", "JOIN #files",
                                              "PRIVMSG filebot :XDCC SEND 7"};

// A welcomed session leaves with this line.
const std::string kQuit = "QUIT :bye";

// Takes the list by value and appends the QUIT to that copy, so the shared constants stay
// unchanged.
std::vector<std::string> ThenQuit(std::vector<std::string> lines) {
  lines.push_back(kQuit);
  return lines;
}

// The start of the error that a server's ERROR line produces; the reason, once sanitized, follows
// after ": ", and with no reason this is the whole message.
const std::string kClosed = "irc: server closed the connection";

// The bot's offer with the name in quotes, as given.
std::string QuotedOffer(std::string_view name, std::uint16_t port) {
  // The name is quoted so that it may hold blanks. The address field is fixed, and the size is
  // kSize, matching what DccSender serves.
  return fmt::format(":filebot!bot@127.0.0.1 PRIVMSG tester :\x01"
                     "DCC SEND \"{}\" 2130706433 {} {}\x01",
                     name, port, kSize);
}

class XDCCDialogueTest : public ::testing::TestWithParam<DialogueCase> {};

// One run of the scripted dialogue. The recorded lines are checked in every case, the file only on
// success, and on failure the error must be the expected one with no file left at the destination.
TEST_P(XDCCDialogueTest, Script) {
  const DialogueCase& c = GetParam();
  testing::TempDir dir;
  // Serves DccSender::Content(kSize) on its own port; the scripts put this port into their offers.
  DccSender sender({.size = kSize});
  // After the script, the server waits up to 3 s for the client to close, so lines sent late, such
  // as QUIT, are still recorded.
  FakeIrcServer server([&](IrcPeer& peer) {
    c.script(peer, sender.Port());
    peer.WaitForClose(3s);
  });
  XDCCOptions o = LocalOptions(server.Port());
  c.tweak(o);
  std::string dest = (dir / "file.bin").string();
  // A null progress record is passed. On success the call still returns one, made from the offer,
  // which the checks below read.
  Outcome out = DownloadXDCCToFile(base::Context::Background(), dest, base::RateLimit(), nullptr, o);
  // Finish returns every line the server received, in order.
  std::vector<std::string> lines = server.Finish();
  EXPECT_EQ(lines, c.want_lines);
  if (c.want_error.empty()) {
    ASSERT_TRUE(out.result) << out.result.error().Message();
    EXPECT_EQ(out.result->Bytes, kSize);
    // The bytes on disk must equal what the sender served, not just match its count.
    EXPECT_EQ(testing::ReadFile(dest), DccSender::Content(kSize));
    ASSERT_TRUE(out.progress);
    EXPECT_EQ(out.progress->Downloaded(), kSize);
    EXPECT_EQ(out.progress->Expected(), kSize);
  } else {
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().Message(), c.want_error);
    // Every failure here is the session's own and never a cancellation, since nothing is
    // cancelled.
    EXPECT_FALSE(base::Is(out.result.error(), base::kCancelled));
    // A failed download leaves nothing under the final name.
    EXPECT_FALSE(fs::exists(dest));
  }
}

// The main table: registration variants, the join list, how an offer is filtered and matched, nick
// tracking, and the ways a session can fail.
INSTANTIATE_TEST_SUITE_P(
    Table, XDCCDialogueTest,
    ::testing::Values(
        DialogueCase{"PingBeforeWelcomeAndDuringTheWait", NoTweak,
                     [](IrcPeer& p, std::uint16_t port) {
                       (void)p.Expect("USER ");
                       // A PING before the welcome is answered at once, echoing the whole
                       // parameter, and the PONG is recorded before the JOIN.
                       p.Send("PING :irc.test 12345");
                       (void)p.Expect("PONG ");
                       p.Send(":irc.test 001 tester :Welcome");
                       (void)p.Expect("PRIVMSG ");
                       // A second PING during the offer wait is answered as well, between the
                       // request and the QUIT.
                       p.Send("PING :again");
                       (void)p.Expect("PONG ");
                       p.Send(DccSendLine("filebot", "tester", "file.bin", port, kSize));
                     },
                     {"NICK tester", "USER tester 0 * :ferrovane", "PONG :irc.test 12345", "JOIN #files",
                      "PRIVMSG filebot :XDCC SEND 7", "PONG :again", kQuit}},
        DialogueCase{"NickInUseTwice", NoTweak,
                     [](IrcPeer& p, std::uint16_t port) {
                       (void)p.Expect("USER ");
                       // Each 433 reply makes the client add an underscore to the nick it last
                       // tried: tester, then tester_, then tester__. The USER line keeps the first
                       // nick.
                       p.Send(":irc.test 433 * tester :Nickname already in use");
                       (void)p.Expect("NICK ");
                       p.Send(":irc.test 433 * tester_ :Nickname already in use");
                       (void)p.Expect("NICK ");
                       // The JOIN goes out only after this welcome, and the offer must be
                       // addressed to tester__, the nick that was accepted.
                       p.Send(":irc.test 001 tester__ :Welcome");
                       (void)p.Expect("PRIVMSG ");
                       p.Send(DccSendLine("filebot", "tester__", "file.bin", port, kSize));
                     },
                     {"NICK tester", "USER tester 0 * :ferrovane", "NICK tester_", "NICK tester__", "JOIN #files",
                      "PRIVMSG filebot :XDCC SEND 7", kQuit}},
        DialogueCase{"WelcomeAndNickInUseInOneLine", NoTweak,
                     [](IrcPeer& p, std::uint16_t port) {
                       (void)p.Expect("USER ");
                       // The command is taken from its position in the line. A welcome whose text
                       // mentions 433 is still a welcome, and no new nick is tried.
                       p.Send(":irc.test 001 tester :welcome, 433 nothing");
                       (void)p.Expect("PRIVMSG ");
                       p.Send(DccSendLine("filebot", "tester", "file.bin", port, kSize));
                     },
                     ThenQuit(kUsualLines)},
        DialogueCase{"BlankNickAndNoChannel",
                     [](XDCCOptions& o) {
                       // A blank nick falls back to ferrovane, both in NICK and in USER. An empty
                       // channel means no JOIN at all, so the request follows registration
                       // directly.
                       o.Nick = " ";
                       o.IRC.Channel = "";
                     },
                     [](IrcPeer& p, std::uint16_t port) {
                       p.Register();
                       (void)p.Expect("PRIVMSG ");
                       p.Send(DccSendLine("filebot", "ferrovane", "file.bin", port, kSize));
                     },
                     {"NICK ferrovane", "USER ferrovane 0 * :ferrovane", "PRIVMSG filebot :XDCC SEND 7", kQuit}},
        DialogueCase{"JoinListInOrderBlanksSkipped",
                     [](XDCCOptions& o) { o.IRC.PrerequisiteChannels = {"#a", "  ", " #b ", "#a"}; },
                     [](IrcPeer& p, std::uint16_t port) {
                       // A join list that is not empty takes the place of Channel, so #files from
                       // LocalOptions is not joined. Entries are sent in order and trimmed, blank
                       // ones are skipped and repeats are kept.
                       RegisterAndAwaitRequest(p);
                       p.Send(DccSendLine("filebot", "tester", "file.bin", port, kSize));
                     },
                     {"NICK tester", "USER tester 0 * :ferrovane", "JOIN #a", "JOIN #b", "JOIN #a",
                      "PRIVMSG filebot :XDCC SEND 7", kQuit}},
        // Line breaks around an entry are trimmed away like any white space.
        DialogueCase{"JoinEntriesTrimmedOfLineBreaks",
                     [](XDCCOptions& o) { o.IRC.PrerequisiteChannels = {"#a\r\n", "\n#b\t"}; },
                     [](IrcPeer& p, std::uint16_t port) {
                       // The entries reach the server as "#a" and "#b", without the line breaks
                       // around them.
                       RegisterAndAwaitRequest(p);
                       p.Send(DccSendLine("filebot", "tester", "file.bin", port, kSize));
                     },
                     {"NICK tester", "USER tester 0 * :ferrovane", "JOIN #a", "JOIN #b",
                      "PRIVMSG filebot :XDCC SEND 7", kQuit}},
        DialogueCase{"OnlyTheBotsOfferToUsCounts", NoTweak,
                     [](IrcPeer& p, std::uint16_t port) {
                       // None of the lines that follow is taken as an offer: the wrong sender, the
                       // wrong target, malformed text, a zero address, a zero port, and a NOTICE
                       // without CTCP markers. The real offer that comes last is the one that is
                       // downloaded.
                       RegisterAndAwaitRequest(p);
                       // Another nick offering (another name, too): ignored, not a mismatch.
                       p.Send(DccSendLine("mallory", "tester", "evil.bin", 1, 10));
                       // The bot, but to someone else or to the channel.
                       p.Send(DccSendLine("filebot", "someone", "file.bin", 1, 10));
                       p.Send(DccSendLine("filebot", "#files", "file.bin", 1, 10));
                       // Malformed, or naming addresses no connect could use.
                       p.Send(":filebot!b@h PRIVMSG tester :\x01" "DCC SEND file.bin\x01");
                       // Address field zero: no connect could reach it, so the line is skipped.
                       p.Send(":filebot!b@h PRIVMSG tester :\x01" "DCC SEND file.bin 0 5000 10\x01");
                       // Port zero: skipped for the same reason.
                       p.Send(":filebot!b@h PRIVMSG tester :\x01" "DCC SEND file.bin 2130706433 0 10\x01");
                       p.Send(":filebot!b@h NOTICE tester :DCC SEND without ctcp");
                       // Only this line names the sender's real port and the full size.
                       p.Send(DccSendLine("filebot", "tester", "file.bin", port, kSize));
                     },
                     ThenQuit(kUsualLines)},
        DialogueCase{"OfferAsNotice", NoTweak,
                     [](IrcPeer& p, std::uint16_t port) {
                       // The bot's offer arrives as a NOTICE instead of a PRIVMSG and is still
                       // accepted.
                       RegisterAndAwaitRequest(p);
                       std::string line = DccSendLine("filebot", "tester", "file.bin", port, kSize);
                       line.replace(line.find("PRIVMSG"), 7, "NOTICE");
                       p.Send(line);
                     },
                     ThenQuit(kUsualLines)},
        // The offered name is compared trimmed: blanks inside the quotes do
        // not count, a name that really differs does.
        DialogueCase{"QuotedNameWithBlanksAround", NoTweak,
                     [](IrcPeer& p, std::uint16_t port) {
                       RegisterAndAwaitRequest(p);
                       // The name inside the quotes is trimmed before the comparison, so "
                       // file.bin " matches file.bin.
                       p.Send(QuotedOffer(" file.bin ", port));
                     },
                     ThenQuit(kUsualLines)},
        DialogueCase{"QuotedNameThatDiffers", NoTweak,
                     [](IrcPeer& p, std::uint16_t port) {
                       RegisterAndAwaitRequest(p);
                       // Trimmed, this is "file 2.bin", which differs from file.bin. The error
                       // quotes the trimmed name, the session still ends with a QUIT, and no file
                       // is written.
                       p.Send(QuotedOffer(" file 2.bin ", port));
                     },
                     ThenQuit(kUsualLines), "xdcc_filename_mismatch: expected=\"file.bin\" offered=\"file 2.bin\""},
        DialogueCase{"BotNickMatchedByIRCCaseRules", [](XDCCOptions& o) { o.IRC.Bot = "File[Bot]"; },
                     [](IrcPeer& p, std::uint16_t port) {
                       // Nicks are compared under the IRC case rules, where letters ignore case
                       // and the brackets pair with the braces. "fILE{bOT}" therefore matches
                       // File[Bot], and "TESTER" matches tester. The request still names the bot
                       // exactly as configured.
                       RegisterAndAwaitRequest(p);
                       p.Send(DccSendLine("fILE{bOT}", "TESTER", "file.bin", port, kSize));
                     },
                     {"NICK tester", "USER tester 0 * :ferrovane", "JOIN #files", "PRIVMSG File[Bot] :XDCC SEND 7", kQuit}},
        DialogueCase{"AsciiCaseMappingKeepsBracketsApart",
                     [](XDCCOptions& o) {
                       // The 300 ms offer wait lets this case end quickly once the offer has been
                       // rejected.
                       o.IRC.Bot = "File[Bot]";
                       o.OfferTimeout = 300ms;
                     },
                     [](IrcPeer& p, std::uint16_t port) {
                       (void)p.Expect("USER ");
                       p.Send(":irc.test 001 tester :Welcome");
                       // CASEMAPPING=ascii in the 005 reply switches to plain ASCII folding, where
                       // braces and brackets stay distinct. The offer from file{bot} is then
                       // ignored, and the wait runs out, still followed by a QUIT.
                       p.Send(":irc.test 005 tester CASEMAPPING=ascii :are supported");
                       (void)p.Expect("PRIVMSG ");
                       p.Send(DccSendLine("file{bot}", "tester", "file.bin", port, kSize));
                     },
                     {"NICK tester", "USER tester 0 * :ferrovane", "JOIN #files", "PRIVMSG File[Bot] :XDCC SEND 7", kQuit},
                     "xdcc_offer_timeout"},
        DialogueCase{"NickChangedByTheServer", NoTweak,
                     [](IrcPeer& p, std::uint16_t port) {
                       RegisterAndAwaitRequest(p);
                       // The server renames our nick. Offers must then be addressed to guest42, so
                       // the offer to tester that follows is skipped.
                       p.Send(":tester!t@127.0.0.1 NICK :guest42");
                       p.Send(DccSendLine("filebot", "tester", "file.bin", 1, 10));  // no longer us
                       p.Send(DccSendLine("filebot", "guest42", "file.bin", port, kSize));
                     },
                     ThenQuit(kUsualLines)},
        DialogueCase{"WelcomeNamesOurNick", NoTweak,
                     [](IrcPeer& p, std::uint16_t port) {
                       (void)p.Expect("USER ");
                       // The welcome's target becomes our nick even though it differs from the one
                       // we sent, so the offer to tester_truncated counts.
                       p.Send(":irc.test 001 tester_truncated :Welcome");
                       (void)p.Expect("PRIVMSG ");
                       p.Send(DccSendLine("filebot", "tester_truncated", "file.bin", port, kSize));
                     },
                     ThenQuit(kUsualLines)},
        // Only the ERROR command ends a session, not a line that names it.
        DialogueCase{"ErrorNamedInTheMessageOfTheDay", NoTweak,
                     [](IrcPeer& p, std::uint16_t port) {
                       (void)p.Expect("USER ");
                       p.Send(":irc.test 001 tester :Welcome");
                       p.Send(":irc.test 375 tester :- irc.test Message of the Day -");
                       // The ERROR word appears here only inside a 372 text, so the session goes
                       // on to the offer.
                       p.Send(":irc.test 372 tester :- Report ERROR messages to the staff");
                       p.Send(":irc.test 376 tester :End of /MOTD command.");
                       (void)p.Expect("PRIVMSG ");
                       p.Send(DccSendLine("filebot", "tester", "file.bin", port, kSize));
                     },
                     ThenQuit(kUsualLines)},
        DialogueCase{"ServerClosesDuringRegistration", NoTweak, [](IrcPeer& p, std::uint16_t) {
                       (void)p.Expect("USER ");
                       // Closed before any welcome: the error is EOF, and no QUIT is sent because
                       // the session was never welcomed.
                       p.Close();
                     },
                     {"NICK tester", "USER tester 0 * :ferrovane"}, "EOF"},
        DialogueCase{"ServerClosesDuringTheOfferWait", NoTweak,
                     [](IrcPeer& p, std::uint16_t) {
                       // Closed after the request: still EOF, and still no QUIT, since the server
                       // has already gone.
                       RegisterAndAwaitRequest(p);
                       p.Close();
                     },
                     kUsualLines, "EOF"},
        DialogueCase{"PartialLastLineDropped", NoTweak,
                     [](IrcPeer& p, std::uint16_t) {
                       (void)p.Expect("USER ");
                       // A welcome without a line ending is never handled, so no JOIN follows and
                       // the error is EOF.
                       p.SendRaw(":irc.test 001 tester :Welcome");  // no line feed, then closed
                       p.Close();
                     },
                     {"NICK tester", "USER tester 0 * :ferrovane"}, "EOF"},
        DialogueCase{"OverlongLine", NoTweak,
                     [](IrcPeer& p, std::uint16_t) {
                       (void)p.Expect("USER ");
                       // 70 KiB without a line break is more than the reader keeps for one line.
                       // The call fails with "line too long" and sends nothing more.
                       p.SendRaw(":irc.test NOTICE * :" + std::string(70 * 1024, 'x'));
                       p.WaitForClose(3s);
                     },
                     {"NICK tester", "USER tester 0 * :ferrovane"}, "line too long"},
        DialogueCase{"SilentServerDuringRegistration", [](XDCCOptions& o) { o.HandshakeTimeout = 200ms; },
                     [](IrcPeer& p, std::uint16_t) { (void)p.Expect("USER "); },
                     {"NICK tester", "USER tester 0 * :ferrovane"}, "irc_handshake_timeout"},
        DialogueCase{"ChattyServerNeverWelcomes", [](XDCCOptions& o) { o.HandshakeTimeout = 300ms; },
                     [](IrcPeer& p, std::uint16_t) {
                       (void)p.Expect("USER ");
                       // Thirty notices 20 ms apart last about 600 ms, twice the 300 ms handshake
                       // wait. Traffic that is not a welcome does not extend the wait.
                       for (int i = 0; i < 30; ++i) {
                         p.Send(":irc.test NOTICE * :*** still looking");
                         std::this_thread::sleep_for(20ms);
                       }
                     },
                     {"NICK tester", "USER tester 0 * :ferrovane"}, "irc_handshake_timeout"},
        DialogueCase{"NoOffer", [](XDCCOptions& o) { o.OfferTimeout = 200ms; },
                     [](IrcPeer& p, std::uint16_t) {
                       RegisterAndAwaitRequest(p);
                       // A notice from the bot that is not an offer leaves the wait running until
                       // the time-out.
                       p.Send(":filebot!b@h NOTICE tester :** All slots full");
                     },
                     ThenQuit(kUsualLines), "xdcc_offer_timeout"}),
    [](const ::testing::TestParamInfo<DialogueCase>& param_info) { return std::string(param_info.param.name); });

// How a session ends when the server ends it: with an ERROR line (its reason
// becomes the error) or without (as before); no QUIT follows either. The
// scripts end only their sending side, so a QUIT would still be recorded.
INSTANTIATE_TEST_SUITE_P(
    ServerEnds, XDCCDialogueTest,
    ::testing::Values(
        DialogueCase{"ErrorDuringRegistration", NoTweak,
                     [](IrcPeer& p, std::uint16_t) {
                       (void)p.Expect("USER ");
                       // The text after the colon becomes the reason in the error. CloseSending
                       // only ends the server's writing side, so a QUIT would still be recorded
                       // and the expected lines prove that none was sent.
                       p.Send("ERROR :Closing Link: tester[127.0.0.1] (Access denied: Bad password?)");
                       p.CloseSending();
                     },
                     {"NICK tester", "USER tester 0 * :ferrovane"},
                     kClosed + ": Closing Link: tester[127.0.0.1] (Access denied: Bad password?)"},
        DialogueCase{"ErrorDuringTheOfferWait", NoTweak,
                     [](IrcPeer& p, std::uint16_t) {
                       RegisterAndAwaitRequest(p);
                       // An ERROR line with a server prefix is recognized as well, during the
                       // offer wait, and no QUIT follows the request.
                       p.Send(":irc.test ERROR :Too many connections from your host");
                       p.CloseSending();
                     },
                     kUsualLines, kClosed + ": Too many connections from your host"},
        DialogueCase{"NothingAfterTheErrorCounts", NoTweak,
                     [](IrcPeer& p, std::uint16_t) {
                       (void)p.Expect("USER ");
                       // Nothing after the ERROR is acted on: the PING gets no PONG, and the
                       // welcome triggers no JOIN.
                       p.Send("ERROR :Throttled: reconnecting too fast");
                       p.Send("PING :late");
                       p.Send(":irc.test 001 tester :Welcome");
                       p.CloseSending();
                     },
                     {"NICK tester", "USER tester 0 * :ferrovane"}, kClosed + ": Throttled: reconnecting too fast"},
        DialogueCase{"ErrorWithoutReason", NoTweak,
                     [](IrcPeer& p, std::uint16_t) {
                       (void)p.Expect("USER ");
                       // An ERROR without a parameter gives kClosed on its own, with no ": "
                       // appended.
                       p.Send("ERROR");
                       p.CloseSending();
                     },
                     {"NICK tester", "USER tester 0 * :ferrovane"}, kClosed},
        // Controls (tab, DEL, NEL), a bidirectional override and a stray byte.
        DialogueCase{"ReasonMadeSafe", NoTweak,
                     [](IrcPeer& p, std::uint16_t) {
                       (void)p.Expect("USER ");
                       // The leading blanks and the trailing blank and carriage return are
                       // dropped. The control bytes, DEL, NEL and the override each become a
                       // single blank, and the stray byte becomes the replacement sequence, which
                       // gives the expected text.
                       p.Send("ERROR :  No\x01ident\tresponse\x7f\xff\xe2\x80\xae" "end\xc2\x85 \r");
                       p.CloseSending();
                     },
                     {"NICK tester", "USER tester 0 * :ferrovane"},
                     kClosed + ": No ident response \xef\xbf\xbd end"},
        // 800 bytes of two-byte letters: cut between letters, marked.
        DialogueCase{"LongReasonCut", NoTweak,
                     [](IrcPeer& p, std::uint16_t) {
                       (void)p.Expect("USER ");
                       std::string reason;
                       // 400 two-byte letters, 800 bytes in all.
                       for (int i = 0; i < 400; ++i) reason += "é";
                       p.Send("ERROR :" + reason);
                       p.CloseSending();
                     },
                     {"NICK tester", "USER tester 0 * :ferrovane"},
                     [] {
                       std::string want = kClosed + ": ";
                       // The kept reason is 148 letters, 296 bytes, with no letter split in half,
                       // followed by the ellipsis that marks the cut.
                       for (int i = 0; i < 148; ++i) want += "é";
                       return want + "…";
                     }()},
        // The ERROR is the server's last word even when it holds the
        // connection open: the wait ends at once, long before its time-out.
        DialogueCase{"ErrorButTheServerStaysOpen", [](XDCCOptions& o) { o.OfferTimeout = 60s; },
                     [](IrcPeer& p, std::uint16_t) {
                       RegisterAndAwaitRequest(p);
                       // The server neither closes nor half-closes. The harness waits 3 s for the
                       // client to close, so the case only passes if the ERROR itself ends the 60
                       // s wait.
                       p.Send("ERROR :Closing Link: shutting down");
                     },
                     kUsualLines, kClosed + ": Closing Link: shutting down"},
        DialogueCase{"ErrorDuringRegistrationButTheServerStaysOpen", [](XDCCOptions& o) { o.HandshakeTimeout = 60s; },
                     [](IrcPeer& p, std::uint16_t) {
                       (void)p.Expect("USER ");
                       p.Send(":irc.test NOTICE * :*** Checking ident");
                       // The same holds during registration, with a 60 s handshake wait and a
                       // notice first.
                       p.Send("ERROR :Closing Link: 127.0.0.1 (No ident response)");
                     },
                     {"NICK tester", "USER tester 0 * :ferrovane"}, kClosed + ": Closing Link: 127.0.0.1 (No ident response)"},
        DialogueCase{"EndWithoutErrorDuringTheOfferWait", NoTweak,
                     [](IrcPeer& p, std::uint16_t) {
                       RegisterAndAwaitRequest(p);
                       // A half-close without any ERROR is plain EOF, even after a welcome, and no
                       // QUIT is sent.
                       p.CloseSending();
                     },
                     kUsualLines, "EOF"}),
    [](const ::testing::TestParamInfo<DialogueCase>& param_info) { return std::string(param_info.param.name); });

// The log must hold exactly these lines, in this order, and nothing else that LogCapture records.
TEST(XDCCTest, LogsTheJobTheJoinsAndTheRequest) {
  testing::LogCapture log;
  testing::TempDir dir;
  DccSender sender({.size = 10});
  FakeIrcServer server([&](IrcPeer& p) {
    RegisterAndAwaitRequest(p);
    p.Send(DccSendLine("filebot", "tester", "file.bin", sender.Port(), 10));
    p.WaitForClose(3s);
  });
  XDCCOptions o = LocalOptions(server.Port());
  // The channel is logged trimmed as #files. Because the join list is not empty, the joins are
  // #rules and #files from the list, each logged as it goes out.
  o.IRC.Channel = " #files ";
  o.IRC.PrerequisiteChannels = {"#rules", "#files"};
  Outcome out = DownloadXDCCToFile(base::Context::Background(), (dir / "file.bin").string(), base::RateLimit(), nullptr, o);
  ASSERT_TRUE(out.result) << out.result.error().Message();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             fmt::format("IRC job: host=127.0.0.1 port={} tls=false channel=#files bot=filebot package=7",
                                         server.Port()),
                             "Joining channel: #rules", "Joining channel: #files", "Requesting XDCC pack 7"}));
}

// The first offer differs from file.bin only in case. File names are compared exactly, unlike
// nicks, so the session fails at once and the correct offer after it is never taken up.
TEST(XDCCTest, AnOfferForAnotherNameFailsBeforeAnyDCCConnect) {
  testing::TempDir dir;
  DccSender sender({.size = 10});
  FakeIrcServer server([&](IrcPeer& p) {
    RegisterAndAwaitRequest(p);
    p.Send(DccSendLine("filebot", "tester", "File.bin", sender.Port(), 10));
    p.Send(DccSendLine("filebot", "tester", "file.bin", sender.Port(), 10));  // too late
    p.WaitForClose(3s);
  });
  auto given = NewProgress(0);
  Outcome out = DownloadXDCCToFile(base::Context::Background(), (dir / "file.bin").string(), base::RateLimit(), given,
                                   LocalOptions(server.Port()));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().Message(), "xdcc_filename_mismatch: expected=\"file.bin\" offered=\"File.bin\"");
  EXPECT_TRUE(base::Is(out.result.error(), ErrXDCCFilenameMismatch));
  EXPECT_EQ(OfferedFilename(out.result.error()), "File.bin");
  // Unlike a refusal before connecting, a mismatch returns no progress record, even though one was
  // passed in.
  EXPECT_EQ(out.progress, nullptr);
  EXPECT_EQ(server.Finish(), ThenQuit(kUsualLines));
  // The sender never saw a connection: the name is checked before any DCC connect.
  EXPECT_FALSE(sender.Accepted());
}

TEST(XDCCTest, TheOfferSetsTheGivenProgressRecord) {
  testing::TempDir dir;
  DccSender sender({.size = kSize});
  FakeIrcServer server([&](IrcPeer& p) {
    RegisterAndAwaitRequest(p);
    // The padded name matches once trimmed. The offer's kSize replaces the record's expected size
    // of 999.
    p.Send(DccSendLine("filebot", "tester", " file.bin ", sender.Port(), kSize));
    p.WaitForClose(3s);
  });
  // A start time an hour past the clock's zero point cannot equal a fresh reading, so keeping it
  // proves the record was not replaced.
  auto start = Progress::TimePoint{} + std::chrono::hours(1);
  auto given = std::make_shared<Progress>(999, start);
  // The 555 bytes already counted are overwritten and not added to: the record ends at exactly
  // kSize.
  given->SetDownloaded(555);
  Outcome out = DownloadXDCCToFile(base::Context::Background(), (dir / "file.bin").string(), base::RateLimit(), given,
                                   LocalOptions(server.Port()));
  ASSERT_TRUE(out.result) << out.result.error().Message();
  EXPECT_EQ(out.progress, given);
  EXPECT_EQ(given->Expected(), kSize);
  EXPECT_EQ(given->Start(), start);
  EXPECT_EQ(given->Downloaded(), kSize);
}

TEST(XDCCTest, AnswersTheServersPingsWhileTheFileComesIn) {
  testing::TempDir dir;
  constexpr std::int64_t kSlowSize = 250000;
  DccSender sender({.size = kSlowSize});
  FakeIrcServer server([&](IrcPeer& p) {
    RegisterAndAwaitRequest(p);
    p.Send(DccSendLine("filebot", "tester", "file.bin", sender.Port(), kSlowSize));
    // The PING arrives about 100 ms into a receive slowed by the rate limit, so it comes while the
    // file is still arriving.
    std::this_thread::sleep_for(100ms);
    p.Send("PING :during-dcc");
    (void)p.Expect("PONG ", 5s);
    p.WaitForClose(5s);
  });
  // At 100000 bytes per second the receive takes about 1.5 s.
  Outcome out = DownloadXDCCToFile(base::Context::Background(), (dir / "file.bin").string(), base::RateLimit::BytesPerSecond(100000), nullptr,
                                   LocalOptions(server.Port()));
  ASSERT_TRUE(out.result) << out.result.error().Message();
  std::vector<std::string> lines = server.Finish();
  // The PONG may sit anywhere among the recorded lines; the test only needs it to be there.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "PONG :during-dcc"), lines.end());
}

TEST(XDCCTest, AnErrorWhileTheFileComesInLeavesNoQuitButTheFile) {
  testing::TempDir dir;
  DccSender sender({.size = kSize});
  FakeIrcServer server([&](IrcPeer& p) {
    RegisterAndAwaitRequest(p);
    // In one write, so the ERROR is there before the receive ends.
    p.SendRaw(DccSendLine("filebot", "tester", "file.bin", sender.Port(), kSize) + "\r\nERROR :Server going down\r\n");
    p.CloseSending();
    p.WaitForClose(3s);
  });
  Outcome out = DownloadXDCCToFile(base::Context::Background(), (dir / "file.bin").string(), base::RateLimit(), nullptr,
                                   LocalOptions(server.Port()));
  ASSERT_TRUE(out.result) << out.result.error().Message();
  EXPECT_EQ(out.result->Bytes, kSize);
  // The file still completes, with all kSize bytes, but no QUIT is sent after the ERROR.
  EXPECT_EQ(server.Finish(), kUsualLines);
}

// ---------------------------------------------------------------------------
// A server that refuses at connect

// Waits until the socket shows the peer's end: a reset (POLLERR/POLLHUP) or,
// with data, whatever has arrived (POLLIN).
void WaitForPeerEnd(int fd, short events) {
  // The wait is bounded at 5 s, and its result is ignored: the point is only to let the peer's end
  // reach the socket before the seam returns.
  pollfd p{fd, events, 0};
  (void)::poll(&p, 1, 5000);
}

// A server that refuses at once (a ban, a per-host limit, "server full")
// writes its ERROR and closes without reading what the client sent. A seam
// holds the agent until the server's end has reached its socket: once the
// connection stands, so the NICK write fails every time, or before the
// connect is checked, so the check finds the reset (with the ERROR waiting
// behind it). The reason is read either way, on a TLS port too.
TEST(XDCCRefusalTest, ARefusalAtConnectGivesTheReasonThoughTheWriteFails) {
  // kAfterConnect holds the client once the connection is up; kBeforeConnectCheck holds it just
  // before the connect result is checked.
  enum class Seam { kAfterConnect, kBeforeConnectCheck };
  struct Case {
    const char* name;
    Seam seam;
    bool reset;   // closed with a reset; otherwise with a FIN, and the reset follows NICK
    short events; // what the seam waits for on the agent's socket
    bool tls = false;
  };
  // Both seams are tried with a reset and with a FIN, and the reset before the check is tried once
  // more on a TLS port.
  const Case cases[] = {
      {"Reset", Seam::kAfterConnect, true, POLLERR | POLLHUP},
      {"Closed", Seam::kAfterConnect, false, POLLIN},
      {"ResetBeforeTheConnectCheck", Seam::kBeforeConnectCheck, true, POLLERR | POLLHUP},
      {"ClosedBeforeTheConnectCheck", Seam::kBeforeConnectCheck, false, POLLIN},
      {"ResetBeforeTheConnectCheckOnATLSPort", Seam::kBeforeConnectCheck, true, POLLERR | POLLHUP, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The server thread hands over the descriptor of the agent's socket and then signals that it
    // has finished refusing, so the seam can wait for both.
    std::promise<int> agent_fd;
    std::promise<void> refused;
    FakeIrcServer server([&](IrcPeer& p) {
      agent_fd.set_value(p.ClientFd());
      p.Send("ERROR :Closing Link: 127.0.0.1 (Too many connections from your host)");
      if (c.reset) {
        // Abort ends with a reset; Close ends with a FIN, after which the agent's NICK write draws
        // the reset.
        p.Abort();
      } else {
        p.Close();
      }
      refused.set_value();
    });
    XDCCOptions o = LocalOptions(server.Port());
    o.IRC.TLS = c.tls;
    int held = 0;
    (c.seam == Seam::kAfterConnect ? o.AfterConnect : o.BeforeConnectCheck) = [&] {
      // Counting the calls shows the hook ran exactly once.
      ++held;
      int fd = agent_fd.get_future().get();
      // Wait until the ERROR has been sent and the connection torn down before looking at the
      // socket.
      refused.get_future().wait();
      ASSERT_GE(fd, 0);
      WaitForPeerEnd(fd, c.events);
    };
    // The call starts only after the hook has been installed, so the hook takes effect on this
    // connection.
    Outcome out = DownloadXDCCToFile(base::Context::Background(), (dir / "file.bin").string(), base::RateLimit(),
                                     nullptr, o);
    EXPECT_EQ(held, 1) << "the seam held the agent in its window";
    ASSERT_FALSE(out.result);
    // In every row the server's reason wins over the failed write or the connect error.
    EXPECT_EQ(out.result.error().Message(), kClosed + ": Closing Link: 127.0.0.1 (Too many connections from your host)");
    server.Finish();
  }
}

// Without a reason to read, the failed write is the error as before.
TEST(XDCCRefusalTest, AResetWithoutAReasonIsTheWriteError) {
  // The server sends a notice, not an ERROR, and then resets the connection. With no reason to
  // read, the error is the failed write to the server's address; the system text after it is not
  // checked.
  testing::TempDir dir;
  std::promise<int> agent_fd;
  std::promise<void> refused;
  FakeIrcServer server([&](IrcPeer& p) {
    agent_fd.set_value(p.ClientFd());
    p.Send(":irc.test NOTICE * :*** Looking up your hostname");
    p.Abort();
    refused.set_value();
  });
  XDCCOptions o = LocalOptions(server.Port());
  // Held until the reset has arrived, so the NICK write hits a dead connection.
  o.AfterConnect = [&] {
    int fd = agent_fd.get_future().get();
    refused.get_future().wait();
    WaitForPeerEnd(fd, POLLERR | POLLHUP);
  };
  Outcome out = DownloadXDCCToFile(base::Context::Background(), (dir / "file.bin").string(), base::RateLimit(), nullptr, o);
  ASSERT_FALSE(out.result);
  EXPECT_TRUE(out.result.error().Message().starts_with(fmt::format("write 127.0.0.1:{}: ", server.Port())))
      << out.result.error().Message();
  server.Finish();
}

// A TLS port that refuses may write its ERROR in plain text instead of a
// handshake; any other text stays a handshake failure.
TEST(XDCCRefusalTest, PlainTextOnATLSPort) {
  // exact chooses between an equality check and a prefix check, since the TLS error text after the
  // address varies.
  struct Case {
    const char* name;
    std::function<void(IrcPeer&)> script;
    std::string want;  // the whole error, or the start of it after "tls handshake with "
    bool exact;
  };
  const Case cases[] = {
      {"ErrorThenClose",
       [](IrcPeer& p) {
         // The ERROR is sent in plain text, followed by a half-close; the reason comes through as
         // if on a plain port.
         p.Send("ERROR :Connection refused, too many connections from your IP address");
         p.CloseSending();
         p.WaitForClose(3s);
       },
       kClosed + ": Connection refused, too many connections from your IP address", true},
      {"ErrorThenReset",
       [](IrcPeer& p) {
         // Followed by a reset instead, the reason is still read.
         p.Send("ERROR :You are banned from this server");
         p.Abort();
       },
       kClosed + ": You are banned from this server", true},
      {"ErrorInPieces",
       [](IrcPeer& p) {
         // The ERROR line arrives in two writes 20 ms apart. The agent puts the pieces together
         // before it reads the reason.
         p.SendRaw("ERROR :Throttled:");
         std::this_thread::sleep_for(20ms);
         p.SendRaw(" reconnecting too fast\r\n");
         p.CloseSending();
         p.WaitForClose(3s);
       },
       kClosed + ": Throttled: reconnecting too fast", true},
      {"OtherText",
       [](IrcPeer& p) {
         // Plain text that is not an ERROR stays a TLS handshake failure, named by the server's
         // address.
         p.Send(":irc.test NOTICE * :*** Looking up your hostname");
         p.CloseSending();
         p.WaitForClose(3s);
       },
       "tls handshake with 127.0.0.1:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    FakeIrcServer server(c.script);
    XDCCOptions o = LocalOptions(server.Port());
    o.IRC.TLS = true;
    Outcome out = DownloadXDCCToFile(base::Context::Background(), (dir / "file.bin").string(), base::RateLimit(),
                                     nullptr, o);
    ASSERT_FALSE(out.result);
    if (c.exact) {
      EXPECT_EQ(out.result.error().Message(), c.want);
    } else {
      EXPECT_TRUE(out.result.error().Message().starts_with(c.want)) << out.result.error().Message();
    }
    server.Finish();
  }
}

// Colour codes take at most two digits for the foreground and, after a comma, at most two for the
// background. Toggles and the reset byte are removed, any other control byte becomes a blank,
// invalid UTF-8 is replaced, and a bidirectional override is blanked.
TEST(SanitizeIRCReasonTest, FormattingDroppedControlsBlankedTextKept) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  };
  // Worked case: colour followed by "123 users" consumes "12" as the colour, which leaves "3
  // users". In ",x" the comma has no digit after it, so it stays as text.
  const Case cases[] = {
      {"Plain", "Too many connections", "Too many connections"},
      {"ColourWithTwoDigits", "\x03" "04Grüße", "Grüße"},
      {"ColourWithOneDigit", "\x03" "4banned", "banned"},
      {"ColourKeepsAThirdDigit", "\x03" "123 users", "3 users"},
      {"ColourWithBackground", "\x03" "04,12red on blue\x03 done", "red on blue done"},
      {"ColourWithOneDigitBackground", "\x03" "4,1x", "x"},
      {"CommaWithoutDigitsIsText", "\x03" "04,x", ",x"},
      {"BareColourThenComma", "\x03,05 text", ",05 text"},
      {"BareColourAtTheEnd", "bye\x03", "bye"},
      {"ColourDigitsRightAtTheEnd", "bye\x03" "04", "bye"},
      {"Toggles", "\x02" "bold\x02 \x1d" "italic\x1d \x1fund\x1f \x16rev\x16 \x0freset", "bold italic und rev reset"},
      {"ToggleInsideAWord", "B\x02" "anned", "Banned"},
      {"OtherControlsBecomeABlank", "No\x01ident\tresponse", "No ident response"},
      {"InvalidUTF8Replaced", "bad\xff byte", "bad\xef\xbf\xbd byte"},
      {"BidiOverrideBlanked", "a\xe2\x80\xae" "b", "a b"},
      {"OnlyFormatting", "\x02\x03" "04,05\x0f", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function is pure, so each row needs only its input and its result.
    EXPECT_EQ(SanitizeIRCReason(c.raw), c.want);
  }
}

// ---------------------------------------------------------------------------
// Liveness: keep-alive on both sockets, the stall limit of the receive

TEST(XDCCLivenessTest, TheIRCAndTheDCCSocketSendKeepAliveProbes) {
  testing::TempDir dir;
  std::optional<base::TcpKeepAlive> irc_keepalive, dcc_keepalive;
  DccSenderOptions dcc{.size = kSize};
  // on_accept runs in the sender as it accepts. LocalEndOf gets the agent's end of that
  // connection, whose keep-alive settings are read.
  dcc.on_accept = [&](int fd) { dcc_keepalive = base::GetTcpKeepAlive(testing::LocalEndOf(fd)); };
  DccSender sender(dcc);
  FakeIrcServer server([&](IrcPeer& p) {
    // The agent's IRC socket is read as soon as the server accepts it.
    irc_keepalive = base::GetTcpKeepAlive(p.ClientFd());
    RegisterAndAwaitRequest(p);
    p.Send(DccSendLine("filebot", "tester", "file.bin", sender.Port(), kSize));
    p.WaitForClose(3s);
  });
  Outcome out = DownloadXDCCToFile(base::Context::Background(), (dir / "file.bin").string(), base::RateLimit(),
                                   nullptr, LocalOptions(server.Port()));
  ASSERT_TRUE(out.result) << out.result.error().Message();
  server.Finish();
  sender.Finish();
  for (const auto* got : {&irc_keepalive, &dcc_keepalive}) {
    ASSERT_TRUE(got->has_value()) << "keep-alive is off";
    // On both sockets, probes start after 15 s idle and repeat every 15 s.
    EXPECT_EQ((*got)->idle, 15s);
    EXPECT_EQ((*got)->interval, 15s);
  }
}

// A sender that falls silent, or that keeps sending but takes no
// acknowledgement (once the buffers are full the receive waits to write
// one), ends the transfer after the stall limit. The test's stop after 10 s
// only bounds the call.
TEST(XDCCLivenessTest, ASenderThatFallsSilentOrTakesNoAcknowledgementEndsTheTransferWithItsPartialFileKept) {
  DccSenderOptions silent{.size = kSize};
  // The sender stops after 20000 bytes but keeps the connection open.
  silent.stall_after = 20000;
  // A size of 2^40 bytes, so the sender never runs out of data; it is the acknowledgements that
  // stop the flow.
  const std::int64_t endless = std::int64_t{1} << 40;
  struct Case {
    const char* name;
    DccSenderOptions sender;
  };
  const Case cases[] = {{"FallsSilent", silent}, {"TakesNoAcknowledgement", SenderThatTakesNoAcks(endless)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    DccSender sender(c.sender);
    FakeIrcServer server([&](IrcPeer& p) {
      RegisterAndAwaitRequest(p);
      p.Send(DccSendLine("filebot", "tester", "file.bin", sender.Port(), c.sender.size));
      p.WaitForClose(5s);
    });
    XDCCOptions o = LocalOptions(server.Port());
    // 300 ms without progress ends the receive, well inside the test's 10 s bound.
    o.DCCStallLimit = 300ms;
    const std::string dest = (dir / "file.bin").string();
    auto progress = NewProgress(0);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancels after 10 s unless the call has already returned; the result must still be
    // dcc_stalled, not a cancellation.
    std::jthread bound = testing::CancelUnlessDoneWithin(cancel, 10s);
    Outcome out = DownloadXDCCToFile(ctx, dest, base::RateLimit(), progress, o);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().Message(), "dcc_stalled");
    EXPECT_FALSE(base::Is(out.result.error(), base::kCancelled));
    EXPECT_EQ(out.progress, progress);
    // The final name never appears: the partial data is kept only under the .part name.
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_GT(progress->Downloaded(), 0);
    // The partial file holds exactly the bytes counted, and they match the start of the sender's
    // content.
    EXPECT_EQ(testing::ReadFile(dest + ".part"), DccSender::Content(progress->Downloaded()));
    // A stalled receive still ends the IRC session with a QUIT.
    EXPECT_EQ(server.Finish(), ThenQuit(kUsualLines));
  }
}

// A server that stops reading: a line of which it takes no byte for the
// time-out of the wait the line opens ends the call with that wait's own
// error, and nothing goes out after it (no QUIT either). An offer that the
// server sent anyway is not taken up: the session is over. The agent's send
// buffer and the server's receive buffer are small, so a long nick or join
// list fills them. The other wait's time-out is an hour, so a line held for
// the wrong wait's time-out runs into the test's stop after 10 s, which only
// bounds the call.
TEST(XDCCLivenessTest, AServerThatStopsReadingEndsTheCallWithTheWaitsOwnError) {
  std::vector<std::string> channels;
  // 2000 names of 206 characters each. As JOIN lines with CRLF that is 213 bytes each, about
  // 426000 bytes in total, far beyond two 4096-byte buffers.
  for (int i = 0; i < 2000; ++i) channels.push_back(fmt::format("#{}-{:04}", std::string(200, 'c'), i));
  struct Case {
    const char* name;
    std::function<void(XDCCOptions&)> tweak;
    // When false, the server reads nothing at all, so the NICK line is what stalls.
    bool welcomes;  // the server reads NICK and USER and welcomes before it stops reading
    std::string want_error;
  };
  const Case cases[] = {
      {"NickLongerThanTheBuffers",
       [](XDCCOptions& o) {
         // A 256 KiB nick makes the NICK line alone overflow the buffers during the handshake
         // wait.
         o.Nick = std::string(256 * 1024, 'n');
         o.HandshakeTimeout = 300ms;
         o.OfferTimeout = 1h;
       },
       false, "irc_handshake_timeout"},
      {"JoinListLongerThanTheBuffers",
       [&channels](XDCCOptions& o) {
         // The offer wait is the short one here, so a join that finds no room must end with the
         // offer time-out.
         o.IRC.PrerequisiteChannels = channels;
         o.HandshakeTimeout = 1h;
         o.OfferTimeout = 300ms;
       },
       true, "xdcc_offer_timeout"},
      {"RequestLongerThanTheBuffers",
       [](XDCCOptions& o) {
         // A 256 KiB bot name makes the request line alone overflow; the single join before it
         // fits.
         o.IRC.Bot = std::string(256 * 1024, 'b');
         o.IRC.PrerequisiteChannels = {"#files"};
         o.HandshakeTimeout = 1h;
         o.OfferTimeout = 300ms;
       },
       true, "xdcc_offer_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::promise<int> agent_fd;
    std::promise<void> ended;
    DccSender sender({.size = kSize});
    FakeIrcServer server(
        [&](IrcPeer& p) {
          agent_fd.set_value(p.ClientFd());
          if (c.welcomes) {
            p.Register();
            // The offer is sent even though the server has stopped reading. The call must not take
            // it up.
            p.Send(DccSendLine("filebot", "tester", "file.bin", sender.Port(), kSize));
          }
          // The server reads nothing until the call has returned and set ended.
          ended.get_future().wait();
          p.WaitForClose(5s);  // then takes what was sent, to show what went out
        },
        4096);
    XDCCOptions o = LocalOptions(server.Port());
    c.tweak(o);
    // Once connected, the agent's own send buffer is shrunk, so a long line blocks after a few
    // KiB.
    o.AfterConnect = [&] { testing::SetSendBuffer(agent_fd.get_future().get(), 4096); };
    testing::LogCapture log;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread bound = testing::CancelUnlessDoneWithin(cancel, 10s);
    // Timed against the steady clock, so that the wait's own time-out can be told apart from the
    // 10 s bound.
    const auto start = std::chrono::steady_clock::now();
    Outcome out = DownloadXDCCToFile(ctx, (dir / "file.bin").string(), base::RateLimit(), nullptr, o);
    const auto took = std::chrono::steady_clock::now() - start;
    // Lets the server drain what the agent sent, so Finish can list it.
    ended.set_value();
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().Message(), c.want_error);
    EXPECT_FALSE(base::Is(out.result.error(), base::kCancelled));
    // The time-out carries no cause, so the blocked write's error is not attached to it.
    EXPECT_FALSE(out.result.error().Cause()) << "a plain failure";
    EXPECT_GE(took, 300ms);
    // A write held beyond the wait's 300 ms would push the call toward the hour-long other wait or
    // the 10 s stop.
    EXPECT_LT(took, 5s) << "the write waited longer than the wait's time-out";
    EXPECT_FALSE(sender.Accepted());

    // Whole lines in order, up to the one that found no room; none after it.
    std::vector<std::string> would_send = {"NICK " + o.Nick, "USER " + o.Nick + " 0 * :ferrovane"};
    for (const std::string& channel : o.IRC.PrerequisiteChannels) would_send.push_back("JOIN " + channel);
    would_send.push_back("PRIVMSG " + o.IRC.Bot + " :XDCC SEND 7");
    std::vector<std::string> lines = server.Finish();
    // At least the line that found no room is missing from what the server received.
    ASSERT_LT(lines.size(), would_send.size());
    // What did arrive is a prefix of the expected lines, whole and in order.
    EXPECT_TRUE(std::equal(lines.begin(), lines.end(), would_send.begin()));
    // The log names the joins and the request that went out and the one that
    // found no room.
    if (c.welcomes) {
      // Every line but the request arrived, so it was the request that found no room.
      const bool request_held = lines.size() + 1 == would_send.size();
      // The joins logged are those received (every line after NICK and USER) plus the one that was
      // held, if any. For example, with NICK, USER and five joins received, six are logged.
      EXPECT_EQ(log.Matching("Joining channel: ").size(), lines.size() - 2 + (request_held ? 0 : 1));
      EXPECT_EQ(log.Matching("Requesting XDCC pack").size(), request_held ? 1u : 0u);
    }
  }
}

// ---------------------------------------------------------------------------
// A stop in each phase, from another thread

enum class Phase { kPlainConnect, kRegistration, kOfferWait, kDCCConnect, kDCCData };

// A stop issued in one phase of the session, from another thread.
struct StopCase {
  const char* name;
  Phase phase;
  // Stops in registration and in the offer wait end with that wait's own time-out error; stops in
  // a connect or during data end as a cancellation.
  std::string want_error;  // empty: a cancellation
  // Only a session that was welcomed leaves with a QUIT. The connect, registration and data phases
  // use the recorded lines to check this.
  bool quits = false;      // the session was welcomed, so it leaves with a QUIT
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class XDCCStopConcurrentTest : public ::testing::TestWithParam<StopCase> {};

// Each phase is reached for real. The stop comes 100 ms later, and the call must return well
// before the 30 s time-outs.
TEST_P(XDCCStopConcurrentTest, OutcomeOfAStopInEachPhase) {
  const StopCase& c = GetParam();
  testing::TempDir dir;
  std::string dest = (dir / "file.bin").string();
  // Written by the server thread, or directly for a plain connect, and read by the stopper thread,
  // hence atomic.
  std::atomic<bool> reached{false};
  // Stands in for a server for the two connect phases, so that the connect itself is what waits.
  std::optional<testing::HangingListener> hanging;
  std::optional<DccSender> sender;
  std::optional<FakeIrcServer> server;
  std::uint16_t irc_port = 0;
  std::uint16_t dcc_port = 0;
  auto progress = NewProgress(0);

  // With no server at all, the phase counts as reached from the start.
  if (c.phase == Phase::kPlainConnect) {
    irc_port = hanging.emplace().Port();
    reached = true;
  } else {
    // The offer points at the hanging listener, so the DCC connect is what waits.
    if (c.phase == Phase::kDCCConnect) dcc_port = hanging.emplace().Port();
    if (c.phase == Phase::kDCCData) {
      DccSenderOptions o{.size = kSize};
      // The sender stalls after 20000 bytes, and the stopper waits for the progress record to
      // reach that mark.
      o.stall_after = 20000;
      dcc_port = sender.emplace(o).Port();
    }
    server.emplace([&](IrcPeer& p) {
      (void)p.Expect("USER ");
      if (c.phase == Phase::kRegistration) {
        reached = true;
      } else {
        // Welcomed here, so every later phase ends with a QUIT.
        p.Send(":irc.test 001 tester :Welcome");
        (void)p.Expect("PRIVMSG ");
        if (c.phase == Phase::kOfferWait) {
          reached = true;
        } else {
          p.Send(DccSendLine("filebot", "tester", "file.bin", dcc_port, kSize));
          if (c.phase == Phase::kDCCConnect) reached = true;
        }
      }
      p.WaitForClose(10s);
    });
    irc_port = server->Port();
  }

  XDCCOptions o = LocalOptions(irc_port);
  // All three waits are long, so only the stop can end any of them in time.
  o.HandshakeTimeout = o.OfferTimeout = o.DCCDialTimeout = 30s;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // cancel is copied into the thread, which outlives the loop's captures only until the jthread
  // joins.
  std::jthread stopper([&, cancel = cancel] {
    // Polls every 1 ms until the phase has been reached, or, for the data phase, until 20000 bytes
    // have arrived.
    while (!reached && !(c.phase == Phase::kDCCData && progress->Downloaded() >= 20000)) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(100ms);  // well inside the wait
    // Cancels the context that the call is running under.
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Outcome out = DownloadXDCCToFile(ctx, dest, base::RateLimit(), progress, o);
  // Well under the 30 s time-outs, so the stop must have interrupted the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the stop is noticed while the wait goes on";
  ASSERT_FALSE(out.result);
  if (c.want_error.empty()) {
    EXPECT_TRUE(base::Is(out.result.error(), base::kCancelled)) << out.result.error().Message();
  } else {
    EXPECT_EQ(out.result.error().Message(), c.want_error);
    EXPECT_FALSE(base::Is(out.result.error(), base::kCancelled));
    EXPECT_FALSE(out.result.error().Cause()) << "a plain failure";
  }
  // Every phase hands back the given record, even for a stop before any offer.
  EXPECT_EQ(out.progress, progress);
  if (c.phase == Phase::kDCCData) {
    // Only a stop during data leaves a partial file, holding exactly the 20000 bytes the sender
    // sent before it stalled.
    EXPECT_EQ(testing::ReadFile(dest + ".part"), DccSender::Content(20000));
  } else {
    EXPECT_FALSE(fs::exists(dest + ".part"));
  }
  EXPECT_FALSE(fs::exists(dest));
  // The phase without a server has no lines to check.
  if (server) {
    std::vector<std::string> lines = server->Finish();
    // The lines are printed when the check fails, to show what went out.
    EXPECT_EQ(!lines.empty() && lines.back() == kQuit, c.quits) << ::testing::PrintToString(lines);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, XDCCStopConcurrentTest,
                         ::testing::Values(StopCase{"PlainConnect", Phase::kPlainConnect, ""},
                                           StopCase{"Registration", Phase::kRegistration, "irc_handshake_timeout"},
                                           StopCase{"OfferWait", Phase::kOfferWait, "xdcc_offer_timeout", true},
                                           StopCase{"DCCConnect", Phase::kDCCConnect, "", true},
                                           StopCase{"DCCData", Phase::kDCCData, "", true}),
                         [](const ::testing::TestParamInfo<StopCase>& param_info) {
                           // Names each instance after its case, for example
                           // Table/XDCCStopConcurrentTest.OfferWait/0.
                           return std::string(param_info.param.name);
                         });

// Unlike the plain connect, a TLS connect ignores the stop at 50 ms and runs until its 400 ms
// handshake time-out.
TEST(XDCCStopConcurrentTest, ATLSConnectRunsToItsOwnTimeOut) {
  testing::HangingListener hanging;
  testing::TempDir dir;
  XDCCOptions o = LocalOptions(hanging.Port());
  o.IRC.TLS = true;
  o.HandshakeTimeout = 400ms;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread stopper = testing::CancelAfter(cancel, 50ms);
  auto start = std::chrono::steady_clock::now();
  Outcome out = DownloadXDCCToFile(ctx, (dir / "file.bin").string(), base::RateLimit(), nullptr, o);
  // 350 ms leaves 50 ms of slack below the 400 ms time-out, and it lies far above the 50 ms stop.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  ASSERT_FALSE(out.result);
  EXPECT_NE(out.result.error().Message().find("i/o timeout"), std::string::npos) << out.result.error().Message();
  // The result is a time-out, not a cancellation, even though the context was cancelled.
  EXPECT_FALSE(base::Is(out.result.error(), base::kCancelled));
}

// ---------------------------------------------------------------------------
// End to end against ngircd and iroffer

class XDCCRealPeerTest : public ::testing::Test {
 protected:
  // Built once for the whole suite and shared by every test in it.
  static void SetUpTestSuite() {
    files_ = new testing::TempDir();
    // Random content of odd sizes (200 KiB + 7, 3 MiB + 3, 1000 bytes), each from its own seed, so
    // no two files match and no size falls on a block boundary.
    contents_ = {RandomBytes(200 * 1024 + 7, 1), RandomBytes(3 * 1024 * 1024 + 3, 2), RandomBytes(1000, 3)};
    testing::WriteFile(*files_ / "plain.bin", contents_[0]);
    testing::WriteFile(*files_ / "with blank.bin", contents_[1]);
    testing::WriteFile(*files_ / "Mixed Case.bin", contents_[2]);
    // The network also has a TLS port. Its error is checked in SetUp, so a failed start fails each
    // test with the reason.
    net_ = new testing::XdccNetwork(
        {.tls = true}, {.files = {*files_ / "plain.bin", *files_ / "with blank.bin", *files_ / "Mixed Case.bin"}});
    // Pointers borrowed from net_. They are valid only while net_ lives and are cleared along with
    // it.
    ngircd_ = net_->ngircd.get();
    iroffer_ = net_->iroffer.get();
  }
  static void TearDownTestSuite() {
    // The network is deleted before the folder it serves files from.
    delete net_;
    delete files_;
    net_ = nullptr;
    iroffer_ = nullptr;
    ngircd_ = nullptr;
    files_ = nullptr;
  }
  // Every test stops at once if the network did not start.
  void SetUp() override { ASSERT_TRUE(net_->error.empty()) << net_->error; }

  // The timings are left at zero, so each takes its default, and the nick must differ for each
  // fetch on the shared server.
  XDCCOptions BotOptions(const std::string& nick, std::int64_t pack, const std::string& name) {
    XDCCOptions o;
    o.Nick = nick;
    o.IRC.Host = "127.0.0.1";
    o.IRC.Port = ngircd_->Port();
    o.IRC.Channel = "#files";
    o.IRC.Bot = iroffer_->Nick();
    o.IRC.Package = pack;
    o.IRC.Filename = name;
    return o;
  }

  static inline testing::TempDir* files_ = nullptr;
  static inline std::vector<std::string> contents_;
  static inline testing::XdccNetwork* net_ = nullptr;
  static inline testing::Ngircd* ngircd_ = nullptr;    // net_'s
  static inline testing::Iroffer* iroffer_ = nullptr;  // net_'s
  // A fresh folder for each test's downloads.
  testing::TempDir dir_;
};

TEST_F(XDCCRealPeerTest, FetchesPacksWithMatchingChecksums) {
  // The bot offers a name with blanks replaced.
  const std::vector<std::pair<std::int64_t, std::string>> packs = {{1, "plain.bin"}, {2, "with_blank.bin"}};
  for (std::size_t i = 0; i < packs.size(); ++i) {
    SCOPED_TRACE(packs[i].second);
    // The downloads folder does not exist yet, so the folder step creates it.
    std::string dest = (dir_ / "downloads" / packs[i].second).string();
    auto progress = NewProgress(0);
    Outcome out = DownloadXDCCToFile(base::Context::Background(), dest, base::RateLimit(), progress,
                                     BotOptions(fmt::format("fetcher{}", i), packs[i].first, packs[i].second));
    ASSERT_TRUE(out.result) << out.result.error().Message() << "\n" << iroffer_->Output();
    EXPECT_EQ(out.result->Bytes, static_cast<std::int64_t>(contents_[i].size()));
    EXPECT_EQ(progress->Expected(), static_cast<std::int64_t>(contents_[i].size()));
    // Compared by checksum, which keeps a failure message short for the 3 MiB file.
    EXPECT_EQ(Sha256(testing::ReadFile(dest)), Sha256(contents_[i]));
    const std::string nick = fmt::format("fetcher{}", i);
    // The quit may be logged only after the call returns, so it is polled for.
    EXPECT_TRUE(testing::WaitFor([&] { return ngircd_->LoggedQuit(nick); })) << ngircd_->Log();
  }
}

TEST_F(XDCCRealPeerTest, OverTLSWithTheTestCA) {
  XDCCOptions o = BotOptions("tlsfetcher", 1, "plain.bin");
  // TLS reaches the server by name, so the check of its certificate runs against localhost.
  o.IRC.Host = "localhost";  // a name: SNI and the host-name check
  o.IRC.Port = ngircd_->TlsPort();
  o.IRC.TLS = true;
  // The test CA is given explicitly, since the system's roots do not know it.
  o.CAFile = ngircd_->Certificates().ca_file.string();
  std::string dest = (dir_ / "plain.bin").string();
  Outcome out = DownloadXDCCToFile(base::Context::Background(), dest, base::RateLimit(), nullptr, o);
  ASSERT_TRUE(out.result) << out.result.error().Message();
  EXPECT_EQ(Sha256(testing::ReadFile(dest)), Sha256(contents_[0]));
  EXPECT_TRUE(testing::WaitFor([&] { return ngircd_->LoggedQuit("tlsfetcher"); })) << ngircd_->Log();

  // The system's roots do not know the test CA.
  o.CAFile.clear();
  o.Nick = "tlsfetcher2";
  // A new nick and a new destination, so this second session does not clash with the first.
  out = DownloadXDCCToFile(base::Context::Background(), (dir_ / "other.bin").string(), base::RateLimit(), nullptr, o);
  ASSERT_FALSE(out.result);
  EXPECT_NE(out.result.error().Message().find("certificate verify failed"), std::string::npos)
      << out.result.error().Message();
}

// The bot offers Mixed_Case.bin, and the requested name differs from it only in case: this is a
// mismatch, with no progress record, and the session still quits.
TEST_F(XDCCRealPeerTest, TheBotsNameMustMatchExactly) {
  Outcome out = DownloadXDCCToFile(base::Context::Background(), (dir_ / "x.bin").string(), base::RateLimit(), nullptr,
                                   BotOptions("strict", 3, "mixed_case.bin"));
  ASSERT_FALSE(out.result);
  EXPECT_TRUE(base::Is(out.result.error(), ErrXDCCFilenameMismatch));
  EXPECT_EQ(OfferedFilename(out.result.error()), "Mixed_Case.bin");
  EXPECT_EQ(out.progress, nullptr);
  EXPECT_TRUE(testing::WaitFor([&] { return ngircd_->LoggedQuit("strict"); })) << ngircd_->Log();
}

TEST(XDCCRealServerTest, ARefusedServerPasswordGivesTheServersReason) {
  // A server that asks for a password the client never sends.
  auto ngircd = testing::Ngircd::Start({.password = "secret"});
  ASSERT_TRUE(ngircd) << ngircd.error().Message();
  testing::TempDir dir;
  Outcome out = DownloadXDCCToFile(base::Context::Background(), (dir / "file.bin").string(), base::RateLimit(), nullptr,
                                   LocalOptions(static_cast<std::uint16_t>((*ngircd)->Port())));
  ASSERT_FALSE(out.result);
  // The reason comes from the server's ERROR line, after the common prefix.
  EXPECT_EQ(out.result.error().Message(), "irc: server closed the connection: Access denied: Bad password?")
      << (*ngircd)->Log();
}

// ngircd refuses a connection over its per-host limit at once, on the plain
// port and, in plain text before any handshake, on the TLS port.
TEST(XDCCRealServerTest, APerHostLimitGivesTheServersReason) {
  auto ngircd = testing::Ngircd::Start({.tls = true, .max_connections_ip = 1});
  ASSERT_TRUE(ngircd) << ngircd.error().Message();
  // The one connection allowed, registered so that the server surely counts
  // it. The connections that found the server up may still count for a
  // moment after they closed: until then the server refuses this one too.
  const std::string hello = "NICK holder\r\nUSER holder 0 * :holder\r\n";
  // Retries for up to 10 s, until this connection is welcomed and so is surely counted.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int holder = -1;
  std::string seen;
  while (seen.find(" 001 ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // A connection refused in an earlier round is closed before the next try.
    if (holder >= 0) ::close(holder);
    seen.clear();
    holder = testing::DialLoopback((*ngircd)->Port());
    ASSERT_GE(holder, 0);
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
    ASSERT_EQ(::send(holder, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    while (seen.find(" 001 ") == std::string::npos && testing::WaitReadable(holder, deadline)) {
      char buf[4096];
      ssize_t n = ::recv(holder, buf, sizeof buf, 0);
      // A close or an error ends this round, and the outer loop dials again.
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The holder was welcomed; from here on, any further connection from this host is over the
  // limit.
  ASSERT_NE(seen.find(" 001 "), std::string::npos) << seen << (*ngircd)->Log();

  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    testing::TempDir dir;
    // The plain port and the TLS port are both tried while the holder still holds its connection.
    XDCCOptions o = LocalOptions(static_cast<std::uint16_t>(tls ? (*ngircd)->TlsPort() : (*ngircd)->Port()));
    o.IRC.TLS = tls;
    // The CA file is set but not reached: the refusal comes in plain text before any handshake.
    o.CAFile = (*ngircd)->Certificates().ca_file.string();
    Outcome out = DownloadXDCCToFile(base::Context::Background(), (dir / "file.bin").string(), base::RateLimit(),
                                     nullptr, o);
    ASSERT_FALSE(out.result);
    // The same reason comes back from both ports.
    EXPECT_EQ(out.result.error().Message(),
              kClosed + ": Connection refused, too many connections from your IP address")
        << (*ngircd)->Log();
  }
  ::close(holder);
}

}  // namespace
}  // namespace ferrovane::download
