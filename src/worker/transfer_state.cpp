#include "worker/transfer_state.h"

#include <algorithm>

namespace ferrovane::worker {

void DoneSignal::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool DoneSignal::WaitFor(std::chrono::nanoseconds d) const {
  // A day at most per wait: the clock arithmetic of the wait must not overflow.
  d = std::clamp<std::chrono::nanoseconds>(d, std::chrono::nanoseconds(0), std::chrono::hours(24));
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return raised_; });
}

bool TransferState::DiscardFiles() {
  std::lock_guard lock(end_mu_);
  discard_ = true;
  return ended_;
}

bool TransferState::EndTask() {
  std::lock_guard lock(end_mu_);
  ended_ = true;
  return discard_;
}

}  // namespace ferrovane::worker
