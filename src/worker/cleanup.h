#pragma once
// The start-of-run cleanup of partial files that can no longer be resumed.

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace ferrovane::worker {

// Removes stale partial files (and their partial records) under dir. A ttl
// of zero or less means 7 days.
base::Status CleanupPartialsTTL(std::string_view dir, std::chrono::nanoseconds ttl);

}  // namespace ferrovane::worker
