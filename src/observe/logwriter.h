#pragma once
// The log tee: the logger's second output, behind standard error. It cuts
// each block the logger writes into lines and appends every non-blank line,
// trimmed, to the status store's log ring.
//
//   base::SetLogTee(observe::LogWriter{state.get()});

#include <cstddef>
#include <string_view>

namespace ferrovane::observe {

class State;

struct LogWriter {
  // Not owned; may be null, and then every write is swallowed.
  State* state = nullptr;

  // Always the full length of the input: the tee never fails and never
  // reports a short write, so it can never make the logger report an error.
  // Has no lock of its own: the logger calls it one block at a time.
  std::size_t Write(std::string_view bytes) const;

  // So a LogWriter can be installed directly as the logger's tee.
  void operator()(std::string_view block) const { Write(block); }
};

}  // namespace ferrovane::observe
