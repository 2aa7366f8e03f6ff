#pragma once
// POSIX file helpers: an owned descriptor, whole reads and writes that ride
// out EINTR and short counts, mkdir -p, the folder of a path, the name and
// path lengths a file system takes, files that others may have put in place,
// a folder reached through its descriptor with the agent's own files in it,
// and an exclusive hold on a folder.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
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

// ----- A folder reached through its descriptor -----
//
// A folder can be removed or moved while it is in use, and another folder
// made at its path. Files reached by "folder path + name" follow the path to
// whatever is there now; files reached from a descriptor of the folder
// (openat, mkdirat, renameat, unlinkat) stay in the folder that was opened,
// wherever it is now (in a removed folder nothing new can be made). A Dir is
// such a descriptor; its path is kept for messages only.
//
// The download folder may be shared with other programs and people, so the
// files the agent keeps there (a partial file, its record) are never opened
// through a link: a symbolic link, or a second hard link, at such a name was
// made by someone else, and writing through it would change a file the agent
// never made. An own file is a regular file with no other name.

enum class OwnOpen {
  // The own file at the name, written at its end; anything else there is an
  // error, for its bytes are not the ones the caller counted on.
  kAppend,
  // An own file at the name is emptied; anything else there is removed as
  // OwnFileSizeOrRemove does, and a new file is created exclusively with
  // mode (before the process's file-creation mask).
  kFromZero,
};

// What ReplaceOwnFile appends to a name for the file it writes before the
// rename: a file with such a name is only ever a leftover of a write that
// was stopped.
inline constexpr std::string_view kReplacementSuffix = ".tmp";

// The identity of the error when another open of a folder (in this process
// or another) holds it (HeldFolder).
inline const Sentinel kFolderHeld{"folder held by another process"};

// What an error with the identity kFolderHeld carries (Find<FolderHeldBy>):
// the folder that is held, as named in the message.
struct FolderHeldBy {
  std::string folder;
  // True when the held folder lies above the one asked for.
  bool above = false;
};

class Dir {
 public:
  Dir() = default;
  Dir(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // Opens the folder at path (links followed, as a setting names it);
  // "open <path>: ..." when it cannot.
  static Result<Dir> Open(std::string_view path);

  // The descriptor, or -1 when none is held.
  int Descriptor() const { return fd_.get(); }
  // The path the folder was named by when opened: for messages only.
  const std::string& Path() const { return path_; }
  // The path of an entry, for messages: Path() and name joined by "/".
  std::string PathOf(std::string_view name) const;

  // The folder rel below this one (a clean relative path of names; "" or "."
  // is this folder again), reached one name at a time and never through a
  // link. With make, each missing folder on the way is made with mode 0755.
  // A folder on the way that another process holds (HeldFolder) is not
  // entered: an error with the identity kFolderHeld naming it. Otherwise
  // "mkdir <path>: ..." or "open <path>: ..." for the one that failed; with
  // make, anything but a folder at a name (a file, a link) is "mkdir <path>:
  // Not a directory", as MakeDirs says it.
  Result<Dir> Sub(std::string_view rel, bool make) const;

  // The size of the own file at name, looked at without following a link.
  // Anything else there (a symbolic link, a file with another name, a folder,
  // a pipe) is removed: the link itself, never its target; a folder only
  // when it is empty. nullopt then, and when nothing is there.
  std::optional<std::int64_t> OwnFileSizeOrRemove(std::string_view name) const;
  // Opens the own file at name for writing, never through a link; "open
  // <path>: ..." when it cannot.
  Result<Fd> OpenOwnFile(std::string_view name, OwnOpen how, mode_t mode = 0666) const;
  // Reads the own file at name whole, never through a link and never more
  // than limit bytes (anyone may plant a huge file there); "open <path>: ..."
  // when anything else is there, ReadAll's error when it is larger.
  Result<std::string> ReadOwnFile(std::string_view name, std::size_t limit) const;
  // Replaces the file at name with bytes as a whole: they are written to a
  // new own file, name followed by kReplacementSuffix (whatever was there is
  // removed first), which is then renamed over name. A stop at any point
  // leaves the old file or the new one, never a part of either; a link at
  // name is replaced, never written through, and an empty folder there is
  // removed (a full one fails the rename). mode as OpenOwnFile's.
  Status ReplaceOwnFile(std::string_view name, std::string_view bytes, mode_t mode) const;

  // Renames from to to within this folder, replacing a file at to; "rename
  // <from path> <to path>: ..." when it cannot.
  Status Rename(std::string_view from, std::string_view to) const;
  // Removes the entry at name (a link itself, never its target; not a
  // folder); false when nothing was removed.
  bool Remove(std::string_view name) const;
  // What is at name: with follow, after links (a link to nothing is
  // nothing). nullopt when nothing is there or it cannot be looked at.
  std::optional<struct stat> Stat(std::string_view name, bool follow) const;

 private:
  Fd fd_;
  std::string path_;
};

// ----- An exclusive hold on a folder -----

// How HeldFolder::Take waits out a moment's hold.
struct TakeOptions {
  // A process that looks whether a folder is held (Dir::Sub, and Take itself
  // for the folders above) holds it shared for an instant: a hold that is
  // refused is tried again until this much time has passed.
  std::chrono::milliseconds patience{250};
};

// An exclusive hold on a folder for as long as the object lives, and the
// folder's handle: every file in the folder is reached through Files(),
// never by the folder's path again. The hold is a kernel lock (flock) on a
// descriptor of the folder itself. The kernel releases it however the
// process ends, a kill or a crash included, so nothing goes stale, and
// nothing is written into the folder for it. The descriptor is
// close-on-exec: a program the process starts does not inherit the hold.
// Two holds conflict whenever they come from separate opens, also within one
// process: ask Holds before taking a folder again.
//
//   base::Result<base::HeldFolder> hold = base::HeldFolder::Take("/srv/dl");
//   if (!hold && base::Is(hold.error(), base::kFolderHeld)) ...   // in use
//   hold->Files().OpenOwnFile("film.mkv.part", base::OwnOpen::kFromZero);
class HeldFolder {
 public:
  // Makes folder when it is missing (MakeDirs), then holds it. Refused with
  // the identity kFolderHeld (and FolderHeldBy) when another hold has the
  // folder, or a folder above it that this process does not hold itself;
  // "mkdir <folder>: ...", "open <folder>: ..." or "flock <folder>: ..."
  // otherwise. The folders above are only looked at: each is held shared
  // for an instant.
  static Result<HeldFolder> Take(std::string_view folder, const TakeOptions& options = {});

  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  ~HeldFolder();

  // The folder as it was named when taken.
  const std::string& Folder() const { return dir_.Path(); }
  // True when path names the held folder, by whatever path (a link, "..").
  bool Holds(std::string_view path) const;
  // True while the path it was taken by still names the held folder: false
  // once the folder was removed, or moved and maybe replaced by another.
  bool StillAt() const { return Holds(Folder()); }
  // The held folder's handle.
  const Dir& Files() const { return dir_; }
  // The held descriptor.
  int Descriptor() const { return dir_.Descriptor(); }

 private:
  explicit HeldFolder(Dir dir);
  void Release();

  Dir dir_;  // closing the last descriptor of the open releases the hold
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// True when a HeldFolder of this process holds the folder open at fd.
bool HeldByThisProcess(int fd);

}  // namespace ferrovane::base
