#pragma once
// The IRC/XDCC transfer: register on an IRC server, join the job's channels,
// ask the bot for one pack, wait for its DCC SEND offer, check the offered
// file name and receive the file over DCC.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/rate_limit.h"
#include "download/download.h"
#include "download/instruction.h"
#include "download/progress.h"

namespace ferrovane::download {

struct XDCCOptions {
  std::string Nick;  // blank: "ferrovane"
  // The server (Host with Port and TLS, or the legacy Network text "ircs://
  // host:port" when Host is blank), the channels to join in order (Channel
  // alone when the list is empty), the Bot, its pack number (Package) and the
  // name its offer must carry (Filename).
  IRCInstruction IRC;
  // The timings, each with its default when <= 0 (WithDefaultTimings):
  // the connect, the registration wait, and the room for NICK and USER; 15 s.
  std::chrono::nanoseconds HandshakeTimeout{0};
  // The wait for the offer, and the room for the JOIN lines and the request; 45 s.
  std::chrono::nanoseconds OfferTimeout{0};
  std::chrono::nanoseconds DCCDialTimeout{0};  // the DCC connect; 20 s
  // How long the DCC receive waits for a byte, or for the sender to take a
  // byte of an acknowledgement, before it ends with "dcc_stalled";
  // base::kStallLimit (15 min).
  std::chrono::nanoseconds DCCStallLimit{0};
  // A CA bundle to trust instead of the system's for the TLS connect (tests).
  std::string CAFile;
  // Seams for tests that let the server act first; empty: nothing runs.
  // BeforeConnectCheck runs when the TCP connect to the server has completed
  // and before its outcome is read; AfterConnect once the connection stands,
  // before NICK goes out.
  std::function<void()> BeforeConnectCheck;
  std::function<void()> AfterConnect;
};

// The options with each timing that is zero or negative set to its default.
XDCCOptions WithDefaultTimings(XDCCOptions options);

// Found by identity along the chain of every file-name mismatch error.
inline const base::Sentinel ErrXDCCFilenameMismatch{"xdcc_filename_mismatch"};

// The kind carried by the error of an offer for another file name; find it
// with base::Find<XDCCFilenameMismatchError>.
struct XDCCFilenameMismatchError {
  std::string Expected;
  std::string Offered;

  // xdcc_filename_mismatch: expected="..." offered="..."
  std::string Error() const;
  base::Error Unwrap() const { return base::Error(ErrXDCCFilenameMismatch); }
  // The error value: this record's text, the record as its kind, and
  // ErrXDCCFilenameMismatch as its cause.
  base::Error AsError() const;
};

// The offered name of the first file-name mismatch in err's chain; empty
// when there is none.
std::string OfferedFilename(const base::Error& err);
std::string OfferedFilename(const std::optional<base::Error>& err);

// Fetches one pack into dest (its folder is created, reached as
// Destination::At reaches it), received at limit's rate. The nick and the
// IRC fields are trimmed first, every entry of the join list too. The
// outcome's progress is the record in use (the given one, or a new one when
// none was given), except after a file-name mismatch.
//
// A stop of ctx ends a plain connect and the DCC connect or receive with a
// cancellation; during the registration or the offer wait it ends the call
// with that wait's time-out code ("irc_handshake_timeout",
// "xdcc_offer_timeout"), a failure without a cancellation in its chain. The
// TLS connect is bounded by HandshakeTimeout alone. A line of which the
// server takes no byte for the time-out of the wait the line opens (NICK and
// USER open the registration, the JOIN lines and the request the offer
// wait) ends the call with that wait's time-out code: a server that stops
// reading holds no write for longer.
//
// A server's ERROR line (a refused password, a connection limit, a ban, a
// throttle) ends the session at once with the error "irc: server closed the
// connection: <reason>" (reason as SanitizeIRCReason leaves it), whether the
// server then closes or holds the connection open. So does an ERROR line that
// is found after a failed NICK or USER write (a server that refused at
// connect and closed without reading), or that a TLS port sent in plain text
// instead of a handshake. Once welcomed, the call leaves with a QUIT on every
// path (success, failure, stop), unless the server has closed or said ERROR
// first; the QUIT never waits: it goes out only if the socket takes it at once.
Outcome DownloadXDCCToFile(const base::Ctx& ctx, const std::string& dest, base::RateLimit limit,
                           std::shared_ptr<Progress> progress, XDCCOptions options);

// The IRC/XDCC transfer of one job, as DownloadXDCCToFile does it, for
// options whose texts are trusted as they are (a parsed instruction's IRC
// target, a trimmed nick) and a job plan's destination: nothing is trimmed
// again. The folder is made where DownloadXDCCToFile makes it: options that
// lack a field or carry a line break leave nothing on disk.
class XDCCTransfer final : public Transfer {
 public:
  explicit XDCCTransfer(XDCCOptions options) : options_(std::move(options)) {}

  // The offer tells the size; until it comes the download has none.
  std::int64_t ExpectedSize() const override { return 0; }
  Outcome Fetch(const base::Ctx& ctx, const Destination& dest, std::shared_ptr<Progress> progress,
                base::RateLimit limit) const override;

  const XDCCOptions& Options() const { return options_; }

 private:
  XDCCOptions options_;
};

// The reason of a server's ERROR line made safe to pass on (it goes into a
// log line, onto the status page and into the completion report): IRC
// formatting dropped (a colour code with its one or two digits and an
// optional comma with one or two more; bold, italic, underline, reverse and
// reset), each run of control characters, line and paragraph separators and
// bidirectional overrides one blank, invalid UTF-8 as U+FFFD, trimmed, and at
// most 300 bytes, cut between characters and marked with an ellipsis.
std::string SanitizeIRCReason(std::string_view raw);

// The server to connect to.
struct IRCAddress {
  std::string Host;
  std::int64_t Port = 0;
  bool TLS = false;
};
// Host, Port and TLS when Host is set ("missing irc.port" for a port of 0 or
// less), otherwise parseNetwork(Network). A port above 65535 is "invalid_port".
base::Result<IRCAddress> resolveIRCAddress(const XDCCOptions& options);
// "ircs://host:port" (TLS, default 6697), "irc://host:port" or a bare
// "host:port" (default 6667); the port part must be a number from 1 to 65535
// ("invalid_port").
base::Result<IRCAddress> parseNetwork(std::string_view network);

}  // namespace ferrovane::download
