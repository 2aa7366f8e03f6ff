#pragma once
// The one seam between the job runner and the transports: a transfer fetches
// one job's file into its final path, counting into a progress record, held
// to a bandwidth limit. The HTTP transfer (download.h) and the IRC/XDCC
// transfer (xdcc.h) implement it; TransferFor picks one for an instruction.

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http.h"
#include "base/rate_limit.h"
#include "download/instruction.h"
#include "download/progress.h"

namespace ferrovane::download {

// What a transfer hands back: the result (download::Result: the final path
// and the file's length) or the error, and the progress record in use, which
// the caller adopts in place of its own (null when the transfer failed before
// any byte was due; a new record when it made one of its own).
struct Outcome {
  base::Result<Result> result;
  std::shared_ptr<Progress> progress;
};

// Where a transfer puts a job's file: a path below a folder that is reached
// through its descriptor, never by its path, so that nothing lands anywhere
// else when the folder is moved or removed meanwhile.
struct Destination {
  // The folder the file lies below: the held download folder in the job
  // runner. Keeps what owns it (the hold) alive while the transfer runs.
  std::shared_ptr<const base::Dir> root;
  // The final file below root: a clean relative path of names, its last one
  // the file's name ("film.mkv", "shows/s01/e01.mkv").
  std::string rel;
  // The final file's path as results, reports and messages name it; never
  // opened.
  std::string final_path;

  // The folder of the final file, made with every missing folder on the way
  // (Dir::Sub: never through a link, never into a folder another agent
  // holds); the transfer's first step.
  base::Result<base::Dir> MakeFolder() const;
  // The same folder as it is, made nowhere: an error when it is missing.
  base::Result<base::Dir> OpenFolder() const;
  // The final file's name in that folder.
  std::string Name() const;

  // The destination of a file named by its path alone, for callers that have
  // no held folder (DownloadToFile, DownloadXDCCToFile, tools): root is the
  // nearest folder of the path that exists, opened by its path (links
  // followed); the folders still missing below it stay in rel for
  // MakeFolder. Nothing is made here. "open <folder>: ..." when that folder
  // cannot be opened.
  static base::Result<Destination> At(std::string_view final_path);
};

class Transfer {
 public:
  virtual ~Transfer() = default;

  // The expected size a download's progress starts with, before the
  // transfer has run: 0 when the transfer learns it only on its way.
  virtual std::int64_t ExpectedSize() const = 0;

  // Fetches the file into dest, which is taken as it is: a job's plan has
  // checked and cleaned it. Every file is reached through dest's folder.
  // Counts into progress (which may be null) and reads no faster than limit.
  // A stop of ctx ends the fetch; the outcome then carries the cancellation,
  // or the code of a wait the stop cut short. Safe to call from any thread;
  // the transfer keeps no state between calls.
  virtual Outcome Fetch(const base::Ctx& ctx, const Destination& dest, std::shared_ptr<Progress> progress,
                        base::RateLimit limit) const = 0;
};

// What every transfer of a process shares.
struct TransferSetup {
  std::shared_ptr<base::HttpClient> http;  // the transfer client; null: a default one
  std::string irc_nick;                    // blank: "ferrovane"
};

// The transfer of a parsed instruction: the HTTP transfer of its video URL
// and expected size for mode "single", the IRC/XDCC transfer of its IRC
// target for mode "xdcc"; "unsupported_mode: <mode>" for any other mode.
base::Result<std::shared_ptr<const Transfer>> TransferFor(const ParsedInstruction& instruction,
                                                          const TransferSetup& setup);

}  // namespace ferrovane::download
