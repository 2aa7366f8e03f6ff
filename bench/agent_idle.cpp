// Start-up time and idle footprint of the agent: the release binary, with a
// paired identity, against a local job server that never has a job. Per run
// and mode it measures the time from the start to the status page answering
// (web-UI mode) and to the first lease request, then lets the agent idle and
// reads its resident memory (VmRSS, and the peak VmHWM) and the CPU time it
// spent idling from /proc. Prints medians over the runs.
//
//   agent_idle [--runs N] [--idle SECONDS] [--poll SECONDS] [--agent PATH]
//
// The agent is looked for at ../src/ferrovane from this program unless
// --agent names it. Linux only (/proc).
//
// With --completion-errors N it measures instead the agent's memory against
// a job server that refuses every completion report with a 500 and an error
// text of --error-mib MiB less 64 bytes (4 by default; the agent reads no
// answer above 4 MiB): in web-UI mode it reads the idle
// RSS after the first lease (no job), then hands out jobs that fail at once
// until N reports were refused, and reads the RSS, the peak, the size of one
// /api/status answer, the bytes written to standard error and its longest
// line.
//
//   agent_idle --completion-errors 200 [--error-mib 4]

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "args.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Sample {
  double page_ms = -1;   // start to the first 200 from /api/status (web-UI mode)
  double lease_ms = -1;  // start to the first lease request
  double rss_mib = 0;    // VmRSS after the idle time
  double hwm_mib = 0;    // VmHWM, the peak, after the idle time
  double idle_cpu_ms = 0;
  int leases = 0;  // lease requests during the run
};

