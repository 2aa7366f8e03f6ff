#pragma once
// Why a run was stopped from this side: a pause (the page's stop button) or
// a shutdown. Whoever stops a run cancels its context with the reason's cause
// (base::WithCancelCause); the end of an interrupted download reads it back
// from the context's error. A cause wraps the plain cancellation, so every
// base::Is(err, base::kCancelled) holds as before.

#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace ferrovane::worker {

enum class StopReason { kPause, kShutdown };

inline const base::Sentinel kStopPause{"stopped to pause"};
inline const base::Sentinel kStopShutdown{"stopped to shut down"};

// The cause to cancel a run's context with: the reason's sentinel around
// base::kCancelled, with the plain cancellation's text.
base::Error StopCause(StopReason reason);

// The reason a run context was stopped with; nullopt while it runs and when
// it stopped without one (terminal mode's signal, a deadline).
std::optional<StopReason> StopReasonOf(const base::Ctx& ctx);

}  // namespace ferrovane::worker
