#pragma once
// How the status server holds its connections. Left to itself, the HTTP
// library hands every accepted socket to one of a fixed number of worker
// threads, which then waits for the request: a few idle connections, or a few
// connection tests (seconds each), take every worker and the status page
// stalls. Here one thread waits for the request heads of all connections,
// each within a deadline and with a cap on how many wait; a complete request
// goes to one of two small groups of workers, one for what may run a
// connection test and one for everything else, so neither can starve the
// other. The library still parses, routes and answers each request.

#include <httplib.h>

#include <functional>
#include <memory>
#include <string_view>

#include "webui/server.h"

namespace ferrovane::webui::detail {

// True once bytes hold a whole request head as the library reads it: the
// request line and header lines up to a line that is just "\r\n".
bool HeadComplete(std::string_view bytes);

// Whether a request may reach the connection test, judged on its raw request
// line: a POST to anything but the exact paths of the other routes. An odd
// spelling of another route is taken for a test; a test is never taken for
// anything else.
bool MayTestConnection(std::string_view head);

struct Pending;

// Seams for tests; the program leaves them empty.
struct Hooks {
  // Runs on the thread that waits for request heads, each time before it
  // takes in the connections accepted since it last did; while it runs,
  // nothing is taken in.
  std::function<void()> before_take_in;
};

class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(const Limits& limits, Hooks hooks = {});
  ~HttpServer() override;

  // listen_after_bind with the connection handling above. Returns once stop()
  // closed the listening socket, the connections still sending their request
  // are closed and the requests in hand are answered (those not yet begun
  // are dropped); no thread of its own runs on after that.
  bool Serve();

 private:
  struct Connections;

  // Called on the accepting thread for each new socket: hands it to the
  // thread that waits for request heads and returns at once.
  bool process_and_close_socket(socket_t sock) override;
  // On a worker: the library reads, routes and answers the one request.
  void Answer(Pending& conn);

  std::unique_ptr<Connections> conns_;
};

}  // namespace ferrovane::webui::detail
