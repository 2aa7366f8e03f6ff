// Compares the agent's DCC receive with socat and nc receiving the same
// stream into the same folder, on loopback, from two senders: dcc_serve
// (serves from memory, never waits for acknowledgements) and a real iroffer
// bot on a local ngircd (it sends without waiting too, but closes only after
// the final acknowledgement, which socat and nc never send: for those the run
// ends when the file is complete on disk and the tool is then stopped).
// Receivers alternate run by run; medians of wall time (spawn to complete
// file), user+system CPU and peak RSS of the receiving process. Last, the
// agent's whole IRC/XDCC transfer from iroffer (the IRC dialogue included).
// Then the receive limited to 1 KiB/s to 50 MiB/s for 5 s each
// (--limit-seconds), with its CPU time and wake-ups beside curl --limit-rate
// at the same rate over HTTP from nginx.
//
//   dcc_bench [--runs N] [--mib SIZE] [--dir DIR] [--src-dir DIR] [--bin DIR] [--no-iroffer]
//             [--no-limiter | --limiter-only] [--limit-seconds S]
//
// DIR receives the files (default: the temp folder); the bot's source file is
// made in --src-dir (default /dev/shm). dcc_serve and dcc_fetch are looked
// for in --bin (default: beside this program).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/net.h"
#include "base/text.h"
#include "download/dcc.h"
#include "args.h"
#include "limited.h"
#include "support/iroffer.h"
#include "support/nginx.h"
#include "support/ngircd.h"

// Both posix_spawn and posix_spawnp below pass this process's own environment on, so dcc_serve and
// the receivers see the bench's PATH.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace ferrovane;
using namespace std::chrono_literals;

