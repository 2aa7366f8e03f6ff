/*
 * Exercises the file helpers against a real temporary folder: path splitting, folder creation,
 * whole-descriptor reads and writes with a size bound, and the per-folder operations on files the
 * agent owns. Failures are checked to read "<op> <path>: <system text>" and to carry the failing
 * call's std::error_code as a typed payload. The own-file tests plant each kind of node (links,
 * second names, folders, pipes) at a name and run each operation on it. They check the outcome per
 * case and that nothing in the outside folder changed. Reading a user's file is checked to open
 * regular files only, within a time limit and without altering the node.
 */
#include "base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/error.h"
#include "support/odd_files.h"
#include "support/temp_dir.h"

namespace ferrovane::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileTest, DirOf) {
  struct Case {
    const char* path;
    const char* want;
  };
  // A trailing slash is dropped before the split, so "/dl/" gives "/dl"; a bare name and the empty
  // path both give ".", and a file right under the root gives "/".
  const Case cases[] = {
      {"/dl/films/a.mkv", "/dl/films"}, {"films/a.mkv", "films"}, {"a.mkv", "."}, {"/a.mkv", "/"},
      {"", "."},                        {"/dl/", "/dl"},
  };
  for (const Case& c : cases) EXPECT_EQ(DirOf(c.path), c.want) << c.path;
}

TEST(FileTest, MakeDirsMakesEveryMissingFolderWithMode0755) {
  testing::TempDir dir;
  const fs::path deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep.string()));
  EXPECT_TRUE(fs::is_directory(deep));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  // umask returns the old mask only when setting a new one, so it is set to 0 and restored at
  // once; the expected mode is 0755 with the mask's bits cleared, e.g. a mask of 022 leaves 0755
  // and 077 leaves 0700.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  // Existing folders, the empty path and "." are fine.
  EXPECT_TRUE(MakeDirs(deep.string()));
  EXPECT_TRUE(MakeDirs(""));
  EXPECT_TRUE(MakeDirs("."));
}

TEST(FileTest, MakeDirsNamesTheFileInTheWay) {
  testing::TempDir dir;
  testing::WriteFile(dir / "file", "x");
  // Whether the target is the file itself or a folder below it, the error names the file in the
  // way, with the system text for ENOTDIR.
  for (const fs::path& target : {dir / "file", dir / "file" / "sub"}) {
    SCOPED_TRACE(target.string());
    Status st = MakeDirs(target.string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "mkdir " + (dir / "file").string() + ": Not a directory");
  }
}

TEST(FileTest, WriteAllThenReadAllRoundTrips) {
  testing::TempDir dir;
  const std::string path = (dir / "data").string();
  std::string data(200 * 1024, '\0');
  // Byte i is the low eight bits of i*7 (i = 37 gives 259, stored as 3); since 7 is odd, each run
  // of 256 bytes holds every byte value, zero included.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(WriteAll(fd.get(), data, path));
    // Close takes the path only for its error text; it leaves the descriptor at -1, and a second
    // Close then succeeds with nothing to close.
    ASSERT_TRUE(fd.Close(path));
    EXPECT_EQ(fd.get(), -1);
    EXPECT_TRUE(fd.Close(path)) << "closing twice is a no-op";
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  Result<std::string> back = ReadAll(fd.get(), path);
  ASSERT_TRUE(back) << back.error().Message();
  // EXPECT_TRUE on the comparison keeps a failure from printing both 200 KiB strings.
  EXPECT_TRUE(*back == data);
}

TEST(FileTest, ReadAllStopsAtItsLimit) {
  testing::TempDir dir;
  const std::string path = (dir / "data").string();
  testing::WriteFile(path, std::string(20000, 'x'));
  struct Case {
    std::size_t limit;
    bool fits;
  };
  // The limit is inclusive: 20000 bytes fit a limit of 20000, a limit one byte smaller already
  // fails, and 0 refuses this non-empty file.
  for (const Case c : {Case{20000, true}, Case{19999, false}, Case{100, false}, Case{0, false}}) {
    SCOPED_TRACE(c.limit);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    Result<std::string> r = ReadAll(fd.get(), path, c.limit);
    ASSERT_EQ(r.has_value(), c.fits);
    if (r) {
      EXPECT_EQ(r->size(), 20000u);
    } else {
      // A refused read names the path and the limit it exceeded, not the file's size.
      EXPECT_EQ(r.error().Message(), fmt::format("read {}: larger than {} bytes", path, c.limit));
    }
    // The own-file read through a Dir handle keeps the same bound, fitting in the same cases.
    Result<std::string> own = Dir::Open(dir.path().string())->ReadOwnFile("data", c.limit);
    EXPECT_EQ(own.has_value(), c.fits);
  }
}

