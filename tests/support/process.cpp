/*
 * Starts a program with posix_spawn in a private temporary folder that holds its stdin and its
 * captured stdout and stderr, then tracks how it ends. Wait polls waitpid; on the reap, Reaped
 * decodes and stores the status and runs on_end, and after that Signal, Running, Wait and the
 * destructor only consult the stored status, so the pid is reaped once. The WaitFor methods poll
 * the capture files, and the destructor kills a child that still runs and removes the folder.
 */
#include "support/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace ferrovane::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A status that is neither an exit nor a signal keeps code -1 and signal 0, which Describe reports
// as "not ended".
ExitStatus Decode(int raw) {
  ExitStatus st;
  if (WIFEXITED(raw)) {
    st.exited = true;
    st.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    st.signal = WTERMSIG(raw);
  }
  return st;
}

// Passed on from the test's own environment so the child finds its tools and
// a sanitizer build keeps the options it runs with.
constexpr const char* kInherited[] = {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

}  // namespace

std::string ExitStatus::Describe() const {
  if (exited) return fmt::format("exit status {}", code);
  if (signal != 0) return fmt::format("killed by signal {} ({})", signal, strsignal(signal));
  return "not ended";
}

base::Result<std::unique_ptr<Process>> Process::Start(const fs::path& binary, const ProcessOptions& options) {
  std::unique_ptr<Process> p(new Process());
  std::string tmpl = (fs::temp_directory_path() / "ferrovane-proc-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return base::Fail(fmt::format("mkdtemp: {}", std::strerror(errno)));
  p->dir_ = tmpl;
  p->on_end_ = options.on_end;
  const std::string out_path = (p->dir_ / "stdout").string();
  const std::string err_path = (p->dir_ / "stderr").string();
  const std::string in_path = (p->dir_ / "stdin").string();
  {
    // All of stdin is written out and closed before the spawn, so the child reads exactly
    // stdin_data and then end of file.
    std::ofstream in(in_path, std::ios::binary);
    in << options.stdin_data;
  }

  std::vector<std::string> args{binary.string()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env;
  // An inherited variable is passed on only when options.env does not name it. For example, with
  // env {{"PATH", "/x"}}, this process's PATH is skipped and only PATH=/x reaches the child.
  for (const char* name : kInherited) {
    bool given = false;
    for (const auto& [k, v] : options.env) given = given || k == name;
    if (const char* v = std::getenv(name); v != nullptr && !given) env.push_back(fmt::format("{}={}", name, v));
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);

  // These pointers point into args and env, which must stay alive and unchanged until posix_spawn
  // returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  // O_TRUNC starts both capture files empty.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child starts with default signal dispositions and nothing blocked,
  // whatever this test process has set up for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Only these four signals are reset to their defaults; the mask is emptied completely.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn has no portable "change folder" or "set a limit" action: run
  // through a tiny shell (its ulimit is a setrlimit before the exec) only
  // when one is asked for.
  int rc = 0;
  std::vector<std::string> shell_args;
  if (!options.cwd.empty() || options.open_files) {
    std::string script;
    if (const auto& files = options.open_files) {
      script += fmt::format("ulimit -S -n {} && ", files->soft);
      if (files->hard) script += fmt::format("ulimit -H -n {} && ", *files->hard);
    }
    // "$0" is the folder passed right after the script, and "$@" is the program with its
    // arguments. For example, open_files {soft 64} with no cwd gives: ulimit -S -n 64 && cd "$0"
    // && exec "$@", with $0 ".". The exec makes the shell's pid become the program's.
    script += "cd \"$0\" && exec \"$@\"";
    shell_args = {"/bin/sh", "-c", script, options.cwd.empty() ? "." : options.cwd.string()};
    shell_args.insert(shell_args.end(), args.begin(), args.end());
    std::vector<char*> sargv;
    for (auto& a : shell_args) sargv.push_back(a.data());
    sargv.push_back(nullptr);
    rc = ::posix_spawn(&p->pid_, sargv[0], &actions, &attr, sargv.data(), envp.data());
  } else {
    rc = ::posix_spawn(&p->pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // With pid_ reset, the destructor neither kills nor waits for anything.
    p->pid_ = -1;
    return base::Fail(fmt::format("spawn {}: {}", binary.string(), std::strerror(rc)));
  }
  return p;
}

Process::~Process() {
  // A stored status means the child was already reaped; its pid may belong to another process by
  // now.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    // A child that had ended on its own reports how, not the kill.
    if (::waitpid(pid_, &raw, 0) == pid_) Reaped(raw);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

bool Process::Signal(int sig) {
  if (pid_ <= 0 || status_) return false;
  return ::kill(pid_, sig) == 0;
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  // Once reaped, every call returns the same stored status without touching the pid.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      Reaped(raw);
      return status_;
    }
    // EINTR just retries; any other error (such as no such child) gives nullopt, the same as a
    // time-out.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void Process::Reaped(int raw) {
  status_ = Decode(raw);
  // on_end runs only here, and status_ prevents a second reap, so it is called once with the
  // stderr captured by then.
  if (on_end_) on_end_(*status_, Stderr());
}

// A zero time-out makes this a single non-blocking poll, which reaps the child if it has ended.
bool Process::Running() { return !Wait(0ms).has_value(); }

std::string Process::Stdout() const { return ReadFile(dir_ / "stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_ / "stderr"); }

bool Process::WaitFor(const fs::path& file, std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ReadFile(file).find(needle) != std::string::npos) return true;
    // One more read after the child has ended, so text written just before it exited still counts.
    if (!Running()) return ReadFile(file).find(needle) != std::string::npos;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool Process::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitFor(dir_ / "stdout", needle, timeout);
}

bool Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitFor(dir_ / "stderr", needle, timeout);
}

}  // namespace ferrovane::testing
