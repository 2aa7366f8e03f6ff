// Compares the agent's HTTP transfer with curl, wget and aria2c (one
// connection) on loopback: a file of random bytes served by nginx from tmpfs
// is fetched into tmpfs and onto the disk, the tools alternating run by run;
// medians of wall time, user+system CPU and peak RSS per tool (rusage of the
// child process). Then the agent alone on a 100 MiB file (memory stays
// flat), and its limiter at 1 KiB/s to 50 MiB/s for 5 s each (--limit-seconds),
// with its CPU time and wake-ups beside curl --limit-rate at the same rate.
//
//   http_bench [--runs N] [--mib SIZE] [--tmpfs DIR] [--disk DIR] [--fetch PATH]
//              [--no-limiter | --limiter-only] [--limit-seconds S] [--keep]
//
// nginx, curl, wget and aria2c must be installed; http_fetch is looked for
// beside this program unless --fetch names it.

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "limited.h"
#include "support/nginx.h"

// posix_spawnp is handed this process's environment, so each tool sees the same PATH and settings
// as the bench itself.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The result of one child run; a spawn that fails leaves every figure at zero and ok false.
struct Run {
  double wall_s = 0;
  double cpu_s = 0;
  double rss_mib = 0;
  std::string out;  // the child's standard output
  bool ok = false;
};

// Runs argv, waits, and takes the child's own resource usage.
Run Spawn(const std::vector<std::string>& args) {
  Run r;
  // One output file per bench process, named by its pid, reused by every Spawn: runs are
  // sequential and O_TRUNC clears the previous child's text.
  const fs::path out_file = fs::temp_directory_path() / fmt::format("http_bench_out_{}", ::getpid());
  std::vector<char*> argv;
  // posix_spawnp takes char* const*, so the strings are borrowed; they stay alive because `args`
  // outlives the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes to the file (http_fetch prints its key=value line there); standard
  // error is inherited, so tool errors show on the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard input is /dev/null so no tool can block waiting for input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // The clock starts before the spawn, so wall time includes process start-up, as it would for a
  // user.
  const auto start = Clock::now();
  // A tool missing from PATH lands here: ok stays false and `out` empty, which Compare counts as a
  // failure.
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return r;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  // Seconds and microseconds are summed separately: user 1.5 s plus system 0.7 s gives 1 +
  // 1200000/1e6 = 2.2 s.
  r.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // For example ru_maxrss 20480 KiB becomes 20.0 MiB.
  r.rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
  // A child killed by a signal is not WIFEXITED and so counts as failed.
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  FILE* f = std::fopen(out_file.c_str(), "rb");
  if (f) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
    std::fclose(f);
  }
  fs::remove(out_file);
  return r;
}

// A file of pseudo-random bytes (xorshift: incompressible, fast to make).
void MakeRandomFile(const fs::path& p, std::size_t size) {
  // A file already of the requested size is reused as it is; with --keep this skips regenerating
  // large sources between invocations.
  if (fs::exists(p) && fs::file_size(p) == size) return;
  FILE* f = std::fopen(p.c_str(), "wb");
  // 8192 words, 64 KiB, static so the buffer is not on the stack; the whole block is regenerated
  // each pass.
  static std::uint64_t block[1 << 13];
  // A fixed seed makes the bytes the same on every run, so a reused file matches a freshly made
  // one.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::size_t done = 0; done < size;) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    // The last block may be cut short: 1000 bytes past a 64 KiB boundary writes just 1000 of the
    // block.
    const std::size_t n = std::min(size - done, sizeof block);
    std::fwrite(block, 1, n, f);
    done += n;
  }
  std::fclose(f);
}

