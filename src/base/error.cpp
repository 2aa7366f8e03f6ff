/*
 * Builds errors as chains of shared nodes: each constructor makes a fresh node, and Wrap and
 * WithIdentity link the given error's node as their cause. Is walks that chain through Cause,
 * comparing sentinel addresses.
 */
#include "base/error.h"

namespace ferrovane::base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) { node_->message = std::move(message); }

Error::Error(const Sentinel& sentinel) : node_(std::make_shared<Node>()) {
  node_->message = std::string(sentinel.text);
  node_->identity = &sentinel;
}

// For example, Wrap("open", Error("x")) gives "open: x", and Is still finds any identity on the
// cause.
Error Error::Wrap(std::string_view prefix, Error cause) {
  Error e(std::string(prefix) + ": " + cause.Message());
  e.node_->cause = std::move(cause.node_);
  return e;
}

Error Error::WithIdentity(const Sentinel& sentinel, std::string message, std::optional<Error> cause) {
  Error e(message.empty() ? std::string(sentinel.text) : std::move(message));
  e.node_->identity = &sentinel;
  if (cause) e.node_->cause = std::move(cause->node_);
  return e;
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  // The chain is immutable once built, so sharing the node is safe.
  return Error(std::const_pointer_cast<Node>(node_->cause));
}

bool Is(const Error& error, const Sentinel& sentinel) {
  // The walk stops at the first node with this address. Text is never compared, so equal-text
  // sentinels stay distinct.
  for (std::optional<Error> e = error; e; e = e->Cause()) {
    if (e->Identity() == &sentinel) return true;
  }
  return false;
}

// An empty optional is never any sentinel.
bool Is(const std::optional<Error>& error, const Sentinel& sentinel) { return error && Is(*error, sentinel); }

}  // namespace ferrovane::base
