#include "worker/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/text.h"
#include "download/download.h"
#include "worker/download_folder.h"

namespace ferrovane::worker {
namespace {

constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kMetaSuffix = ".meta.json";
constexpr std::string_view kRecordSuffix = ".part.meta.json";

// dir (clean) and one entry name: a clean path again, the form in which the
// transfers' final paths are held.
std::string Join(std::string_view dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// mtime < threshold, compared field by field so that no time overflows.
bool OlderThan(const struct timespec& mtime, const base::Time& threshold) {
  const std::int64_t sec = static_cast<std::int64_t>(mtime.tv_sec);
  if (sec != threshold.UnixSeconds()) return sec < threshold.UnixSeconds();
  return mtime.tv_nsec < threshold.Nanosecond();
}

const struct timespec& ModTime(const struct stat& st) {
#ifdef __APPLE__
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

// The walk holds each folder by a descriptor and reaches every entry through
// it (openat, fstatat, unlinkat), never by a path: a link that someone swaps
// in for a folder while the walk runs is not entered, and a folder moved
// elsewhere while the walk is inside it is finished where it now is, since
// the walk only ever goes down. Paths are kept only for the log and the
// registry. The folders on the way down are held on a list of the walk's
// own, not on the call stack, and no more than kCleanupMaxDepth below the
// top: whoever may write to the folder can nest folders without end.
class Walk {
 public:
  Walk(base::Time threshold, TransferRegistry& registry, const CleanupOptions& options)
      : threshold_(threshold), registry_(registry), options_(options) {}

  // Visits the tree under the folder top, each folder's entries listed in
  // byte order before any of them is visited; folders are entered in their
  // turn, links and folders that another agent holds are not.
  void Tree(base::Dir top) {
    std::vector<Folder> down;
    down.push_back(List(std::move(top)));
    while (!down.empty()) {
      Folder& folder = down.back();
      if (folder.next == folder.entries.size()) {
        down.pop_back();
        continue;
      }
      const Listed& e = folder.entries[folder.next++];
      std::string entry_path = Join(folder.path, e.name);
      // down holds the top and the folders below it: an entry here is
      // down.size() levels below the top.
      const bool may_enter = down.size() <= static_cast<std::size_t>(kCleanupMaxDepth);
      std::optional<base::Dir> sub = Entry(folder.dir, entry_path, e, may_enter);
      if (sub) down.push_back(List(std::move(*sub)));  // folder is stale from here
    }
  }

  int part = 0;
  int meta = 0;
  int orphan_meta = 0;

 private:
  struct Listed {
    std::string name;
    unsigned char type = DT_UNKNOWN;  // as listed; an entry removed since is still visited
  };

  // A folder on the way down: its entries in byte order, and the next to visit.
  struct Folder {
    base::Dir dir;
    std::string path;  // dir's path, clean
    std::vector<Listed> entries;
    std::size_t next = 0;
  };

  // Lists the folder dir.
  Folder List(base::Dir dir) {
    std::string path = dir.Path();
    Folder folder{.dir = std::move(dir), .path = std::move(path), .entries = {}};
    // A listing that fails part-way still visits what it listed.
    if (std::optional<base::Error> err = ReadEntries(folder.dir.Descriptor(), folder.path, folder.entries)) {
      base::Logf("cleanup: skip {}: {}", folder.path, err->Message());
    }
    std::sort(folder.entries.begin(), folder.entries.end(),
              [](const Listed& a, const Listed& b) { return a.name < b.name; });
    if (options_.listed) options_.listed(folder.path);
    return folder;
  }

  static std::optional<base::Error> ReadEntries(int dir, const std::string& path, std::vector<Listed>& entries) {
    // The listing reads through a descriptor of its own, which closedir closes.
    const int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return base::SystemError("open", path, errno);
    DIR* d = ::fdopendir(listing);
    if (d == nullptr) {
      const int err = errno;
      ::close(listing);
      return base::SystemError("open", path, err);
    }
    for (;;) {
      errno = 0;
      const struct dirent* e = ::readdir(d);
      if (e == nullptr) break;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        // The file system did not say: ask it now, while listing, so that an
        // entry removed later in the walk is still visited as what it was.
        struct stat st{};
        if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        } else if (errno == ENOENT) {
          continue;  // gone already
        }
      }
      entries.push_back(Listed{std::string(name), type});
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return base::SystemError("readdirent", path, err);
    return std::nullopt;
  }

  // Visits one entry of the folder parent; a folder to enter comes back
  // open, unless it lies deeper than the walk may go or another agent holds it.
  std::optional<base::Dir> Entry(const base::Dir& parent, const std::string& path, const Listed& e, bool may_enter) {
    const int dir = parent.Descriptor();
    const std::string& dir_path = parent.Path();
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      // The file system did not say; ask it, without following a link.
      struct stat st{};
      if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) base::Logf("cleanup: skip {}: {}", path, base::SystemError("lstat", path, errno).Message());
        return std::nullopt;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      if (!may_enter) {
        base::Logf("cleanup: skip {}: open {}: more than {} folders deep", path, path, kCleanupMaxDepth);
        return std::nullopt;
      }
      // Whatever is at the name now: a link put there since the listing is
      // not entered, nor is a folder that another agent holds (its own
      // cleanup looks after it).
      base::Result<base::Dir> sub = parent.Sub(e.name, /*make=*/false);
      if (!sub) {
        base::Logf("cleanup: skip {}: {}", path, InAnotherAgentsFolder(sub.error()).Message());
        return std::nullopt;
      }
      return std::move(*sub);
    }
    if (base::EndsWithFoldASCII(e.name, download::kPartialRecordLeftover)) {
      Leftover(dir, dir_path, e.name);
    } else if (base::EndsWithFoldASCII(e.name, kRecordSuffix)) {
      Record(dir, dir_path, e.name);
    } else if (base::EndsWithFoldASCII(e.name, kPartSuffix)) {
      struct stat st{};
      if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        base::Logf("cleanup: info fail {}: {}", path, base::SystemError("lstat", path, errno).Message());
        return std::nullopt;
      }
      Partial(dir, dir_path, e.name, st);
    }
    return std::nullopt;
  }

