#include "worker/cleanup.h"

namespace ferrovane::worker {

// Placeholder until the partial-file cleanup lands: removes nothing.
base::Status CleanupPartialsTTL(std::string_view /*dir*/, std::chrono::nanoseconds /*ttl*/) { return {}; }

}  // namespace ferrovane::worker