TEST(FileTest, ReadAndWriteFailuresNameThePath) {
  testing::TempDir dir;
  const std::string path = (dir / "data").string();
  testing::WriteFile(path, "x");
  Fd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(read_only.get(), 0);
  // Writing to a read-only descriptor and reading from a write-only one both fail with EBADF,
  // reported as the operation, the path and the system text.
  Status w = WriteAll(read_only.get(), "y", path);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "write " + path + ": Bad file descriptor");
  Fd write_only(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(write_only.get(), 0);
  Result<std::string> r = ReadAll(write_only.get(), path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + path + ": Bad file descriptor");
}

// The error of a failed system call keeps its code, so that callers decide
// by the code rather than the text: here a name too long for any folder.
TEST(FileTest, AFailedCallKeepsItsErrorCode) {
  testing::TempDir dir;
  // One character over NAME_MAX, so the open fails with ENAMETOOLONG.
  const std::string name(NAME_MAX + 1, 'n');
  const std::string path = (dir / name).string();
  Result<Fd> fd = Dir::Open(dir.path().string())->OpenOwnFile(name, OwnOpen::kFromZero);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Message(), "open " + path + ": File name too long");
  // The code travels as a typed payload of the error, found by its type like any other.
  const auto* code = Find<std::error_code>(fd.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(*code, std::errc::filename_too_long);
}

