#include "webui/connections.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"

namespace ferrovane::webui::detail {

using Clock = std::chrono::steady_clock;

// An accepted connection and what it has sent so far.
struct Pending {
  base::Fd fd;
  std::string bytes;
  Clock::time_point deadline;  // for the whole request head
  // Once the head has outgrown its limit and the refusal is sent: how much
  // more is read and dropped before the close, so that a client that stopped
  // sending reads the answer rather than a reset.
  std::optional<std::size_t> discard;
};

namespace {

// The answer to a head past its limit; the library never sees that connection.
const std::string& HeadTooLarge() {
  static constexpr std::string_view body = "{\"error\":\"request header fields too large\",\"ok\":false}\n";
  static const std::string answer = fmt::format(
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
  return answer;
}
// How long an answer may wait for the client to take more bytes.
constexpr std::chrono::seconds kWriteTimeout{5};

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int kSendFlags = MSG_DONTWAIT;  // SO_NOSIGPIPE is inherited from the listening socket
#endif

// Waits until fd is ready for events (or hung up) or the deadline passes.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (r == 0 && Clock::now() >= deadline) return false;
  }
}

void NumericAddress(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> serv{};
  if (::getnameinfo(sa, len, host.data(), host.size(), serv.data(), serv.size(), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host.data();
  port = std::atoi(serv.data());
}

// The library's view of a connection: first the bytes already received (a
// whole head), then at most max_more bytes from the socket, with reads
// bounded by the head's deadline. The library keeps what it reads without a
// bound of its own.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, std::string received, Clock::time_point read_deadline, std::size_t max_more)
      : fd_(fd), buf_(std::move(received)), read_deadline_(read_deadline), more_left_(max_more) {}

  bool is_readable() const override { return off_ < buf_.size() || WaitReady(fd_, POLLIN, read_deadline_); }
  bool is_writable() const override { return WaitReady(fd_, POLLOUT, Clock::now() + kWriteTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ == buf_.size()) {
      // The library reads a line byte by byte: refill a buffer, not a byte.
      if (more_left_ == 0 || !WaitReady(fd_, POLLIN, read_deadline_)) return -1;
      buf_.resize(std::min<std::size_t>(4096, more_left_));
      ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
      buf_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      off_ = 0;
      if (n <= 0) return n == 0 ? 0 : -1;
      more_left_ -= static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, buf_.size() - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!is_writable()) return -1;
      const ssize_t n = ::send(fd_, ptr, size, kSendFlags);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { NumericAddress(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { NumericAddress(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  std::string buf_;
  std::size_t off_ = 0;
  Clock::time_point read_deadline_;
  std::size_t more_left_;
};

// The library's accept loop enqueues one task per socket; the task only hands
// the socket on, so it runs right there.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// Runs a handler for each posted connection on at most max_threads threads,
// started as they are needed. At most max_queued connections wait for a
// thread; one more is closed at once.
class WorkerGroup {
 public:
  WorkerGroup(std::size_t max_threads, std::size_t max_queued, std::function<void(Pending&)> handle)
      : max_threads_(std::max<std::size_t>(max_threads, 1)), max_queued_(max_queued), handle_(std::move(handle)) {}
  ~WorkerGroup() { Stop(); }

  void Post(Pending conn) {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= max_queued_) return;  // conn closes
    queue_.push_back(std::move(conn));
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        // No thread now: the ones there are take it, or it is dropped.
        if (threads_.empty()) queue_.pop_back();
      }
    }
    cv_.notify_one();
  }

  // Closes the connections still waiting, lets the running ones finish and
  // joins the threads.
  void Stop() {
    std::deque<Pending> dropped;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      dropped.swap(queue_);
    }
    cv_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Work() {
    for (;;) {
      Pending conn;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;
        conn = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        handle_(conn);
      } catch (...) {
        // Out of memory in the library: this connection is lost, the thread is not.
      }
    }
  }

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  const std::function<void(Pending&)> handle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// One thread that reads what new connections send until their request head
// is complete, then hands them on. A connection whose head is not complete by
// its deadline is closed; one whose head outgrows max_head_bytes is answered
// 431 and closed; when max_pending connections wait, the oldest is closed to
// make room for a new one.
class HeadWaiter {
 public:
  HeadWaiter(const Limits& limits, std::function<void()> before_take_in, std::function<void(Pending)> ready)
      : head_timeout_(limits.head_timeout),
        max_head_(std::max<std::size_t>(limits.max_head_bytes, 1)),
        max_pending_(std::max<std::size_t>(limits.max_pending, 1)),
        before_take_in_(std::move(before_take_in)),
        ready_(std::move(ready)) {}
  ~HeadWaiter() { Stop(); }

  // False with errno set when the pipe or the thread cannot be made.
  bool Start() {
    int p[2];
    if (::pipe(p) != 0) return false;
    wake_rd_ = base::Fd(p[0]);
    wake_wr_ = base::Fd(p[1]);
    for (int fd : p) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
      errno = e.code().value();
      return false;
    }
    std::lock_guard lock(mu_);
    running_ = true;
    return true;
  }

  // Takes the socket over (any thread).
  void Add(int fd) {
    int surplus = -1;
    {
      std::lock_guard lock(mu_);
      if (running_ && !stopping_) {
        inbox_.push_back(fd);
        fd = -1;
        // A burst of accepts must not take the descriptors the rest of the
        // program needs before the waiter catches up: the connections not yet
        // taken in are capped as the waiting ones are, and the oldest of them
        // goes. Below that the waiter closes the oldest waiting one, so the
        // order of closing stays oldest first whatever the threads' pace.
        if (inbox_.size() > max_pending_) {
          surplus = inbox_.front();
          inbox_.erase(inbox_.begin());
        }
      }
    }
    if (surplus >= 0) ::close(surplus);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    Wake();
  }

  // Closes every connection still waiting and joins the thread.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  enum class Next { kWait, kReady, kClose };

  void Wake() {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_wr_.get(), &c, 1);
  }

  // Takes the newcomers in; false once the waiter stops.
  bool TakeInbox() {
    if (before_take_in_) before_take_in_();
    std::vector<int> fresh;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        for (int fd : inbox_) ::close(fd);
        inbox_.clear();
        return false;
      }
      fresh.swap(inbox_);
    }
    const auto deadline = Clock::now() + head_timeout_;
    for (int fd : fresh) {
      if (waiting_.size() >= max_pending_) waiting_.erase(waiting_.begin());
      waiting_.push_back(Pending{base::Fd(fd), {}, deadline, std::nullopt});
    }
    return true;
  }

