#include "base/error.h"
#include "worker/runner.h"

namespace ferrovane::worker {

// Placeholder until the supervised download lands: no transfer is started.
base::Status Runner::downloadWithHeartbeat(const base::Ctx& /*ctx*/, const DownloadJob& /*job*/) const {
  return base::Fail("supervised download not available");
}

}  // namespace ferrovane::worker
