#include "download/transfer.h"

#include <utility>

#include "base/text.h"
#include "download/download.h"
#include "download/xdcc.h"

namespace ferrovane::download {

base::Result<std::shared_ptr<const Transfer>> TransferFor(const ParsedInstruction& instruction,
                                                          const TransferSetup& setup) {
  // The mode is as ParseDownloadInstruction left it: exactly one of the two.
  if (instruction.Mode == "single") {
    return std::make_shared<const HTTPTransfer>(setup.http, instruction.VideoURL, instruction.ExpectedSize);
  }
  if (instruction.Mode == "xdcc" && instruction.IRC) {
    XDCCOptions options;
    // The nick enters the transfers here, from the local settings.
    options.Nick = std::string(base::TrimSpace(setup.irc_nick));
    options.IRC = *instruction.IRC;
    // The time-outs stay 0: the transfer's own defaults apply.
    return std::make_shared<const XDCCTransfer>(std::move(options));
  }
  return base::Fail("unsupported_mode: " + instruction.Mode);
}

}  // namespace ferrovane::download
