#pragma once
// Captures the process log while alive, in place of standard error.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written, exactly as standard error would have received it.
  std::string Text() const;
  // One entry a message, without the "YYYY/MM/DD HH:MM:SS " prefix and the
  // trailing line feeds.
  std::vector<std::string> Lines() const;
  // The messages that begin with prefix.
  std::vector<std::string> Matching(std::string_view prefix) const;

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::vector<std::string> lines_;
};

}  // namespace ferrovane::testing
