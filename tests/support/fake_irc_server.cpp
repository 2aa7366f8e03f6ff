#include "support/fake_irc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // SIGPIPE is ignored by the code under test
#endif

namespace ferrovane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for fd to become readable until the deadline; false on time-out.
bool WaitReadable(int fd, Clock::time_point deadline, int stop_fd = -1) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = ::poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (stop_fd >= 0 && fds[1].revents) return false;
    if (r > 0) return true;
  }
}

}  // namespace

std::optional<std::string> IrcPeer::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::lock_guard lock(mu_);
      received_.push_back(line);
      return line;
    }
    if (!WaitReadable(fd_, deadline)) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> IrcPeer::Expect(std::string_view prefix, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return line;
  }
}

bool IrcPeer::WaitForClose(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (!WaitReadable(fd_, deadline)) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    buffer_.append(buf, static_cast<std::size_t>(n));
    while (buffer_.find('\n') != std::string::npos) (void)ReadLine(std::chrono::milliseconds(0));
  }
}

void IrcPeer::Send(std::string_view line) { SendRaw(std::string(line) + "\r\n"); }

void IrcPeer::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void IrcPeer::Close() { ::shutdown(fd_, SHUT_RDWR); }

std::string IrcPeer::Register() {
  auto nick = Expect("NICK ");
  (void)Expect("USER ");
  std::string name = nick ? nick->substr(5) : "";
  Send(fmt::format(":irc.test 001 {} :Welcome to the test network {}", name, name));
  return name;
}

std::vector<std::string> IrcPeer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

FakeIrcServer::FakeIrcServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0) {
    throw std::runtime_error("fake irc server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe(stop_pipe_) != 0) throw std::runtime_error("fake irc server: pipe");
  thread_ = std::thread([this] { Run(); });
}

void FakeIrcServer::Run() {
  std::vector<std::string> lines;
  if (WaitReadable(listen_fd_, Clock::now() + std::chrono::seconds(30), stop_pipe_[0])) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd >= 0) {
      IrcPeer peer(fd);
      script_(peer);
      lines = peer.Received();
      ::close(fd);
    }
  }
  std::lock_guard lock(mu_);
  lines_ = std::move(lines);
  done_ = true;
  cv_.notify_all();
}

std::vector<std::string> FakeIrcServer::Finish(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return done_; })) {
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], "x", 1);
    cv_.wait(lock, [this] { return done_; });
  }
  return lines_;
}

FakeIrcServer::~FakeIrcServer() {
  [[maybe_unused]] auto n = ::write(stop_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string DccSendLine(std::string_view from, std::string_view to, std::string_view name, std::uint16_t port,
                        std::int64_t size) {
  return fmt::format(":{}!bot@127.0.0.1 PRIVMSG {} :\x01"
                     "DCC SEND {} 2130706433 {} {}\x01",
                     from, to, name, port, size);
}

}  // namespace ferrovane::testing
