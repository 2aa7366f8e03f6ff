#pragma once
// The local status web UI: a loopback HTTP server with the embedded status
// page, the status record as JSON and four control routes that drive the
// application service through `service`.
//
// Routes (exact, case-sensitive paths; every other path gets the page):
//   any method  "/api/status"  the status record, application/json
//   POST        "/api/start"   service.Start        200 {"ok":true} | 500 {"error":...,"ok":false}
//   POST        "/api/stop"    service.Stop         200 | 500
//   POST        "/api/test"    service.TestConnection (12 s)  200 | 502
//   POST        "/api/repair"  service.StartRePair  200 | 500
// Other methods on the four POST routes get 405 "method not allowed".
//
// The server only answers requests whose Host is an IP literal or
// "localhost" (with or without a port), and refuses state-changing requests
// that a browser marks as coming from another site, so that a web page open
// in the user's browser can neither drive nor read the agent (cross-site
// requests, DNS rebinding). Both refusals are 403 with the JSON failure
// object.
//
// Each connection carries one request. One that has not sent its whole
// request head within Limits::head_timeout is closed unanswered; one whose
// head grows past Limits::max_head_bytes is answered 431 and closed; neither
// ever reaches a worker. Connections that send nothing and connection tests
// that take seconds hold no worker that the other requests need (see
// webui/connections.h).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace ferrovane::observe {
class State;
}

namespace ferrovane::webui {

// What the web UI needs of the application service. Called on the server's
// request threads, possibly several at once.
class service {
 public:
  virtual ~service() = default;
  virtual base::Status Start() = 0;
  virtual base::Status StartRePair() = 0;
  virtual base::Status Stop() = 0;
  // ctx ends after 12 seconds, or when the server gives up on the request.
  virtual base::Status TestConnection(const base::Ctx& ctx) = 0;
};

// How long a connection test may hold its request.
inline constexpr std::chrono::seconds kTestTimeout{12};
// How long the program lets the server finish its requests at exit.
inline constexpr std::chrono::seconds kShutdownGrace{5};

// How the server holds its connections; the defaults are the program's. The
// server runs at most 2 + quick_threads + test_threads threads: the one that
// accepts, one that waits for request heads, and the workers. It holds at
// most 2 * max_pending + 2 * max_queued + test_threads + quick_threads
// connections, each with at most max_head_bytes + max_body_bytes of what the
// client sent.
struct Limits {
  // A connection that has not sent a whole request head by then is closed.
  std::chrono::milliseconds head_timeout{3000};
  // The request line and header lines together; a connection that sends this
  // much without ending its head is answered 431 and closed.
  std::size_t max_head_bytes = 16 * 1024;
  // A larger announced body is answered 413; no more than this is read from a
  // connection after its head.
  std::size_t max_body_bytes = 64 * 1024;
  // Connections still sending their request head; beyond that the oldest is
  // closed to make room for a new one.
  std::size_t max_pending = 256;
  // Workers, started as they are needed: for requests that may run a
  // connection test (so many tests run at once), and for all the others.
  std::size_t test_threads = 8;
  std::size_t quick_threads = 4;
  // Complete requests waiting for a worker, in each of the two groups; one
  // more is closed unanswered.
  std::size_t max_queued = 64;
};

// The limits scaled to a process that may have open_files descriptors open,
// so that the page leaves most of them to transfers, the job server, the IRC
// connection, the log and the settings file: at most an eighth for
// connections waiting for their head (and as many again accepted in a burst
// before they are taken in) and a sixteenth for each group's queue, never
// more than the given limits.
Limits ForOpenFiles(std::size_t open_files, Limits limits = {});

class Server {
 public:
  struct Impl;

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Shuts down (bounded by kShutdownGrace) when that has not happened yet.
  // Never blocks longer than that: a request still running then is cancelled
  // and left to finish on its own thread, which keeps what it uses alive.
  ~Server();

  // Starts the serving thread and returns at once, before anything listens.
  // When listening fails, the thread logs "local ui server failed: <error>"
  // and ends; the program runs on without the page.
  void Start();

  // "http://" followed by the listen address exactly as given.
  std::string URL() const;

  // Stops listening, lets the requests in hand finish and waits for the
  // serving thread, bounded by ctx: on the bound, the requests still running
  // are cancelled and ctx's error is returned.
  base::Status Shutdown(const base::Ctx& ctx);

  // Waits until the server listens and returns the port it is bound to (the
  // actual one when the address asked for port 0), or the listen error; also
  // an error when the server was shut down first or ctx ends.
  base::Result<int> WaitListening(const base::Ctx& ctx) const;

 private:
  friend std::unique_ptr<Server> New(std::string addr, std::shared_ptr<observe::State> state,
                                     std::shared_ptr<service> svc, const Limits& limits);
  explicit Server(std::shared_ptr<Impl> impl);
  // Shared with the serving thread, which may outlive this object.
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

// A server for addr ("127.0.0.1:23324", "[::1]:8080", ":23324" for every
// address) over the status store and the service. Nothing listens yet.
std::unique_ptr<Server> New(std::string addr, std::shared_ptr<observe::State> state,
                            std::shared_ptr<service> svc, const Limits& limits = {});

// Opens url in the user's browser with the platform's launcher ("open" on
// macOS, "xdg-open" elsewhere), found through PATH, with the URL as its only
// argument and no shell in between. The launcher is not waited for; the
// error is that of the launch.
base::Status OpenBrowser(std::string_view url);

}  // namespace ferrovane::webui