  // Answers 431 and ends the sending side; what the client still sends is
  // dropped, up to as much again as a head may take.
  void Refuse(Pending& c) {
    [[maybe_unused]] ssize_t n = ::send(c.fd.get(), HeadTooLarge().data(), HeadTooLarge().size(), kSendFlags);
    ::shutdown(c.fd.get(), SHUT_WR);
    std::string().swap(c.bytes);
    c.discard = max_head_;
  }

  Next ReadMore(Pending& c) {
    char buf[4096];
    for (;;) {
      const std::size_t room = c.discard ? *c.discard : max_head_ - c.bytes.size();
      if (room == 0) return Next::kClose;
      const ssize_t n = ::recv(c.fd.get(), buf, std::min(room, sizeof buf), MSG_DONTWAIT);
      if (n > 0 && c.discard) {
        *c.discard -= static_cast<std::size_t>(n);
        continue;
      }
      if (n > 0) {
        // A "\n\r\n" may straddle the old and the new bytes.
        const std::size_t from = c.bytes.size() >= 2 ? c.bytes.size() - 2 : 0;
        c.bytes.append(buf, static_cast<std::size_t>(n));
        if (HeadComplete(std::string_view(c.bytes).substr(from))) return Next::kReady;
        if (c.bytes.size() >= max_head_) Refuse(c);
        continue;
      }
      // At the end the library answers what came (an incomplete head is a 400).
      if (n == 0) return c.bytes.empty() ? Next::kClose : Next::kReady;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Next::kWait : Next::kClose;
    }
  }

