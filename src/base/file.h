#pragma once
// POSIX file helpers: an owned descriptor, whole reads and writes that ride
// out EINTR and short counts, mkdir -p, the folder of a path, the name and
// path lengths a file system takes, files that others may have put in place,
// the agent's own files in a folder that others share, and an exclusive hold
// on a folder.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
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
// Reads to the end; "read <path>: ..." when a read fails, and "read <path>:
// larger than <limit> bytes" as soon as more than limit bytes have come.
Result<std::string> ReadAll(int fd, std::string_view path,
                            std::size_t limit = std::numeric_limits<std::size_t>::max());

// Creates dir and every missing folder above it, each with mode 0755; an
// existing folder is fine. "mkdir <folder>: ..." names the one that failed.
Status MakeDirs(std::string_view dir);

// The folder of a path: up to its last "/", "/" for a name right below the
// root, "." when it has no "/".
std::string DirOf(std::string_view path);

// The longest name and path a file system takes, in bytes; 0 where it sets
// no limit or does not say.
struct PathLimits {
  std::size_t name_max = 0;  // one name in a folder, without a terminating NUL
  std::size_t path_max = 0;  // a whole path, its terminating NUL counted

  friend bool operator==(const PathLimits&, const PathLimits&) = default;
};
// The limits for new entries in folder, asked of the file system
// (pathconf): of the folder itself, or while it does not exist yet of the
// nearest folder above it that does, on whose file system it will be made.
// No limits when the file system cannot be asked.
PathLimits PathLimitsOf(std::string_view folder);

// ----- Files that others may have put in place -----
//
// A file that the user keeps for the agent (a settings file) may be anything
// by the time it is read: a pipe, whose open waits for a writer; a device,
// which reads without end or acts when opened; a link to either. It is read
// only when it is a regular file, links followed, and never beyond a bound.

// Reads the regular file at path whole, following links, never more than
// limit bytes. Anything else there is not opened at all (a look before the
// open) and a swap in between is caught on the descriptor, which is opened
// without blocking: "open <path>: not a regular file" ("open <path>: Is a
// directory" for a folder). "open <path>: ..." carrying the code (ENOENT when
// nothing is there) when it cannot be opened; ReadAll's error when larger.
Result<std::string> ReadRegularFile(std::string_view path, std::size_t limit);

// ----- The agent's own files in a shared folder -----
//
// The download folder may be shared with other programs and people, so the
// files the agent keeps there (a partial file, its record) are never opened
// through a link: a symbolic link, or a second hard link, at such a path was
// made by someone else, and writing through it would change a file the agent
// never made. An own file is a regular file with no other name.

// The size of the own file at path, looked at without following a link.
// Anything else there (a symbolic link, a file with another name, a folder, a
// pipe) is removed: the link itself, never its target; a folder only when it
// is empty. nullopt then, and when nothing is there.
std::optional<std::int64_t> OwnFileSizeOrRemove(std::string_view path);

enum class OwnOpen {
  // The own file at path, written at its end; anything else there is an
  // error, for its bytes are not the ones the caller counted on.
  kAppend,
  // An own file at path is emptied; anything else there is removed as
  // OwnFileSizeOrRemove does, and a new file is created exclusively with
  // mode (before the process's file-creation mask).
  kFromZero,
};
// Opens the own file at path for writing, never through a link; "open
// <path>: ..." when it cannot.
Result<Fd> OpenOwnFile(std::string_view path, OwnOpen how, mode_t mode = 0666);
// Reads the own file at path whole, never through a link and never more than
// limit bytes (anyone may plant a huge file there); "open <path>: ..." when
// anything else is there, ReadAll's error when it is larger.
Result<std::string> ReadOwnFile(std::string_view path, std::size_t limit);

// ----- An exclusive hold on a folder -----

// The identity of the error when another open of the folder (in this process
// or another) holds it.
inline const Sentinel kFolderHeld{"folder held by another process"};

// An exclusive hold on a folder for as long as the object lives: a kernel
// lock (flock) on a descriptor of the folder itself. The kernel releases it
// however the process ends, a kill or a crash included, so nothing goes
// stale, and nothing is written into the folder for it. The descriptor is
// close-on-exec: a program the process starts does not inherit the hold.
// Two holds conflict whenever they come from separate opens, also within one
// process: ask Holds before taking a folder again.
//
//   base::Result<base::FolderLock> hold = base::FolderLock::Take("/srv/dl");
//   if (!hold && base::Is(hold.error(), base::kFolderHeld)) ...   // in use
class FolderLock {
 public:
  // Makes folder when it is missing (MakeDirs), then holds it. The error has
  // the identity kFolderHeld when another hold has it; "mkdir <folder>: ...",
  // "open <folder>: ..." or "flock <folder>: ..." otherwise.
  static Result<FolderLock> Take(std::string_view folder);

  FolderLock(FolderLock&&) noexcept = default;
  FolderLock& operator=(FolderLock&&) noexcept = default;

  // The folder as it was named when taken.
  const std::string& Folder() const { return folder_; }
  // True when path names the held folder, by whatever path (a link, "..").
  bool Holds(std::string_view path) const;
  // The held descriptor.
  int Descriptor() const { return fd_.get(); }

 private:
  FolderLock(Fd fd, std::string folder) : fd_(std::move(fd)), folder_(std::move(folder)) {}

  Fd fd_;  // closing the last descriptor of the open releases the hold
  std::string folder_;
};

}  // namespace ferrovane::base
