#pragma once
// What a rate-limited transfer costs: CPU time and wake-ups (voluntary
// context switches: each time the transfer blocked and was woken), for the
// limiter rows of http_bench and dcc_bench, and curl --limit-rate at the same
// rate as the reference beside them.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// The rates the limiter rows run at, in bytes per second.
inline const std::vector<std::int64_t>& LimitRates() {
  static const std::vector<std::int64_t> rates = {1 << 10, 100 << 10, 1 << 20, 10 << 20, 50 << 20};
  return rates;
}

// "1 KiB/s", "10 MiB/s".
inline std::string RateLabel(std::int64_t bytes_per_sec) {
  if (bytes_per_sec >= (1 << 20) && bytes_per_sec % (1 << 20) == 0) {
    return std::to_string(bytes_per_sec >> 20) + " MiB/s";
  }
  if (bytes_per_sec % 1024 == 0) return std::to_string(bytes_per_sec >> 10) + " KiB/s";
  return std::to_string(bytes_per_sec) + " B/s";
}

struct Usage {
  double cpu_s = 0;  // user + system
  long nvcsw = 0;    // voluntary context switches
};

inline Usage UsageOf(const rusage& ru) {
  return {static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
          ru.ru_nvcsw};
}

// The calling thread's usage so far (the process's where the system counts
// no threads), so that a bench program's own helpers (a sampler) are left out.
inline Usage ThreadUsage() {
  rusage ru{};
#ifdef RUSAGE_THREAD
  ::getrusage(RUSAGE_THREAD, &ru);
#else
  ::getrusage(RUSAGE_SELF, &ru);
#endif
  return UsageOf(ru);
}

// "cpu_s=... nvcsw=..." for what was used between two readings.
inline std::string UsageFields(const Usage& before, const Usage& after) {
  char line[96];
  std::snprintf(line, sizeof line, "cpu_s=%.4f nvcsw=%ld", after.cpu_s - before.cpu_s, after.nvcsw - before.nvcsw);
  return line;
}

struct CurlRun {
  double wall_s = 0;
  Usage usage;
  std::int64_t bytes = 0;  // what reached the file
  bool started = false;
};

// curl fetching url into dest at rate bytes per second for `seconds` (it is
// stopped by its own --max-time); the usage is the whole curl process's.
inline CurlRun CurlLimited(const std::string& url, std::int64_t rate, double seconds, const std::string& dest) {
  CurlRun run;
  const std::string rate_arg = std::to_string(rate);
  const std::string max_time = std::to_string(seconds);
  std::vector<std::string> args = {"curl", "-s", "--limit-rate", rate_arg, "--max-time", max_time, "-o", dest, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  run.started = true;
  run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.usage = UsageOf(ru);
  struct stat st{};
  if (::stat(dest.c_str(), &st) == 0) run.bytes = static_cast<std::int64_t>(st.st_size);
  ::unlink(dest.c_str());
  return run;
}

}  // namespace bench
