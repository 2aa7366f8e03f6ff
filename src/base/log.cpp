#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include "base/text.h"

namespace ferrovane::base {
namespace {

struct Logger {
  std::mutex mu;
  LogTee tee;
  std::function<void(std::string_view)> sink;
};

// Never destroyed: threads may still log while the process exits.
Logger& TheLogger() {
  static auto* logger = new Logger();
  return *logger;
}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;  // a signal before anything was written
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void SetLogTee(LogTee tee) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  l.tee = std::move(tee);
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  l.sink = std::move(sink);
}

std::string LogPrefix() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

void Log(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = LogPrefix();
  // A message may quote outside text: one call is one line, whatever it holds.
  line += OneLine(message, kMaxLogLineBytes - line.size() - 1);
  line += '\n';
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  if (l.sink) {
    l.sink(line);
  } else {
    WriteStderr(line);
  }
  if (l.tee) l.tee(line);
}

}  // namespace ferrovane::base
