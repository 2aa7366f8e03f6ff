#pragma once
// A scripted HTTP/1.1 server on an ephemeral loopback port, for answers that
// no real server gives on demand (a 206 without Content-Range, a wrong range
// start, a body cut short of its Content-Length, ...). Every connection
// carries one exchange and is closed after it. Requests are recorded. One
// connection is served at a time.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/gate.h"
#include "support/loopback.h"

namespace ferrovane::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeHttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  FakeHeaders headers;
  int peer_port = 0;  // the client's end of the connection, on 127.0.0.1
  // The first header of that name (any letter case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

struct FakeHttpResponse {
  int status = 200;
  FakeHeaders headers;  // written as given, in order
  std::string body;
  // Content-Length is added (the body's length) unless a header names one or
  // this is false; without it the end of the body is the closed connection.
  bool content_length = true;
  // Send the body as one chunk of the chunked coding, then the last chunk;
  // no Content-Length. With cut_after, the connection closes inside it.
  bool chunked = false;
  // Send only this many body bytes, then close the connection.
  std::optional<std::size_t> cut_after;
  // Send the head and only this many body bytes, then fall silent: the
  // connection stays open until the client closes it or the server goes.
  std::optional<std::size_t> silent_after;
  // Send nothing at all, the connection held open likewise.
  bool silent = false;
  // With a gate: send the head and gate_after body bytes, then wait until
  // the gate opens (or the server goes) before sending the rest. Nothing
  // else is served meanwhile.
  std::shared_ptr<Gate> gate;
  std::size_t gate_after = 0;
};

using FakeHttpHandler = std::function<FakeHttpResponse(const FakeHttpRequest&)>;

class FakeHttpServer {
 public:
  explicit FakeHttpServer(FakeHttpHandler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Answers with the given responses in turn, then with 500 to anything more.
  static FakeHttpHandler Sequence(std::vector<FakeHttpResponse> responses);

  int Port() const { return listener_.Port(); }
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"
  std::vector<FakeHttpRequest> Requests() const;

 private:
  void Serve();
  void HandleConnection(int fd);
  // Reads and drops what the client sends until it closes or the server goes.
  void Hold(int fd);
  // Waits until gate opens; false when the server is going.
  bool WaitAtGate(const std::shared_ptr<Gate>& gate);

  FakeHttpHandler handler_;
  LoopbackListener listener_;
  mutable std::mutex mu_;
  std::vector<FakeHttpRequest> requests_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Gate>> gates_;  // opened when the server goes
  std::thread thread_;
};

}  // namespace ferrovane::testing
