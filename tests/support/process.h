#pragma once
// A child process for end-to-end tests: spawned with exactly the arguments
// and environment given, its standard output and standard error captured in
// files (readable while it runs), signalled and waited for with a time-out,
// and killed by pid when the object goes away.
//
//   ProcessOptions opts;
//   opts.args = {"--headless", "--server", url};
//   opts.env = {{"HOME", home}};
//   auto p = Process::Start(FERROVANE_BINARY, opts);
//   ASSERT_TRUE((*p)->WaitForStderr("listening", 5s));
//   (*p)->Signal(SIGTERM);
//   std::optional<ExitStatus> st = (*p)->Wait(10s);

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ferrovane::testing {

struct ExitStatus {
  bool exited = false;  // ended by exit (code) rather than by a signal
  int code = -1;
  int signal = 0;

  bool Exited(int c) const { return exited && code == c; }
  std::string Describe() const;
};

struct ProcessOptions {
  std::vector<std::string> args;  // after the program name
  // The child's whole environment, besides PATH and the sanitizers' *_OPTIONS
  // variables, which are passed on from this process unless named here.
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path cwd;  // this process's folder when empty
  std::string stdin_data;     // the child's standard input (then end of file)
  // Limits on open files set in the child before the program starts; the
  // hard limit stays as it is when not given.
  struct OpenFiles {
    unsigned soft = 0;
    std::optional<unsigned> hard;
  };
  std::optional<OpenFiles> open_files;
  // Called once, when the child has been reaped (by Wait or on destruction),
  // with how it ended and what it wrote to standard error.
  std::function<void(const ExitStatus&, const std::string& err)> on_end;
};

class Process {
 public:
  static base::Result<std::unique_ptr<Process>> Start(const std::filesystem::path& binary,
                                                      const ProcessOptions& options);
  // Kills the child (SIGKILL) when it still runs and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Sends sig; false when the child has already been reaped.
  bool Signal(int sig);
  // Waits for the child to end; nullopt when it still runs after timeout.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);
  bool Running();

  // What the child has written so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the stream holds needle; false on time-out or when the child
  // ended without writing it.
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout);
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout);

 private:
  Process() = default;
  bool WaitFor(const std::filesystem::path& file, std::string_view needle, std::chrono::milliseconds timeout);
  void Reaped(int raw);

  std::filesystem::path dir_;  // holds the captured output
  std::function<void(const ExitStatus&, const std::string&)> on_end_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace ferrovane::testing
