#pragma once
// A scripted IRC server on 127.0.0.1 for the dialogues no real server plays
// on demand: it accepts one client and runs a script against it on its own
// thread, recording every line the client sends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace ferrovane::testing {

// The accepted client as the script sees it. Blocking, with time-outs.
class IrcPeer {
 public:
  explicit IrcPeer(int fd) : fd_(fd) {}

  // The next line from the client without its CR LF; nullopt when the
  // client closed the connection or nothing came within the time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads lines until one begins with prefix and returns it.
  std::optional<std::string> Expect(std::string_view prefix,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until the client closes the connection (or the time-out passes);
  // true when it closed.
  bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Sends one line; CR LF is added.
  void Send(std::string_view line);
  void SendRaw(std::string_view bytes);
  // Closes the connection from the server's side.
  void Close();
  // Ends the server's sending only: the client sees the end of the stream,
  // while what it still sends is read and recorded.
  void CloseSending();
  // Closes with a reset, as a server does that closes without reading what
  // the client sent: the client's next write fails, while what was sent
  // before stays readable for it.
  void Abort();
  bool Aborted() const { return fd_ < 0; }
  // The client's own socket in this process (see LocalEndOf); -1 once aborted.
  int ClientFd() const { return fd_ < 0 ? -1 : LocalEndOf(fd_); }
  // Reads NICK and USER and sends the welcome (001) for that nick.
  std::string Register();

  // Every line received so far, in order.
  std::vector<std::string> Received() const;

 private:
  int fd_;
  std::string buffer_;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
};

class FakeIrcServer {
 public:
  using Script = std::function<void(IrcPeer&)>;
  // Listens at once; the script runs when the client connects. A
  // receive_buffer above 0 is the server's SO_RCVBUF (see ListenLoopback).
  explicit FakeIrcServer(Script script, int receive_buffer = 0);
  ~FakeIrcServer();
  FakeIrcServer(const FakeIrcServer&) = delete;
  FakeIrcServer& operator=(const FakeIrcServer&) = delete;

  std::uint16_t Port() const { return listener_.Port(); }
  // Waits until the script has run (or no client came within the time-out)
  // and the connection is closed; returns the client's lines.
  std::vector<std::string> Finish(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void Run();

  Script script_;
  LoopbackListener listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// A CTCP DCC SEND line from `from` to `to` offering name at 127.0.0.1:port.
std::string DccSendLine(std::string_view from, std::string_view to, std::string_view name, std::uint16_t port,
                        std::int64_t size);

}  // namespace ferrovane::testing
