#pragma once
// The common preamble of the DCC and XDCC receive tests: the scripted DCC
// sender and the hanging listener, fresh folders and whole-file reads, and the
// names both use, brought into the namespace under test. Only those tests
// include it.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>

#include "support/dcc_sender.h"
#include "support/temp_dir.h"

namespace ferrovane::download {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DccSender;
using testing::DccSenderOptions;

// A sender of size bytes that never reads an acknowledgement, with buffers
// so small at both ends that the receiver's acknowledgements soon find no
// room. It sends small chunks at once and one at a time, so that each is a
// block to acknowledge and little data goes before the buffers are full.
inline DccSenderOptions SenderThatTakesNoAcks(std::int64_t size) {
  DccSenderOptions o{.size = size};
  o.reads_acks = false;
  o.receive_buffer = 4096;
  o.chunk = 64;
  o.pause = std::chrono::microseconds(20);
  o.on_accept = [](int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    testing::SetSendBuffer(testing::LocalEndOf(fd), 4096);
  };
  return o;
}

}  // namespace ferrovane::download
