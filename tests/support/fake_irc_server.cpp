/*
 * Implements the blocking client view and the one-shot server thread. The constructor starts Run,
 * which accepts a single connection and hands an IrcPeer over it to the script. Run then copies
 * the peer's recorded lines into lines_ and sets done_ under mu_. Finish waits on cv_ for done_,
 * and the destructor stops the listener and joins the thread. IrcPeer keeps unread bytes in
 * buffer_ across calls, so a read that brought several lines leaves the rest for the next
 * ReadLine.
 */
#include "support/fake_irc_server.h"

#include <sys/socket.h>
#include <unistd.h>


#include <fmt/format.h>

#include "support/loopback.h"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // SIGPIPE is ignored by the code under test
#endif

namespace ferrovane::testing {

using Clock = std::chrono::steady_clock;

// A complete line already in buffer_ is returned before any wait, so a zero time-out still yields
// buffered lines. A bare LF ends a line too, and only one trailing CR is stripped.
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
    // Zero is the client's end of stream and below zero is a failed read. Bytes of an unfinished
    // line stay in buffer_.
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> IrcPeer::Expect(std::string_view prefix, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // One deadline covers the whole search: with 5000 ms and a first, non-matching line after 2000
    // ms, the next ReadLine gets about 3000 ms.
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
    // Lines that arrive while waiting for the close are split off and recorded like any others.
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

void IrcPeer::CloseSending() { ::shutdown(fd_, SHUT_WR); }

void IrcPeer::Abort() {
  // Linger on with a zero time makes close reset the connection. Setting fd_ to -1 marks it, so
  // Run does not close it a second time.
  const linger reset{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd_);
  fd_ = -1;
}

std::string IrcPeer::Register() {
  auto nick = Expect("NICK ");
  (void)Expect("USER ");
  // substr(5) drops the "NICK " prefix; when no NICK line came, the name is empty.
  std::string name = nick ? nick->substr(5) : "";
  Send(fmt::format(":irc.test 001 {} :Welcome to the test network {}", name, name));
  return name;
}

std::vector<std::string> IrcPeer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

// thread_ is declared last, so script_ and listener_ are built before Run starts on it.
FakeIrcServer::FakeIrcServer(Script script, int receive_buffer)
    : script_(std::move(script)), listener_(4, "fake irc server", receive_buffer), thread_([this] { Run(); }) {}

void FakeIrcServer::Run() {
  std::vector<std::string> lines;
  if (int fd = listener_.Accept(std::chrono::seconds(30)); fd >= 0) {
    IrcPeer peer(fd);
    script_(peer);
    lines = peer.Received();
    if (!peer.Aborted()) ::close(fd);
  }
  std::lock_guard lock(mu_);
  lines_ = std::move(lines);
  done_ = true;
  cv_.notify_all();
}

std::vector<std::string> FakeIrcServer::Finish(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return done_; })) {
    // Stopping the listener lets Run end when no client came; the second wait has no limit.
    listener_.Stop();
    cv_.wait(lock, [this] { return done_; });
  }
  return lines_;
}

FakeIrcServer::~FakeIrcServer() {
  listener_.Stop();
  if (thread_.joinable()) thread_.join();
}

std::string DccSendLine(std::string_view from, std::string_view to, std::string_view name, std::uint16_t port,
                        std::int64_t size) {
  // The literal is split after \x01 because a hex escape would otherwise take the following
  // letters D and C as more digits.
  return fmt::format(":{}!bot@127.0.0.1 PRIVMSG {} :\x01"
                     "DCC SEND {} 2130706433 {} {}\x01",
                     from, to, name, port, size);
}

}  // namespace ferrovane::testing
