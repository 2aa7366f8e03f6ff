// A connection over one end of a local socket pair, for feeding the IRC line
// handling without a network. The connection type's parts are internal to
// its source file, so this file compiles that file itself.
#include "base/net.cpp"

#include <sys/socket.h>

#include "irc_conn.h"

namespace fuzz {

std::unique_ptr<ferrovane::base::Conn> ConnOverFd(int fd) {
  using namespace ferrovane::base;
  auto wake = WakePipe::Make();
  if (!wake) std::abort();
  SetCloexecNonblock(fd);
  auto impl = std::make_unique<Conn::Impl>();
  impl->sock = Fd(fd);
  impl->wake = std::move(*wake);
  impl->address = "fuzz:6667";
  return std::make_unique<Conn>(std::move(impl));
}

}  // namespace fuzz
