// The exclusive hold on a folder: one hold per folder whatever path names
// it, released with its object or its process (however that ends), close-on-
// exec, and nothing written into the folder for it.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "support/foreign_hold.h"
#include "support/temp_dir.h"

namespace ferrovane::base {
namespace {

namespace fs = std::filesystem;

// A take that is expected to fail gives up at once instead of waiting out a
// moment's hold.
const TakeOptions kAtOnce{.patience = std::chrono::milliseconds(0)};

// The names in a folder.
std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Every path by which a test reaches one folder, "dl" in a temp folder.
class FolderPaths {
 public:
  FolderPaths() {
    fs::create_directories(dir_ / "dl");
    fs::create_directories(dir_ / "other");
    fs::create_directory_symlink(dir_ / "dl", dir_ / "link");
  }
  fs::path Folder() const { return dir_ / "dl"; }
  struct Named {
    std::string how;
    std::string path;
  };
  std::vector<Named> All() const {
    const std::string d = dir_.path().string();
    return {
        {"the same path", d + "/dl"},
        {"with a trailing slash", d + "/dl/"},
        {"through \"..\"", d + "/other/../dl"},
        {"through \".\"", d + "/./dl/."},
        {"through a symbolic link", d + "/link"},
    };
  }
  const testing::TempDir& Dir() const { return dir_; }

