// A leased job's download instruction, from the lease answer's bytes to the
// path the file would be written to: the answer decoded as the client does,
// the instruction validated, the final path and label resolved below a
// download folder, and the IRC server address resolved. Properties: no crash, leak or
// undefined behaviour; a valid instruction has what its mode needs; a final
// path always names a file strictly inside the download folder, cleaned, and
// never a partial file's or a partial record's name (nor that of a record
// left half-written), and its partial file's name and path fit
// the file system's limits; a resolved IRC address has a usable port.

#include <algorithm>

#include "api/records.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "download/download.h"
#include "download/instruction.h"
#include "download/transfer.h"
#include "download/xdcc.h"
#include "fuzz.h"

namespace api = ferrovane::api;
namespace base = ferrovane::base;
namespace download = ferrovane::download;
namespace json = ferrovane::json;

namespace {

// The limits of a common local file system.
constexpr base::PathLimits kLimits{.name_max = 255, .path_max = 4096};

bool EndsWithFolded(std::string_view s, std::string_view lower) {
  if (s.size() < lower.size()) return false;
  s = s.substr(s.size() - lower.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

void CheckFinalPath(std::string_view download_dir, const download::InstructionOutput& output) {
  const std::string_view dir = output.Dir;
  const std::string_view file = output.FilenameVideo;
  auto path = download::ResolveOutputPath(download_dir, output, [](std::string_view) { return kLimits; });
  if (!path) {
    FUZZ_CHECK(path.error().Message() == "invalid_output_path", path.error().Message());
    return;
  }
  const std::string& p = path->Final;
  const std::string detail = "download folder " + std::string(download_dir) + ", folder " + base::Quote(dir) +
                             ", file " + base::Quote(file) + " -> " + base::Quote(p);
  std::string prefix = base::CleanPath(download_dir);
  if (prefix != "/") prefix += '/';
  FUZZ_CHECK(p.starts_with(prefix) && p.size() > prefix.size(), "final path outside the folder: " + detail);
  FUZZ_CHECK(base::CleanPath(p) == p, "final path not clean: " + detail);
  FUZZ_CHECK(p.find('\0') == std::string::npos, "NUL in the final path: " + detail);
  for (std::string_view element : fuzz::Split(std::string_view(p).substr(prefix.size()), '/')) {
    FUZZ_CHECK(element != ".." && element != "." && !element.empty(), "final path climbs: " + detail);
    FUZZ_CHECK(element.size() <= kLimits.name_max, "a name longer than the file system takes: " + detail);
  }
  const std::string partial = download::PartialPath(p);
  FUZZ_CHECK(partial.size() < kLimits.path_max, "a partial path longer than the file system takes: " + detail);
  FUZZ_CHECK(partial.size() - partial.rfind('/') - 1 <= kLimits.name_max,
             "a partial file name longer than the file system takes: " + detail);
  FUZZ_CHECK(!EndsWithFolded(p, ".part") && !EndsWithFolded(p, ".part.meta.json") &&
                 !EndsWithFolded(p, ".part.meta.json.tmp"),
             "final path is a partial file's: " + detail);
  FUZZ_CHECK(p == base::JoinPath({download_dir, dir, file}), "final path is not the joined path: " + detail);
  FUZZ_CHECK(path->Label == download::RelativeOutputPath(output), "label is not the job's label: " + detail);
}

void CheckAddress(const base::Result<download::IRCAddress>& addr) {
  if (!addr) return;
  FUZZ_CHECK(addr->Port >= 1 && addr->Port <= 65535, "IRC port " + std::to_string(addr->Port));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::Text(data, size);
  api::LeaseResponse lease;
  if (!json::DecodeFirst(body, lease) || !lease.Job || !lease.Job->Payload.Download) return 0;
  const api::DownloadPayload& payload = *lease.Job->Payload.Download;
  const api::DownloadInstruction& ins = payload.Instruction;

  if (ins.IRC) CheckAddress(download::parseNetwork(ins.IRC->Network));

  auto parsed = download::ParseDownloadInstruction(ins, payload.DownloadPath);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().Message().empty(), "a refusal without a reason");
    return 0;
  }
  const download::ParsedInstruction& p = *parsed;
  FUZZ_CHECK(!p.Output.FilenameVideo.empty(), "valid instruction without a file name");
  FUZZ_CHECK(p.Output.FilenameVideo == base::TrimSpace(p.Output.FilenameVideo), "file name not trimmed");
  FUZZ_CHECK(p.Mode == "single" || p.Mode == "xdcc", "mode " + p.Mode);
  FUZZ_CHECK(p.IRC.has_value() == (p.Mode == "xdcc"), "IRC part present exactly in mode xdcc");
  if (p.Mode == "single") FUZZ_CHECK(!p.VideoURL.empty(), "single without a URL");
  (void)download::RelativeOutputPath(p.Output);

  if (p.IRC) {
    const download::IRCInstruction& irc = *p.IRC;
    FUZZ_CHECK(irc.Package > 0, "pack number " + std::to_string(irc.Package));
    FUZZ_CHECK(!irc.Channel.empty() && !irc.Bot.empty() && !irc.Filename.empty(), "xdcc without channel/bot/file");
    FUZZ_CHECK(!irc.Host.empty() || !irc.Network.empty(), "xdcc without a server");
    if (!irc.Host.empty()) FUZZ_CHECK(irc.Port > 0, "host without a port");
    FUZZ_CHECK(!irc.PrerequisiteChannels.empty(), "no channel to join");
    for (const std::string& ch : irc.PrerequisiteChannels) {
      FUZZ_CHECK(!ch.empty() && ch == base::TrimSpace(ch), "blank or untrimmed channel " + base::Quote(ch));
      FUZZ_CHECK(std::count(irc.PrerequisiteChannels.begin(), irc.PrerequisiteChannels.end(), ch) == 1,
                 "channel listed twice: " + ch);
    }
    // As the job's transfer is made with it.
    auto transfer = download::TransferFor(p, {});
    FUZZ_CHECK(transfer.has_value(), "no transfer for a valid instruction");
    const auto* xdcc = dynamic_cast<const download::XDCCTransfer*>(transfer->get());
    FUZZ_CHECK(xdcc != nullptr && xdcc->ExpectedSize() == 0, "xdcc without its transfer");
    FUZZ_CHECK(xdcc->Options().IRC == irc, "the transfer's IRC target is not the instruction's");
    CheckAddress(download::resolveIRCAddress(xdcc->Options()));
  }

  CheckFinalPath("/srv/downloads", p.Output);
  CheckFinalPath("downloads", p.Output);
  CheckFinalPath("/", p.Output);
  return 0;
}
