#include "worker/stop.h"

#include <string>

namespace ferrovane::worker {

base::Error StopCause(StopReason reason) {
  const base::Sentinel& sentinel = reason == StopReason::kPause ? kStopPause : kStopShutdown;
  // The text stays the plain cancellation's: log lines read as before.
  return base::Error::WithIdentity(sentinel, std::string(base::kCancelled.text), base::Error(base::kCancelled));
}

std::optional<StopReason> StopReasonOf(const base::Ctx& ctx) {
  const std::optional<base::Error> err = ctx->Err();
  if (base::Is(err, kStopPause)) return StopReason::kPause;
  if (base::Is(err, kStopShutdown)) return StopReason::kShutdown;
  return std::nullopt;
}

}  // namespace ferrovane::worker