 private:
  testing::TempDir dir_;
};

TEST(HeldFolderTest, AHeldFolderCannotBeTakenAgainByAnyPathToIt) {
  FolderPaths paths;
  for (const FolderPaths::Named& first : paths.All()) {
    Result<HeldFolder> hold = HeldFolder::Take(first.path);
    ASSERT_TRUE(hold) << first.how << ": " << hold.error().Message();
    EXPECT_EQ(hold->Folder(), first.path);
    for (const FolderPaths::Named& second : paths.All()) {
      SCOPED_TRACE("held " + first.how + ", taken " + second.how);
      EXPECT_TRUE(hold->Holds(second.path));
      Result<HeldFolder> again = HeldFolder::Take(second.path, kAtOnce);
      ASSERT_FALSE(again);
      EXPECT_TRUE(Is(again.error(), kFolderHeld)) << again.error().Message();
      EXPECT_EQ(again.error().Message(), "folder \"" + second.path + "\" is held by another process");
    }
  }
  // Another folder, or none at all, is not the held one.
  Result<HeldFolder> hold = HeldFolder::Take(paths.Folder().string());
  ASSERT_TRUE(hold);
  EXPECT_FALSE(hold->Holds((paths.Dir() / "other").string()));
  EXPECT_FALSE(hold->Holds((paths.Dir() / "missing").string()));
  EXPECT_TRUE(HeldFolder::Take((paths.Dir() / "other").string()));
}

TEST(HeldFolderTest, TheHoldEndsWithTheObjectThatHasIt) {
  FolderPaths paths;
  const std::string folder = paths.Folder().string();
  std::optional<HeldFolder> moved;
  {
    Result<HeldFolder> hold = HeldFolder::Take(folder);
    ASSERT_TRUE(hold);
    // A move hands the hold on; the object moved from holds nothing.
    moved.emplace(std::move(*hold));
    EXPECT_FALSE(hold->Holds(folder));
    EXPECT_TRUE(moved->Holds(folder));
  }
  EXPECT_FALSE(HeldFolder::Take(folder, kAtOnce));
  moved.reset();
  Result<HeldFolder> after = HeldFolder::Take(folder);
  EXPECT_TRUE(after) << after.error().Message();

  // Assigning another hold lets go of the one held before.
  Result<HeldFolder> other = HeldFolder::Take((paths.Dir() / "other").string());
  ASSERT_TRUE(other);
  *after = std::move(*other);
  EXPECT_TRUE(HeldFolder::Take(folder));
  EXPECT_FALSE(HeldFolder::Take((paths.Dir() / "other").string(), kAtOnce));
}

TEST(HeldFolderTest, AMissingFolderIsMadeAndNothingIsWrittenIntoAFolder) {
  testing::TempDir dir;
  const fs::path deep = dir / "a" / "b" / "dl";
  {
    Result<HeldFolder> hold = HeldFolder::Take(deep.string());
    ASSERT_TRUE(hold) << hold.error().Message();
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(Entries(deep).empty());
    EXPECT_FALSE(HeldFolder::Take(deep.string(), kAtOnce));
    EXPECT_TRUE(Entries(deep).empty());
  }
  EXPECT_TRUE(Entries(deep).empty());

  // A folder with files in it keeps exactly those, also when a second hold fails.
  testing::WriteFile(deep / "film.mkv", "x");
  testing::WriteFile(deep / "film.mkv.part", "y");
  const std::set<std::string> before = Entries(deep);
  Result<HeldFolder> hold = HeldFolder::Take(deep.string());
  ASSERT_TRUE(hold);
  EXPECT_FALSE(HeldFolder::Take(deep.string(), kAtOnce));
  EXPECT_EQ(Entries(deep), before);
  EXPECT_EQ(Entries(dir / "a" / "b"), std::set<std::string>{"dl"});
}

TEST(HeldFolderTest, AFileWhereTheFolderShouldBeIsAnErrorThatNamesIt) {
  testing::TempDir dir;
  testing::WriteFile(dir / "file", "not a folder");
  fs::create_symlink(dir / "file", dir / "link-to-file");
  struct Case {
    std::string name;
    fs::path folder;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a file", dir / "file", "mkdir " + (dir / "file").string() + ": Not a directory"},
      {"a file above", dir / "file" / "dl", "mkdir " + (dir / "file").string() + ": Not a directory"},
      {"a link to a file", dir / "link-to-file", "mkdir " + (dir / "link-to-file").string() + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HeldFolder> hold = HeldFolder::Take(c.folder.string());
    ASSERT_FALSE(hold);
    EXPECT_FALSE(Is(hold.error(), kFolderHeld));
    EXPECT_EQ(hold.error().Message(), c.error);
  }
  EXPECT_EQ(testing::ReadFile(dir / "file"), "not a folder");
}

TEST(HeldFolderTest, TheHeldDescriptorIsClosedOnExec) {
  testing::TempDir dir;
  Result<HeldFolder> hold = HeldFolder::Take((dir / "dl").string());
  ASSERT_TRUE(hold);
  const int flags = ::fcntl(hold->Descriptor(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
}

// The hold of a process killed without warning ends with it: nothing stale
// is left for the next one to trip over.
TEST(HeldFolderTest, AHolderKilledWithSigkillFreesTheFolder) {
  testing::TempDir dir;
  const std::string folder = (dir / "dl").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    Result<HeldFolder> hold = HeldFolder::Take(folder);
    const char held = hold ? 'y' : 'n';
    (void)!::write(ready[1], &held, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(held, 'y');

  Result<HeldFolder> while_alive = HeldFolder::Take(folder, kAtOnce);
  ASSERT_FALSE(while_alive);
  EXPECT_TRUE(Is(while_alive.error(), kFolderHeld));

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  Result<HeldFolder> after = HeldFolder::Take(folder);
  EXPECT_TRUE(after) << after.error().Message();
  EXPECT_TRUE(Entries(dir / "dl").empty());
}

using testing::ForeignHold;

// The real path of a folder, as the refusal names the folder above.
std::string Real(const fs::path& p) { return fs::canonical(p).string(); }

// A folder inside one that another process holds is refused, by whatever
// path it is named and however deep it lies, and nothing is made inside the
// held folder; a folder beside it, or above it, is not.
TEST(HeldFolderTest, AFolderInsideOneThatAnotherHoldsIsRefusedAndNothingIsMadeInIt) {
  testing::TempDir dir;
  const fs::path theirs = dir / "dl";
  fs::create_directories(theirs / "sub");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(theirs / "sub", dir / "elsewhere" / "link");
  ForeignHold other(theirs);
  struct Case {
    std::string name;
    fs::path folder;
  };
  const std::vector<Case> inside = {
      {"a folder right inside", theirs / "sub"},
      {"a missing folder deep inside", theirs / "a" / "b" / "c"},
      {"through a link from elsewhere", dir / "elsewhere" / "link"},
      {"through \"..\"", dir / "elsewhere" / ".." / "dl" / "sub"},
  };
  for (const Case& c : inside) {
    SCOPED_TRACE(c.name);
    Result<HeldFolder> hold = HeldFolder::Take(c.folder.string(), kAtOnce);
    ASSERT_FALSE(hold);
    EXPECT_TRUE(Is(hold.error(), kFolderHeld));
    const FolderHeldBy* by = Find<FolderHeldBy>(hold.error());
    ASSERT_NE(by, nullptr);
    EXPECT_EQ(by->folder, Real(theirs));
    EXPECT_TRUE(by->above);
    EXPECT_EQ(hold.error().Message(), "folder \"" + Real(theirs) + "\" is held by another process");
  }
  EXPECT_EQ(Entries(theirs), std::set<std::string>{"sub"});
  EXPECT_TRUE(Entries(theirs / "sub").empty());

  // Beside it and above it are free.
  EXPECT_TRUE(HeldFolder::Take((dir / "beside").string(), kAtOnce));
  EXPECT_TRUE(HeldFolder::Take(dir.path().string(), kAtOnce));
}

// A folder this process holds is its own, not another's: a folder inside it
// can be taken.
TEST(HeldFolderTest, AFolderInsideOneThisProcessHoldsCanBeTaken) {
  testing::TempDir dir;
  Result<HeldFolder> outer = HeldFolder::Take((dir / "dl").string());
  ASSERT_TRUE(outer);
  Result<HeldFolder> inner = HeldFolder::Take((dir / "dl" / "sub").string(), kAtOnce);
  EXPECT_TRUE(inner) << inner.error().Message();
  // Once let go, the folder counts as free again for everyone.
  outer = HeldFolder::Take((dir / "other").string());
  ASSERT_TRUE(outer);
  EXPECT_TRUE(HeldFolder::Take((dir / "dl").string(), kAtOnce));
}

// Whoever looks whether a folder is held holds it shared for an instant (the
// folders above at a take, each folder a job or the cleanup enters): a take
// of that very folder at that instant waits it out instead of calling the
// folder held.
TEST(HeldFolderTest, AMomentsLookByAnotherProcessNeverMakesATakeFail) {
  testing::TempDir dir;
  const fs::path folder = dir / "dl";
  fs::create_directories(folder);
  std::atomic<bool> stop{false};
  std::atomic<long> looks{0};
  std::thread looker([&] {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (!stop.load(std::memory_order_relaxed)) {
      if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        looks.fetch_add(1, std::memory_order_relaxed);
        (void)::flock(fd.get(), LOCK_UN);
      }
    }
  });
  int failed = 0;
  for (int i = 0; i < 200; ++i) {
    Result<HeldFolder> hold = HeldFolder::Take(folder.string());
    if (!hold) ++failed;
  }
  stop = true;
  looker.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(looks.load(), 0);
}

// A folder is known by its device and inode together: the root folders of
// two file systems often share an inode number.
TEST(HeldFolderTest, AFolderWithTheSameInodeOnAnotherDeviceIsNotTheHeldOne) {
  const std::vector<std::string> roots = {"/dev/shm", "/dev/pts", "/dev/mqueue", "/proc", "/sys", "/sys/fs/cgroup",
                                          "/run", "/dev"};
  std::optional<HeldFolder> held;
  std::string other;
  for (const std::string& a : roots) {
    struct stat sa {};
    if (::stat(a.c_str(), &sa) != 0) continue;
    for (const std::string& b : roots) {
      struct stat sb {};
      if (b == a || ::stat(b.c_str(), &sb) != 0 || sb.st_ino != sa.st_ino || sb.st_dev == sa.st_dev) continue;
      if (Result<HeldFolder> hold = HeldFolder::Take(a, kAtOnce)) {
        held.emplace(std::move(*hold));
        other = b;
        break;
      }
    }
    if (held) break;
  }
  if (!held) GTEST_SKIP() << "no two file system roots here share an inode number";
  SCOPED_TRACE("held " + held->Folder() + ", asked about " + other);
  EXPECT_TRUE(held->Holds(held->Folder()));
  EXPECT_FALSE(held->Holds(other));
}

// The folder taken stays the held one wherever it goes: once it is moved or
// removed, its path names it no more, and a new folder there is another.
TEST(HeldFolderTest, AMovedOrRemovedFolderIsNoLongerAtItsPath) {
  testing::TempDir dir;
  const fs::path folder = dir / "dl";
  Result<HeldFolder> hold = HeldFolder::Take(folder.string());
  ASSERT_TRUE(hold);
  EXPECT_TRUE(hold->StillAt());
  fs::rename(folder, dir / "dl.old");
  EXPECT_FALSE(hold->StillAt());
  EXPECT_TRUE(hold->Holds((dir / "dl.old").string()));
  fs::create_directory(folder);
  EXPECT_FALSE(hold->StillAt());
  Result<HeldFolder> next = HeldFolder::Take(folder.string(), kAtOnce);
  EXPECT_TRUE(next) << next.error().Message();

  Result<HeldFolder> gone = HeldFolder::Take((dir / "gone").string());
  ASSERT_TRUE(gone);
  fs::remove(dir / "gone");
  EXPECT_FALSE(gone->StillAt());
}

}  // namespace
}  // namespace ferrovane::base