// Takes the first lease request after a mark, and counts them. With an error
// text, every lease after the first hands out a job without a download (it
// fails at once) and every completion report is refused with a 500 carrying
// that text.
class JobServer {
 public:
  explicit JobServer(int poll_seconds, std::size_t error_bytes = 0) {
    server_.set_keep_alive_max_count(100);
    // Answers go out at once: httplib writes head and body apart, and Nagle
    // would hold the body for the client's delayed acknowledgement.
    server_.set_tcp_nodelay(true);
    server_.Get("/api/client/v1/config", [poll_seconds](const httplib::Request&, httplib::Response& res) {
      res.set_content(fmt::format(R"({{"poll_interval_sec":{},"max_parallel_downloads":1,)"
                                  R"("bandwidth_limit_kib_per_sec":0,"heartbeat_interval_sec":20,)"
                                  R"("heartbeat_extend_sec":600,"dedupe_claim_ttl_sec":1800}})",
                                  poll_seconds),
                      "application/json");
    });
    const bool refuse = error_bytes > 0;
    server_.Post("/api/client/v1/jobs/lease", [this, refuse](const httplib::Request&, httplib::Response& res) {
      int n = 0;
      {
        std::lock_guard lock(mu_);
        if (!first_lease_) first_lease_ = Clock::now();
        n = ++leases_;
      }
      if (refuse && n > 1) {
        res.set_content(fmt::format(R"({{"job":{{"job_id":"j{}","type":"download","lease":{{"attempt_id":"a{}"}},)"
                                    R"("payload":{{}}}}}})",
                                    n, n),
                        "application/json");
        return;
      }
      res.set_content(refuse ? R"({"job":null,"retry_after_seconds":1})" : R"({"job":null})", "application/json");
    });
    if (refuse) {
      const std::string error = fmt::format(R"({{"error":"{}"}})", std::string(error_bytes, 'e'));
      server_.Post(R"(/api/client/v1/jobs/[^/]+/complete)",
                   [this, error](const httplib::Request&, httplib::Response& res) {
                     {
                       std::lock_guard lock(mu_);
                       ++completes_;
                     }
                     res.status = 500;
                     res.set_content(error, "application/json");
                   });
    }
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~JobServer() {
    server_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  void Mark() {
    std::lock_guard lock(mu_);
    first_lease_.reset();
    leases_ = 0;
  }
  std::optional<Clock::time_point> FirstLease() const {
    std::lock_guard lock(mu_);
    return first_lease_;
  }
  int Leases() const {
    std::lock_guard lock(mu_);
    return leases_;
  }
  int Completes() const {
    std::lock_guard lock(mu_);
    return completes_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> first_lease_;
  int leases_ = 0;
  int completes_ = 0;
};

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A value of /proc/<pid>/status in MiB ("VmRSS", "VmHWM"), 0 when absent.
double ProcStatusMiB(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  }
  return 0;
}

// User plus system CPU time of the process so far, in milliseconds.
double ProcCpuMs(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // After the name: state is field 3, utime field 14, stime field 15.
  if (f.size() < 13) return 0;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) * 1000.0 / ticks;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The agent as started: its private home (standard error goes to
// stderr.log there), its pid, its status page port and the time it started.
struct Agent {
  fs::path home;
  pid_t pid = -1;
  int port = 0;
  Clock::time_point start;
};

std::optional<Agent> StartAgent(const fs::path& agent, const JobServer& jobs, bool webui) {
  char tmpl[] = "/tmp/agent_idle_XXXXXX";
  if (!::mkdtemp(tmpl)) return std::nullopt;
  const fs::path home = tmpl;
  fs::create_directories(home / ".config" / "ferrovane");
  {
    std::ofstream out(home / ".config" / "ferrovane" / "client.json");
    out << fmt::format(R"({{"server_base_url":"http://127.0.0.1:{}","client_id":"bench","client_token":"bench",)"
                       R"("download_dir":"{}"}})",
                       jobs.Port(), (home / "downloads").string())
        << "\n";
  }
  const int port = FreePort();
  std::vector<std::string> args{agent.string()};
  if (webui) {
    args.push_back(fmt::format("--webui-addr=127.0.0.1:{}", port));
    args.push_back("--no-browser");
  } else {
    args.push_back("--headless");
  }
  std::vector<std::string> env{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                               "PATH=/usr/bin:/bin", "TZ=UTC"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (home / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  pid_t pid = -1;
  const Clock::time_point start = Clock::now();
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "agent_idle: cannot start %s\n", argv[0]);
    return std::nullopt;
  }
  return Agent{home, pid, port, start};
}

void StopAgent(const Agent& a) {
  ::kill(a.pid, SIGTERM);
  int status = 0;
  ::waitpid(a.pid, &status, 0);
  std::error_code ec;
  fs::remove_all(a.home, ec);
}

std::optional<Sample> RunOnce(const fs::path& agent, JobServer& jobs, bool webui, std::chrono::seconds idle) {
  jobs.Mark();
  const std::optional<Agent> started = StartAgent(agent, jobs, webui);
  if (!started) return std::nullopt;
  const pid_t pid = started->pid;
  const Clock::time_point start = started->start;
  Sample s;
  if (webui) {
    httplib::Client http("127.0.0.1", started->port);
    http.set_connection_timeout(0, 100000);
    while (Clock::now() - start < 10s) {
      if (auto res = http.Get("/api/status"); res && res->status == 200) {
        s.page_ms = Ms(Clock::now() - start);
        break;
      }
      std::this_thread::sleep_for(500us);
    }
  }
  while (!jobs.FirstLease() && Clock::now() - start < 10s) std::this_thread::sleep_for(200us);
  double cpu_at_lease = 0;
  if (auto first = jobs.FirstLease()) {
    s.lease_ms = Ms(*first - start);
    cpu_at_lease = ProcCpuMs(pid);
  }
  // Idle from the first lease on.
  std::this_thread::sleep_until((jobs.FirstLease() ? *jobs.FirstLease() : start) + idle);
  s.rss_mib = ProcStatusMiB(pid, "VmRSS");
  s.hwm_mib = ProcStatusMiB(pid, "VmHWM");
  s.idle_cpu_ms = ProcCpuMs(pid) - cpu_at_lease;
  s.leases = jobs.Leases();
  StopAgent(*started);
  return s;
}

// The agent in web-UI mode against a server that refuses every completion
// report with a long error text: RSS at rest, then after `failures` refused
// reports.
int RunCompletionErrors(const fs::path& agent, int failures, int error_mib) {
  // The whole answer must stay within the agent's cap on job-server answers
  // (4 MiB), or it is refused before its text is read.
  const std::size_t error_bytes = (static_cast<std::size_t>(error_mib) << 20) - 64;
  JobServer jobs(5, error_bytes);
  const std::optional<Agent> a = StartAgent(agent, jobs, /*webui=*/true);
  if (!a) return 1;
  while (!jobs.FirstLease() && Clock::now() - a->start < 10s) std::this_thread::sleep_for(1ms);
  // At rest: the first lease found no job; the next one comes after 1 s.
  std::this_thread::sleep_for(500ms);
  const double idle_rss = ProcStatusMiB(a->pid, "VmRSS");
  const Clock::time_point from = Clock::now();
  int last = -1;
  while (jobs.Completes() < failures) {
    if (jobs.Completes() != last) {
      last = jobs.Completes();
      std::fprintf(stderr, "\r%d/%d refused reports, RSS %.1f MiB ", last, failures, ProcStatusMiB(a->pid, "VmRSS"));
    }
    std::this_thread::sleep_for(100ms);
  }
  std::fprintf(stderr, "\n");
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  const double rss = ProcStatusMiB(a->pid, "VmRSS");
  const double hwm = ProcStatusMiB(a->pid, "VmHWM");
  httplib::Client http("127.0.0.1", a->port);
  http.set_read_timeout(60, 0);
  const Clock::time_point asked = Clock::now();
  const httplib::Result status = http.Get("/api/status");
  const double status_ms = Ms(Clock::now() - asked);
  const std::size_t status_bytes = status ? status->body.size() : 0;
  const double hwm_after_status = ProcStatusMiB(a->pid, "VmHWM");
  std::ifstream err(a->home / "stderr.log", std::ios::binary);
  std::size_t err_bytes = 0, longest = 0, line = 0;
  for (char c; err.get(c);) {
    ++err_bytes;
    ++line;
    if (c == '\n') {
      longest = std::max(longest, line);
      line = 0;
    }
  }
  longest = std::max(longest, line);
  StopAgent(*a);
  std::printf("agent %s, %d refused completion reports with %d MiB error texts in %.0f s\n\n", agent.c_str(),
              failures, error_mib, seconds);
  std::printf("| RSS at rest | RSS after | peak RSS | /api/status answer | peak RSS after it | stderr | longest stderr line |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  std::printf("| %.1f MiB | %.1f MiB | %.1f MiB | %.1f KiB in %.1f ms | %.1f MiB | %.1f MiB | %zu bytes |\n", idle_rss, rss,
              hwm, static_cast<double>(status_bytes) / 1024.0, status_ms, hwm_after_status,
              static_cast<double>(err_bytes) / (1024.0 * 1024.0), longest);
  return 0;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int idle = 10;
  int poll = 5;
  fs::path agent = fs::absolute(fs::path(argv[0])).parent_path().parent_path() / "src" / "ferrovane";
  int completion_errors = 0;
  int error_mib = 4;
  bench::Args args(argc, argv,
                   "agent_idle [--runs N] [--idle SECONDS] [--poll SECONDS] [--agent PATH]\n"
                   "       agent_idle --completion-errors N [--error-mib MIB] [--agent PATH]");
  while (args.Next()) {
    if (args.Is("--runs")) {
      runs = static_cast<int>(args.Int(1));
    } else if (args.Is("--idle")) {
      idle = static_cast<int>(args.Int(0));
    } else if (args.Is("--poll")) {
      poll = static_cast<int>(args.Int(1));
    } else if (args.Is("--agent")) {
      agent = args.Value();
    } else if (args.Is("--completion-errors")) {
      completion_errors = static_cast<int>(args.Int(1));
    } else if (args.Is("--error-mib")) {
      error_mib = static_cast<int>(args.Int(1));
    } else {
      args.Unknown();
    }
  }
  if (!fs::exists(agent)) {
    std::fprintf(stderr, "agent_idle: no agent at %s\n", agent.c_str());
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  if (completion_errors > 0) return RunCompletionErrors(agent, completion_errors, error_mib);
  JobServer jobs(poll);
  std::error_code ec;
  std::printf("agent %s (%.1f MiB), %d runs, %d s idle, server poll interval %d s\n\n", agent.c_str(),
              static_cast<double>(fs::file_size(agent, ec)) / (1024.0 * 1024.0), runs, idle, poll);
  std::printf(
      "| mode | start to status page | start to first lease | RSS after %d s idle | peak RSS | CPU while idle |\n",
      idle);
  std::printf("|---|---|---|---|---|---|\n");
  for (const bool webui : {true, false}) {
    std::vector<double> page, lease, rss, hwm, cpu;
    int leases = 0;
    for (int r = 0; r < runs; ++r) {
      const std::optional<Sample> s = RunOnce(agent, jobs, webui, std::chrono::seconds(idle));
      if (!s) return 1;
      if (s->page_ms >= 0) page.push_back(s->page_ms);
      if (s->lease_ms >= 0) lease.push_back(s->lease_ms);
      rss.push_back(s->rss_mib);
      hwm.push_back(s->hwm_mib);
      cpu.push_back(s->idle_cpu_ms);
      leases = std::max(leases, s->leases);
    }
    const std::string page_text = webui ? fmt::format("{:.1f} ms", Median(page)) : "-";
    std::printf("| %s | %s | %.1f ms | %.1f MiB | %.1f MiB | %.0f ms (%d leases) |\n",
                webui ? "web UI" : "terminal (--headless)", page_text.c_str(), Median(lease), Median(rss), Median(hwm),
                Median(cpu), leases);
    std::fflush(stdout);
  }
  return 0;
}
