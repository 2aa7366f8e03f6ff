// The exclusive hold on a folder: one hold per folder whatever path names
// it, released with its object or its process (however that ends), close-on-
// exec, and nothing written into the folder for it.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "support/temp_dir.h"

namespace ferrovane::base {
namespace {

namespace fs = std::filesystem;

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

TEST(FolderLockTest, AHeldFolderCannotBeTakenAgainByAnyPathToIt) {
  FolderPaths paths;
  for (const FolderPaths::Named& first : paths.All()) {
    Result<FolderLock> hold = FolderLock::Take(first.path);
    ASSERT_TRUE(hold) << first.how << ": " << hold.error().Message();
    EXPECT_EQ(hold->Folder(), first.path);
    for (const FolderPaths::Named& second : paths.All()) {
      SCOPED_TRACE("held " + first.how + ", taken " + second.how);
      EXPECT_TRUE(hold->Holds(second.path));
      Result<FolderLock> again = FolderLock::Take(second.path);
      ASSERT_FALSE(again);
      EXPECT_TRUE(Is(again.error(), kFolderHeld)) << again.error().Message();
      EXPECT_EQ(again.error().Message(), "folder \"" + second.path + "\" is held by another process");
    }
  }
  // Another folder, or none at all, is not the held one.
  Result<FolderLock> hold = FolderLock::Take(paths.Folder().string());
  ASSERT_TRUE(hold);
  EXPECT_FALSE(hold->Holds((paths.Dir() / "other").string()));
  EXPECT_FALSE(hold->Holds((paths.Dir() / "missing").string()));
  EXPECT_TRUE(FolderLock::Take((paths.Dir() / "other").string()));
}

TEST(FolderLockTest, TheHoldEndsWithTheObjectThatHasIt) {
  FolderPaths paths;
  const std::string folder = paths.Folder().string();
  std::optional<FolderLock> moved;
  {
    Result<FolderLock> hold = FolderLock::Take(folder);
    ASSERT_TRUE(hold);
    // A move hands the hold on; the object moved from holds nothing.
    moved.emplace(std::move(*hold));
    EXPECT_FALSE(hold->Holds(folder));
    EXPECT_TRUE(moved->Holds(folder));
  }
  EXPECT_FALSE(FolderLock::Take(folder));
  moved.reset();
  Result<FolderLock> after = FolderLock::Take(folder);
  EXPECT_TRUE(after) << after.error().Message();

  // Assigning another hold lets go of the one held before.
  Result<FolderLock> other = FolderLock::Take((paths.Dir() / "other").string());
  ASSERT_TRUE(other);
  *after = std::move(*other);
  EXPECT_TRUE(FolderLock::Take(folder));
  EXPECT_FALSE(FolderLock::Take((paths.Dir() / "other").string()));
}

TEST(FolderLockTest, AMissingFolderIsMadeAndNothingIsWrittenIntoAFolder) {
  testing::TempDir dir;
  const fs::path deep = dir / "a" / "b" / "dl";
  {
    Result<FolderLock> hold = FolderLock::Take(deep.string());
    ASSERT_TRUE(hold) << hold.error().Message();
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(Entries(deep).empty());
    EXPECT_FALSE(FolderLock::Take(deep.string()));
    EXPECT_TRUE(Entries(deep).empty());
  }
  EXPECT_TRUE(Entries(deep).empty());

  // A folder with files in it keeps exactly those, also when a second hold fails.
  testing::WriteFile(deep / "film.mkv", "x");
  testing::WriteFile(deep / "film.mkv.part", "y");
  const std::set<std::string> before = Entries(deep);
  Result<FolderLock> hold = FolderLock::Take(deep.string());
  ASSERT_TRUE(hold);
  EXPECT_FALSE(FolderLock::Take(deep.string()));
  EXPECT_EQ(Entries(deep), before);
  EXPECT_EQ(Entries(dir / "a" / "b"), std::set<std::string>{"dl"});
}

TEST(FolderLockTest, AFileWhereTheFolderShouldBeIsAnErrorThatNamesIt) {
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
    Result<FolderLock> hold = FolderLock::Take(c.folder.string());
    ASSERT_FALSE(hold);
    EXPECT_FALSE(Is(hold.error(), kFolderHeld));
    EXPECT_EQ(hold.error().Message(), c.error);
  }
  EXPECT_EQ(testing::ReadFile(dir / "file"), "not a folder");
}

TEST(FolderLockTest, TheHeldDescriptorIsClosedOnExec) {
  testing::TempDir dir;
  Result<FolderLock> hold = FolderLock::Take((dir / "dl").string());
  ASSERT_TRUE(hold);
  const int flags = ::fcntl(hold->Descriptor(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
}

// The hold of a process killed without warning ends with it: nothing stale
// is left for the next one to trip over.
TEST(FolderLockTest, AHolderKilledWithSigkillFreesTheFolder) {
  testing::TempDir dir;
  const std::string folder = (dir / "dl").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    Result<FolderLock> hold = FolderLock::Take(folder);
    const char held = hold ? 'y' : 'n';
    (void)!::write(ready[1], &held, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(held, 'y');

  Result<FolderLock> while_alive = FolderLock::Take(folder);
  ASSERT_FALSE(while_alive);
  EXPECT_TRUE(Is(while_alive.error(), kFolderHeld));

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  Result<FolderLock> after = FolderLock::Take(folder);
  EXPECT_TRUE(after) << after.error().Message();
  EXPECT_TRUE(Entries(dir / "dl").empty());
}

}  // namespace
}  // namespace ferrovane::base