  // A record whose partial file is gone goes, whatever its age.
  void Record(int dir, const std::string& dir_path, const std::string& name) {
    // Only an exactly lower-case ending names another file; otherwise the
    // record's partial file is the record itself, which exists.
    if (!name.ends_with(kMetaSuffix)) return;
    const std::string partial = name.substr(0, name.size() - kMetaSuffix.size());
    struct stat st{};
    if (::fstatat(dir, partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
    std::optional<TransferRegistry::Claim> claim = registry_.TryAcquire(FinalPathOf(Join(dir_path, partial)));
    if (!claim) return;  // a running transfer is about to write it
    // Counted only when removed here: the record of a stale partial file is
    // listed before the file is removed with it, and visited after.
    if (::unlinkat(dir, name.c_str(), 0) == 0) ++orphan_meta;
  }

  // A record's replacement left by a stopped write goes, whatever its age,
  // unless a transfer of this process is writing it right now.
  void Leftover(int dir, const std::string& dir_path, const std::string& name) {
    const std::string partial = name.substr(0, name.size() - download::kPartialRecordLeftover.size() + kPartSuffix.size());
    std::optional<TransferRegistry::Claim> claim = registry_.TryAcquire(FinalPathOf(Join(dir_path, partial)));
    if (claim) (void)::unlinkat(dir, name.c_str(), 0);
  }

  void Partial(int dir, const std::string& dir_path, const std::string& name, const struct stat& st) {
    // Age alone decides: a young partial file without a record may be
    // another program's download in progress (browsers write name.part too).
    if (!OlderThan(ModTime(st), threshold_)) return;
    const std::string record = name + std::string(kMetaSuffix);
    std::optional<TransferRegistry::Claim> claim = registry_.TryAcquire(FinalPathOf(Join(dir_path, name)));
    if (!claim) return;  // a running transfer writes it
    if (::unlinkat(dir, name.c_str(), 0) == 0) ++part;
    if (::unlinkat(dir, record.c_str(), 0) == 0) ++meta;
  }

  static std::string FinalPathOf(const std::string& partial) {
    return partial.substr(0, partial.size() - kPartSuffix.size());
  }

  const base::Time threshold_;
  TransferRegistry& registry_;
  const CleanupOptions& options_;
};

}  // namespace

base::Status CleanupPartialsTTL(std::string_view dir, std::chrono::nanoseconds ttl) {
  return CleanupPartials(dir, ttl, CleanupOptions{});
}

base::Status CleanupPartials(std::string_view dir, std::chrono::nanoseconds ttl, const CleanupOptions& options) {
  const std::string root(base::TrimSpace(dir));
  if (root.empty()) return {};
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(base::SystemError("stat", root, errno));
  }
  // The root is only ever a folder to walk, never a candidate itself; a root
  // that is a symbolic link, or no folder, is not entered.
  base::Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) {
    if (errno != ELOOP && errno != ENOTDIR) {
      base::Logf("cleanup: skip {}: {}", root, base::SystemError("open", root, errno).Message());
    }
    return {};
  }
  return CleanupPartials(base::Dir(std::move(top), root), ttl, options);
}

base::Status CleanupPartials(const base::Dir& folder, std::chrono::nanoseconds ttl, const CleanupOptions& options) {
  if (ttl <= std::chrono::nanoseconds(0)) ttl = std::chrono::hours(7 * 24);
  const base::Time now = options.now ? options.now() : base::Time::Now();
  TransferRegistry& registry = options.registry ? *options.registry : TransferRegistry::Process();
  Walk walk(now.Add(-ttl), registry, options);

  // The walk reaches the folder through its own descriptor, never by its
  // path, and starts from the path cleaned once, so that every path it makes
  // is clean and meets the final path that a running transfer holds in the
  // registry.
  const std::string root = folder.Path();
  base::Fd top(::fcntl(folder.Descriptor(), F_DUPFD_CLOEXEC, 0));
  if (top.get() < 0) {
    base::Logf("cleanup: skip {}: {}", root, base::SystemError("open", root, errno).Message());
    return {};
  }
  walk.Tree(base::Dir(std::move(top), base::CleanPath(root)));

  if (walk.part > 0 || walk.meta > 0 || walk.orphan_meta > 0) {
    base::Logf("cleanup: removed part={} meta={} orphan_meta={} under {}", walk.part, walk.meta, walk.orphan_meta,
               root);
  }
  return {};
}

}  // namespace ferrovane::worker
