#pragma once
// TCP on 127.0.0.1 for the scripted peers and for starting the real ones.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

namespace ferrovane::testing {

// A port that was free a moment ago (0 when none could be had). A peer that
// cannot report the port the kernel chose takes one and retries when it is
// taken meanwhile.
int FreeLoopbackPort();
// A socket connected to 127.0.0.1:port, or -1 when nothing accepts there.
int DialLoopback(int port);
// True when something accepts connections on the port.
bool CanConnectLoopback(int port);
// A socket listening on an ephemeral port, stored in port; throws
// std::runtime_error ("<who>: cannot listen") when it cannot listen. A
// receive_buffer above 0 sets SO_RCVBUF before any connection comes, so the
// accepted sockets offer a window that small from the start.
int ListenLoopback(int backlog, std::uint16_t& port, std::string_view who, int receive_buffer = 0);
// Sets SO_SNDBUF (the system may round it up), so that writes to a peer
// that stops reading soon find no room.
void SetSendBuffer(int fd, int bytes);
// Waits until fd is readable: false when the deadline passes first or
// stop_fd (when given) becomes readable.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline, int stop_fd = -1);

// The other end, in this process, of a connection that a scripted peer
// accepted: the socket whose local address is accepted_fd's peer address
// (the code under test keeps its sockets to itself; the tests read their
// options through this). -1 when no open socket of this process matches.
int LocalEndOf(int accepted_fd);

// A socket listening on 127.0.0.1 with a stop pipe, for the scripted peers
// that serve it on a thread of their own: Stop makes every wait that watches
// StopFd end. The owner joins its thread before the listener goes.
class LoopbackListener {
 public:
  // Throws std::runtime_error ("<who>: ...") when it cannot listen. See
  // ListenLoopback for receive_buffer.
  LoopbackListener(int backlog, std::string_view who, int receive_buffer = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t Port() const { return port_; }
  // Readable once Stop has been called.
  int StopFd() const { return stop_pipe_[0]; }
  void Stop();
  // The next connection within timeout; -1 on time-out or once stopped.
  int Accept(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
};

// A local client holding n connections to 127.0.0.1:port open without
// sending anything, on a thread of its own; one the server closes is opened
// again at once.
class IdleConnections {
 public:
  IdleConnections(int port, int n);
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // How many connections the server has closed so far.
  int Reopened() const { return reopened_; }

 private:
  void Run();

  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

}  // namespace ferrovane::testing
