#pragma once
// POSIX file helpers: an owned descriptor, whole reads and writes that ride
// out EINTR and short counts, mkdir -p, and the folder of a path.

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ferrovane::base {

// Owns a file descriptor: it is closed on every path out of its scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }

  // The descriptor, or -1 when none is held.
  int get() const { return fd_; }

  // Closes now, ignoring the outcome.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and reports a failure of the close itself (a delayed write
  // error shows up here) as "close <path>: ...".
  Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

// Writes all of bytes; "write <path>: ..." when a write fails.
Status WriteAll(int fd, std::string_view bytes, std::string_view path);
// Reads to the end; "read <path>: ..." when a read fails.
Result<std::string> ReadAll(int fd, std::string_view path);

// Creates dir and every missing folder above it, each with mode 0755; an
// existing folder is fine. "mkdir <folder>: ..." names the one that failed.
Status MakeDirs(std::string_view dir);

// The folder of a path: up to its last "/", "/" for a name right below the
// root, "." when it has no "/".
std::string DirOf(std::string_view path);

}  // namespace ferrovane::base
