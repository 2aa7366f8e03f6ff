/*
 * Redirects the process log to a sink that appends each block to text_ and to lines_ under mu_;
 * the destructor installs an empty sink in its place.
 */
#include "support/log_capture.h"

#include "base/log.h"

namespace ferrovane::testing {

LogCapture::LogCapture() {
  base::SetLogSink([this](std::string_view block) {
    std::lock_guard lock(mu_);
    text_ += block;
    // Blocks shorter than 20 characters are kept whole.
    std::string line(block);
    if (line.size() >= 20) line.erase(0, 20);  // "YYYY/MM/DD HH:MM:SS "
    while (!line.empty() && line.back() == '\n') line.pop_back();
    lines_.push_back(std::move(line));
  });
}

LogCapture::~LogCapture() { base::SetLogSink({}); }

std::string LogCapture::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Matching(std::string_view prefix) const {
  std::vector<std::string> out;
  // Copies the lines under the lock first, then filters them without holding it.
  for (const std::string& l : Lines()) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

}  // namespace ferrovane::testing
