#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/platform.h"
#include "base/text.h"
#include "webui/server.h"

namespace ferrovane::webui {

base::Status OpenBrowser(std::string_view url) {
  const std::string launcher(base::BrowserLauncher());
  // A leading dash would make the launcher read the text as an option.
  // A NUL byte cannot be passed on and would cut the argument short.
  if (url.starts_with('-') || url.find('\0') != std::string_view::npos) {
    return base::Fail(fmt::format("refusing to open {}: not a URL", base::Quote(url)));
  }
  std::expected<pid_t, int> pid = base::StartProgram({launcher, std::string(url)});
  if (!pid) {
    if (pid.error() == ENOENT) {
      return base::Fail(fmt::format("exec: {}: executable file not found in $PATH", base::Quote(launcher)));
    }
    return base::Fail(fmt::format("exec: {}: {}", base::Quote(launcher), std::strerror(pid.error())));
  }
  // Not waited for by the caller; a small thread reaps it so that no zombie
  // stays behind. It touches nothing but the pid, so it may outlive main.
  std::thread([pid = *pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace ferrovane::webui
