// A folder reached through its descriptor: the folders below it are made and
// entered one name at a time, never through a link and never into a folder
// another process holds; it stays the folder it was when it is moved, takes
// nothing new once removed; and a file in it is replaced whole, with the
// mode given, whatever stops the replacement (what may lie at its name is in
// file_test.cpp, beside the other own-file operations).

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/file.h"
#include "support/temp_dir.h"

namespace ferrovane::base {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The names in folder and everything below it, relative to it.
std::set<std::string> Tree(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.insert(fs::relative(e.path(), folder).string());
  return out;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The code a failed call kept, or none.
std::optional<std::error_code> CodeOf(const Error& e) {
  const auto* code = Find<std::error_code>(e);
  return code ? std::optional<std::error_code>(*code) : std::nullopt;
}

Dir OpenDir(const fs::path& p) { return Dir::Open(p.string()).value(); }

TEST(DirTest, SubMakesEveryMissingFolderWithMode0755AndNamesItsPath) {
  testing::TempDir dir;
  const Dir root = OpenDir(dir.path());
  const mode_t mask = ::umask(0);
  Result<Dir> deep = root.Sub("a/b/c", true);
  ::umask(mask);
  ASSERT_TRUE(deep) << deep.error().Message();
  EXPECT_EQ(deep->Path(), (dir / "a" / "b" / "c").string());
  EXPECT_EQ(deep->PathOf("f"), (dir / "a" / "b" / "c" / "f").string());
  for (const fs::path& made : {dir / "a", dir / "a" / "b", dir / "a" / "b" / "c"}) EXPECT_EQ(ModeOf(made), 0755u);
  ASSERT_TRUE(deep->ReplaceOwnFile("f", "x", 0644));
  EXPECT_EQ(testing::ReadFile(dir / "a" / "b" / "c" / "f"), "x");

  // Existing folders are entered as they are; "" and "." are the folder itself.
  struct Again {
    const char* rel;
    fs::path want;
  };
  for (const Again& c : {Again{"a/b/c", dir / "a" / "b" / "c"}, Again{"a//b/./c", dir / "a" / "b" / "c"},
                         Again{"", dir.path()}, Again{".", dir.path()}}) {
    SCOPED_TRACE(c.rel);
    Result<Dir> again = root.Sub(c.rel, false);
    ASSERT_TRUE(again) << again.error().Message();
    struct stat want {}, got {};
    ASSERT_EQ(::stat(c.want.c_str(), &want), 0);
    ASSERT_EQ(::fstat(again->Descriptor(), &got), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
  }

  // Without make, a missing folder is an error and nothing is made.
  Result<Dir> missing = root.Sub("x/y", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "x").string() + ": No such file or directory");
  EXPECT_EQ(CodeOf(missing.error()), std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(fs::exists(dir / "x"));
}

// A link on the way is someone else's: it is never followed, with or
// without make, and nothing is made where it points.
TEST(DirTest, SubNeverGoesThroughALink) {
  struct Case {
    const char* name;
    const char* rel;
    const char* in_the_way;  // the name below the folder that is not one of its folders
  };
  const Case cases[] = {
      {"a link to a folder outside as the last name", "link", "link"},
      {"a link to a folder outside on the way", "link/new/deeper", "link"},
      {"a link to nothing", "dangling/new", "dangling"},
      {"a link to a file", "to-file/new", "to-file"},
      {"a file in the way", "file/new", "file"},
      {"a link below a made folder", "made/link/new", "made/link"},
  };
  for (const Case& c : cases) {
    for (bool make : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.name << (make ? ", making" : ", not making"));
      testing::TempDir dir;
      const fs::path outside = dir / "outside";
      const fs::path in = dir / "in";
      fs::create_directories(outside);
      fs::create_directories(in / "made");
      testing::WriteFile(outside / "theirs", "secret");
      testing::WriteFile(in / "file", "x");
      fs::create_directory_symlink(outside, in / "link");
      fs::create_directory_symlink(outside, in / "made" / "link");
      fs::create_symlink(outside / "new", in / "dangling");
      fs::create_symlink(outside / "theirs", in / "to-file");
      const std::set<std::string> before = Tree(in);

      Result<Dir> sub = OpenDir(in).Sub(c.rel, make);

      ASSERT_FALSE(sub);
      EXPECT_EQ(sub.error().Message(),
                std::string(make ? "mkdir " : "open ") + (in / c.in_the_way).string() + ": Not a directory");
      EXPECT_EQ(Tree(outside), std::set<std::string>{"theirs"}) << "something was made through a link";
      EXPECT_EQ(Tree(in), before);
    }
  }
}

// A folder that another process holds (a HeldFolder there, or any exclusive
// flock on an open of its own) is another agent's: it is not entered, on the
// way or at the end, and nothing is made in it. A folder this process holds
// itself is its own.
TEST(DirTest, SubRefusesAFolderAnotherProcessHolds) {
  enum class Holder { kRawLockHere, kHeldFolderInAChild, kHeldFolderHere };
  struct Case {
    const char* name;
    Holder holder;
    const char* rel;
    bool refused;
  };
  const Case cases[] = {
      {"a lock on another open, at the end", Holder::kRawLockHere, "held", true},
      {"a lock on another open, on the way", Holder::kRawLockHere, "held/below", true},
      {"another process's hold, at the end", Holder::kHeldFolderInAChild, "held", true},
      {"another process's hold, on the way", Holder::kHeldFolderInAChild, "held/below", true},
      {"this process's own hold", Holder::kHeldFolderHere, "held/below", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path held = dir / "held";
    fs::create_directories(held);
    std::optional<Fd> raw;
    std::optional<HeldFolder> here;
    pid_t child = -1;
    switch (c.holder) {
      case Holder::kRawLockHere:
        raw.emplace(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(raw->get(), 0);
        ASSERT_EQ(::flock(raw->get(), LOCK_EX | LOCK_NB), 0);
        break;
      case Holder::kHeldFolderInAChild: {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          ::close(ready[0]);
          Result<HeldFolder> hold = HeldFolder::Take(held.string());
          const char taken = hold ? 'y' : 'n';
          (void)!::write(ready[1], &taken, 1);
          for (;;) ::pause();
        }
        ::close(ready[1]);
        char taken = 0;
        ASSERT_EQ(::read(ready[0], &taken, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(taken, 'y');
        break;
      }
      case Holder::kHeldFolderHere: {
        Result<HeldFolder> hold = HeldFolder::Take(held.string());
        ASSERT_TRUE(hold) << hold.error().Message();
        here.emplace(std::move(*hold));
        break;
      }
    }

    Result<Dir> sub = OpenDir(dir.path()).Sub(c.rel, true);

    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    if (!c.refused) {
      ASSERT_TRUE(sub) << sub.error().Message();
      EXPECT_TRUE(fs::is_directory(held / "below"));
      continue;
    }
    ASSERT_FALSE(sub);
    EXPECT_TRUE(Is(sub.error(), kFolderHeld)) << sub.error().Message();
    const auto* by = Find<FolderHeldBy>(sub.error());
    ASSERT_NE(by, nullptr);
    EXPECT_EQ(by->folder, held.string());
    EXPECT_FALSE(by->above);
    EXPECT_EQ(sub.error().Message(), "folder \"" + held.string() + "\" is held by another process");
    EXPECT_TRUE(Tree(held).empty()) << "something was made in a held folder";
  }
}

// Files reached through the folder's descriptor stay with the folder: moved
// away, it still gets them, and a folder made at its old path meanwhile (as
// another agent would) is never touched; removed, it takes nothing new.
TEST(DirTest, AMovedFolderKeepsGettingItsFilesAndARemovedOneTakesNone) {
  testing::TempDir dir;
  const fs::path dl = dir / "dl";
  const fs::path moved = dir / "moved";
  fs::create_directories(dl);
  const Dir folder = OpenDir(dl);

  fs::rename(dl, moved);
  fs::create_directories(dl / "sub");
  testing::WriteFile(dl / "theirs", "theirs");

  Result<Dir> sub = folder.Sub("sub/deeper", true);
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_EQ(sub->Path(), (dl / "sub" / "deeper").string()) << "messages name the folder by the path it was opened by";
  ASSERT_TRUE(sub->ReplaceOwnFile("a", "A", 0644));
  Result<Fd> own = folder.OpenOwnFile("b.part", OwnOpen::kFromZero);
  ASSERT_TRUE(own) << own.error().Message();
  ASSERT_TRUE(WriteAll(own->get(), "B", "b.part"));
  ASSERT_TRUE(folder.Rename("b.part", "b"));
  EXPECT_EQ(folder.Stat("b", false)->st_size, 1);
  EXPECT_EQ(folder.OwnFileSizeOrRemove("b"), 1);
  EXPECT_EQ(folder.ReadOwnFile("b", 64).value_or(""), "B");

  EXPECT_EQ(testing::ReadFile(moved / "sub" / "deeper" / "a"), "A");
  EXPECT_EQ(testing::ReadFile(moved / "b"), "B");
  EXPECT_EQ(Tree(dl), (std::set<std::string>{"sub", "theirs"}));
  EXPECT_EQ(testing::ReadFile(dl / "theirs"), "theirs");

  ASSERT_TRUE(folder.Remove("b"));
  EXPECT_FALSE(folder.Remove("b"));
  fs::remove_all(moved / "sub");
  fs::remove(moved);

  const auto enoent = std::make_error_code(std::errc::no_such_file_or_directory);
  Result<Dir> in_removed = folder.Sub("new", true);
  ASSERT_FALSE(in_removed);
  EXPECT_EQ(CodeOf(in_removed.error()), enoent) << in_removed.error().Message();
  Result<Fd> file_in_removed = folder.OpenOwnFile("c", OwnOpen::kFromZero);
  ASSERT_FALSE(file_in_removed);
  EXPECT_EQ(CodeOf(file_in_removed.error()), enoent) << file_in_removed.error().Message();
  Status replaced_in_removed = folder.ReplaceOwnFile("d", "D", 0644);
  ASSERT_FALSE(replaced_in_removed);
  EXPECT_EQ(CodeOf(replaced_in_removed.error()), enoent) << replaced_in_removed.error().Message();
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_EQ(Tree(dl), (std::set<std::string>{"sub", "theirs"}));
}

// The replacement is a new file: it takes the mode it is given (before the
// process's file-creation mask), whatever the file before had.
TEST(DirTest, AReplacementTakesTheModeItIsGiven) {
  testing::TempDir dir;
  const Dir folder = OpenDir(dir.path());
  testing::WriteFile(dir / "old", "old");
  fs::permissions(dir / "old", fs::perms(0600));
  const mode_t mask = ::umask(0);
  const Status made = folder.ReplaceOwnFile("new", "x", 0644);
  const Status private_one = folder.ReplaceOwnFile("private", "x", 0600);
  const Status over_old = folder.ReplaceOwnFile("old", "x", 0644);
  ::umask(022);
  const Status masked = folder.ReplaceOwnFile("masked", "x", 0666);
  ::umask(mask);
  ASSERT_TRUE(made && private_one && over_old && masked);
  EXPECT_EQ(ModeOf(dir / "new"), 0644u);
  EXPECT_EQ(ModeOf(dir / "private"), 0600u);
  EXPECT_EQ(ModeOf(dir / "old"), 0644u);
  EXPECT_EQ(ModeOf(dir / "masked"), 0644u);
}

// A replacement stopped at any point, here by SIGKILL at varied moments of a
// child that replaces the file again and again with two contents in turn,
// leaves one of them whole: never an empty file, a short one or a mix.
// Rounds and time are bounded; most kills land inside a replacement, which a
// leftover at the temporary name shows.
TEST(DirTest, AReplacementKilledAtAnyPointLeavesTheOldFileOrTheNewOne) {
  constexpr int kRounds = 60;
  constexpr auto kTimeLimit = 5s;
  testing::TempDir dir;
  const std::string name = "f.part.meta.json";
  const std::string contents[2] = {std::string(64 * 1024, 'a'), std::string(96 * 1024, 'b')};
  const auto until = std::chrono::steady_clock::now() + kTimeLimit;
  int rounds = 0;
  int inside = 0;  // kills that left a replacement unfinished
  for (; rounds < kRounds && std::chrono::steady_clock::now() < until; ++rounds) {
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(done[0]);
      const Dir folder = OpenDir(dir.path());
      for (unsigned i = 0;; ++i) {
        if (!folder.ReplaceOwnFile(name, contents[i % 2], 0644)) ::_exit(1);
        if (::write(done[1], "x", 1) != 1) ::_exit(1);
      }
    }
    ::close(done[1]);
    // Killed after a varied number of whole replacements: at least one.
    const int wait_for = 1 + rounds % 5;
    char got[8];
    int seen = 0;
    while (seen < wait_for) {
      const ssize_t n = ::read(done[0], got, static_cast<std::size_t>(wait_for - seen));
      if (n <= 0) break;
      seen += static_cast<int>(n);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(done[0]);
    ASSERT_EQ(seen, wait_for) << "the child ended early, status " << status;

    const std::string now = testing::ReadFile(dir / name);
    ASSERT_TRUE(now == contents[0] || now == contents[1])
        << "round " << rounds << ": a file of " << now.size() << " bytes that is neither content";
    if (fs::exists(fs::symlink_status(dir / (name + std::string(kReplacementSuffix))))) ++inside;
  }
  EXPECT_GT(rounds, 0);
  EXPECT_GT(inside, 0) << "no kill landed inside a replacement";
}

}  // namespace
}  // namespace ferrovane::base
