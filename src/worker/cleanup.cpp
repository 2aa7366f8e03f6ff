#include "worker/cleanup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/text.h"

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

class Walk {
 public:
  Walk(base::Time threshold, TransferRegistry& registry) : threshold_(threshold), registry_(registry) {}

  // Visits the entries of dir, each folder's entries listed in byte order
  // before any of them is visited; folders are entered, links are not.
  void Folder(const std::string& dir) {
    std::vector<Listed> entries;
    // A listing that fails part-way still visits what it listed.
    if (std::optional<base::Error> err = List(dir, entries)) {
      base::Logf("cleanup: skip {}: {}", dir, err->Message());
    }
    std::sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
    for (const Listed& e : entries) Entry(Join(dir, e.name), e);
  }

  int part = 0;
  int meta = 0;
  int orphan_meta = 0;

 private:
  struct Listed {
    std::string name;
    unsigned char type = DT_UNKNOWN;  // as listed; an entry removed since is still visited
  };

  static std::optional<base::Error> List(const std::string& dir, std::vector<Listed>& entries) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return base::SystemError("open", dir, errno);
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
        if (::lstat(Join(dir, name).c_str(), &st) == 0) {
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        } else if (errno == ENOENT) {
          continue;  // gone already
        }
      }
      entries.push_back(Listed{std::string(name), type});
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return base::SystemError("readdirent", dir, err);
    return std::nullopt;
  }

  void Entry(const std::string& path, const Listed& e) {
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      // The file system did not say; ask it, without following a link.
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) base::Logf("cleanup: skip {}: {}", path, base::SystemError("lstat", path, errno).Message());
        return;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      Folder(path);
      return;
    }
    if (base::EndsWithFoldASCII(e.name, kRecordSuffix)) {
      Record(path);
    } else if (base::EndsWithFoldASCII(e.name, kPartSuffix)) {
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) {
        base::Logf("cleanup: info fail {}: {}", path, base::SystemError("lstat", path, errno).Message());
        return;
      }
      Partial(path, st);
    }
  }

  // A record whose partial file is gone goes, whatever its age.
  void Record(const std::string& path) {
    // Only an exactly lower-case ending names another file; otherwise the
    // record's partial file is the record itself, which exists.
    if (!path.ends_with(kMetaSuffix)) return;
    const std::string partial = path.substr(0, path.size() - kMetaSuffix.size());
    struct stat st{};
    if (::lstat(partial.c_str(), &st) == 0 || errno != ENOENT) return;
    std::optional<TransferRegistry::Claim> claim = registry_.TryAcquire(FinalPathOf(partial));
    if (!claim) return;  // a running transfer is about to write it
    ::unlink(path.c_str());
    ++orphan_meta;
  }

  void Partial(const std::string& path, const struct stat& st) {
    // Age alone decides: a young partial file without a record may be
    // another program's download in progress (browsers write name.part too).
    if (!OlderThan(ModTime(st), threshold_)) return;
    const std::string record = path + std::string(kMetaSuffix);
    std::optional<TransferRegistry::Claim> claim = registry_.TryAcquire(FinalPathOf(path));
    if (!claim) return;  // a running transfer writes it
    ::unlink(path.c_str());
    ++part;
    if (::unlink(record.c_str()) == 0) ++meta;
  }

  static std::string FinalPathOf(const std::string& partial) {
    return partial.substr(0, partial.size() - kPartSuffix.size());
  }

  const base::Time threshold_;
  TransferRegistry& registry_;
};

}  // namespace

base::Status CleanupPartialsTTL(std::string_view dir, std::chrono::nanoseconds ttl) {
  return CleanupPartials(dir, ttl, CleanupOptions{});
}

base::Status CleanupPartials(std::string_view dir, std::chrono::nanoseconds ttl, const CleanupOptions& options) {
  const std::string root(base::TrimSpace(dir));
  if (root.empty()) return {};
  if (ttl <= std::chrono::nanoseconds(0)) ttl = std::chrono::hours(7 * 24);

  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(base::SystemError("stat", root, errno));
  }
  const base::Time now = options.now ? options.now() : base::Time::Now();
  TransferRegistry& registry = options.registry ? *options.registry : TransferRegistry::Process();
  Walk walk(now.Add(-ttl), registry);

  // The root is only ever a folder to walk, never a candidate itself; a root
  // that is a symbolic link is not entered. The walk starts from the root
  // cleaned once, so that every path it makes is clean and meets the final
  // path that a running transfer holds in the registry.
  if (::lstat(root.c_str(), &st) != 0) {
    base::Logf("cleanup: skip {}: {}", root, base::SystemError("lstat", root, errno).Message());
  } else if (S_ISDIR(st.st_mode)) {
    walk.Folder(base::CleanPath(root));
  }

  if (walk.part > 0 || walk.meta > 0 || walk.orphan_meta > 0) {
    base::Logf("cleanup: removed part={} meta={} orphan_meta={} under {}", walk.part, walk.meta, walk.orphan_meta,
               root);
  }
  return {};
}

}  // namespace ferrovane::worker
