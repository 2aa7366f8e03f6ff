#pragma once
// The process-wide logger: one lock, the local "YYYY/MM/DD HH:MM:SS " prefix,
// one write to standard error, then the tee (the status store's log ring).

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace ferrovane::base {

// Receives every line exactly as written to standard error (prefix and
// trailing line feed included), under the logger's lock.
using LogTee = std::function<void(std::string_view)>;

// Installs (or, with an empty function, removes) the tee.
void SetLogTee(LogTee tee);
// Replaces standard error as the first destination (tests); empty restores it.
void SetLogSink(std::function<void(std::string_view)> sink);

// Logs one message as one line: a trailing line feed is dropped, the rest is
// escaped and cut as base::OneLine does, so that the whole line, prefix and
// line feed included, is at most kMaxLogLineBytes (text.h) long; then one line
// feed ends it.
void Log(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// "YYYY/MM/DD HH:MM:SS " in the local time zone, for now.
std::string LogPrefix();

}  // namespace ferrovane::base
