#pragma once
// A leased job's download instruction, validated and trimmed: the one form
// of it that the job runner and the transfers see. Everything here is pure:
// no file, no network, no shared state, no logging; what the file system
// takes is asked through the caller's lookup.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "base/file.h"

namespace ferrovane::download {

// Where the file goes, below the download folder.
struct InstructionOutput {
  std::string Dir;               // may be empty
  std::string FilenameVideo;     // never empty once validated
  std::string FilenameSubtitle;  // carried along, read by nothing

  friend bool operator==(const InstructionOutput&, const InstructionOutput&) = default;
};

// The IRC/XDCC source of a job.
struct IRCInstruction {
  std::string Host;       // may be empty when Network is given
  std::int64_t Port = 0;  // > 0 whenever Host is not empty
  bool TLS = false;
  std::string Channel;
  std::string Bot;
  std::int64_t Package = 0;  // > 0
  std::string Filename;      // the name the bot is expected to offer
  std::string Network;       // legacy "scheme://host:port" text; may be empty when Host is given
  // Every channel to join, in order, ending with Channel unless an earlier
  // entry already names it (compared without regard to letter case).
  std::vector<std::string> PrerequisiteChannels;

  friend bool operator==(const IRCInstruction&, const IRCInstruction&) = default;
};

struct IRCXDCCPlan {
  IRCInstruction IRC;
  InstructionOutput Output;
};

struct ParsedInstruction {
  std::string Mode;  // "single" or "xdcc"
  std::string VideoURL;
  std::int64_t ExpectedSize = 0;  // as sent, unchecked
  InstructionOutput Output;
  std::optional<IRCInstruction> IRC;  // present exactly in mode "xdcc"
  std::string DedupeKey;
  std::string Provider;
  std::string CandidateID;
  std::string WebsiteURL;
  api::QualityInfo Quality;  // unchanged, not trimmed
};

// Validates the instruction together with the payload's download path
// (nullopt when the payload has none). The error's text is what the job is
// reported with: "missing output.filename_video", "missing
// instruction.video_url", "unsupported instruction.mode: <mode>", or one of
// BuildIRCXDCCPlan's.
base::Result<ParsedInstruction> ParseDownloadInstruction(const api::DownloadInstruction& instruction,
                                                         const std::optional<std::string>& download_path);

// The IRC/XDCC target of an instruction in mode "xdcc", validated on its own.
base::Result<IRCXDCCPlan> BuildIRCXDCCPlan(const api::DownloadInstruction& instruction,
                                           const std::optional<std::string>& download_path);

// The job's display label: the output folder joined with the video file name
// and cleaned lexically, or the file name alone without a folder, both
// trimmed first. It is only a label; nothing is checked.
std::string RelativeOutputPath(const InstructionOutput& output);

// Where a job's file goes, checked: the path the transfer writes and the
// label that names the job in logs and on the status page.
struct OutputPath {
  std::string Final;  // below the download folder, cleaned
  std::string Label;  // RelativeOutputPath of the output

  friend bool operator==(const OutputPath&, const OutputPath&) = default;
};

// The file system's limits for new entries in a folder: base::PathLimitsOf,
// or a fixed answer in tests.
using PathLimitsLookup = std::function<base::PathLimits(std::string_view folder)>;

// The output of a parsed instruction (trimmed, as ParseDownloadInstruction
// made it) placed below download_dir: the label as RelativeOutputPath makes
// it, and the final path, the download folder joined with the label and
// cleaned lexically. An absolute folder or file name does not restart the
// path. The error "invalid_output_path" when the path would not name a file
// strictly inside the download folder (an empty name, ".", "..", a climb out
// of the folder, a NUL byte), would carry a partial file's name, or holds a
// name or path longer than the file system takes by the limits_of the final
// file's folder: each folder name the path adds below the download folder,
// and the name and whole path of the partial file beside the final file
// (lengths in bytes).
base::Result<OutputPath> ResolveOutputPath(std::string_view download_dir, const InstructionOutput& output,
                                           const PathLimitsLookup& limits_of);

}  // namespace ferrovane::download
