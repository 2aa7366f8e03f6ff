/*
 * Creates non-regular nodes (FIFO, bound unix socket, a copy of the null device) for tests, and
 * records a node's kind and identity with lstat so a test can tell whether it was replaced.
 * ReturnsWithin runs a call on its own thread and, if it overruns, keeps opening the given FIFOs
 * for writing until the call returns.
 */
#include "support/odd_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

namespace ferrovane::testing {

bool MakeFifo(const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }

bool MakeSocketFile(const std::filesystem::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = p.string();
  // sun_path must hold the path plus its terminating NUL, so a path as long as sun_path is
  // rejected.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // bind creates the socket file; closing the descriptor afterwards leaves the file on disk.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

bool MakeNullDevice(const std::filesystem::path& p) {
  struct stat null {};
  // The device numbers are copied from the real /dev/null's st_rdev.
  if (::stat("/dev/null", &null) != 0 || !S_ISCHR(null.st_mode)) return false;
  return ::mknod(p.c_str(), S_IFCHR | 0600, null.st_rdev) == 0;
}

NodeMark NodeMark::Of(const std::filesystem::path& p) {
  struct stat st {};
  // lstat marks a symbolic link itself, not its target; a failed lstat gives a default mark with
  // kind 0, which KindName calls "nothing".
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {.kind = static_cast<mode_t>(st.st_mode & S_IFMT), .dev = st.st_dev, .ino = st.st_ino, .rdev = st.st_rdev};
}

std::string KindName(mode_t kind) {
  // Masking lets callers pass a whole st_mode, not only its S_IFMT bits.
  switch (kind & S_IFMT) {
    case 0: return "nothing";
    case S_IFIFO: return "fifo";
    case S_IFSOCK: return "socket";
    case S_IFCHR: return "character device";
    case S_IFBLK: return "block device";
    case S_IFDIR: return "folder";
    case S_IFLNK: return "symbolic link";
    case S_IFREG: return "file";
    default: return "unknown";
  }
}

bool ReturnsWithin(std::chrono::milliseconds timeout, const std::function<void()>& f,
                   const std::vector<std::filesystem::path>& fifos) {
  std::packaged_task<void()> task(f);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  const bool in_time = done.wait_for(timeout) == std::future_status::ready;
  if (!in_time) {
    std::fprintf(stderr, "still running after %lld ms; releasing the FIFOs it may wait on\n",
                 static_cast<long long>(timeout.count()));
    // Until the call notices: a reader may not be in its open yet.
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      // A non-blocking write-only open of a FIFO succeeds only while a reader has it open, and it
      // completes a reader's blocked open; with no reader it fails and the next round retries.
      for (const std::filesystem::path& fifo : fifos) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  // Joined on both paths, because destroying a joinable std::thread terminates the program.
  runner.join();
  done.get();  // rethrows what f threw
  return in_time;
}

}  // namespace ferrovane::testing