// A folder still to be made goes on the file system of the nearest folder
// above it that exists, and has its limits.
TEST(FileTest, PathLimitsOfAFolderStillToBeMadeAreThoseOfTheFolderAboveIt) {
  testing::TempDir dir;
  const long name_max = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
  const long path_max = ::pathconf(dir.path().c_str(), _PC_PATH_MAX);
  // pathconf gives -1 when there is no limit or the call fails; the expected limits count that as
  // 0.
  const PathLimits want{.name_max = name_max > 0 ? static_cast<std::size_t>(name_max) : 0,
                        .path_max = path_max > 0 ? static_cast<std::size_t>(path_max) : 0};
  const std::string top = dir.path().string();
  testing::WriteFile(dir / "file", "x");
  // The temp folder itself, missing folders one and three levels down, a folder under a regular
  // file, and one under a name too long to exist all report the temp folder's limits.
  for (const std::string& folder : {top, top + "/new", top + "/new/deeper/still", top + "/file/below",
                                    top + "/" + std::string(NAME_MAX + 1, 'n') + "/x"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(PathLimitsOf(folder), want);
  }
}

// What may be found at the name of a file the agent keeps in a shared folder.
enum class Kind { kNothing, kOwn, kLink, kDanglingLink, kLinkToFolder, kHardLink, kEmptyFolder, kFullFolder, kPipe };

// Puts kind at p: an own file holds "abc"; links and second names lead into
// outside, whose file "theirs" is someone else's.
void Plant(Kind kind, const fs::path& p, const fs::path& outside) {
  // The dangling link points at outside/new, so anything written through it would make that file,
  // which the caller then checks for; the hard link makes theirs a file with two names.
  switch (kind) {
    case Kind::kNothing:
      break;
    case Kind::kOwn:
      testing::WriteFile(p, "abc");
      break;
    case Kind::kLink:
      fs::create_symlink(outside / "theirs", p);
      break;
    case Kind::kDanglingLink:
      fs::create_symlink(outside / "new", p);
      break;
    case Kind::kLinkToFolder:
      fs::create_directory_symlink(outside, p);
      break;
    case Kind::kHardLink:
      fs::create_hard_link(outside / "theirs", p);
      break;
    case Kind::kEmptyFolder:
      fs::create_directory(p);
      break;
    case Kind::kFullFolder:
      fs::create_directory(p);
      testing::WriteFile(p / "in", "x");
      break;
    case Kind::kPipe:
      ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
      break;
  }
}

// What may be found at the name of a file the agent keeps in a shared folder,
// and what each of the own-file operations makes of it. A file outside (the
// target of a planted link) must never change.
TEST(FileTest, OwnFilesAreNeverReachedThroughALink) {
  struct Case {
    const char* name;
    Kind kind;
    std::optional<std::int64_t> size;  // OwnFileSizeOrRemove
    bool kept;                         // still there after OwnFileSizeOrRemove
    bool appends;                      // OpenOwnFile kAppend succeeds
    bool from_zero;                    // OpenOwnFile kFromZero succeeds
  };
  // Only an own file keeps its size, stays put and can be appended to. OwnFileSizeOrRemove leaves
  // nothing else at the name except a folder with a file in it, which is also the one node that
  // kFromZero cannot replace.
  const Case cases[] = {
      {"nothing", Kind::kNothing, std::nullopt, false, false, true},
      {"an own file", Kind::kOwn, 3, true, true, true},
      {"a link to a file outside", Kind::kLink, std::nullopt, false, false, true},
      {"a link to nothing", Kind::kDanglingLink, std::nullopt, false, false, true},
      {"a link to a folder outside", Kind::kLinkToFolder, std::nullopt, false, false, true},
      {"a second name of a file outside", Kind::kHardLink, std::nullopt, false, false, true},
      {"an empty folder", Kind::kEmptyFolder, std::nullopt, false, false, true},
      {"a folder with a file in it", Kind::kFullFolder, std::nullopt, true, false, false},
      {"a pipe", Kind::kPipe, std::nullopt, false, false, true},
  };
  enum class Op { kSize, kAppend, kFromZero, kRead };
  for (const Case& c : cases) {
    for (Op op : {Op::kSize, Op::kAppend, Op::kFromZero, Op::kRead}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", operation " << static_cast<int>(op));
      // A fresh temp folder for each case and operation, so no planted node or result carries
      // over.
      testing::TempDir dir;
      const fs::path outside = dir / "outside";
      const fs::path outside_file = outside / "theirs";
      const std::string name = "f.bin.part";
      const fs::path p = dir / name;
      const Dir folder = Dir::Open(dir.path().string()).value();
      fs::create_directories(outside);
      testing::WriteFile(outside_file, "secret");
      Plant(c.kind, p, outside);

      switch (op) {
        case Op::kSize:
          EXPECT_EQ(folder.OwnFileSizeOrRemove(name), c.size);
          EXPECT_EQ(fs::exists(fs::symlink_status(p)), c.kept);
          break;
        case Op::kAppend:
        case Op::kFromZero: {
          const bool append = op == Op::kAppend;
          Result<Fd> fd = folder.OpenOwnFile(name, append ? OwnOpen::kAppend : OwnOpen::kFromZero, 0600);
          ASSERT_EQ(fd.has_value(), append ? c.appends : c.from_zero) << (fd ? "" : fd.error().Message());
          if (!fd) {
            // A refused open names the path that was asked for, not where a link at it leads.
            EXPECT_TRUE(fd.error().Message().starts_with("open " + p.string() + ": ")) << fd.error().Message();
            break;
          }
          ASSERT_TRUE(WriteAll(fd->get(), "X", p.string()));
          ASSERT_TRUE(fd->Close(p.string()));
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
          // Appending adds after the own file's "abc"; kFromZero leaves only the new byte,
          // whatever was at the name before.
          EXPECT_EQ(testing::ReadFile(p), append ? "abcX" : "X");
          struct stat st {};
          ASSERT_EQ(::lstat(p.c_str(), &st), 0);
          // A link count of one shows the name now holds a file of its own rather than a second
          // name of theirs.
          EXPECT_EQ(st.st_nlink, 1u);
          break;
        }
        case Op::kRead: {
          Result<std::string> text = folder.ReadOwnFile(name, 64);
          ASSERT_EQ(text.has_value(), c.kind == Kind::kOwn);
          if (text) {
            EXPECT_EQ(*text, "abc");
          }
          break;
        }
      }
      // Whatever the case, theirs still reads "secret", no file appeared at the dangling link's
      // target, and outside holds exactly one entry.
      EXPECT_EQ(testing::ReadFile(outside_file), "secret");
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "new")));
      EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }
  }
}

