#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/platform.h"
#include "base/text.h"
#include "webui/server.h"

extern char** environ;

namespace ferrovane::webui {

base::Status OpenBrowser(std::string_view url) {
  const std::string launcher(base::BrowserLauncher());
  // A leading dash would make the launcher read the text as an option.
  // A NUL byte cannot be passed on and would cut the argument short.
  if (url.starts_with('-') || url.find('\0') != std::string_view::npos) {
    return base::Fail(fmt::format("refusing to open {}: not a URL", base::Quote(url)));
  }
  std::string arg(url);
  // posix_spawnp takes non-const argument strings; neither is changed.
  std::string prog = launcher;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  // The launcher starts with the signal state of a fresh process, not with
  // ours: SIGINT and SIGTERM are blocked in this thread for the signal
  // watcher, and SIGPIPE is ignored; both would be passed on to the browser.
  posix_spawnattr_t attr;
  if (int e = ::posix_spawnattr_init(&attr); e != 0) {
    return base::Fail(fmt::format("exec: {}: {}", base::Quote(launcher), std::strerror(e)));
  }
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigmask(&attr, &unblocked);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, launcher.c_str(), nullptr, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) {
    if (err == ENOENT) {
      return base::Fail(fmt::format("exec: {}: executable file not found in $PATH", base::Quote(launcher)));
    }
    return base::Fail(fmt::format("exec: {}: {}", base::Quote(launcher), std::strerror(err)));
  }
  // Not waited for by the caller; a small thread reaps it so that no zombie
  // stays behind. It touches nothing but the pid, so it may outlive main.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace ferrovane::webui