// Compared by reading in small blocks: mapping the files would raise this
// process's peak RSS, which a child started by posix_spawn then reports as
// its own.
bool SameContent(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Files of different sizes, or one whose size cannot be read, count as different without reading
  // any bytes.
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  FILE* fa = std::fopen(a.c_str(), "rb");
  FILE* fb = std::fopen(b.c_str(), "rb");
  // If either file fails to open, the loop is skipped and the result is false.
  bool same = fa && fb;
  static char ba[1 << 16], bb[1 << 16];
  while (same) {
    const std::size_t na = std::fread(ba, 1, sizeof ba, fa);
    const std::size_t nb = std::fread(bb, 1, sizeof bb, fb);
    same = na == nb && std::memcmp(ba, bb, na) == 0;
    // Equal sizes mean both reads reach zero on the same pass, which ends the loop with `same`
    // still true.
    if (na == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

// Takes a copy so sorting leaves the caller's samples alone; {3,1,2} gives 2, {4,1,3,2} gives
// (2+3)/2 = 2.5, and no samples give 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A tool's name and a function building its command line from the agent's binary path, the URL and
// the destination; the captureless lambdas below convert to this pointer.
struct Tool {
  std::string name;
  std::vector<std::string> (*args)(const std::string& fetch, const std::string& url, const fs::path& dest);
};

const std::vector<Tool>& Tools() {
  static const std::vector<Tool> tools = {
      {"ferrovane",
       [](const std::string& fetch, const std::string& url, const fs::path& dest) {
         // The agent's binary takes URL and destination as positionals, the same form http_fetch
         // parses.
         return std::vector<std::string>{fetch, url, dest.string()};
       }},
      {"curl",
       [](const std::string&, const std::string& url, const fs::path& dest) {
         return std::vector<std::string>{"curl", "-sS", "-o", dest.string(), url};
       }},
      {"wget",
       [](const std::string&, const std::string& url, const fs::path& dest) {
         return std::vector<std::string>{"wget", "-q", "-O", dest.string(), url};
       }},
      {"aria2c",
       [](const std::string&, const std::string& url, const fs::path& dest) {
         // aria2c takes the folder and the name separately; one connection and one split match the
         // other tools, and overwrite without renaming makes it write exactly to `dest` so
         // SameContent checks the right file.
         return std::vector<std::string>{"aria2c",
                                         "-q",
                                         "-x1",
                                         "-s1",
                                         "--file-allocation=none",
                                         "--allow-overwrite=true",
                                         "--auto-file-renaming=false",
                                         "--console-log-level=error",
                                         "-d",
                                         dest.parent_path().string(),
                                         "-o",
                                         dest.filename().string(),
                                         url};
       }},
  };
  return tools;
}

// Removes the destination and the side files the tools may leave, ignoring missing ones; sync then
// flushes pending writes so one tool's write-back is not timed inside the next tool's run.
void Clean(const fs::path& dest) {
  std::error_code ec;
  for (const char* suffix : {"", ".part", ".part.meta.json", ".aria2"}) fs::remove(dest.string() + suffix, ec);
  ::sync();
}

// Only successful runs add samples; failed ones only raise `failures`, so medians cover good runs
// alone.
struct Stats {
  std::vector<double> wall, cpu, rss;
  int failures = 0;
};

void Compare(const std::string& label, const std::string& url, const fs::path& source, const fs::path& dir, int runs,
             const std::string& fetch, const std::vector<std::string>& only = {}) {
  std::map<std::string, Stats> stats;
  std::vector<const Tool*> tools;
  for (const auto& t : Tools()) {
    // An empty `only` keeps every tool; otherwise Tools() order is kept, filtered to the named
    // ones.
    if (only.empty() || std::find(only.begin(), only.end(), t.name) != only.end()) tools.push_back(&t);
  }
  const fs::path dest = dir / "bench-download.bin";
  for (int run = 0; run < runs; ++run) {
    // Rotate the order so that no tool always runs first or after the same one.
    for (std::size_t k = 0; k < tools.size(); ++k) {
      // With four tools, run 1 starts at index 1: order 1, 2, 3, 0; run 2 gives 2, 3, 0, 1.
      const Tool& t = *tools[(k + static_cast<std::size_t>(run)) % tools.size()];
      Clean(dest);
      Run r = Spawn(t.args(fetch, url, dest));
      // A zero exit status is not enough: the file must match the source byte for byte.
      const bool ok = r.ok && SameContent(dest, source);
      Stats& s = stats[t.name];
      if (!ok) {
        ++s.failures;
        // r.out holds only the child's standard output; its standard error has already gone to the
        // terminal.
        std::fprintf(stderr, "%s run %d failed: %s\n", t.name.c_str(), run, r.out.c_str());
      } else {
        s.wall.push_back(r.wall_s);
        s.cpu.push_back(r.cpu_s);
        s.rss.push_back(r.rss_mib);
      }
      // Per-run lines go to stderr, so stdout carries only the markdown tables.
      std::fprintf(stderr, "  %-8s %-10s run %d: wall %.3f s, cpu %.3f s, rss %.1f MiB%s\n", label.c_str(),
                   t.name.c_str(), run + 1, r.wall_s, r.cpu_s, r.rss_mib, ok ? "" : " FAILED");
    }
  }
  Clean(dest);
  // If curl is not among the tools or never succeeded, this entry is empty and the ratio columns
  // print "-".
  const Stats& base = stats["curl"];
  std::printf("\n%s (%d runs, medians)\n\n", label.c_str(), runs);
  std::printf("| tool | wall s | CPU s (user+sys) | peak RSS MiB | wall vs curl | CPU vs curl | failures |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const Tool* t : tools) {
    const Stats& s = stats[t->name];
    const double w = Median(s.wall), c = Median(s.cpu), m = Median(s.rss);
    std::string vs_w = "-", vs_c = "-";
    if (!base.wall.empty()) {
      // Ratios of medians: 1.2 s against curl's 1.5 s prints 0.800x.
      vs_w = fmt::format("{:.3f}x", w / Median(base.wall));
      vs_c = fmt::format("{:.3f}x", c / Median(base.cpu));
    }
    std::printf("| %s | %.3f | %.3f | %.1f | %s | %s | %d |\n", t->name.c_str(), w, c, m, vs_w.c_str(), vs_c.c_str(),
                s.failures);
  }
  std::fflush(stdout);
}

// Returns the text after the first "key=" up to the next space or newline, or to the end of the
// output; a missing key gives nullopt.
std::optional<std::string> Field(const std::string& out, const std::string& key) {
  const auto at = out.find(key + "=");
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + key.size() + 1;
  return out.substr(start, out.find_first_of(" \n", start) - start);
}

// "1.000 MiB/s", "1.00 KiB/s".
std::string RateText(double bytes_per_sec) {
  // 524288 B/s prints "512.00 KiB/s"; 2097152 B/s prints "2.000 MiB/s".
  if (bytes_per_sec >= 1 << 20) return fmt::format("{:.3f} MiB/s", bytes_per_sec / (1 << 20));
  return fmt::format("{:.2f} KiB/s", bytes_per_sec / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::size_t mib = 1024;
  fs::path tmpfs = "/dev/shm";
  fs::path disk = fs::temp_directory_path();
  // By default the agent's fetcher is the http_fetch next to this binary.
  std::string fetch = (fs::path(argv[0]).parent_path() / "http_fetch").string();
  bool limiter = true;
  bool compare = true;
  double limit_seconds = 5;
  bool keep = false;
  bench::Args args(argc, argv,
                   "http_bench [--runs N] [--mib SIZE] [--tmpfs DIR] [--disk DIR] [--fetch PATH]\n"
                   "                  [--no-limiter | --limiter-only] [--limit-seconds S] [--keep]");
  while (args.Next()) {
    if (args.Is("--runs"))
      runs = static_cast<int>(args.Int(1));
    else if (args.Is("--mib"))
      mib = static_cast<std::size_t>(args.Int(1));
    else if (args.Is("--tmpfs"))
      tmpfs = args.Value();
    else if (args.Is("--disk"))
      disk = args.Value();
    else if (args.Is("--fetch"))
      fetch = args.Value();
    else if (args.Is("--no-limiter"))
      limiter = false;
    else if (args.Is("--limiter-only"))
      compare = false;
    else if (args.Is("--limit-seconds"))
      limit_seconds = args.Positive();
    else if (args.Is("--keep"))
      keep = true;  // keep the source files for the next run
    else
      args.Unknown();
  }

  // Sources live on tmpfs so nginx serves them from memory and disk reads do not enter the
  // timings.
  const fs::path src = tmpfs / "ferrovane-bench-src";
  const fs::path tmpfs_out = tmpfs / "ferrovane-bench-out";
  const fs::path disk_out = disk / "ferrovane-bench-out";
  fs::create_directories(src);
  fs::create_directories(tmpfs_out);
  fs::create_directories(disk_out);
  std::fprintf(stderr, "making test files in %s\n", src.c_str());
  // The size in MiB is shifted into bytes: the default 1024 gives a 1 GiB file.
  MakeRandomFile(src / "big.bin", mib << 20);
  // The 100 MiB file is made whatever --mib says, since the third comparison always uses it.
  MakeRandomFile(src / "100m.bin", std::size_t{100} << 20);

  auto nginx =
      ferrovane::testing::Nginx::Start({.root = src, .extra_locations = "", .tls = false, .access_log = false});
  if (!nginx) {
    std::fprintf(stderr, "nginx: %s\n", nginx.error().Message().c_str());
    return 1;
  }
  const std::string base = (*nginx)->BaseUrl();
  std::printf("# HTTP transfer on loopback: nginx %s, file %zu MiB of random bytes served from %s\n", base.c_str(), mib,
              src.c_str());

  if (compare) {
    Compare(fmt::format("{} MiB into tmpfs ({})", mib, tmpfs_out.string()), base + "/big.bin", src / "big.bin",
            tmpfs_out, runs, fetch);
    Compare(fmt::format("{} MiB onto the disk ({})", mib, disk_out.string()), base + "/big.bin", src / "big.bin",
            disk_out, runs, fetch);
    // Only the agent and curl run on the smaller file.
    Compare("100 MiB into tmpfs", base + "/100m.bin", src / "100m.bin", tmpfs_out, runs, fetch, {"ferrovane", "curl"});
  }

  if (limiter) {
    std::printf("\nLimiter, %.0f s at each rate, beside curl --limit-rate (the bucket starts full: one second's worth "
                "passes at once). CPU and wake-ups (voluntary context switches) per second of transfer: the agent's "
                "transfer thread, the whole curl process.\n\n",
                limit_seconds);
    std::printf(
        "| limit | achieved | vs limit | after the first second | largest 1 s window | CPU %% of a core | wake-ups/s "
        "| curl achieved | curl CPU %% of a core | curl wake-ups/s |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::int64_t r : bench::LimitRates()) {
      const fs::path dest = tmpfs_out / "limited.bin";
      Clean(dest);
      // --seconds makes http_fetch cancel at the deadline and print the rate, window and usage
      // fields read below.
      Run run = Spawn({fetch, base + "/big.bin", dest.string(), "--rate", std::to_string(r), "--seconds",
                       fmt::format("{}", limit_seconds)});
      Clean(dest);
      const bench::CurlRun curl = bench::CurlLimited(base + "/big.bin", r, limit_seconds, dest.string());
      Clean(dest);
      const double limit = static_cast<double>(r);
      // A field missing from the agent's line reads as 0, so a failed run shows 0 achieved and
      // -100 % against the limit.
      const auto num = [&](const char* key) { return std::atof(Field(run.out, key).value_or("0").c_str()); };
      const double achieved = num("rate_Bps"), steady = num("after_first_s_Bps"), window = num("max_1s_window_B");
      // Falls back to the planned duration when wall_s is absent or zero, so the per-second
      // figures never divide by zero.
      const double wall = num("wall_s") > 0 ? num("wall_s") : limit_seconds;
      // The window column is the largest one-second count over the limit: 2 MiB in one second at a
      // 1 MiB/s limit prints 2.00x, the full bucket passing at once.
      std::printf("| %s | %s | %+.1f %% | %s (%+.2f %%) | %.2fx | %.2f %% | %.0f | %s | %.2f %% | %.0f |\n",
                  bench::RateLabel(r).c_str(), RateText(achieved).c_str(), (achieved / limit - 1) * 100,
                  RateText(steady).c_str(), (steady / limit - 1) * 100, window / limit, num("cpu_s") / wall * 100,
                  num("nvcsw") / wall, RateText(static_cast<double>(curl.bytes) / curl.wall_s).c_str(),
                  curl.usage.cpu_s / curl.wall_s * 100, static_cast<double>(curl.usage.nvcsw) / curl.wall_s);
      std::fflush(stdout);
    }
  }
  // The nginx handle is released before the directory it serves is removed.
  nginx->reset();
  std::error_code ec;
  fs::remove_all(tmpfs_out, ec);
  fs::remove_all(disk_out, ec);
  // With --keep the sources stay, so the next invocation's MakeRandomFile finds them at the right
  // size and skips writing them.
  if (!keep) fs::remove_all(src, ec);
  return 0;
}
