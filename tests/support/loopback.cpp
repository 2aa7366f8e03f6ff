#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ferrovane::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

}  // namespace

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // 0 doubles as failure here, since port 0 is never a usable answer.
  if (fd < 0) return 0;
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

int DialLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool CanConnectLoopback(int port) {
  const int fd = DialLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int ListenLoopback(int backlog, std::uint16_t& port, std::string_view who, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(0);
  if (fd >= 0 && receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string(who) + ": cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

void SetSendBuffer(int fd, int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline, int stop_fd) {
  for (;;) {
    // Recomputed on each pass, so restarts after EINTR do not stretch the wait; a deadline under a
    // millisecond away gives 0, a non-blocking poll, and the next pass returns false.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = ::poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // The stop pipe wins over data: once anything is written to it, every wait returns false even
    // when fd is ready, and since nothing here drains the pipe, it stays readable.
    if (stop_fd >= 0 && fds[1].revents) return false;
    if (r > 0) return true;
  }
}

LoopbackListener::LoopbackListener(int backlog, std::string_view who, int receive_buffer) {
  fd_ = ListenLoopback(backlog, port_, who, receive_buffer);
  if (::pipe(stop_pipe_) != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string(who) + ": pipe");
  }
}

LoopbackListener::~LoopbackListener() {
  ::close(fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void LoopbackListener::Stop() { [[maybe_unused]] auto n = ::write(stop_pipe_[1], "x", 1); }

int LoopbackListener::Accept(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!WaitReadable(fd_, deadline, stop_pipe_[0])) return -1;
    const int client = ::accept(fd_, nullptr, nullptr);
    // A failed accept goes back to waiting against the same deadline rather than returning -1.
    if (client >= 0) return client;
  }
}

IdleConnections::IdleConnections(int port, int n) : port_(port) {
  for (int i = 0; i < n; ++i) fds_.push_back(DialLoopback(port_));
  thread_ = std::thread([this] { Run(); });
}

IdleConnections::~IdleConnections() {
  // Run checks stop_ once per loop and poll waits at most 20 ms, so join returns within about one
  // poll period plus any redials.
  stop_ = true;
  thread_.join();
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void IdleConnections::Run() {
  std::vector<pollfd> p;
  while (!stop_) {
    p.clear();
    for (int fd : fds_) p.push_back({fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), 20) <= 0) continue;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i].revents == 0 && fds_[i] >= 0) continue;
      char buf[256];
      // Reached only in a pass where poll found events. Data is read and discarded and the
      // connection kept; zero bytes (closed by the server) or an error falls through to reopening.
      if (fds_[i] >= 0 && ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
      if (fds_[i] >= 0) {
        ::close(fds_[i]);
        // Counts only connections that were open and got closed, not failed redials.
        ++reopened_;
      }
      fds_[i] = DialLoopback(port_);
    }
  }
}

int LocalEndOf(int accepted_fd) {
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  if (::getpeername(accepted_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return -1;
  const int max_fd = static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 65536));
  for (int fd = 0; fd < max_fd; ++fd) {
    if (fd == accepted_fd) continue;
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (local_len == peer_len && std::memcmp(&local, &peer, peer_len) == 0) return fd;
  }
  return -1;
}

}  // namespace ferrovane::testing
