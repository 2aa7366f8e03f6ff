#include "download/instruction.h"

#include <fmt/format.h>

#include <cmath>
#include <set>
#include <string_view>

#include "base/number.h"
#include "base/path.h"
#include "base/text.h"
#include "download/download.h"

namespace ferrovane::download {
namespace {

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The label of an output folder and file name: joined and cleaned, or the
// file name as it is without a folder.
std::string Label(std::string_view dir, std::string_view file) {
  if (dir.empty()) return std::string(file);
  return base::JoinPath({dir, file});
}

base::Result<std::int64_t> ParseRequiredPackage(const json::Value& value) {
  if (value.IsNull()) return base::Fail("missing irc.package");
  if (const double* d = value.AsDouble()) {
    // 2^63 itself is out of range; comparing before converting keeps the
    // conversion defined.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (!(*d > 0) || !(*d < kTwoTo63) || std::trunc(*d) != *d) return base::Fail("invalid irc.package");
    return static_cast<std::int64_t>(*d);
  }
  if (const std::int64_t* i = value.AsInt()) {
    if (*i <= 0) return base::Fail("missing irc.package");
    return *i;
  }
  if (const std::string* s = value.AsString()) {
    std::string_view t = base::TrimSpace(*s);
    if (t.empty()) return base::Fail("missing irc.package");
    auto n = base::ParseDecimal(t, base::kSignedInt64);
    if (!n || *n <= 0) return base::Fail("invalid irc.package");
    return *n;
  }
  return base::Fail("invalid irc.package");
}

// The output target: the instruction's own, its folder falling back to the
// payload's download path.
InstructionOutput OutputOf(const api::DownloadInstruction& ins, const std::optional<std::string>& download_path) {
  InstructionOutput out;
  if (ins.Output) {
    out.Dir = Trim(ins.Output->Dir);
    out.FilenameVideo = Trim(ins.Output->FilenameVideo);
    out.FilenameSubtitle = Trim(ins.Output->FilenameSubtitle);
  }
  if (out.Dir.empty() && download_path) out.Dir = Trim(*download_path);
  return out;
}

// True when the file system takes, within limits, what a transfer needs for
// the final path: each folder of rel (the cleaned path the job adds below the
// download folder), and the partial file beside the final file, by name and
// by whole path. The partial record is left out: one that cannot be written
// only costs the resume. A limit of 0 takes anything.
bool Fits(std::string_view final_path, std::string_view rel, const base::PathLimits& limits) {
  auto within = [](std::size_t n, std::size_t max) { return max == 0 || n <= max; };
  for (std::string_view rest = rel;;) {
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      // The path limit counts the terminating NUL.
      return within(PartialPath(rest).size(), limits.name_max) &&
             within(PartialPath(final_path).size() + 1, limits.path_max);
    }
    if (!within(slash, limits.name_max)) return false;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

base::Result<IRCXDCCPlan> BuildIRCXDCCPlan(const api::DownloadInstruction& ins,
                                           const std::optional<std::string>& download_path) {
  if (base::TrimSpace(ins.Mode) != "xdcc") return base::Fail("instruction.mode is not xdcc");
  if (!ins.IRC) return base::Fail("missing instruction.irc");
  InstructionOutput output = OutputOf(ins, download_path);
  if (output.FilenameVideo.empty()) return base::Fail("missing output.filename_video");

  const api::IRCXDCCInfo& src = *ins.IRC;
  IRCInstruction irc;
  irc.Host = Trim(src.Host);
  irc.Network = Trim(src.Network);
  irc.Channel = Trim(src.Channel);
  irc.Bot = Trim(src.Bot);
  irc.Filename = Trim(src.Filename);
  irc.Port = src.Port;
  irc.TLS = src.TLS;
  if (irc.Filename.empty()) irc.Filename = output.FilenameVideo;

  if (irc.Channel.empty()) return base::Fail("missing irc.channel");
  if (irc.Bot.empty()) return base::Fail("missing irc.bot");
  base::Result<std::int64_t> package = ParseRequiredPackage(src.Package);
  if (!package) return std::unexpected(package.error());
  irc.Package = *package;

  if (!irc.Host.empty()) {
    if (irc.Port <= 0) return base::Fail("missing irc.port");
  } else if (irc.Network.empty()) {
    return base::Fail("missing irc.host and no legacy network fallback");
  }

  // Channels that differ only in letter case, by the Unicode lower-case
  // mapping, are joined once.
  auto lower = [](std::string_view ch) { return base::FoldCase(ch, base::CaseRule::kLower); };
  std::set<std::string, std::less<>> taken;
  for (const std::string& entry : src.PrerequisiteChannels) {
    std::string ch = Trim(entry);
    if (ch.empty()) continue;
    if (!taken.insert(lower(ch)).second) continue;
    irc.PrerequisiteChannels.push_back(std::move(ch));
  }
  if (taken.insert(lower(irc.Channel)).second) irc.PrerequisiteChannels.push_back(irc.Channel);

  return IRCXDCCPlan{.IRC = std::move(irc), .Output = std::move(output)};
}

base::Result<ParsedInstruction> ParseDownloadInstruction(const api::DownloadInstruction& ins,
                                                         const std::optional<std::string>& download_path) {
  std::string mode = Trim(ins.Mode);
  if (mode.empty()) mode = "single";
  InstructionOutput output = OutputOf(ins, download_path);
  if (output.FilenameVideo.empty()) return base::Fail("missing output.filename_video");

  ParsedInstruction p;
  p.Mode = mode;
  p.VideoURL = Trim(ins.VideoURL);
  p.ExpectedSize = ins.ExpectedSize;
  p.Output = std::move(output);
  p.DedupeKey = Trim(ins.DedupeKey);
  p.Provider = Trim(ins.Provider);
  p.CandidateID = Trim(ins.CandidateID);
  p.WebsiteURL = Trim(ins.WebsiteURL);
  p.Quality = ins.Quality;

  if (mode == "xdcc") {
    base::Result<IRCXDCCPlan> plan = BuildIRCXDCCPlan(ins, download_path);
    if (!plan) return std::unexpected(plan.error());
    p.IRC = std::move(plan->IRC);
    p.Output = std::move(plan->Output);
    return p;
  }
  if (mode == "single") {
    if (p.VideoURL.empty()) return base::Fail("missing instruction.video_url");
    return p;
  }
  return base::Fail(fmt::format("unsupported instruction.mode: {}", mode));
}

std::string RelativeOutputPath(const InstructionOutput& output) {
  return Label(base::TrimSpace(output.Dir), base::TrimSpace(output.FilenameVideo));
}

base::Result<OutputPath> ResolveOutputPath(std::string_view download_dir, const InstructionOutput& output,
                                           const PathLimitsLookup& limits_of) {
  const std::string_view dir = output.Dir;
  const std::string_view file = output.FilenameVideo;
  auto invalid = [] { return base::Fail("invalid_output_path"); };
  // A NUL would cut the path short in every system call.
  for (std::string_view part : {download_dir, dir, file}) {
    if (part.find('\0') != std::string_view::npos) return invalid();
  }
  // The file name must name a file: its last element is a real name.
  const std::size_t slash = file.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? file : file.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return invalid();
  // The start-of-run cleanup deletes whatever carries a partial file's name,
  // or that of a partial record left half-written.
  if (base::EndsWithFoldASCII(last, ".part") || base::EndsWithFoldASCII(last, ".part.meta.json") ||
      base::EndsWithFoldASCII(last, kPartialRecordLeftover)) {
    return invalid();
  }
  // Strictly inside the download folder: the folder and name together never
  // climb above it and never reduce to it. Tested before cleaning, which
  // would drop a climb right after a leading "/".
  if (!base::StaysBelow(std::string(dir) + "/" + std::string(file))) return invalid();

  // One join and clean for both: a label that stays below its folder, joined
  // to the download folder, is the folder, the output folder and the name.
  OutputPath out;
  out.Label = Label(dir, file);
  out.Final = base::JoinPath({download_dir, out.Label});
  // A name the file system cannot hold fails the same way on every attempt:
  // refused now, before anything is fetched or made. New folders land on the
  // file system of the final file's nearest existing folder.
  if (!Fits(out.Final, base::CleanPath(out.Label), limits_of(base::DirOf(out.Final)))) return invalid();
  return out;
}

}  // namespace ferrovane::download
