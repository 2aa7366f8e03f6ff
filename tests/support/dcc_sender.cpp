/*
 * Plays the sending end of a DCC transfer over loopback. The constructor opens a listener and
 * starts a thread that accepts one connection, sends a repeating byte pattern, and parses the
 * receiver's 4-byte big-endian acknowledgements. Options shape the transfer: chunk size, pauses,
 * lockstep chunks, a stall, an early close or a reset. When the thread ends it stores the
 * acknowledgements and byte count under mu_. Finish waits for that point, so Acks and Sent are
 * final only after Finish. HangingListener fills a listener's accept queue instead, so that later
 * connections hang.
 */
#include "support/dcc_sender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "support/loopback.h"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // SIGPIPE is ignored by the code under test
#endif

namespace ferrovane::testing {
namespace {

// A pattern that differs at every offset in a 1 MiB period, so misplaced
// blocks show.
constexpr std::int64_t kPeriod = 1 << 20;

}  // namespace

// Only i modulo 1 MiB matters, so ByteAt(i) equals ByteAt(i + kPeriod). A receiver can check any
// offset without the whole content.
char DccSender::ByteAt(std::int64_t i) {
  auto k = static_cast<std::uint64_t>(i % kPeriod);
  return static_cast<char>((k * 2654435761u) >> 13);
}

std::string DccSender::Content(std::int64_t n) {
  std::string s(static_cast<std::size_t>(n), '\0');
  for (std::int64_t i = 0; i < n; ++i) s[static_cast<std::size_t>(i)] = ByteAt(i);
  return s;
}

// The thread starts during construction and runs Run at once, while the rest of the object is
// still being set up.
DccSender::DccSender(DccSenderOptions options)
    : options_(std::move(options)),
      listener_(4, "dcc sender", options_.receive_buffer),
      thread_([this] { Run(); }) {}

// Stop comes before the join so that Run's waits, which watch the stop fd, return and the join can
// end.
DccSender::~DccSender() {
  listener_.Stop();
  if (thread_.joinable()) thread_.join();
}

void DccSender::Run() {
  auto finish = [this] {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  };
  int fd = listener_.Accept(std::chrono::seconds(30));
  // With no connection within 30 s, or on stop, done_ is still set so that Finish returns.
  if (fd < 0) return finish();
  {
    std::lock_guard lock(mu_);
    accepted_ = true;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (options_.on_accept) options_.on_accept(fd);

  // One period of the pattern, sent from repeatedly.
  const std::string period = Content(std::min<std::int64_t>(kPeriod, std::max<std::int64_t>(options_.size, 1)));
  // limit is the smallest of size, close_after and stall_after, where a negative option means
  // unset. The loop treats reaching limit as the end of sending.
  std::int64_t limit = options_.size;
  if (options_.close_after >= 0) limit = std::min(limit, options_.close_after);
  if (options_.stall_after >= 0) limit = std::min(limit, options_.stall_after);
  const bool lockstep = !options_.lockstep_chunks.empty();
  std::size_t chunk_index = 0;
  std::int64_t chunk_end = 0;  // lockstep: where the current chunk ends
  std::int64_t sent = 0;
  std::uint32_t acked = 0;
  std::vector<std::uint32_t> acks;
  std::string ack_buf;
  bool peer_closed = false;
  bool shut = false;
  bool reset = false;
  using End = DccSenderOptions::End;

  auto next_chunk = [&] {
    std::size_t size = options_.lockstep_chunks[std::min(chunk_index, options_.lockstep_chunks.size() - 1)];
    ++chunk_index;
    chunk_end = std::min<std::int64_t>(limit, sent + static_cast<std::int64_t>(size));
  };
  if (lockstep) next_chunk();

  for (;;) {
    bool all_sent = sent >= limit;
    // At the end (an early one too) the sender half-closes and keeps reading
    // acknowledgements until the receiver closes; a stalled sender just waits.
    if (all_sent && !shut && options_.stall_after < 0 && options_.end != End::kResetAfterLastAck) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    if (peer_closed) break;
    // kResetWhenTold does not wait for acknowledgements: it calls told and then resets as soon as
    // everything is sent.
    if (all_sent && options_.end == End::kResetWhenTold) {
      if (options_.told) options_.told();
      reset = true;
      break;
    }
    // The acknowledgement is compared with sent truncated to 32 bits. Requiring at least one ack
    // keeps a zero-byte send, where 0 equals 0, from resetting before any ack arrives.
    if (all_sent && options_.end == End::kResetAfterLastAck && !acks.empty() &&
        acked == static_cast<std::uint32_t>(static_cast<std::uint64_t>(sent))) {
      reset = true;
      break;
    }
    // In lockstep the sender sends only when the last acknowledgement equals everything sent so
    // far (mod 2^32). The next chunk therefore waits for the receiver.
    bool may_send = !all_sent && (!lockstep || acked == static_cast<std::uint32_t>(static_cast<std::uint64_t>(sent)));
    // A new chunk starts only once the current one has gone out whole.
    if (lockstep && may_send && sent >= chunk_end) next_chunk();

    const short reading = options_.reads_acks ? POLLIN : 0;
    pollfd fds[2] = {{fd, static_cast<short>(reading | (may_send ? POLLOUT : 0)), 0}, {listener_.StopFd(), POLLIN, 0}};
    int r = ::poll(fds, 2, 30000);
    // Thirty seconds with no event, a poll error, or the stop fd ends the loop.
    if (r <= 0 || fds[1].revents) break;
    // POLLIN is not requested when acknowledgements go unread, so hangup or error is the only sign
    // that the receiver left.
    if (!options_.reads_acks && (fds[0].revents & (POLLHUP | POLLERR))) {
      peer_closed = true;
    } else if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        peer_closed = true;
      } else {
        ack_buf.append(buf, static_cast<std::size_t>(n));
        // whole is the largest multiple of 4 received. With 10 bytes buffered, two
        // acknowledgements are read and 2 bytes wait for the next recv.
        std::size_t whole = ack_buf.size() / 4 * 4;
        for (std::size_t i = 0; i < whole; i += 4) {
          auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(ack_buf[i + k])); };
          // The value is big-endian, and acked ends as the latest acknowledgement while acks keeps
          // every one.
          acked = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
          acks.push_back(acked);
        }
        ack_buf.erase(0, whole);
      }
    }
    if (may_send && (fds[0].revents & POLLOUT)) {
      std::int64_t end = lockstep ? chunk_end : std::min(limit, sent + static_cast<std::int64_t>(options_.chunk));
      std::int64_t offset = sent % kPeriod;
      // A send never crosses the end of the period, so it comes from one contiguous slice. At
      // offset kPeriod - 10 with a chunk of 64, only 10 bytes go.
      std::int64_t len = std::min(end - sent, static_cast<std::int64_t>(period.size()) - offset);
      ssize_t n = ::send(fd, period.data() + offset, static_cast<std::size_t>(len), MSG_NOSIGNAL);
      if (n > 0) sent += n;
      // EAGAIN or EWOULDBLOCK means the buffer is full, so the loop waits for the next POLLOUT.
      // Other errors end the transfer.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (options_.pause > std::chrono::microseconds::zero()) std::this_thread::sleep_for(options_.pause);
    }
  }
  if (reset) {
    // A linger time of zero makes close send a reset instead of an orderly end of stream.
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(fd);
  {
    // The results are stored before finish sets done_, so whoever returns from Finish sees them.
    std::lock_guard lock(mu_);
    acks_ = std::move(acks);
    sent_ = sent;
  }
  finish();
}

// Blocks with no timeout until Run has ended, which the 30 s accept and poll timeouts bound.
void DccSender::Finish() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

std::vector<std::uint32_t> DccSender::Acks() const {
  std::lock_guard lock(mu_);
  return acks_;
}

std::int64_t DccSender::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

bool DccSender::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

HangingListener::HangingListener() {
  listen_fd_ = ListenLoopback(0, port_, "dcc sender");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  // Fill the accept queue: once it is full the kernel drops further SYNs.
  for (int i = 0; i < 8; ++i) {
    // Non-blocking connects return at once. Their handshakes complete in the background and occupy
    // the queue that nothing ever accepts.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
  // Give the handshakes of the fillers a moment to land in the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

HangingListener::~HangingListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

}  // namespace ferrovane::testing
