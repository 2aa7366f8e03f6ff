#include "download/transfer.h"

#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "download/download.h"
#include "download/xdcc.h"

namespace ferrovane::download {

base::Result<base::Dir> Destination::MakeFolder() const {
  const std::size_t slash = rel.rfind('/');
  return root->Sub(slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash), true);
}

std::string Destination::Name() const {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

base::Result<Destination> Destination::At(std::string_view final_path) {
  const std::string folder = base::DirOf(final_path);
  if (base::Status made = base::MakeDirs(folder); !made) return base::Fail(made.error());
  base::Result<base::Dir> opened = base::Dir::Open(folder);
  if (!opened) return base::Fail(opened.error());
  const std::size_t slash = final_path.rfind('/');
  return Destination{.root = std::make_shared<const base::Dir>(std::move(*opened)),
                     .rel = std::string(slash == std::string_view::npos ? final_path : final_path.substr(slash + 1)),
                     .final_path = std::string(final_path)};
}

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
