/*
 * A one-shot latch on one mutex and condition variable: Hold counts itself as waiting and sleeps
 * until Open, and WaitForWaiting lets a test see that count reach n.
 */
#include "support/gate.h"

namespace ferrovane::testing {

void Gate::Open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool Gate::WaitForWaiting(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return waiting_ >= n; });
}

void Gate::Hold() {
  std::unique_lock lock(mu_);
  ++waiting_;
  // Wakes any WaitForWaiting caller so it rechecks the count.
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_; });
  --waiting_;
}

}  // namespace ferrovane::testing
