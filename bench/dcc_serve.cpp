// A fast DCC sender that serves from memory, for timing receivers against
// each other: dcc_serve BYTES
//
// Listens on 127.0.0.1, prints its port on one line, then serves every
// connection in turn: BYTES of a 1 MiB pattern held in memory, reading the
// receiver's acknowledgements as they come (it never waits for them), then a
// half-close, and waits for the receiver to close. Runs until killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "args.h"

namespace {

void Serve(int fd, std::int64_t size, const std::string& pattern) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::int64_t sent = 0;
  bool shut = false;
  char acks[65536];
  const auto period = static_cast<std::int64_t>(pattern.size());
  for (;;) {
    if (sent >= size && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 60000) <= 0) return;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, acks, sizeof acks, 0);
      if (n <= 0) return;  // the receiver closed
    }
    if (!shut && (p.revents & POLLOUT)) {
      std::int64_t offset = sent % period;
      std::int64_t len = std::min(size - sent, period - offset);
      ssize_t n = ::send(fd, pattern.data() + offset, static_cast<std::size_t>(len), MSG_NOSIGNAL);
      if (n > 0) sent += n;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv, "dcc_serve BYTES");
  while (args.Next()) args.Positional();
  if (args.Positionals().size() != 1) args.Reject("wants the number of bytes to serve");
  const std::int64_t size = args.IntOf(args.Positionals()[0], 0);
  ::signal(SIGPIPE, SIG_IGN);
  std::string pattern(1 << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : pattern) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 8) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    Serve(fd, size, pattern);
    ::close(fd);
  }
}
