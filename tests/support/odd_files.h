#pragma once
// Files that are not regular files, for tests of code that must leave them
// alone: a FIFO, a unix socket, a character device of the tests' own, and a
// mark that tells whether such a node was replaced. Also a watchdog for a
// call that a FIFO could block.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ferrovane::testing {

// A FIFO at p (mode 0600); false when it cannot be made.
bool MakeFifo(const std::filesystem::path& p);
// A unix socket's file at p, bound and then closed; false when it cannot be
// made (a path too long for a socket address, among others).
bool MakeSocketFile(const std::filesystem::path& p);
// A character device at p with the numbers of /dev/null, so that nothing a
// test does touches a real device node; only root may make one (false
// otherwise: skip the case).
bool MakeNullDevice(const std::filesystem::path& p);

// Which node is at a path, not following a link: its kind and its identity.
// Equal marks: the same node, not a new one of the same kind.
struct NodeMark {
  mode_t kind = 0;  // the S_IFMT bits; 0 when nothing is there
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t rdev = 0;

  static NodeMark Of(const std::filesystem::path& p);
  friend bool operator==(const NodeMark&, const NodeMark&) = default;
};
// "fifo", "socket", "character device", "folder", "symbolic link", "file", ...
std::string KindName(mode_t kind);

// Runs f on a thread and waits up to timeout for it to return: true when it
// did. Otherwise (a regression stuck in the open of a FIFO) each of fifos is
// opened for writing and closed again, which releases such an open, the call
// is waited for, and false is returned, so the test fails instead of hanging.
bool ReturnsWithin(std::chrono::milliseconds timeout, const std::function<void()>& f,
                   const std::vector<std::filesystem::path>& fifos = {});

}  // namespace ferrovane::testing
