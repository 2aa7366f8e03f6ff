#pragma once
// Cancellation contexts: a shared, immutable node with a parent link, a stop
// source (a child stops when its parent does), the first cause (cancelled,
// deadline exceeded, or the cause a cancel gave), an optional deadline and
// values looked up by key.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ferrovane::base {

inline const Sentinel kCancelled{"context canceled"};
inline const Sentinel kDeadlineExceeded{"context deadline exceeded"};

class Context;
using Ctx = std::shared_ptr<const Context>;
using CancelFunc = std::function<void()>;
// A cancel that says why: the cause becomes the context's error.
using CancelCauseFunc = std::function<void(Error cause)>;

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The root: never stops, no deadline, no values.
  static Ctx Background();

  // Fires when the context is cancelled or its deadline passes. Callbacks
  // registered on it run on the cancelling thread: they must only signal.
  std::stop_token StopToken() const;
  bool Done() const;
  // kCancelled, kDeadlineExceeded or the cause of a WithCancelCause cancel
  // once stopped (the first cause wins; a child takes its parent's).
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const { return deadline_; }

  // The value stored under key here or in an ancestor, or null.
  const std::any* Value(std::string_view key) const;
  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  struct State;  // shared stop state; defined in context.cpp

 private:
  friend std::pair<Ctx, CancelCauseFunc> WithCancelCause(const Ctx&);
  friend std::pair<Ctx, CancelFunc> WithDeadline(const Ctx&, TimePoint);
  friend Ctx WithValue(const Ctx&, std::string, std::any);
  friend Ctx WithoutCancel(const Ctx&);

  Ctx parent_;
  std::shared_ptr<State> state_;
  std::optional<TimePoint> deadline_;
  std::string key_;
  std::any value_;
  bool has_value_ = false;
};

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
// As WithCancel, but the cancel takes the cause that Err() then gives, here
// and in every child. A cause should wrap kCancelled (Error::WithIdentity
// with kCancelled as its cause), so that Is(err, kCancelled) holds for it as
// for any cancellation.
std::pair<Ctx, CancelCauseFunc> WithCancelCause(const Ctx& parent);
std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Context::TimePoint deadline);
std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, std::chrono::nanoseconds timeout);
Ctx WithValue(const Ctx& parent, std::string key, std::any value);
// Keeps the parent's values but never stops: for reports that must outlive a stop.
Ctx WithoutCancel(const Ctx& parent);

// Waits for d or until ctx stops; the context's error when it stopped first.
Status SleepFor(const Ctx& ctx, std::chrono::nanoseconds d);

}  // namespace ferrovane::base