// What may be at the name and at the temporary name beside it when a file is
// replaced: whatever it is, the name ends up an own file with the new bytes,
// nothing is left at the temporary name, and nothing outside changes.
TEST(FileTest, AReplacementNeverWritesThroughWhatIsAtTheNameOrBesideIt) {
  struct Case {
    const char* name;
    Kind at_name;
    Kind at_temporary;
    bool replaced;
  };
  // First each kind at the name with nothing beside it, then an own file at the name with each
  // kind at the temporary name; only a folder with a file in it, at either name, makes the
  // replacement fail.
  const Case cases[] = {
      {"nothing there", Kind::kNothing, Kind::kNothing, true},
      {"an own file", Kind::kOwn, Kind::kNothing, true},
      {"a link to a file outside", Kind::kLink, Kind::kNothing, true},
      {"a link to nothing", Kind::kDanglingLink, Kind::kNothing, true},
      {"a link to a folder outside", Kind::kLinkToFolder, Kind::kNothing, true},
      {"a second name of a file outside", Kind::kHardLink, Kind::kNothing, true},
      {"an empty folder", Kind::kEmptyFolder, Kind::kNothing, true},
      {"a pipe", Kind::kPipe, Kind::kNothing, true},
      {"a folder with a file in it", Kind::kFullFolder, Kind::kNothing, false},
      {"a leftover at the temporary name", Kind::kOwn, Kind::kOwn, true},
      {"a link to a file outside at the temporary name", Kind::kOwn, Kind::kLink, true},
      {"a link to nothing at the temporary name", Kind::kOwn, Kind::kDanglingLink, true},
      {"a link to a folder outside at the temporary name", Kind::kOwn, Kind::kLinkToFolder, true},
      {"a second name of a file outside at the temporary name", Kind::kOwn, Kind::kHardLink, true},
      {"an empty folder at the temporary name", Kind::kOwn, Kind::kEmptyFolder, true},
      {"a pipe at the temporary name", Kind::kOwn, Kind::kPipe, true},
      {"a folder with a file in it at the temporary name", Kind::kOwn, Kind::kFullFolder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path outside = dir / "outside";
    const fs::path in = dir / "in";
    fs::create_directories(outside);
    fs::create_directories(in);
    testing::WriteFile(outside / "theirs", "secret");
    const std::string name = "f.part.meta.json";
    // The file's name with kReplacementSuffix appended: the temporary name beside the file that a
    // replacement uses.
    const std::string temporary = name + std::string(kReplacementSuffix);
    Plant(c.at_name, in / name, outside);
    Plant(c.at_temporary, in / temporary, outside);

    Status replaced = Dir::Open(in.string())->ReplaceOwnFile(name, "new", 0644);

    // The outside checks run before the outcome is looked at, so they hold for a failed
    // replacement too.
    EXPECT_EQ(testing::ReadFile(outside / "theirs"), "secret");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    if (!c.replaced) {
      ASSERT_FALSE(replaced);
      continue;
    }
    ASSERT_TRUE(replaced) << replaced.error().Message();
    struct stat st {};
    ASSERT_EQ(::lstat((in / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(testing::ReadFile(in / name), "new");
    // One entry left means the temporary name was cleared, whatever had been planted there.
    EXPECT_EQ(std::distance(fs::directory_iterator(in), fs::directory_iterator()), 1) << "a leftover beside it";
  }
}

TEST(FileTest, AFileCreatedFromZeroTakesTheModeAndAnOwnFileKeepsItsOwn) {
  testing::TempDir dir;
  const Dir folder = Dir::Open(dir.path().string()).value();
  // A umask of 0 lets the new file show exactly the mode passed; it is restored before any ASSERT,
  // whose early return would otherwise leave the process with umask 0.
  const mode_t mask = ::umask(0);
  Result<Fd> made = folder.OpenOwnFile("new", OwnOpen::kFromZero, 0644);
  testing::WriteFile(dir / "old", "abc");
  fs::permissions(dir / "old", fs::perms(0600));
  // Opening from zero an existing own file of mode 0600 empties it and keeps 0600 rather than
  // taking 0644.
  Result<Fd> emptied = folder.OpenOwnFile("old", OwnOpen::kFromZero, 0644);
  ::umask(mask);
  ASSERT_TRUE(made);
  ASSERT_TRUE(emptied);
  EXPECT_EQ(fs::status(dir / "new").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir / "old").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::file_size(dir / "old"), 0u);
}

// A file that the user keeps for the agent is read only when it is a regular
// file, links followed: anything else is not even opened, so neither a FIFO
// (whose open waits for a writer) nor a device (which reads without end) can
// hold the reader, and nothing there changes.
TEST(FileTest, OnlyARegularFileIsReadAndOnlyToItsBound) {
  enum class Node { kNothing, kFile, kLinkToFile, kDanglingLink, kFifo, kLinkToFifo, kFolder, kSocket, kDevice,
                    kLinkToDevZero, kTooLarge };
  struct Case {
    const char* name;
    Node kind;
    std::string want;  // the content, or the error's text after "<op> <path>: "
    bool read;
    // The failing step named in the error; every case fails at open except the file too large,
    // which fails at read.
    const char* op = "open";
  };
  const Case cases[] = {
      {"a file", Node::kFile, "abc", true},
      {"a link to a file", Node::kLinkToFile, "abc", true},
      {"nothing", Node::kNothing, "No such file or directory", false},
      {"a link to nothing", Node::kDanglingLink, "No such file or directory", false},
      {"a fifo", Node::kFifo, "not a regular file", false},
      {"a link to a fifo", Node::kLinkToFifo, "not a regular file", false},
      {"a folder", Node::kFolder, "Is a directory", false},
      {"a socket", Node::kSocket, "not a regular file", false},
      {"a device of our own", Node::kDevice, "not a regular file", false},
      {"a link to /dev/zero", Node::kLinkToDevZero, "not a regular file", false},
      {"a file larger than the bound", Node::kTooLarge, "larger than 8 bytes", false, "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path p = dir / "settings.json";
    const fs::path fifo = dir / "fifo";
    switch (c.kind) {
      case Node::kNothing:
        break;
      case Node::kFile:
        testing::WriteFile(p, "abc");
        break;
      case Node::kLinkToFile:
        testing::WriteFile(dir / "target", "abc");
        fs::create_symlink(dir / "target", p);
        break;
      case Node::kDanglingLink:
        fs::create_symlink(dir / "none", p);
        break;
      case Node::kFifo:
        ASSERT_TRUE(testing::MakeFifo(p));
        break;
      case Node::kLinkToFifo:
        ASSERT_TRUE(testing::MakeFifo(fifo));
        fs::create_symlink(fifo, p);
        break;
      case Node::kFolder:
        fs::create_directory(p);
        break;
      case Node::kSocket:
        ASSERT_TRUE(testing::MakeSocketFile(p));
        break;
      case Node::kDevice:
        // Making a device node takes privilege; without it the case is skipped with a note, not
        // failed.
        if (!testing::MakeNullDevice(p)) {
          std::printf("skipped: only root makes a device of its own\n");
          continue;
        }
        break;
      case Node::kLinkToDevZero:
        fs::create_symlink("/dev/zero", p);
        break;
      case Node::kTooLarge:
        // Nine bytes against the bound of 8 passed to ReadRegularFile.
        testing::WriteFile(p, "123456789");
        break;
    }
    // A mark of the node taken before the read is compared after it, to show the read changed
    // nothing there.
    const testing::NodeMark before = testing::NodeMark::Of(p);
    Result<std::string> got;
    // A reader stuck opening a FIFO would fail this ten-second limit instead of hanging the test
    // run.
    ASSERT_TRUE(testing::ReturnsWithin(10s, [&] { got = ReadRegularFile(p.string(), 8); }, {p, fifo}));
    ASSERT_EQ(got.has_value(), c.read) << (got ? *got : got.error().Message());
    if (got) {
      EXPECT_EQ(*got, c.want);
    } else {
      // A failure reads "<op> <path>: <text>", e.g. "open <dir>/settings.json: not a regular
      // file".
      EXPECT_EQ(got.error().Message(), fmt::format("{} {}: {}", c.op, p.string(), c.want));
    }
    EXPECT_TRUE(testing::NodeMark::Of(p) == before);
  }
  // A missing file is told from the rest by its code.
  testing::TempDir dir;
  // ENOENT travels as an error code payload, so a caller can tell a missing file from any other
  // failure without matching text.
  Result<std::string> missing = ReadRegularFile((dir / "none").string(), 8);
  ASSERT_FALSE(missing);
  const auto* code = Find<std::error_code>(missing.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(*code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace ferrovane::base
