#include "base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/platform.h"
#include "base/text.h"

namespace ferrovane::base {

Status Fd::Close(std::string_view path) {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return Fail(SystemError("close", path, errno));
  return {};
}

Status WriteAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> ReadAll(int fd, std::string_view path, std::size_t limit) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", path, errno));
    }
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > limit - out.size()) {
      return Fail(Error(fmt::format("read {}: larger than {} bytes", path, limit)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Status MakeDirs(std::string_view dir_view) {
  if (dir_view.empty()) return {};
  const std::string dir(dir_view);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = DirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Status s = MakeDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    // Made meanwhile by someone else: just as good.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir", dir, err));
  }
  return {};
}

std::string DirOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

PathLimits PathLimitsOf(std::string_view folder_view) {
  std::string folder(folder_view.empty() ? "." : folder_view);
  auto limit = [](long n) { return n > 0 ? static_cast<std::size_t>(n) : std::size_t{0}; };
  for (;;) {
    // -1 with errno untouched: no limit.
    errno = 0;
    const long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (name_max >= 0 || errno == 0) {
      return PathLimits{.name_max = limit(name_max), .path_max = limit(::pathconf(folder.c_str(), _PC_PATH_MAX))};
    }
    // A folder still to be made (or a path too long to ask by) goes on the
    // file system of the folder above it.
    if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) return {};
    std::string parent = DirOf(folder);
    if (parent == folder) return {};
    folder = std::move(parent);
  }
}

// ----- Opening a file only when it is what the caller expects -----

namespace {

// What fstat or stat found passes the caller's test, or names what is wrong.
using Accept = bool (*)(const struct stat&);
using Reject = Error (*)(const std::string& path, const struct stat&);

// "open <path>: ..." for what is at path when it is not a regular file.
Error NotRegularFile(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return SystemError("open", path, EISDIR);
  return Error(fmt::format("open {}: not a regular file", path));
}

// Opens path with flags when what is there passes accept (a link followed
// unless flags hold O_NOFOLLOW). The look before the open keeps anything
// else from being opened at all (a pipe would block, a device could act);
// the look after it, on the descriptor opened without blocking, catches a
// swap in between. The descriptor then blocks as usual.
Result<Fd> OpenChecked(const std::string& path, int flags, Accept accept, Reject reject) {
  struct stat st {};
  const int looked = (flags & O_NOFOLLOW) != 0 ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (looked != 0) return Fail(SystemError("open", path, errno));
  if (!accept(st)) return Fail(reject(path, st));
  Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SystemError("open", path, errno));
  if (::fstat(fd.get(), &st) != 0) return Fail(SystemError("fstat", path, errno));
  if (!accept(st)) return Fail(reject(path, st));
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return Fail(SystemError("fcntl", path, errno));
  return fd;
}

bool IsRegularFile(const struct stat& st) { return S_ISREG(st.st_mode); }

}  // namespace

Result<std::string> ReadRegularFile(std::string_view path_view, std::size_t limit) {
  const std::string path(path_view);
  Result<Fd> fd = OpenChecked(path, O_RDONLY, IsRegularFile, NotRegularFile);
  if (!fd) return std::unexpected(fd.error());
  return ReadAll(fd->get(), path, limit);
}

// ----- The agent's own files in a shared folder -----

namespace {

bool IsOwnFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// "open <path>: ..." for what is at path when it is not an own file.
Error NotOwnFile(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return SystemError("open", path, ELOOP);
  if (!S_ISREG(st.st_mode)) return NotRegularFile(path, st);
  return Error(fmt::format("open {}: the file has another name too", path));
}

// Removes what lstat found at path, never following it.
void RemoveNotOwn(const std::string& path, const struct stat& st) {
  (void)(S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str()));
}

// Opens the own file at path with flags, never through a link.
Result<Fd> OpenOwn(const std::string& path, int flags) {
  return OpenChecked(path, flags | O_NOFOLLOW, IsOwnFile, NotOwnFile);
}

}  // namespace

std::optional<std::int64_t> OwnFileSizeOrRemove(std::string_view path_view) {
  const std::string path(path_view);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (IsOwnFile(st)) return static_cast<std::int64_t>(st.st_size);
  RemoveNotOwn(path, st);
  return std::nullopt;
}

Result<Fd> OpenOwnFile(std::string_view path_view, OwnOpen how, mode_t mode) {
  const std::string path(path_view);
  if (how == OwnOpen::kAppend) return OpenOwn(path, O_WRONLY | O_APPEND);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (IsOwnFile(st)) {
      // Emptied where it is: a folder that allows no removal still lets a
      // start from zero go on.
      Result<Fd> fd = OpenOwn(path, O_RDWR);
      if (fd && ::ftruncate(fd->get(), 0) != 0) return Fail(SystemError("truncate", path, errno));
      return fd;
    }
    RemoveNotOwn(path, st);
  } else if (errno != ENOENT) {
    return Fail(SystemError("open", path, errno));
  }
  // Exclusive: whatever appeared at path meanwhile is not written through.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(SystemError("open", path, errno));
  return fd;
}

Result<std::string> ReadOwnFile(std::string_view path_view, std::size_t limit) {
  const std::string path(path_view);
  Result<Fd> fd = OpenOwn(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return ReadAll(fd->get(), path, limit);
}

// ----- An exclusive hold on a folder -----

Result<FolderLock> FolderLock::Take(std::string_view folder_view) {
  if (Status made = MakeDirs(folder_view); !made) return Fail(made.error());
  std::string folder(folder_view);
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SystemError("open", folder, errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return Fail(Error::WithIdentity(kFolderHeld, fmt::format("folder {} is held by another process", Quote(folder))));
    }
    return Fail(SystemError("flock", folder, errno));
  }
  return FolderLock(std::move(fd), std::move(folder));
}

bool FolderLock::Holds(std::string_view path) const {
  struct stat held {};
  struct stat named {};
  return fd_.get() >= 0 && ::fstat(fd_.get(), &held) == 0 && ::stat(std::string(path).c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace ferrovane::base
