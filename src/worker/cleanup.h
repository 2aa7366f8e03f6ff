#pragma once
// The start-of-run cleanup of partial files that can no longer be resumed:
// partial files older than the time to live, with their records, and records
// whose partial file is gone. A younger partial file stays even without a
// record: an XDCC transfer keeps none, and in a shared folder it may be
// another program's download in progress.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/time.h"
#include "worker/transfer_registry.h"

namespace ferrovane::worker {

struct CleanupOptions {
  // The time every age is measured against, taken once per walk.
  std::function<base::Time()> now = [] { return base::Time::Now(); };
  // Final paths with a transfer running; their partial files and records are
  // left alone. The process-wide registry when null.
  TransferRegistry* registry = nullptr;
  // Called with a folder's path once its entries are listed, before any of
  // them is visited; tests change the tree there. Nothing when empty.
  std::function<void(const std::string& folder)> listed;
};

// How many levels of folders below dir the cleanup enters at most; a folder
// deeper than that is logged as skipped. The walk holds one descriptor for
// each level on its way down.
inline constexpr int kCleanupMaxDepth = 128;

// Removes stale partial files (and their partial records) under dir. A ttl
// of zero or less means 7 days. A missing folder is no error; the root is
// never removed and symbolic links are never followed, not even one swapped
// in for a folder while the walk runs. The walk only goes down, from the
// folders it holds open: it reaches what lies below dir, and what lies below
// a folder that was moved out of dir while the walk was inside it, which is
// walked to its end at its new place.
// A folder that another agent holds is not entered: it is logged as skipped
// and left whole. A record's replacement that a stopped write left behind
// (name.part.meta.json.tmp) is removed whatever its age.
base::Status CleanupPartialsTTL(std::string_view dir, std::chrono::nanoseconds ttl);
base::Status CleanupPartials(std::string_view dir, std::chrono::nanoseconds ttl, const CleanupOptions& options);
// The same in a folder reached through its descriptor (the held download
// folder), whose path names it in the log and the registry only: the walk
// never looks the folder up by path.
base::Status CleanupPartials(const base::Dir& folder, std::chrono::nanoseconds ttl, const CleanupOptions& options);

}  // namespace ferrovane::worker
