/*
 * Keeps the process-wide set of held final paths, keyed by their case-folded form, behind one
 * mutex, with a condition variable that wakes waiters whenever a key is released. Acquire blocks
 * until the key is free or the context stops, while TryAcquire gives up at once. Both hand back a
 * move-only Claim whose destruction erases the key and wakes every waiter. Held and WaitFree only
 * look at the set and never take a path.
 */
#include "worker/transfer_registry.h"

#include <utility>

#include "base/text.h"

namespace ferrovane::worker {

TransferRegistry::Claim::Claim(Claim&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), key_(std::move(other.key_)) {}

// The self-move check keeps a claim from releasing its own key and then taking back the emptied
// one.
TransferRegistry::Claim& TransferRegistry::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    Release();
    registry_ = std::exchange(other.registry_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

TransferRegistry::Claim::~Claim() { Release(); }

void TransferRegistry::Claim::Release() {
  // The pointer is cleared before the registry is called, so a second Release, a destructor after
  // a move, or a move-assign after Release does nothing.
  if (registry_ != nullptr) std::exchange(registry_, nullptr)->Release(key_);
}

TransferRegistry& TransferRegistry::Process() {
  // Never destroyed: tasks that wind down at exit may still release paths.
  static TransferRegistry* registry = new TransferRegistry();
  return *registry;
}

std::string TransferRegistry::Key(std::string_view final_path) { return base::FoldCase(final_path); }

base::Result<TransferRegistry::Claim> TransferRegistry::Acquire(const base::Ctx& ctx, std::string_view final_path) {
  std::string key = Key(final_path);
  std::unique_lock lock(mu_);
  // Returns false only when the stop token fires while the key is still held. The predicate is
  // checked first, so a free path is taken even under a stopped context.
  const bool free = freed_.wait(lock, ctx->StopToken(), [&] { return !held_.contains(key); });
  // A stop with no recorded context error still reports kCancelled.
  if (!free) return std::unexpected(ctx->Err().value_or(base::Error(base::kCancelled)));
  held_.insert(key);
  return Claim(this, std::move(key));
}

std::optional<TransferRegistry::Claim> TransferRegistry::TryAcquire(std::string_view final_path) {
  std::string key = Key(final_path);
  std::lock_guard lock(mu_);
  // insert's second member is false when the key was already there, so the check and the take
  // happen under one lock.
  if (!held_.insert(key).second) return std::nullopt;
  return Claim(this, std::move(key));
}

bool TransferRegistry::Held(std::string_view final_path) const {
  const std::string key = Key(final_path);
  std::lock_guard lock(mu_);
  return held_.contains(key);
}

bool TransferRegistry::WaitFree(std::string_view final_path, std::chrono::nanoseconds timeout) const {
  const std::string key = Key(final_path);
  std::unique_lock lock(mu_);
  return freed_.wait_for(lock, timeout, [&] { return !held_.contains(key); });
}

void TransferRegistry::Release(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    held_.erase(key);
  }
  // Notified after the lock is dropped, so woken waiters can take the mutex at once.
  freed_.notify_all();
}

}  // namespace ferrovane::worker
