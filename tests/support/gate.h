#pragma once
// A one-shot latch that the scripted servers' held answers wait for: the
// test opens it when the answer may go on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ferrovane::testing {

class Gate {
 public:
  void Open();
  bool IsOpen() const;
  // Waits until n answers wait at the gate; false on time-out.
  bool WaitForWaiting(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  friend class FakeJobServer;
  friend class FakeHttpServer;
  void Hold();  // blocks until open

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
  std::size_t waiting_ = 0;
};

}  // namespace ferrovane::testing
