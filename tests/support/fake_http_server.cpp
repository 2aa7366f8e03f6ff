/*
 * A one-connection-at-a-time HTTP/1.1 server on loopback for tests. A thread accepts each
 * connection and reads the request head, then records the request, asks the handler for a
 * response, and writes it with Connection: close. Response flags shape misbehaviour: silent holds
 * the connection without answering, cut_after and silent_after send part of the body, chunked
 * wraps it, and a gate pauses mid-body until the test opens it. The destructor stops the listener
 * and opens any waiting gate so the serving thread can be joined. Sequence turns a fixed list into
 * a handler.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/text.h"

namespace ferrovane::testing {
namespace {

// Codes not listed get the phrase "Status" while the number itself is sent unchanged.
std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Loops because send may write only part of the data. It returns false on an error or a zero
// write, with whatever went before already sent.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
#ifdef MSG_NOSIGNAL
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
#else
    const ssize_t n = ::send(fd, data.data(), data.size(), 0);
#endif
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Strips spaces and tabs at both ends, plus a trailing carriage return.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Names compare case-insensitively in ASCII, and the first matching header wins.
std::optional<std::string> FakeHttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

FakeHttpServer::FakeHttpServer(FakeHttpHandler handler)
    : handler_(std::move(handler)), listener_(16, "fake http"), thread_([this] { Serve(); }) {}

// stopping_ is set under mu_ before the gates are copied. A WaitAtGate that has not registered yet
// then sees stopping_ and returns instead of waiting on a gate nobody will open.
FakeHttpServer::~FakeHttpServer() {
  listener_.Stop();
  std::vector<std::shared_ptr<Gate>> gates;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    gates = gates_;
  }
  for (const auto& g : gates) g->Open();
  if (thread_.joinable()) thread_.join();
}

// The state is shared, so every copy of the handler advances the same position. Once the list runs
// out, each request gets a 500 with "script ended".
FakeHttpHandler FakeHttpServer::Sequence(std::vector<FakeHttpResponse> responses) {
  struct State {
    std::mutex mu;
    std::vector<FakeHttpResponse> responses;
    std::size_t next = 0;
  };
  auto state = std::make_shared<State>();
  state->responses = std::move(responses);
  return [state](const FakeHttpRequest&) {
    std::lock_guard lock(state->mu);
    if (state->next < state->responses.size()) return state->responses[state->next++];
    FakeHttpResponse r;
    r.status = 500;
    r.body = "script ended";
    return r;
  };
}

std::string FakeHttpServer::BaseUrl() const { return fmt::format("http://127.0.0.1:{}", Port()); }

std::vector<FakeHttpRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHttpServer::Serve() {
  // Connections are served one after another, so a held or gated connection delays the next
  // accept.
  for (;;) {
    // Until the server goes.
    const int fd = listener_.Accept(std::chrono::hours(24));
    // A negative fd means the listener stopped or a day passed.
    if (fd < 0) return;
#ifdef SO_NOSIGPIPE
    // No MSG_NOSIGNAL on macOS: a client that hangs up must not kill the test.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    HandleConnection(fd);
    ::close(fd);
  }
}

void FakeHttpServer::HandleConnection(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {listener_.StopFd(), POLLIN, 0}};
    // Five seconds without data, or a stop, drops the connection without an answer.
    if (::poll(fds, 2, 5000) <= 0 || fds[1].revents) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
    // A head that grows past 64 KiB without ending is dropped.
    if (head.size() > 64 * 1024) return;
  }
  // Only the head is kept, and a request body is never read.
  head.resize(head.find("\r\n\r\n"));

  FakeHttpRequest req;
  std::size_t pos = head.find("\r\n");
  const std::string_view request_line = std::string_view(head).substr(0, pos);
  const std::size_t sp1 = request_line.find(' ');
  // rfind takes the last space, so in "GET /x HTTP/1.1" sp1 is 3, sp2 is 6, and the target is
  // "/x".
  const std::size_t sp2 = request_line.rfind(' ');
  // A line with a single space has sp1 equal to sp2 and is rejected.
  if (sp1 == std::string_view::npos || sp2 <= sp1) return;
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  // pos starts at the end of the request line. Each pass takes the next line, and the last line
  // runs to the end of head once find returns npos.
  while (pos != std::string::npos && pos < head.size()) {
    const std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string_view line =
        std::string_view(head).substr(start, pos == std::string::npos ? head.npos : pos - start);
    const std::size_t colon = line.find(':');
    // Lines without a colon are skipped rather than failing the request.
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 && peer.sin_family == AF_INET) {
    req.peer_port = ntohs(peer.sin_port);
  }
  {
    std::lock_guard lock(mu_);
    // The request is recorded before the handler runs, so silent and gated requests still show in
    // Requests.
    requests_.push_back(req);
  }

  const FakeHttpResponse resp = handler_(req);
  if (resp.silent) return Hold(fd);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, Reason(resp.status));
  bool has_length = false;
  for (const auto& [k, v] : resp.headers) {
    out += fmt::format("{}: {}\r\n", k, v);
    // A Content-Length from the handler stops the server from adding its own.
    if (base::EqualFoldASCII(k, "Content-Length")) has_length = true;
  }
  // With content_length off and no header of its own, the response has no length, and the client
  // must read until the close.
  if (resp.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!has_length && resp.content_length) {
    out += fmt::format("Content-Length: {}\r\n", resp.body.size());
  }
  out += "Connection: close\r\n\r\n";
  std::string body = resp.body;
  // A body "hello" becomes "5\r\nhello\r\n0\r\n\r\n". cut_after and silent_after then count bytes
  // of this encoded form.
  if (resp.chunked) body = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", resp.body.size(), resp.body);
  // The smallest limit wins: a 100-byte body with cut_after 40 sends 40 bytes and then
  // half-closes.
  const std::size_t body_bytes =
      std::min({body.size(), resp.cut_after.value_or(body.size()), resp.silent_after.value_or(body.size())});
  if (resp.gate) {
    // Up to gate_after body bytes go out with the head, and the rest only after the gate opens.
    const std::size_t before = std::min(body_bytes, resp.gate_after);
    out.append(body, 0, before);
    // When the send fails or the server is stopping, the rest of the body is not sent.
    if (!SendAll(fd, out) || !WaitAtGate(resp.gate)) return;
    out.assign(body, before, body_bytes - before);
  } else {
    out.append(body, 0, body_bytes);
  }
  SendAll(fd, out);
  // silent_after leaves the connection open after the partial body, so the client waits rather
  // than seeing an end.
  if (resp.silent_after) return Hold(fd);
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything and close first, so that it sees our end
  // of the stream rather than a reset.
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {listener_.StopFd(), POLLIN, 0}};
    if (::poll(fds, 2, 2000) <= 0 || fds[1].revents) return;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// Registration and the stopping_ check share mu_. Either the destructor finds this gate and opens
// it, or this call sees stopping_ and never waits. The check after waking stops the rest of the
// body from going out during shutdown.
bool FakeHttpServer::WaitAtGate(const std::shared_ptr<Gate>& gate) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    gates_.push_back(gate);
  }
  gate->Hold();
  std::lock_guard lock(mu_);
  return !stopping_;
}

// Returns only when the peer closes, a read fails, or the server stops; there is no timeout.
void FakeHttpServer::Hold(int fd) {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {listener_.StopFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents) return;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

}  // namespace ferrovane::testing
