/*
 * Runs the network layer from base/net.h against real loopback peers. It covers address splitting,
 * port parsing, dialling plain TCP and IPv6, connect, read and write failures, cancellation and
 * deadlines, line reading, and TLS verification, SNI and trust settings. Server binds a free
 * loopback port, accepts a single connection on its own thread and hands that socket to a function
 * the test supplies; TlsServer wraps it to run an OpenSSL server handshake on the same socket.
 * Tests dial that port, then drive Read, Write or LineReader, or inspect the returned error. They
 * often share atomics with the peer's thread to decide when it sends or lets go, and destroying a
 * Server joins that thread.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "support/cancel_after.h"
#include "support/dcc_sender.h"
#include "support/fake_env.h"
#include "support/loopback.h"
#include "support/nginx.h"
#include "support/temp_dir.h"

namespace ferrovane::base {
namespace {

using namespace std::chrono_literals;

// A loopback listener whose accepted connections are handed to a function
// on a thread.
class Server {
 public:
  // Binding with a zero port lets the kernel choose a free one, which getsockname reads back. ok_
  // ends false when bind or listen fails, and the IPv6 test relies on that to skip on hosts
  // without ::1. The accept thread starts only when ok_ holds, and it serves at most one
  // connection.
  explicit Server(std::function<void(int fd)> serve, int family = AF_INET) : serve_(std::move(serve)) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    // Set before bind, so a recently closed loopback port lingering in TIME_WAIT does not make
    // bind fail.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    }
    // listen runs only after a successful bind; a failure at either step leaves ok_ false and no
    // thread.
    ok_ = ok_ && ::listen(fd_, 8) == 0;
    if (ok_) {
      thread_ = std::thread([this] {
        // Waits at most 10 seconds for a dialler, so a test that takes the port and never dials
        // does not leave the thread in accept forever. The destructor's shutdown of the listening
        // socket can also end this wait early.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // The accepted socket is closed only after serve_ returns, so the dialler sees end of
        // stream once the test's function has finished.
        serve_(c);
        ::close(c);
      });
    }
  }
  // The order matters. shutdown stops the accept wait, join makes sure serve_ is done before
  // anything it captured goes away, and close comes last so the descriptor cannot be reused while
  // the thread still polls it.
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Loops because send may take only part of the view. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of SIGPIPE. Any error or zero return ends the loop silently,
// dropping the rest.
void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns everything received until the peer closes or shuts down its writing side, or recv fails,
// so it blocks until then.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Only the host that holds colons, here ::1, is wrapped in brackets before the port is appended.
TEST(NetTest, JoinHostPortBracketsIPv6) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 6667), "127.0.0.1:6667");
  EXPECT_EQ(JoinHostPort("irc.example.net", 6697), "irc.example.net:6697");
  EXPECT_EQ(JoinHostPort("::1", 6667), "[::1]:6667");
}

// What each address text splits into: host and port text, or the error;
// with the port required and with it optional.
TEST(NetTest, SplitHostPortFollowsTheAddressRules) {
  // An empty error means both modes must succeed with host and port. The marker "-" in
  // optional_error means the optional mode succeeds even though the required mode fails.
  struct Case {
    std::string in;
    std::string host;
    std::optional<std::string> port;
    std::string error = "";           // with the port required
    std::string optional_error = "";  // with the port optional, when it differs
  };
  const std::string kMissingPort = "missing port in address";
  const Case cases[] = {
      {"127.0.0.1:23324", "127.0.0.1", "23324"},
      {"localhost:80", "localhost", "80"},
      {":23324", "", "23324"},
      {"host:", "host", ""},
      {"[::1]:6697", "::1", "6697"},
      {"[]:80", "", "80"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"host/path:6667/x", "host/path", "6667/x"},  // the port text is not read here
      {"localhost", "localhost", std::nullopt, kMissingPort, "-"},
      {"[::1]", "::1", std::nullopt, kMissingPort, "-"},
      {"", "", std::nullopt, kMissingPort, "-"},
      {"::1", "", std::nullopt, "too many colons in address"},
      {"a:b:80", "", std::nullopt, "too many colons in address"},
      {"[::1]:80:80", "", std::nullopt, "too many colons in address"},
      {"[::1", "", std::nullopt, "missing ']' in address"},
      {"[::1]x", "", std::nullopt, kMissingPort},
      {"[::1]x:80", "", std::nullopt, kMissingPort},
      {"[a[b]:80", "", std::nullopt, "unexpected '[' in address"},
      {"[::1]]:80", "", std::nullopt, kMissingPort},
      {"[::1]:8]0", "", std::nullopt, "unexpected ']' in address"},
      {"a[b:80", "", std::nullopt, "unexpected '[' in address"},
      {"a]b:6667", "", std::nullopt, "unexpected ']' in address"},
      {"a]b", "", std::nullopt, kMissingPort, "unexpected ']' in address"},
  };
  // Each input runs in both modes. For "localhost", the required mode expects kMissingPort; the
  // optional mode sees "-", clears it, and expects host "localhost" with no port. For "a]b" the
  // two modes fail differently. For "::1", optional_error is empty, so both modes fall back to the
  // same "too many colons" error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    for (PortPart part : {PortPart::kRequired, PortPart::kOptional}) {
      const bool optional = part == PortPart::kOptional;
      SCOPED_TRACE(optional ? "port optional" : "port required");
      std::string error = optional && !c.optional_error.empty() ? c.optional_error : c.error;
      if (error == "-") error.clear();
      // On failure only the message is compared; host and port are checked only when success is
      // expected.
      auto got = SplitHostPort(c.in, part);
      if (!error.empty()) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message(), error);
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    }
  }
}

// Only plain decimal digits are accepted, and leading zeros are allowed. Signs, spaces, hex, 65536
// and a twenty-digit number that would overflow all yield nullopt rather than a wrapped value.
TEST(NetTest, ParsePortTakesDigitsUpTo65535) {
  EXPECT_EQ(ParsePort("23324"), 23324);
  EXPECT_EQ(ParsePort("0"), 0);
  EXPECT_EQ(ParsePort("65535"), 65535);
  EXPECT_EQ(ParsePort("00080"), 80);
  for (const char* bad : {"", "65536", "-0", "+80", " 80", "80 ", "8o", "0x50", "99999999999999999999"}) {
    EXPECT_EQ(ParsePort(bad), std::nullopt) << "'" << bad << "'";
  }
}

TEST(NetTest, DialWriteAndRead) {
  std::string got;
  // Kept in an optional so the server can be destroyed, and its thread joined, before got is read.
  std::optional<Server> server;
  server.emplace([&got](int fd) {
    SendAll(fd, "hello");
    got = Drain(fd);
  });
  ASSERT_TRUE(server->ok());
  auto conn = Dial(Context::Background(), "127.0.0.1", server->port(), {.timeout = 2s});
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->Address(), fmt::format("127.0.0.1:{}", server->port()));
  char buf[16];
  std::string read;
  // Read may return fewer bytes than were sent, so the loop gathers until all five have arrived.
  while (read.size() < 5) {
    auto n = (*conn)->Read(Context::Background(), buf);
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_GT(*n, 0u);
    read.append(buf, *n);
  }
  EXPECT_EQ(read, "hello");
  std::string big(1 << 20, 'q');  // more than the socket buffers hold at once
  // Write must keep sending across many partial sends, while the server's Drain consumes the data
  // at the same time.
  ASSERT_TRUE((*conn)->Write(Context::Background(), big));
  // Closing the dialler first lets the server's Drain see end of stream. Only then can
  // server.reset join without waiting forever.
  conn->reset();
  server.reset();  // its thread ends once it has read everything
  EXPECT_EQ(got.size(), big.size());
}

TEST(NetTest, LocalhostFallsBackAcrossAddresses) {
  // localhost names ::1 and 127.0.0.1; only the latter listens here.
  Server server([](int fd) { SendAll(fd, "x"); });
  ASSERT_TRUE(server.ok());
  // This passes only if Dial moves on from an address that refuses to the next one that localhost
  // names.
  auto conn = Dial(Context::Background(), "localhost", server.port(), {.timeout = 5s});
  ASSERT_TRUE(conn) << conn.error().Message();
  char c;
  auto n = (*conn)->Read(Context::Background(), std::span<char>(&c, 1));
  ASSERT_TRUE(n);
  EXPECT_EQ(c, 'x');
}

TEST(NetTest, DialsIPv6Loopback) {
  Server server([](int fd) { SendAll(fd, "6"); }, AF_INET6);
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto conn = Dial(Context::Background(), "::1", server.port(), {.timeout = 2s});
  ASSERT_TRUE(conn) << conn.error().Message();
  // The reported address is bracketed the same way JoinHostPort brackets it.
  EXPECT_EQ((*conn)->Address(), fmt::format("[::1]:{}", server.port()));
}

TEST(NetTest, ConnectFailures) {
  std::uint16_t closed_port;
  {
    // Destroyed straight away, this leaves a port where nothing listens, so the connect below is
    // refused.
    Server gone([](int) {});
    closed_port = gone.port();
  }
  auto refused = Dial(Context::Background(), "127.0.0.1", closed_port, {.timeout = 2s});
  ASSERT_FALSE(refused);
  // A refused connect reads "dial tcp", then host:port, then "connect:", then the system's text
  // for ECONNREFUSED.
  EXPECT_EQ(refused.error().Message(), fmt::format("dial tcp 127.0.0.1:{}: connect: {}", closed_port,
                                                   std::strerror(ECONNREFUSED)));

  testing::HangingListener hanging;
  auto start = std::chrono::steady_clock::now();
  // The connect to this listener never completes, so only the 150ms timeout can end the dial.
  auto timed_out = Dial(Context::Background(), "127.0.0.1", hanging.Port(), {.timeout = 150ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Message(), fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", hanging.Port()));
  // A 10ms margin below the timeout allows for clock granularity; the 2s ceiling shows the
  // timeout, not something slower, ended the dial.
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 2s);
}

// A peer that accepts, writes and resets before the dialler checks its
// connect (a server refusing with its reason) did connect: what it wrote is
// read. A reset with nothing to read stays a failed connect. The seam lets
// the peer act in that window on the dialler's own thread.
TEST(NetTest, AResetBeforeTheConnectCheckConnectsOnlyWithDataWaiting) {
  for (bool speaks : {true, false}) {
    SCOPED_TRACE(speaks ? "wrote, then reset" : "reset at once");
    std::uint16_t port = 0;
    // port is filled in by the call.
    const int listener = testing::ListenLoopback(1, port, "reset test");
    int held = 0;
    DialOptions options{.timeout = 2s};
    // Dial calls this seam on its own thread, between starting the connect and checking it. held
    // counts how often that happens.
    options.before_connect_check = [&] {
      ++held;
      // accept completes the connection on the peer's side, so the dialler's connect has already
      // succeeded at the TCP level.
      const int peer = ::accept(listener, nullptr, nullptr);
      ASSERT_GE(peer, 0);
      const int dialler = testing::LocalEndOf(peer);
      if (speaks) SendAll(peer, "ERROR :Server full\r\n");
      // A zero linger timeout makes close send a reset instead of a normal end of stream.
      const linger reset{1, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(peer);
      // poll reports POLLERR and POLLHUP even with no events asked for. Waiting for them makes
      // sure the reset has reached the dialler's socket before Dial runs its check.
      pollfd p{dialler, 0, 0};  // the reset shows as POLLERR or POLLHUP
      (void)::poll(&p, 1, 5000);
    };
    auto conn = Dial(Context::Background(), "127.0.0.1", port, options);
    EXPECT_EQ(held, 1) << "the seam held the dialler in its window";
    if (speaks) {
      ASSERT_TRUE(conn) << conn.error().Message();
      // The line written before the reset is still readable, so the dial counts as connected.
      LineReader reader(**conn);
      auto line = reader.ReadLine(Context::Background());
      ASSERT_TRUE(line) << line.error().Message();
      EXPECT_EQ(*line, "ERROR :Server full\r\n");
    } else {
      ASSERT_FALSE(conn);
      // With nothing waiting to be read, the reset is reported as a failed connect with
      // ECONNRESET.
      EXPECT_EQ(conn.error().Message(),
                fmt::format("dial tcp 127.0.0.1:{}: connect: {}", port, std::strerror(ECONNRESET)));
    }
    ::close(listener);
  }
}

TEST(NetConcurrentTest, AStopEndsAConnectAReadAndAWriteAtOnce) {
  // Connect.
  {
    testing::HangingListener hanging;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The returned jthread cancels after 50ms and is joined when it goes out of scope.
    std::jthread stopper = testing::CancelAfter(cancel, 50ms);
    auto start = std::chrono::steady_clock::now();
    // The 30s timeout cannot fire within the 2s bound below, so only the cancel can end this dial.
    auto conn = Dial(ctx, "127.0.0.1", hanging.Port(), {.timeout = 30s});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(Is(conn.error(), kCancelled));
    EXPECT_EQ(conn.error().Message(), fmt::format("dial tcp 127.0.0.1:{}: context canceled", hanging.Port()));
  }
  // Read and write against a peer that neither sends nor reads.
  std::atomic<bool> release{false};
  // Keeps the connection open without reading or writing until release is set.
  Server server([&release](int) {
    while (!release) std::this_thread::sleep_for(5ms);
  });
  auto conn = Dial(Context::Background(), "127.0.0.1", server.port(), {.timeout = 2s});
  ASSERT_TRUE(conn);
  // Made before the clock starts: filling it is slow under the sanitizers.
  const std::string big(64 << 20, 'w');  // far more than the buffers take
  enum class Wait { kRead, kWrite, kBoundedWrite };
  for (Wait wait : {Wait::kRead, Wait::kWrite, Wait::kBoundedWrite}) {
    SCOPED_TRACE(wait == Wait::kRead ? "read" : wait == Wait::kWrite ? "write" : "write with a stall limit");
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread stopper = testing::CancelAfter(cancel, 50ms);
    auto start = std::chrono::steady_clock::now();
    Status result;
    if (wait == Wait::kRead) {
      char buf[64];
      auto n = (*conn)->Read(ctx, buf);
      // Turns the byte count into a Status while keeping the read's error.
      result = n ? Status() : Status(std::unexpected(n.error()));
    } else {
      // 0s runs the write without a stall limit and 30s runs it with one; both must still give way
      // to the cancel within 2s.
      result = (*conn)->Write(ctx, big, wait == Wait::kBoundedWrite ? 30s : 0s);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), kCancelled));
  }
  // A deadline wakes a read the same way.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  char buf[8];
  auto n = (*conn)->Read(ctx, buf);
  cancel();
  ASSERT_FALSE(n);
  // A passed deadline is reported as kDeadlineExceeded, not kCancelled.
  EXPECT_TRUE(Is(n.error(), kDeadlineExceeded));
  // Without this, the server thread would never return and the Server destructor's join would
  // hang.
  release = true;
}

TEST(NetTest, ABoundedReadEndsWithATimeOutOnlyWhenNothingComes) {
  std::atomic<bool> send{false}, release{false};
  Server server([&](int fd) {
    while (!send) std::this_thread::sleep_for(1ms);
    SendAll(fd, "late");
    while (!release) std::this_thread::sleep_for(1ms);
  });
  auto conn = Dial(Context::Background(), "127.0.0.1", server.port(), {.timeout = 2s});
  ASSERT_TRUE(conn) << conn.error().Message();
  char buf[16];
  // The third argument limits this read to 30ms. Nothing is sent, so it ends with kIOTimeout and a
  // message naming the peer.
  auto silent = (*conn)->Read(Context::Background(), buf, 30ms);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(Is(silent.error(), kIOTimeout));
  EXPECT_EQ(silent.error().Message(), fmt::format("read 127.0.0.1:{}: i/o timeout", server.port()));
  send = true;
  // The connection is still usable after a timed-out read: the late data arrives on it.
  auto late = (*conn)->Read(Context::Background(), buf, 5s);
  // Set before the assertions, so a failed assertion's early return still lets the server thread
  // end and the join finish.
  release = true;
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_GT(*late, 0u);
}

// A write bounded by a stall limit: a peer that takes nothing ends it after
// the limit; a peer that takes a little at a time, each pause well inside
// the limit, never does, however long the whole write takes. Small buffers
// make the peer's pace decide at once.
TEST(NetTest, ABoundedWriteEndsWithATimeOutOnlyWhenThePeerTakesNothing) {
  constexpr auto kLimit = 250ms;
  const std::string big(1 << 20, 'w');
  for (bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "reads a little at a time" : "reads nothing");
    std::uint16_t port = 0;
    // The dialled socket is reached below through LocalEndOf(peer), and its send buffer is cut to
    // 4096 bytes.
    const int listener = testing::ListenLoopback(1, port, "write stall test", 4096);
    auto conn = Dial(Context::Background(), "127.0.0.1", port, {.timeout = 2s});
    ASSERT_TRUE(conn) << conn.error().Message();
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    testing::SetSendBuffer(testing::LocalEndOf(peer), 4096);
    std::size_t taken = 0;
    // At one recv of at most 8192 bytes every 5ms, the 1 MiB write needs at least 128 pauses,
    // about 640ms, which is well past kLimit. Yet each single wait stays far inside it. When reads
    // is false the thread exits at once.
    std::jthread reader([&] {
      while (reads && taken < big.size()) {
        std::this_thread::sleep_for(5ms);
        char buf[8192];
        ssize_t n = ::recv(peer, buf, sizeof buf, 0);
        if (n <= 0) return;
        taken += static_cast<std::size_t>(n);
      }
    });
    auto [ctx, cancel] = WithCancel(Context::Background());
    // This cancels only a write still running after 10s, so a stall limit that never fires cannot
    // hang the test.
    std::jthread bound = testing::CancelUnlessDoneWithin(cancel, 10s);  // only bounds a write that would go on
    auto start = std::chrono::steady_clock::now();
    Status result = (*conn)->Write(ctx, big, kLimit);
    auto took = std::chrono::steady_clock::now() - start;
    // Closing the dialler makes the reader's recv return, so the join ends even after a timed-out
    // write.
    conn->reset();  // the reader sees the end, whatever became of the write
    reader.join();
    // In the reading case the write lasts about 640ms; in the other it fails only after the whole
    // limit has passed.
    EXPECT_GE(took, kLimit) << "the peer's pace, not the buffers, decides";
    if (reads) {
      ASSERT_TRUE(result) << result.error().Message();
      EXPECT_EQ(taken, big.size());
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(Is(result.error(), kIOTimeout));
      EXPECT_EQ(result.error().Message(), fmt::format("write 127.0.0.1:{}: i/o timeout", port));
    }
    ::close(peer);
    ::close(listener);
  }
}

TEST(NetTest, WritingToAClosedPeerIsAnErrorNotASignal) {
  // The peer closes both directions at once, so the first read sees end of stream.
  Server server([](int fd) { ::shutdown(fd, SHUT_RDWR); });
  auto conn = Dial(Context::Background(), "127.0.0.1", server.port(), {.timeout = 2s});
  ASSERT_TRUE(conn);
  char c;
  // value_or(99) turns a read error into a failure here; only a clean zero-byte read passes.
  ASSERT_EQ((*conn)->Read(Context::Background(), std::span<char>(&c, 1)).value_or(99), 0u) << "end of stream";
  // With SIGPIPE at its default, only MSG_NOSIGNAL keeps the process alive.
  auto old = ::signal(SIGPIPE, SIG_DFL);
  Status last;
  // The first writes can still succeed while the reset is on its way, so up to 50 writes of 4096
  // bytes are tried and the loop stops at the first failure.
  for (int i = 0; i < 50 && last; ++i) last = (*conn)->Write(Context::Background(), std::string(4096, 'x'));
  ::signal(SIGPIPE, old);
  ASSERT_FALSE(last);
  // The error names the operation and the peer's address.
  EXPECT_TRUE(last.error().Message().starts_with("write 127.0.0.1:")) << last.error().Message();
}

// ---------------------------------------------------------------------------
// Lines

TEST(LineReaderTest, SplitsJoinsAndCaps) {
  std::string long_line(5000, 'l');
  Server server([&](int fd) {
    SendAll(fd, "first\r\nsec");
    // The pause makes "sec" and "ond" arrive separately, so the reader must join pieces from two
    // reads into one line.
    std::this_thread::sleep_for(20ms);
    SendAll(fd, "ond\nthird\n" + long_line + "\n" + std::string(300, 'm') + "\npartial");
  });
  auto conn = Dial(Context::Background(), "127.0.0.1", server.port(), {.timeout = 2s});
  ASSERT_TRUE(conn);
  // The second argument caps the line length at 1000.
  LineReader reader(**conn, 1000);
  auto ctx = Context::Background();
  // Lines come back with their endings, \r\n kept as sent.
  EXPECT_EQ(reader.ReadLine(ctx).value(), "first\r\n");
  EXPECT_EQ(reader.ReadLine(ctx).value(), "second\n");
  EXPECT_EQ(reader.ReadLine(ctx).value(), "third\n");
  // The 5000-character line exceeds the 1000 cap. The 300-character line and "partial" after it
  // are never read.
  auto too_long = reader.ReadLine(ctx);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "line too long");
}

TEST(LineReaderTest, EndOfStreamDropsAPartialLine) {
  Server server([](int fd) { SendAll(fd, "whole\nhalf"); });
  auto conn = Dial(Context::Background(), "127.0.0.1", server.port(), {.timeout = 2s});
  ASSERT_TRUE(conn);
  LineReader reader(**conn);
  // The trailing "half" has no newline, so the next call reports end of stream instead of
  // returning it.
  EXPECT_EQ(reader.ReadLine(Context::Background()).value(), "whole\n");
  auto end = reader.ReadLine(Context::Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), kEOF));
  EXPECT_EQ(end.error().Message(), "EOF");
}

TEST(LineReaderTest, LongLinesUnderTheCapArriveWhole) {
  std::string line(60 * 1024, 'z');
  Server server([&](int fd) { SendAll(fd, line + "\n"); });
  auto conn = Dial(Context::Background(), "127.0.0.1", server.port(), {.timeout = 2s});
  ASSERT_TRUE(conn);
  LineReader reader(**conn);
  // The default cap lets a 60 KiB line through whole.
  EXPECT_EQ(reader.ReadLine(Context::Background()).value(), line + "\n");
}

TEST(LineReaderTest, TryReadLineNeverWaits) {
  std::atomic<bool> send_more{false};
  Server server([&](int fd) {
    SendAll(fd, "one\ntw");
    while (!send_more) std::this_thread::sleep_for(2ms);
    SendAll(fd, "o\n");
    std::this_thread::sleep_for(100ms);
  });
  auto conn = Dial(Context::Background(), "127.0.0.1", server.port(), {.timeout = 2s});
  ASSERT_TRUE(conn);
  LineReader reader(**conn);
  EXPECT_EQ(reader.ReadLine(Context::Background()).value(), "one\n");
  // "tw" is buffered but has no newline yet, so TryReadLine returns success holding no line
  // instead of waiting.
  auto none = reader.TryReadLine();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  send_more = true;
  std::optional<std::string> two;
  // Polls at most 200 times with 5ms pauses, about one second, for the rest of the line to arrive.
  for (int i = 0; i < 200 && !two; ++i) {
    auto r = reader.TryReadLine();
    ASSERT_TRUE(r);
    two = *r;
    if (!two) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(two.value_or(""), "two\n");
}

// ---------------------------------------------------------------------------
// TLS

// Accepts one TLS connection with the given certificate, records the name
// the client asked for, answers "hello" and closes.
class TlsServer {
 public:
  // on_accept runs first on the raw socket, before any handshake. SNI is recorded and "hello" is
  // written only when SSL_accept succeeds. sni_ is declared before server_, so it exists before
  // the thread can write it and is destroyed only after server_ has joined that thread.
  TlsServer(const std::string& cert, const std::string& key, std::function<void(int fd)> on_accept = {})
      : server_([this, cert, key, on_accept](int fd) {
          if (on_accept) on_accept(fd);
          SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
          SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
          SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
          SSL* ssl = SSL_new(ctx);
          SSL_set_fd(ssl, fd);
          // A failed handshake, such as one the client aborts over an untrusted certificate, only
          // frees the objects.
          if (SSL_accept(ssl) == 1) {
            const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            sni_ = sni ? sni : "";
            SSL_write(ssl, "hello", 5);
            // SSL_shutdown sends the closing alert, which the client's read loop sees as a
            // zero-byte read.
            SSL_shutdown(ssl);
          }
          SSL_free(ssl);
          SSL_CTX_free(ctx);
        }) {}
  std::uint16_t port() const { return server_.port(); }
  std::string sni() const { return sni_; }

 private:
  std::string sni_;
  Server server_;
};

class TlsTest : public ::testing::Test {
 protected:
  // An assertion failure in SetUp stops the test before its body runs.
  void SetUp() override {
    auto certs = testing::MakeTestCertificates(dir_.path());
    ASSERT_TRUE(certs) << certs.error().Message();
    certs_ = *certs;
  }
  testing::TempDir dir_;
  testing::TestCertificates certs_;
};

TEST_F(TlsTest, VerifiesTheNameAndSendsItAsSNI) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    TlsServer server(certs_.cert_file.string(), certs_.key_file.string());
    auto conn = Dial(Context::Background(), host, server.port(),
                     {.timeout = 5s, .tls = true, .ca_file = certs_.ca_file.string()});
    ASSERT_TRUE(conn) << conn.error().Message();
    std::string got;
    char buf[16];
    for (;;) {
      auto n = (*conn)->Read(Context::Background(), buf);
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "hello");
    conn->reset();
    // An address is checked against the certificate but never sent as SNI.
    EXPECT_EQ(server.sni(), std::string(host) == "localhost" ? "localhost" : "");
  }
}

TEST_F(TlsTest, RefusesAnUntrustedOrMisnamedCertificate) {
  {
    // The system's roots do not know the test CA.
    TlsServer server(certs_.cert_file.string(), certs_.key_file.string());
    // Without ca_file, verification uses the default roots, which do not include the test CA.
    auto conn = Dial(Context::Background(), "127.0.0.1", server.port(), {.timeout = 5s, .tls = true});
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().Message().find("certificate verify failed"), std::string::npos)
        << conn.error().Message();
  }
  // A trusted certificate for another name.
  std::filesystem::create_directories(dir_ / "other");
  // The second argument names the certificate's subject alternative name, which matches neither
  // localhost nor 127.0.0.1.
  auto other = testing::MakeTestCertificates(dir_ / "other", "DNS:other.example");
  ASSERT_TRUE(other) << other.error().Message();
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    TlsServer server(other->cert_file.string(), other->key_file.string());
    auto conn = Dial(Context::Background(), host, server.port(),
                     {.timeout = 5s, .tls = true, .ca_file = other->ca_file.string()});
    ASSERT_FALSE(conn);
    // Both a name and an address that the certificate does not cover are reported as a mismatch.
    EXPECT_NE(conn.error().Message().find("mismatch"), std::string::npos) << conn.error().Message();
  }
}

// The same rule as the HTTP client's: SSL_CERT_FILE and SSL_CERT_DIR in
// place of the system's store, each when set and not empty.
TEST_F(TlsTest, TrustFollowsSslCertFileAndDir) {
  // Each case supplies an environment and whether the test certificate should then be trusted.
  for (const testing::TrustCase& c : testing::TrustCases(certs_)) {
    SCOPED_TRACE(c.name);
    TlsServer server(certs_.cert_file.string(), certs_.key_file.string());
    auto conn = Dial(Context::Background(), "127.0.0.1", server.port(),
                     {.timeout = 5s, .tls = true, .env = testing::FakeEnv(c.env)});
    EXPECT_EQ(conn.has_value(), c.trusted) << (conn ? "" : conn.error().Message());
  }
  // A file the user named must load: the error says which.
  TlsServer server(certs_.cert_file.string(), certs_.key_file.string());
  auto conn = Dial(Context::Background(), "127.0.0.1", server.port(),
                   {.timeout = 5s, .tls = true, .env = testing::FakeEnv({{"SSL_CERT_FILE", (dir_ / "none").string()}})});
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("SSL_CERT_FILE " + (dir_ / "none").string()), std::string::npos)
      << conn.error().Message();
}

// A peer that vanishes without a word is found by keep-alive probes, on
// every dialled socket: read from the dialler's own end.
TEST_F(TlsTest, EveryDialledSocketSendsKeepAliveProbes) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    std::promise<std::optional<TcpKeepAlive>> seen;
    // Runs on the server thread with the accepted socket. It reads the keep-alive settings from
    // the dialler's own end of the connection. For TLS it runs before the handshake starts.
    auto record = [&seen](int fd) { seen.set_value(GetTcpKeepAlive(testing::LocalEndOf(fd))); };
    std::optional<TlsServer> tls_server;
    std::optional<Server> plain_server;
    // Only one of the two servers is built for each pass.
    std::uint16_t port = tls ? tls_server.emplace(certs_.cert_file.string(), certs_.key_file.string(), record).port()
                             : plain_server.emplace(record).port();
    auto conn = Dial(Context::Background(), "127.0.0.1", port,
                     {.timeout = 5s, .tls = tls, .ca_file = certs_.ca_file.string()});
    ASSERT_TRUE(conn) << conn.error().Message();
    auto looked = seen.get_future();
    // Waits at most 5s for the server thread to record the settings.
    ASSERT_EQ(looked.wait_for(5s), std::future_status::ready);
    const std::optional<TcpKeepAlive> got = looked.get();
    ASSERT_TRUE(got.has_value()) << "keep-alive is off";
    // Both the idle time and the probe interval are expected to be 15s.
    EXPECT_EQ(got->idle, 15s);
    EXPECT_EQ(got->interval, 15s);
  }
}

// A peer that answers the handshake in plain text (a server refusing before
// any handshake) is quoted in the error; a TLS peer never is.
TEST_F(TlsTest, APlainTextAnswerToTheHandshakeIsKept) {
  Server server([](int fd) {
    // The peer answers the ClientHello with plain text, stops writing, then drains until the
    // client closes.
    SendAll(fd, "ERROR :Server full\r\nmore\r\n");
    ::shutdown(fd, SHUT_WR);
    Drain(fd);
  });
  auto conn = Dial(Context::Background(), "127.0.0.1", server.port(),
                   {.timeout = 5s, .tls = true, .ca_file = certs_.ca_file.string()});
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Message().starts_with(fmt::format("tls handshake with 127.0.0.1:{}: ", server.port())))
      << conn.error().Message();
  const auto* reply = Find<PlainTextReply>(conn.error());
  ASSERT_NE(reply, nullptr);
  // Only the first line is kept, with its \r but not its \n; the "more" line is dropped.
  EXPECT_EQ(reply->line, "ERROR :Server full\r");

  TlsServer tls_server(certs_.cert_file.string(), certs_.key_file.string());
  // This handshake fails on verification against a real TLS peer, so no PlainTextReply is
  // attached.
  auto untrusted = Dial(Context::Background(), "127.0.0.1", tls_server.port(), {.timeout = 5s, .tls = true});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(Find<PlainTextReply>(untrusted.error()), nullptr);
}

TEST_F(TlsTest, AHandshakeThatNeverCompletesTimesOut) {
  std::atomic<bool> release{false};
  Server server([&release](int) {
    while (!release) std::this_thread::sleep_for(5ms);
  });
  auto start = std::chrono::steady_clock::now();
  // No handshake reply ever comes, so the 200ms timeout covers the TLS handshake as well as the
  // connect.
  auto conn = Dial(Context::Background(), "127.0.0.1", server.port(),
                   {.timeout = 200ms, .tls = true, .ca_file = certs_.ca_file.string()});
  // Released right after Dial returns so the server thread ends and the Server destructor's join
  // does not hang.
  release = true;
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), fmt::format("tls handshake with 127.0.0.1:{}: i/o timeout", server.port()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace ferrovane::base
