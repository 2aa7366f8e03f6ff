#pragma once
// The bot's CTCP DCC SEND offer, and the DCC receive: connect to the sender,
// write the stream into the partial file from byte 0, acknowledge every block
// with the running total, and move the file into place at the end.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/liveness.h"
#include "base/net.h"
#include "base/rate_limit.h"
#include "download/progress.h"

namespace ferrovane::download {

struct dccOffer {
  std::string Filename;               // as written in the offer
  std::array<std::uint8_t, 4> IP{};   // the sender's IPv4 address
  std::int64_t Port = 0;              // 1 to 65535
  std::int64_t Size = 0;              // 0 when the offer's size is not a number
};

// Reads the offer out of one IRC line (the CTCP text between its first and
// last 0x01). Errors: "no_ctcp", "not_dcc_send", "dcc_send_empty",
// "bad_quote", "bad_dcc", "bad_fields", "bad_ip", a number's parse error,
// and, for offers that could never be dialled, "unusable_ip" (0.0.0.0, the
// broadcast address, multicast) and "bad_port" (outside 1 to 65535).
base::Result<dccOffer> parseDCCSendLine(std::string_view line);

// A dotted IPv4 address (an IPv4-mapped IPv6 text counts), or a decimal
// number of up to 32 bits whose highest byte is the address's first.
base::Result<std::array<std::uint8_t, 4>> parseDCCIP(std::string_view field);

// "parsing \"x\": invalid syntax" and "... value out of range": the texts of
// the number parser used for addresses and ports.
base::Result<std::int64_t> parseDecimalInt64(std::string_view text);

// Called between blocks, at most once a second, while a receive runs.
using dccIdleFunc = std::function<void()>;

// Receives one file from the offer's sender into the partial file of name
// (name + ".part") in dir and renames it to name there: every file is reached
// through dir, wherever the folder is by now. final_path names the file in
// the result and is never opened. A positive offered size ends the
// receive once that many bytes are in (see dccReceive); without one, the end
// of the stream ends the file. A stop of ctx ends the connect or the receive
// at once with the context's error. A stream that ends short of a positive
// offered size fails with "dcc_incomplete", a sender that sends nothing, or
// takes no byte of an acknowledgement, for stall_limit with "dcc_stalled";
// both keep the partial file.
base::Result<Result> dccDownload(const base::Ctx& ctx, const dccOffer& offer, const base::Dir& dir,
                                 const std::string& name, const std::string& final_path, Progress& progress, std::chrono::nanoseconds dial_timeout,
                                 base::RateLimit limit, const dccIdleFunc& idle = {},
                                 std::chrono::nanoseconds stall_limit = base::kStallLimit);

// The receive loop on a connected sender: reads blocks of up to 32 KiB
// (through the limiter when there is a limit), writes each to sink, stores
// the running total into the progress record and acknowledges it (the low
// 32 bits, most significant byte first). With a positive size it never asks
// the socket for more than what remains of it, and once the total reaches
// the size it returns that total right after the last acknowledgement,
// whatever the sender does next (sends on, resets, is gone); a stream that
// ends short of it fails with "dcc_incomplete". With a size of 0 or less it
// returns the total at the end of the stream. A wait for bytes that sees
// none for stall_limit ends the receive with "dcc_stalled"; the clock
// restarts with every read, so the limiter's own waits never count. So does
// a wait to send an acknowledgement in which the sender takes no byte for
// stall_limit; any other failure to send one leaves the receive going.
base::Result<std::int64_t> dccReceive(const base::Ctx& ctx, base::Conn& conn, Writer& sink, Progress& progress,
                                      std::int64_t size, base::RateLimit limit, const dccIdleFunc& idle = {},
                                      std::chrono::nanoseconds stall_limit = base::kStallLimit);

}  // namespace ferrovane::download
