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

class Transfer {
 public:
  virtual ~Transfer() = default;

  // The expected size a download's progress starts with, before the
  // transfer has run: 0 when the transfer learns it only on its way.
  virtual std::int64_t ExpectedSize() const = 0;

  // Fetches the file into final_path, which is taken as it is: a job's plan
  // has checked and cleaned it. Counts into progress (which may be null) and
  // reads no faster than limit. A stop of ctx ends the fetch; the outcome
  // then carries the cancellation, or the code of a wait the stop cut short.
  // Safe to call from any thread; the transfer keeps no state between calls.
  virtual Outcome Fetch(const base::Ctx& ctx, const std::string& final_path, std::shared_ptr<Progress> progress,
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
