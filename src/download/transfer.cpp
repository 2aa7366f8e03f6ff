#include "download/transfer.h"

#include <sys/stat.h>

#include <utility>

#include "base/text.h"
#include "download/download.h"
#include "download/xdcc.h"

namespace ferrovane::download {

namespace {

// The folders of rel below root, without the file's name.
std::string_view FolderOf(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

}  // namespace

base::Result<base::Dir> Destination::MakeFolder() const { return root->Sub(FolderOf(rel), /*make=*/true); }

base::Result<base::Dir> Destination::OpenFolder() const { return root->Sub(FolderOf(rel), /*make=*/false); }

std::string Destination::Name() const {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

base::Result<Destination> Destination::At(std::string_view final_path) {
  // The nearest folder on the way that is there is opened by its path, links
  // followed as the caller named it; the folders still missing below it stay
  // in rel, made by the transfer's own folder step (MakeFolder), so that a
  // transfer that fails before it leaves nothing on disk.
  const std::size_t slash = final_path.rfind('/');
  std::string rel(slash == std::string_view::npos ? final_path : final_path.substr(slash + 1));
  std::string folder = base::DirOf(final_path);
  for (;;) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) break;
    std::string up = base::DirOf(folder);
    if (up == folder) break;  // "/" or ".": opened as it is
    const std::size_t cut = folder.rfind('/');
    const std::string name = cut == std::string::npos ? folder : folder.substr(cut + 1);
    if (!name.empty()) rel = name + "/" + rel;
    folder = std::move(up);
  }
  base::Result<base::Dir> opened = base::Dir::Open(folder);
  if (!opened) return base::Fail(opened.error());
  return Destination{.root = std::make_shared<const base::Dir>(std::move(*opened)),
                     .rel = std::move(rel),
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
