/*
 * Implements cancellation contexts as a tree of immutable nodes over shared State objects. Cancel
 * nodes get their own State, tied to the parent's stop token by a stop callback. Value nodes reuse
 * their parent's State, and WithoutCancel nodes reuse Background's. A cancel records the first
 * cause under the State's mutex and then requests stop, which runs the children's callbacks so the
 * stop spreads downward. Deadlines go to one process-wide timer thread that holds only weak
 * pointers, so a context dropped before its deadline is skipped.
 */
#include "base/context.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/signals.h"

namespace ferrovane::base {

struct Context::State {
  std::stop_source source;
  std::mutex mu;
  std::optional<Error> err;
  // Propagates the parent's stop; last member, so it is deregistered first.
  std::optional<std::stop_callback<std::function<void()>>> from_parent;

  explicit State(std::stop_source s) : source(std::move(s)) {}

  // The first cause wins, because a later call returns before stopping. The error is set before
  // request_stop, so anything woken by the token finds Err() filled. request_stop runs outside the
  // lock because each child's callback calls Err() on this State, and that locks this mutex again.
  void Cancel(const Error& cause) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = cause;
    }
    source.request_stop();
  }
  std::optional<Error> Err() {
    std::lock_guard lock(mu);
    return err;
  }
};

namespace {

// Fires deadlines on one thread for the whole process. Never destroyed, so
// contexts may outlive static destruction safely.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static auto* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Context::TimePoint when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      pending_.emplace(when, std::move(state));
      ++added_;
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() { StartDetachedWithoutSignals([this] { Loop(); }); }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Each wake is reported to a test's probe, outside the lock; a deadline
      // added meanwhile goes round once more, so a report follows it too.
      const std::uint64_t added = added_;
      lock.unlock();
      ReportHelperMask("deadline timer");
      lock.lock();
      if (added_ != added) continue;
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        // This wakes for a new Add or when the earliest deadline passes. Either way the loop
        // starts over, because an earlier deadline may now be first.
        cv_.wait_until(lock, first->first);
        continue;
      }
      // An expired weak pointer means the context is gone, so its entry is simply dropped.
      auto state = first->second.lock();
      pending_.erase(first);
      if (state) {
        // Cancel runs the children's stop callbacks on this thread, and releasing mu_ keeps Add
        // from blocking meanwhile.
        lock.unlock();
        state->Cancel(Error(kDeadlineExceeded));
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::TimePoint, std::weak_ptr<Context::State>> pending_;
  std::uint64_t added_ = 0;  // deadlines added so far
};

}  // namespace

Ctx Context::Background() {
  // With nostopstate the token can never stop, and no cancel function exists for this State.
  static const Ctx background = [] {
    auto c = std::make_shared<Context>();
    c->state_ = std::make_shared<State>(std::stop_source(std::nostopstate));
    return c;
  }();
  return background;
}

std::stop_token Context::StopToken() const { return state_->source.get_token(); }
bool Context::Done() const { return state_->source.stop_requested(); }
std::optional<Error> Context::Err() const { return state_->Err(); }

const std::any* Context::Value(std::string_view key) const {
  // The search walks toward the root and the nearest node wins, so a child's key shadows an
  // ancestor's.
  for (const Context* c = this; c; c = c->parent_.get()) {
    if (c->has_value_ && c->key_ == key) return &c->value_;
  }
  return nullptr;
}

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent) {
  auto [c, cancel_with] = WithCancelCause(parent);
  return {c, [cancel_with = std::move(cancel_with)] { cancel_with(Error(kCancelled)); }};
}

std::pair<Ctx, CancelCauseFunc> WithCancelCause(const Ctx& parent) {
  auto c = std::make_shared<Context>();
  c->parent_ = parent;
  c->deadline_ = parent->deadline_;
  c->state_ = std::make_shared<Context::State>(std::stop_source());
  // A raw pointer is enough here: the callback lives in this State's from_parent, so it is
  // deregistered before self is destroyed.
  Context::State* self = c->state_.get();
  std::weak_ptr<Context::State> parent_state = parent->state_;
  // If the parent has already stopped, the callback runs here at once, and the child is born
  // cancelled with the parent's cause.
  c->state_->from_parent.emplace(parent->StopToken(), [self, parent_state] {
    auto p = parent_state.lock();
    std::optional<Error> cause = p ? p->Err() : std::nullopt;
    self->Cancel(cause.value_or(Error(kCancelled)));
  });
  std::weak_ptr<Context::State> weak = c->state_;
  // The function holds only a weak pointer, so calling it after the context is gone does nothing.
  CancelCauseFunc cancel = [weak](Error cause) {
    if (auto s = weak.lock()) s->Cancel(cause);
  };
  return {c, cancel};
}

std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Context::TimePoint deadline) {
  auto [c, cancel] = WithCancel(parent);
  // The context was just made and nobody else sees it yet, so writing through the cast is confined
  // to here.
  auto mutable_c = std::const_pointer_cast<Context>(c);
  // The earlier deadline is kept. For example, a parent due in 5s with 10s requested stays at 5s.
  if (!mutable_c->deadline_ || deadline < *mutable_c->deadline_) mutable_c->deadline_ = deadline;
  if (std::chrono::steady_clock::now() >= deadline) {
    mutable_c->state_->Cancel(Error(kDeadlineExceeded));
  } else {
    DeadlineTimer::Instance().Add(deadline, mutable_c->state_);
  }
  return {c, cancel};
}

std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

Ctx WithValue(const Ctx& parent, std::string key, std::any value) {
  auto c = std::make_shared<Context>();
  c->parent_ = parent;
  // Sharing the State means Done, Err and StopToken are exactly the parent's.
  c->state_ = parent->state_;
  c->deadline_ = parent->deadline_;
  c->key_ = std::move(key);
  c->value_ = std::move(value);
  c->has_value_ = true;
  return c;
}

Ctx WithoutCancel(const Ctx& parent) {
  auto c = std::make_shared<Context>();
  c->parent_ = parent;
  // No deadline is copied and the State never stops, while values still resolve through parent_.
  c->state_ = Context::Background()->state_;
  return c;
}

Status SleepFor(const Ctx& ctx, std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero()) {
    // A wait this long is forever for us; clamping keeps now() + d from overflowing.
    constexpr auto kForever = std::chrono::hours(24 * 365 * 100);
    if (d > kForever) d = kForever;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so only the timeout or a stop request ends the wait. Spurious
    // wakes simply loop.
    cv.wait_for(lock, ctx->StopToken(), d, [] { return false; });
  }
  // The result comes from Err, not from why the wait ended, so d <= 0 only reports the current
  // state.
  if (auto err = ctx->Err()) return std::unexpected(*err);
  return {};
}

}  // namespace ferrovane::base