  void Run() {
    std::vector<pollfd> fds;
    while (TakeInbox()) {
      const auto now = Clock::now();
      // Deadlines follow arrival, so the expired ones are at the front.
      auto alive = std::find_if(waiting_.begin(), waiting_.end(), [&](const Pending& c) { return c.deadline > now; });
      waiting_.erase(waiting_.begin(), alive);

      fds.assign(1, pollfd{wake_rd_.get(), POLLIN, 0});
      for (const Pending& c : waiting_) fds.push_back(pollfd{c.fd.get(), POLLIN, 0});
      int timeout_ms = -1;
      if (!waiting_.empty()) {
        timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(waiting_.front().deadline - now).count());
      }
      if (::poll(fds.data(), fds.size(), timeout_ms) < 0) continue;  // EINTR
      if (fds[0].revents != 0) {
        char junk[64];
        while (::read(wake_rd_.get(), junk, sizeof junk) > 0) {
        }
      }
      std::size_t kept = 0;
      for (std::size_t i = 0; i < waiting_.size(); ++i) {
        const Next next = fds[i + 1].revents != 0 ? ReadMore(waiting_[i]) : Next::kWait;
        if (next == Next::kReady) ready_(std::move(waiting_[i]));
        if (next == Next::kWait && kept != i) waiting_[kept] = std::move(waiting_[i]);
        if (next == Next::kWait) ++kept;
      }
      waiting_.resize(kept);
    }
    waiting_.clear();
  }

  const Clock::duration head_timeout_;
  const std::size_t max_head_;
  const std::size_t max_pending_;
  const std::function<void()> before_take_in_;
  const std::function<void(Pending)> ready_;
  base::Fd wake_rd_, wake_wr_;
  std::mutex mu_;
  std::vector<int> inbox_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
  std::vector<Pending> waiting_;  // the waiter's thread only; oldest first
};

// The request line without its line end, split as the library splits it:
// at spaces, each part trimmed of spaces and tabs, empty parts skipped.
std::vector<std::string_view> RequestLineParts(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> parts;
  while (!line.empty()) {
    const std::size_t sp = line.find(' ');
    std::string_view part = line.substr(0, sp);
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!part.empty() && part.front() == '\t') part.remove_prefix(1);
    while (!part.empty() && part.back() == '\t') part.remove_suffix(1);
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

bool HeadComplete(std::string_view bytes) { return bytes.find("\n\r\n") != std::string_view::npos; }

bool MayTestConnection(std::string_view head) {
  const std::vector<std::string_view> parts = RequestLineParts(head);
  if (parts.size() < 2 || parts[0] != "POST") return false;
  const std::string_view path = parts[1].substr(0, parts[1].find('?'));
  return path != "/api/status" && path != "/api/start" && path != "/api/stop" && path != "/api/repair";
}

struct HttpServer::Connections {
  Connections(HttpServer& server, const Limits& limits, Hooks hooks)
      : max_body_bytes(limits.max_body_bytes),
        quick(limits.quick_threads, limits.max_queued, [&server](Pending& c) { server.Answer(c); }),
        tests(limits.test_threads, limits.max_queued, [&server](Pending& c) { server.Answer(c); }),
        waiter(limits, std::move(hooks.before_take_in),
               [this](Pending c) { (MayTestConnection(c.bytes) ? tests : quick).Post(std::move(c)); }) {}

  const std::size_t max_body_bytes;
  WorkerGroup quick;
  WorkerGroup tests;
  HeadWaiter waiter;  // last: it posts to the groups
};

HttpServer::HttpServer(const Limits& limits, Hooks hooks)
    : conns_(std::make_unique<Connections>(*this, limits, std::move(hooks))) {
  new_task_queue = [] { return new InlineQueue; };
}

HttpServer::~HttpServer() = default;

bool HttpServer::process_and_close_socket(socket_t sock) {
  conns_->waiter.Add(sock);
  return true;
}

void HttpServer::Answer(Pending& conn) {
  ConnStream strm(conn.fd.get(), std::move(conn.bytes), conn.deadline, conns_->max_body_bytes);
  // One request per connection: every route answers before the library reads
  // a request's body, and an unread body would be parsed as the next request
  // on the connection (a cross-site POST could carry a same-site one past the
  // checks).
  bool closed = false;
  process_request(strm, /*close_connection=*/true, closed, nullptr);
  ::shutdown(conn.fd.get(), SHUT_RDWR);
}

bool HttpServer::Serve() {
  // The library listens with a backlog of 5: a burst of connections (idle
  // ones reopened, a page reloading) would wait for SYN retries, seconds.
  ::listen(svr_sock_, SOMAXCONN);
  if (!conns_->waiter.Start()) {
    const int err = errno;
    ::close(svr_sock_.exchange(INVALID_SOCKET));
    errno = err;
    return false;
  }
  const bool ok = listen_after_bind();
  const int err = errno;
  conns_->waiter.Stop();
  conns_->quick.Stop();
  conns_->tests.Stop();
  errno = err;
  return ok;
}

}  // namespace ferrovane::webui::detail
