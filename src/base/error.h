#pragma once
// Errors as values: a message, an optional identity (a process-wide sentinel),
// an optional typed payload (an error kind such as a revocation answer), and
// an optional cause. Results are std::expected<T, Error>.

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ferrovane::base {

// A process-wide error value recognised by identity, never by text.
// Declare as `inline const Sentinel kSomething{"text"};` and compare by address.
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  // A plain error with this text.
  explicit Error(std::string message);
  // The sentinel's own error value.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor): sentinels are errors

  // "prefix: <cause text>", keeping the cause in the chain.
  static Error Wrap(std::string_view prefix, Error cause);
  // A sentinel error whose text is given here (the sentinel's text when empty),
  // optionally wrapping a cause; used where a kind must be findable by identity.
  static Error WithIdentity(const Sentinel& sentinel, std::string message,
                            std::optional<Error> cause = std::nullopt);
  // An error kind carrying a typed value: found with Find<T>() along the chain.
  template <class T>
  static Error Typed(T value, std::string message, std::optional<Error> cause = std::nullopt) {
    Error e(std::move(message));
    e.node_->payload = std::move(value);
    if (cause) e.node_->cause = cause->node_;
    return e;
  }

  const std::string& Message() const { return node_->message; }
  const Sentinel* Identity() const { return node_->identity; }
  // The wrapped cause, if any.
  std::optional<Error> Cause() const;
  // The typed value of this node (not the chain), if it holds a T.
  template <class T>
  const T* As() const {
    return std::any_cast<T>(&node_->payload);
  }

 private:
  struct Node {
    std::string message;
    const Sentinel* identity = nullptr;
    std::any payload;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

// True when the error or any cause in its chain has this identity.
bool Is(const Error& error, const Sentinel& sentinel);
bool Is(const std::optional<Error>& error, const Sentinel& sentinel);

// The first typed value T along the chain, or null.
template <class T>
const T* Find(const Error& error) {
  for (std::optional<Error> e = error; e; e = e->Cause()) {
    if (const T* v = e->As<T>()) return v;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace ferrovane::base