namespace {

// One timed receive: wall seconds from spawn until the file was complete, CPU seconds of the
// reaped child, and peak resident memory in MiB. ok is later also cleared by the caller when the
// file on disk has the wrong size.
struct Sample {
  double wall_s = 0;
  double cpu_s = 0;
  double rss_mib = 0;
  bool ok = false;
};

// Returns -1 when stat fails, so a file that does not exist yet never counts as complete against a
// size of at least 1 MiB.
std::int64_t FileSize(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// The tool is on the PATH or in /usr/sbin (where ngircd lives).
bool Installed(const std::string& tool) {
  // /usr/sbin is appended after PATH; an unset PATH leaves ":/usr/sbin", whose empty first part is
  // skipped. The loop runs while start <= size so that the last part, which has no ':' after it,
  // is read too.
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && ::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The process's own peak resident set so far (VmHWM), in KiB; 0 when
// unknown. rusage cannot tell: a spawned child inherits its parent's peak.
long PeakRssKiB(pid_t pid) {
  // atol skips the spaces after "VmHWM:" and stops at " kB". Once the child has been reaped the
  // file is gone and this returns 0, which the caller's max ignores.
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Runs argv (stdout to out_file, or /dev/null) and times it until `size`
// bytes are in one of the watched files, or until it exits. With
// stop_when_full the process is stopped once the file is complete.
Sample Measure(const std::vector<std::string>& args, const std::string& out_file,
               const std::vector<fs::path>& watch, std::int64_t size, bool stop_when_full) {
  // Polls every 0.5 ms: samples VmHWM at most every 5 ms, reaps the child without blocking, and
  // records the first moment a watched file reaches size. Wall time ends at that moment, not at
  // exit.
  Sample s;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // For nc the file is standard output itself, truncated here; every receiver gets /dev/null as
  // standard input.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.empty() ? "/dev/null" : out_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const auto start = Clock::now();
  // posix_spawnp searches PATH, so "socat" and "nc" can be given without a folder.
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn gives a zero Sample with ok false, so its run is dropped from the table.
  if (rc != 0) return s;
  std::optional<Clock::time_point> full;
  int status = 0;
  rusage ru{};
  long peak_kib = 0;
  // Starting at the spawn time makes the first pass sample memory at once.
  auto next_peek = start;
  for (;;) {
    auto now = Clock::now();
    if (now >= next_peek) {
      // Sampled before the exit check, so the last sample is a late one.
      peak_kib = std::max(peak_kib, PeakRssKiB(pid));
      next_peek = now + 5ms;
    }
    // WNOHANG returns 0 while the child runs; once it is reaped, ru holds the child's own CPU
    // times.
    pid_t r = ::wait4(pid, &status, WNOHANG, &ru);
    now = Clock::now();
    // Either name counts, so a receiver that writes into dest.part still ends the timing when that
    // file reaches size.
    if (!full) {
      for (const auto& w : watch) {
        if (FileSize(w) >= size) full = now;
      }
    }
    // If no file ever became complete, the exit time ends the timing. A reference stopped on
    // purpose counts as ok even though SIGTERM gives no zero exit status.
    if (r == pid) {
      if (!full) full = now;
      s.ok = (WIFEXITED(status) && WEXITSTATUS(status) == 0) || stop_when_full;
      break;
    }
    // SIGTERM is sent again on every pass until the child is reaped.
    if (full && stop_when_full) ::kill(pid, SIGTERM);
    // After 300 s the child is killed; it then exits without status 0, so the run fails unless it
    // was a reference being stopped.
    if (now - start > 300s) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(500us);
  }
  // full is always set before the loop breaks, so the dereference has a value.
  s.wall_s = std::chrono::duration<double>(*full - start).count();
  // Microseconds are added before dividing, so a sum above one million still converts correctly,
  // e.g. 0.7 s + 0.6 s gives 1.3 s.
  s.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // ru_maxrss is in KiB on Linux and is used only when no VmHWM sample was read.
  s.rss_mib = static_cast<double>(peak_kib > 0 ? peak_kib : ru.ru_maxrss) / 1024.0;
  return s;
}

// Sorts a copy; an even count averages the middle two, e.g. {3,1,4,2} gives (2+3)/2 = 2.5. Empty
// gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A quick content fingerprint (FNV-1a over 64-bit words).
std::uint64_t Fingerprint(const fs::path& p) {
  // Reads 1 MiB at a time; gcount covers the short last read, and each byte is mixed in by xor,
  // then multiply.
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  std::uint64_t h = 1469598103934665603ull;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::size_t n = static_cast<std::size_t>(in.gcount());
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
  }
  return h;
}

// reference marks socat and nc: only they are stopped once the file is complete and only they set
// the "vs best reference" baseline.
struct Receiver {
  std::string name;
  bool reference;
  // Arguments for the DCC at port, writing dest.
  std::function<std::vector<std::string>(int port, std::int64_t size, const fs::path& dest)> args;
  bool stdout_is_file = false;  // nc writes the stream to standard output
};

// One row per scenario and receiver; samples keeps only runs that ended ok.
struct Row {
  std::string scenario, receiver;
  std::vector<Sample> samples;
};

// The IRC side of the iroffer scenario: one registered connection that asks
// for the pack and hands back the offer.
class IrcDriver {
 public:
  // Registers with a 10 s dial timeout and reads until the 001 welcome reply; a connection that
  // closes first gives nothing.
  static std::optional<IrcDriver> Connect(int port) {
    auto conn = base::Dial(base::Context::Background(), "127.0.0.1", static_cast<std::uint16_t>(port),
                           {.timeout = 10s});
    if (!conn) return std::nullopt;
    IrcDriver d(std::move(*conn));
    d.Send("NICK benchdriver");
    d.Send("USER benchdriver 0 * :bench");
    for (;;) {
      auto line = d.Next();
      if (!line) return std::nullopt;
      if (line->find(" 001 ") != std::string::npos) break;
    }
    return d;
  }
  // Waits at most 60 s for an offer; lines without "DCC SEND" or that do not parse are skipped,
  // and the timeout is cancelled on both ways out.
  std::optional<download::dccOffer> Request(const std::string& bot, int pack) {
    Send(fmt::format("PRIVMSG {} :XDCC SEND {}", bot, pack));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    for (;;) {
      auto line = Next(ctx);
      if (!line) {
        cancel();
        return std::nullopt;
      }
      if (line->find("DCC SEND") == std::string::npos) continue;
      if (auto offer = download::parseDCCSendLine(*line)) {
        cancel();
        return *offer;
      }
    }
  }

 private:
  // reader_ keeps a reference to *conn_; both live on the heap, so moving the driver into the
  // optional keeps that reference valid.
  explicit IrcDriver(std::unique_ptr<base::Conn> c) : conn_(std::move(c)), reader_(std::make_unique<base::LineReader>(*conn_)) {}
  // IRC lines end in CR LF; a failed write is ignored and shows up as a missing reply.
  void Send(const std::string& line) {
    std::string wire = line + "\r\n";
    (void)conn_->Write(base::Context::Background(), std::span<const char>(wire));
  }
  // Answers PING itself so the server keeps the connection during long waits, and hands back the
  // trimmed line.
  std::optional<std::string> Next(const base::Ctx& ctx = base::Context::Background()) {
    for (;;) {
      auto line = reader_->ReadLine(ctx);
      if (!line) return std::nullopt;
      std::string t(base::TrimSpace(*line));
      if (t.starts_with("PING ")) {
        Send("PONG " + t.substr(5));
        continue;
      }
      return t;
    }
  }
  std::unique_ptr<base::Conn> conn_;
  std::unique_ptr<base::LineReader> reader_;
};

// Starts dcc_serve for `size` bytes a connection; its pid and port, or
// nothing when it did not start.
std::optional<std::pair<pid_t, int>> StartServe(const fs::path& bin, std::int64_t size) {
  // dcc_serve prints its port on standard output, which is the pipe's write end.
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string serve = (bin / "dcc_serve").string();
  std::string size_arg = std::to_string(size);
  char* sargv[] = {serve.data(), size_arg.data(), nullptr};
  pid_t spid = -1;
  const int rc = ::posix_spawn(&spid, sargv[0], &actions, nullptr, sargv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end is already closed, so the read below ends at end of file if dcc_serve
  // exits without printing.
  if (rc != 0) {
    ::close(out[0]);
    std::fprintf(stderr, "cannot start %s\n", serve.c_str());
    return std::nullopt;
  }
  char buf[32] = {};
  ssize_t n = ::read(out[0], buf, sizeof buf - 1);
  ::close(out[0]);
  // One read of at most 31 bytes; an empty read gives port 0.
  return std::make_pair(spid, n > 0 ? std::atoi(buf) : 0);
}

// Blocks until dcc_serve has exited.
void StopServe(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// A file of `size` pseudo-random bytes.
void MakeRandomFile(const fs::path& p, std::int64_t size) {
  // The 1 MiB block is refilled every round by an xorshift step per byte, keeping its low byte.
  // The last write is cut to what is left, e.g. 2.5 MiB writes 1, 1 and 0.5 MiB.
  std::ofstream f(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::int64_t done = 0; done < size; done += static_cast<std::int64_t>(block.size())) {
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    f.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(size - done, 1 << 20)));
  }
}

// Reads key=value from dcc_fetch's output line. A missing key gives "0"; the value ends at a
// space, a newline or the end of the text.
std::string Field(const std::string& out, const std::string& key) {
  const auto at = out.find(key + "=");
  if (at == std::string::npos) return "0";
  const auto start = at + key.size() + 1;
  return out.substr(start, out.find_first_of(" \n", start) - start);
}

// The agent's receive limited to each rate for `seconds` from dcc_serve,
// beside curl --limit-rate at the same rate fetching over HTTP from nginx.
void LimitedRows(const fs::path& bin, const fs::path& work, const fs::path& src_dir, double seconds) {
  // The stream must outlast the highest rate for the whole time plus 2 s, e.g. a last rate of 50
  // MiB/s and 5 s give 350 MiB.
  const std::int64_t top = bench::LimitRates().back();
  const auto size = static_cast<std::int64_t>(static_cast<double>(top) * (seconds + 2));
  auto serve = StartServe(bin, size);
  if (!serve) return;
  // The pid in the name keeps concurrent runs apart.
  const fs::path site = src_dir / fmt::format("ferrovane-dcc-bench-site-{}", ::getpid());
  fs::create_directories(site);
  MakeRandomFile(site / "limited.bin", size);
  // Without nginx the DCC columns are still measured and the curl columns show dashes.
  auto nginx = testing::Nginx::Start({.root = site, .extra_locations = "", .tls = false, .access_log = false});
  if (!nginx) std::fprintf(stderr, "nginx: %s (no curl column)\n", nginx.error().Message().c_str());

  std::printf("\nLimited DCC receive from the memory sender, %.0f s at each rate, beside curl --limit-rate over HTTP "
              "from nginx on loopback. CPU and wake-ups (voluntary context switches) per second of transfer: the "
              "agent's receiving thread, the whole curl process.\n\n",
              seconds);
  std::printf("| limit | achieved | after the first second | CPU %% of a core | wake-ups/s | curl achieved | curl CPU "
              "%% of a core | curl wake-ups/s |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  const fs::path dest = work / "limited.bin";
  const fs::path out = work / "limited.out";
  for (const std::int64_t r : bench::LimitRates()) {
    fs::remove(dest);
    fs::remove(dest.string() + ".part");
    // No watched file and no early stop, so Measure times dcc_fetch until it exits after its
    // --seconds; its result line goes to out.
    Measure({(bin / "dcc_fetch").string(), std::to_string(serve->second), std::to_string(size), dest.string(), "--rate",
             std::to_string(r), "--seconds", fmt::format("{}", seconds)},
            out.string(), {}, size, false);
    std::ifstream in(out);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(dest.string() + ".part");
    // Any key dcc_fetch did not print reads as 0.
    const auto num = [&](const char* key) { return std::atof(Field(line, key).c_str()); };
    const double limit = static_cast<double>(r);
    // Falls back to the requested seconds so the CPU and wake-up columns never divide by zero.
    const double wall = num("wall_s") > 0 ? num("wall_s") : seconds;
    std::string curl_cols = "| - | - | - |";
    if (nginx) {
      const bench::CurlRun curl = bench::CurlLimited((*nginx)->BaseUrl() + "/limited.bin", r, seconds, dest.string());
      curl_cols = fmt::format("| {:.2f} KiB/s | {:.2f} % | {:.0f} |",
                              static_cast<double>(curl.bytes) / curl.wall_s / 1024,
                              curl.usage.cpu_s / curl.wall_s * 100,
                              static_cast<double>(curl.usage.nvcsw) / curl.wall_s);
    }
    // The deviation is achieved / limit - 1, e.g. 1000 B/s at a 1024 B/s limit gives -2.3 %.
    std::printf("| %s | %.2f KiB/s (%+.1f %%) | %.2f KiB/s (%+.2f %%) | %.2f %% | %.0f %s\n",
                bench::RateLabel(r).c_str(), num("rate_Bps") / 1024, (num("rate_Bps") / limit - 1) * 100, num("after_first_s_Bps") / 1024,
                (num("after_first_s_Bps") / limit - 1) * 100, num("cpu_s") / wall * 100, num("nvcsw") / wall,
                curl_cols.c_str());
    std::fflush(stdout);
  }
  // nginx is stopped before its site folder is removed below.
  if (nginx) nginx->reset();
  StopServe(serve->first);
  std::error_code ec;
  fs::remove_all(site, ec);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::int64_t mib = 1024;
  fs::path dir = fs::temp_directory_path();
  // /dev/shm keeps the bot's source file in memory, so reading it does not add disk time to the
  // sender.
  fs::path src_dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  // By default dcc_serve and dcc_fetch are taken from the folder of the running program.
  fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  bool with_iroffer = true;
  bool compare = true;
  bool limiter = true;
  double limit_seconds = 5;
  bench::Args args(argc, argv,
                   "dcc_bench [--runs N] [--mib SIZE] [--dir DIR] [--src-dir DIR] [--bin DIR] [--no-iroffer]\n"
                   "                 [--no-limiter | --limiter-only] [--limit-seconds S]");
  while (args.Next()) {
    if (args.Is("--runs")) runs = static_cast<int>(args.Int(1));
    else if (args.Is("--mib")) mib = args.Int(1);
    else if (args.Is("--dir")) dir = args.Value();
    else if (args.Is("--src-dir")) src_dir = args.Value();
    else if (args.Is("--bin")) bin = args.Value();
    else if (args.Is("--no-iroffer")) with_iroffer = false;
    else if (args.Is("--no-limiter")) limiter = false;
    else if (args.Is("--limiter-only")) compare = false;
    else if (args.Is("--limit-seconds")) limit_seconds = args.Positive();
    else args.Unknown();
  }
  // Only the tools a chosen part needs are checked; --limiter-only needs none of these.
  std::vector<std::string> tools;
  if (compare) tools = {"socat", "nc"};
  if (compare && with_iroffer) tools.insert(tools.end(), {"ngircd", "iroffer"});
  for (const std::string& tool : tools) {
    if (!Installed(tool)) {
      std::fprintf(stderr, "dcc_bench: %s is missing (apt-get install socat netcat-openbsd ngircd iroffer)\n",
                   tool.c_str());
      return 1;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // E.g. the default 1024 MiB gives 1 GiB.
  const std::int64_t size = mib << 20;
  const fs::path work = dir / fmt::format("ferrovane-dcc-bench-{}", ::getpid());
  fs::create_directories(work);
  const fs::path dest = work / "received.bin";
  const std::string fetch = (bin / "dcc_fetch").string();

  // The order here is the starting order of the rotation in run_scenario.
  std::vector<Receiver> receivers = {
      {"agent (dccDownload)", false,
       [&](int port, std::int64_t n, const fs::path& d) {
         return std::vector<std::string>{fetch, std::to_string(port), std::to_string(n), d.string()};
       }},
      {"socat", true,
       [](int port, std::int64_t, const fs::path& d) {
         return std::vector<std::string>{"socat", "-u", fmt::format("TCP:127.0.0.1:{}", port),
                                         fmt::format("CREATE:{}", d.string())};
       }},
      {"nc", true,
       [](int port, std::int64_t, const fs::path&) {
         return std::vector<std::string>{"nc", "127.0.0.1", std::to_string(port)};
       },
       true},
  };

  std::vector<Row> rows;
  // Runs every receiver runs times against one sender; next_port supplies the port for each single
  // receive.
  auto run_scenario = [&](const std::string& scenario, bool stop_refs_when_full,
                          const std::function<std::optional<int>()>& next_port) {
    std::vector<Row> local;
    for (const auto& r : receivers) local.push_back({scenario, r.name, {}});
    std::map<std::string, std::uint64_t> prints;
    for (int run = 0; run < runs; ++run) {
      for (std::size_t k = 0; k < receivers.size(); ++k) {
        // Receiver (k + run) mod 3: run 0 goes agent, socat, nc; run 1 socat, nc, agent; so each
        // goes first once every three runs.
        const Receiver& r = receivers[(k + static_cast<std::size_t>(run)) % receivers.size()];
        fs::remove(dest);
        fs::remove(dest.string() + ".part");
        ::sync();
        auto port = next_port();
        // Returning here drops the whole scenario: local is never added to rows.
        if (!port) {
          std::fprintf(stderr, "%s: no offer\n", scenario.c_str());
          return;
        }
        Sample s = Measure(r.args(*port, size, dest), r.stdout_is_file ? dest.string() : "",
                           {dest, dest.string() + ".part"}, size, r.reference && stop_refs_when_full);
        std::int64_t got = FileSize(dest);
        if (got != size) s.ok = false;
        // Fingerprints come only from run 0, once per receiver that succeeded.
        if (s.ok && run == 0) prints[r.name] = Fingerprint(dest);
        std::fprintf(stderr, "%s / %s run %d: %.3f s, cpu %.3f s, rss %.1f MiB%s\n", scenario.c_str(),
                     r.name.c_str(), run + 1, s.wall_s, s.cpu_s, s.rss_mib, s.ok ? "" : " FAILED");
        for (auto& row : local) {
          if (row.receiver == r.name && s.ok) row.samples.push_back(s);
        }
      }
    }
    // Every fingerprint is compared with the one of the alphabetically first receiver.
    std::uint64_t first = prints.empty() ? 0 : prints.begin()->second;
    for (const auto& [name, fp] : prints) {
      if (fp != first) std::fprintf(stderr, "%s: %s received different bytes!\n", scenario.c_str(), name.c_str());
    }
    rows.insert(rows.end(), local.begin(), local.end());
  };

  // --limiter-only skips every comparison and prints only the limited table.
  if (!compare) {
    LimitedRows(bin, work, src_dir, limit_seconds);
    fs::remove_all(work);
    return 0;
  }

  // 1. The in-memory sender.
  if (auto serve = StartServe(bin, size)) {
    const int port = serve->second;
    // The memory sender keeps one port, so every receive connects to the same listener.
    run_scenario("memory sender", false, [port]() -> std::optional<int> { return port; });
    StopServe(serve->first);
  } else {
    return 1;
  }

  // 2. iroffer on ngircd.
  std::vector<Sample> full_xdcc;
  if (with_iroffer) {
    const fs::path src = src_dir / fmt::format("ferrovane-dcc-bench-src-{}.bin", ::getpid());
    MakeRandomFile(src, size);
    auto irc = testing::Ngircd::Start();
    if (!irc) {
      std::fprintf(stderr, "ngircd: %s\n", irc.error().Message().c_str());
    } else {
      testing::IrofferOptions bot;
      bot.irc_port = (*irc)->Port();
      bot.files = {src};
      auto iroffer = testing::Iroffer::Start(bot);
      if (!iroffer) {
        std::fprintf(stderr, "iroffer: %s\n", iroffer.error().Message().c_str());
      } else {
        auto driver = IrcDriver::Connect((*irc)->Port());
        if (driver) {
          run_scenario("iroffer", true, [&]() -> std::optional<int> {
            std::this_thread::sleep_for(1s);  // let the bot finish with the last transfer
            auto asked = Clock::now();
            auto offer = driver->Request((*iroffer)->Nick(), 1);
            if (!offer) return std::nullopt;
            std::fprintf(stderr, "iroffer: offer %.2f s after the request\n",
                         std::chrono::duration<double>(Clock::now() - asked).count());
            return static_cast<int>(offer->Port);
          });
        }
        // The whole transfer as the job runner calls it, IRC dialogue included.
        const std::string name = src.filename().string();
        // dcc_fetch --xdcc does the IRC dialogue itself, so its wall time includes the request and
        // the offer.
        for (int run = 0; run < runs; ++run) {
          fs::remove(dest);
          std::this_thread::sleep_for(1s);
          Sample s = Measure({fetch, "--xdcc", std::to_string((*irc)->Port()), (*iroffer)->Nick(), "1", name,
                              dest.string()},
                             "", {dest}, size, false);
          if (FileSize(dest) != size) s.ok = false;
          std::fprintf(stderr, "iroffer / agent full XDCC run %d: %.3f s%s\n", run + 1, s.wall_s,
                       s.ok ? "" : " FAILED");
          if (s.ok) full_xdcc.push_back(s);
        }
      }
    }
    // The source file is removed whether or not ngircd and iroffer started.
    fs::remove(src);
  }
  fs::remove_all(work);

  // The table.
  std::printf("\n%lld MiB over DCC on loopback, %d runs, medians; received into %s\n\n", static_cast<long long>(mib),
              runs, dir.c_str());
  std::printf("| sender | receiver | wall s | MiB/s | CPU s | peak RSS MiB | vs best reference |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|\n");
  // best_ref holds the smallest median wall time of socat or nc per scenario; a 0 from the map
  // means none yet.
  std::map<std::string, double> best_ref;
  for (const auto& row : rows) {
    if (row.samples.empty()) continue;
    std::vector<double> w;
    for (const auto& s : row.samples) w.push_back(s.wall_s);
    double m = Median(w);
    bool ref = row.receiver == "socat" || row.receiver == "nc";
    if (ref && (best_ref[row.scenario] == 0 || m < best_ref[row.scenario])) best_ref[row.scenario] = m;
  }
  for (const auto& row : rows) {
    std::vector<double> w, c, r;
    for (const auto& s : row.samples) {
      w.push_back(s.wall_s);
      c.push_back(s.cpu_s);
      r.push_back(s.rss_mib);
    }
    if (row.samples.empty()) {
      std::printf("| %s | %s | failed | | | | |\n", row.scenario.c_str(), row.receiver.c_str());
      continue;
    }
    double wall = Median(w);
    // Best reference over this wall time, e.g. 2.0 s against 2.5 s gives 0.80x; above 1 is faster
    // than the best reference, which shows 1.00x itself.
    double ratio = best_ref[row.scenario] > 0 ? best_ref[row.scenario] / wall : 0;
    // MiB/s divides the file size in MiB by the median wall time, e.g. 1024 MiB in 2 s gives 512.
    std::printf("| %s | %s | %.3f | %.0f | %.3f | %.1f | %.2fx |\n", row.scenario.c_str(), row.receiver.c_str(), wall,
                static_cast<double>(mib) / wall, Median(c), Median(r), ratio);
  }
  if (!full_xdcc.empty()) {
    std::vector<double> w, c, r;
    for (const auto& s : full_xdcc) {
      w.push_back(s.wall_s);
      c.push_back(s.cpu_s);
      r.push_back(s.rss_mib);
    }
    std::printf("| iroffer | agent, whole XDCC transfer (IRC dialogue included) | %.3f | %.0f | %.3f | %.1f | |\n",
                Median(w), static_cast<double>(mib) / Median(w), Median(c), Median(r));
  }
  if (limiter) {
    // work was removed after the comparisons, so it is created again for the limited receives.
    fs::create_directories(work);
    LimitedRows(bin, work, src_dir, limit_seconds);
    fs::remove_all(work);
  }
  return 0;
}
