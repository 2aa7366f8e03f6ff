#include "base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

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

// Opens name in the folder dir (AT_FDCWD: name is a path) with flags when
// what is there passes accept (a link followed unless flags hold
// O_NOFOLLOW); path names it in errors. The look before the open keeps
// anything else from being opened at all (a pipe would block, a device could
// act); the look after it, on the descriptor opened without blocking,
// catches a swap in between. The descriptor then blocks as usual.
Result<Fd> OpenChecked(int dir, const std::string& name, const std::string& path, int flags, Accept accept,
                       Reject reject) {
  struct stat st {};
  const int look = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
  if (::fstatat(dir, name.c_str(), &st, look) != 0) return Fail(SystemError("open", path, errno));
  if (!accept(st)) return Fail(reject(path, st));
  Fd fd(::openat(dir, name.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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
  Result<Fd> fd = OpenChecked(AT_FDCWD, path, path, O_RDONLY, IsRegularFile, NotRegularFile);
  if (!fd) return std::unexpected(fd.error());
  return ReadAll(fd->get(), path, limit);
}

// ----- A folder reached through its descriptor -----

namespace {

bool IsOwnFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// "open <path>: ..." for what is at path when it is not an own file.
Error NotOwnFile(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return SystemError("open", path, ELOOP);
  if (!S_ISREG(st.st_mode)) return NotRegularFile(path, st);
  return Error(fmt::format("open {}: the file has another name too", path));
}

// Removes what fstatat found at name in dir, never following it.
void RemoveNotOwn(int dir, const std::string& name, const struct stat& st) {
  (void)::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

// Opens the own file at name in dir with flags, never through a link.
Result<Fd> OpenOwn(int dir, const std::string& name, const std::string& path, int flags) {
  return OpenChecked(dir, name, path, flags | O_NOFOLLOW, IsOwnFile, NotOwnFile);
}

// dir and one name joined, for messages.
std::string Joined(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// Creates a new own file at name in dir, exclusively: whatever appeared
// there meanwhile is not written through.
Result<Fd> CreateOwn(int dir, const std::string& name, const std::string& path, mode_t mode) {
  Fd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(SystemError("open", path, errno));
  return fd;
}

// The folders that HeldFolder objects of this process hold, by device and
// inode: a folder of our own is never taken for another's. Never destroyed:
// holds may live until the process ends.
class Holds {
 public:
  static Holds& Process() {
    static auto* holds = new Holds();
    return *holds;
  }
  void Add(dev_t dev, ino_t ino) {
    std::lock_guard lock(mu_);
    held_.insert({dev, ino});
  }
  void Remove(dev_t dev, ino_t ino) {
    std::lock_guard lock(mu_);
    if (auto it = held_.find({dev, ino}); it != held_.end()) held_.erase(it);
  }
  bool Has(dev_t dev, ino_t ino) const {
    std::lock_guard lock(mu_);
    return held_.contains({dev, ino});
  }

 private:
  mutable std::mutex mu_;
  std::multiset<std::pair<dev_t, ino_t>> held_;
};

// flock that rides out EINTR; errno as flock left it.
int Flock(int fd, int how) {
  int r = 0;
  do {
    r = ::flock(fd, how);
  } while (r != 0 && errno == EINTR);
  return r;
}

// True when another open of the folder at fd holds it: held shared for an
// instant, which fails while an exclusive hold is there. A folder this
// process holds itself is not another's.
bool HeldByAnother(int fd) {
  if (HeldByThisProcess(fd)) return false;
  if (Flock(fd, LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  (void)Flock(fd, LOCK_UN);
  return false;
}

Error FolderHeldError(std::string folder, bool above) {
  std::string message = fmt::format("folder {} is held by another process", Quote(folder));
  return Error::Typed(FolderHeldBy{std::move(folder), above}, std::move(message), Error(kFolderHeld));
}

}  // namespace

Result<Dir> Dir::Open(std::string_view path_view) {
  std::string path(path_view);
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SystemError("open", path, errno));
  return Dir(std::move(fd), std::move(path));
}

std::string Dir::PathOf(std::string_view name) const { return Joined(path_, name); }

Result<Dir> Dir::Sub(std::string_view rel, bool make) const {
  Fd at(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (at.get() < 0) return Fail(SystemError("open", path_, errno));
  std::string path = path_;
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    const std::string name(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    path = Joined(path, name);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(::openat(at.get(), name.c_str(), kFlags));
    if (next.get() < 0 && errno == ENOENT && make) {
      // Made meanwhile by someone else is just as good.
      if (::mkdirat(at.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail(SystemError("mkdir", path, errno));
      }
      next = Fd(::openat(at.get(), name.c_str(), kFlags));
    }
    if (next.get() < 0) {
      // Anything but a folder at the name, a link included (some systems
      // say "too many links" for one), is no folder to go on in: named as
      // MakeDirs names a file in the way.
      const int err = errno == ELOOP ? ENOTDIR : errno;
      return Fail(SystemError(make && err == ENOTDIR ? "mkdir" : "open", path, err));
    }
    if (HeldByAnother(next.get())) return Fail(FolderHeldError(path, false));
    at = std::move(next);
  }
  return Dir(std::move(at), std::move(path));
}

std::optional<std::int64_t> Dir::OwnFileSizeOrRemove(std::string_view name_view) const {
  const std::string name(name_view);
  struct stat st {};
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (IsOwnFile(st)) return static_cast<std::int64_t>(st.st_size);
  RemoveNotOwn(fd_.get(), name, st);
  return std::nullopt;
}

Result<Fd> Dir::OpenOwnFile(std::string_view name_view, OwnOpen how, mode_t mode) const {
  const std::string name(name_view);
  const std::string path = PathOf(name);
  if (how == OwnOpen::kAppend) return OpenOwn(fd_.get(), name, path, O_WRONLY | O_APPEND);
  struct stat st {};
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (IsOwnFile(st)) {
      // Emptied where it is: a folder that allows no removal still lets a
      // start from zero go on.
      Result<Fd> fd = OpenOwn(fd_.get(), name, path, O_RDWR);
      if (fd && ::ftruncate(fd->get(), 0) != 0) return Fail(SystemError("truncate", path, errno));
      return fd;
    }
    RemoveNotOwn(fd_.get(), name, st);
  } else if (errno != ENOENT) {
    return Fail(SystemError("open", path, errno));
  }
  return CreateOwn(fd_.get(), name, path, mode);
}

Result<std::string> Dir::ReadOwnFile(std::string_view name_view, std::size_t limit) const {
  const std::string name(name_view);
  const std::string path = PathOf(name);
  Result<Fd> fd = OpenOwn(fd_.get(), name, path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return ReadAll(fd->get(), path, limit);
}

Status Dir::ReplaceOwnFile(std::string_view name_view, std::string_view bytes, mode_t mode) const {
  const std::string name(name_view);
  const std::string temp = name + std::string(kReplacementSuffix);
  const std::string temp_path = PathOf(temp);
  // Whatever is at the temporary name was left by a stopped write, or put
  // there by someone else: it goes (a link itself, never its target).
  struct stat st {};
  if (::fstatat(fd_.get(), temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) RemoveNotOwn(fd_.get(), temp, st);
  Result<Fd> fd = CreateOwn(fd_.get(), temp, temp_path, mode);
  if (!fd) return Fail(fd.error());
  Status written = WriteAll(fd->get(), bytes, temp_path);
  if (written) written = fd->Close(temp_path);
  if (written) {
    // A file takes no folder's place: an empty folder at name goes first, as
    // OpenOwnFile's start from zero removes it; a full one stays, and the
    // rename fails.
    if (std::optional<struct stat> there = Stat(name, false); there && S_ISDIR(there->st_mode)) {
      (void)::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR);
    }
    written = Rename(temp, name);
  }
  if (!written) (void)::unlinkat(fd_.get(), temp.c_str(), 0);
  return written;
}

Status Dir::Rename(std::string_view from_view, std::string_view to_view) const {
  const std::string from(from_view);
  const std::string to(to_view);
  if (::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) != 0) {
    const int err = errno;
    return Fail(Error::Typed(std::error_code(err, std::generic_category()),
                             fmt::format("rename {} {}: {}", PathOf(from), PathOf(to),
                                         std::error_code(err, std::generic_category()).message())));
  }
  return {};
}

bool Dir::Remove(std::string_view name) const { return ::unlinkat(fd_.get(), std::string(name).c_str(), 0) == 0; }

std::optional<struct stat> Dir::Stat(std::string_view name, bool follow) const {
  struct stat st {};
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// ----- An exclusive hold on a folder -----

bool HeldByThisProcess(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && Holds::Process().Has(st.st_dev, st.st_ino);
}

HeldFolder::HeldFolder(Dir dir) : dir_(std::move(dir)) {
  struct stat st {};
  if (::fstat(dir_.Descriptor(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  Holds::Process().Add(dev_, ino_);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : dir_(std::move(other.dir_)), dev_(other.dev_), ino_(other.ino_) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    Release();
    dir_ = std::move(other.dir_);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

HeldFolder::~HeldFolder() { Release(); }

void HeldFolder::Release() {
  if (dir_.Descriptor() < 0) return;
  Holds::Process().Remove(dev_, ino_);
  dir_ = Dir();
}

namespace {

// Looks at the folder open at fd (when self) and at every folder above it, up
// to the root, whose path is path (path's folders name them in turn): the
// error of the first that another process holds.
Status ProbeUpwards(Fd fd, std::string path, bool self) {
  struct stat here {};
  if (fd.get() < 0 || ::fstat(fd.get(), &here) != 0) return {};
  for (;;) {
    if (self && HeldByAnother(fd.get())) return Fail(FolderHeldError(path, true));
    self = true;
    Fd up(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (up.get() < 0 || ::fstat(up.get(), &st) != 0) return {};
    if (st.st_dev == here.st_dev && st.st_ino == here.st_ino) return {};  // the root
    fd = std::move(up);
    here = st;
    path = DirOf(path);
  }
}

// The path with its links resolved, as far as it can be; path itself when not.
std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string out = real != nullptr ? real : path;
  std::free(real);
  return out;
}

}  // namespace

Result<HeldFolder> HeldFolder::Take(std::string_view folder_view, const TakeOptions& options) {
  std::string folder(folder_view);
  // A folder inside another's would have its files walked and written by
  // both. Nothing is made inside a folder that another holds: the folders
  // above are looked at from the nearest one that exists before anything is
  // made, and again once the folder is held.
  std::string existing = folder;
  struct stat st {};
  while (::stat(existing.c_str(), &st) != 0 && errno == ENOENT && DirOf(existing) != existing) {
    existing = DirOf(existing);
  }
  if (existing != folder) {
    const std::string real = RealPath(existing);
    Fd nearest(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (Status free = ProbeUpwards(std::move(nearest), real, true); !free) return Fail(free.error());
  }

  if (Status made = MakeDirs(folder); !made) return Fail(made.error());
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SystemError("open", folder, errno));
  // Another process may be looking whether the folder is held (a shared hold
  // for an instant): that is no reason to give up at once.
  const auto until = std::chrono::steady_clock::now() + options.patience;
  for (auto wait = std::chrono::microseconds(100); Flock(fd.get(), LOCK_EX | LOCK_NB) != 0;) {
    if (errno != EWOULDBLOCK) return Fail(SystemError("flock", folder, errno));
    if (std::chrono::steady_clock::now() >= until) return Fail(FolderHeldError(folder, false));
    std::this_thread::sleep_for(wait);
    wait = std::min<std::chrono::microseconds>(wait * 2, std::chrono::milliseconds(10));
  }
  HeldFolder held(Dir(std::move(fd), folder));
  Fd above(::fcntl(held.Descriptor(), F_DUPFD_CLOEXEC, 0));
  if (Status free = ProbeUpwards(std::move(above), RealPath(folder), false); !free) return Fail(free.error());
  return held;
}

bool HeldFolder::Holds(std::string_view path) const {
  struct stat named {};
  return dir_.Descriptor() >= 0 && ::stat(std::string(path).c_str(), &named) == 0 && named.st_dev == dev_ &&
         named.st_ino == ino_;
}

}  // namespace ferrovane::base
