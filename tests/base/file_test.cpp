#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace ferrovane::base {
namespace {

namespace fs = std::filesystem;

TEST(FileTest, DirOf) {
  struct Case {
    const char* path;
    const char* want;
  };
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
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(WriteAll(fd.get(), data, path));
    ASSERT_TRUE(fd.Close(path));
    EXPECT_EQ(fd.get(), -1);
    EXPECT_TRUE(fd.Close(path)) << "closing twice is a no-op";
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  Result<std::string> back = ReadAll(fd.get(), path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(*back == data);
}

TEST(FileTest, ReadAndWriteFailuresNameThePath) {
  testing::TempDir dir;
  const std::string path = (dir / "data").string();
  testing::WriteFile(path, "x");
  Fd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(read_only.get(), 0);
  Status w = WriteAll(read_only.get(), "y", path);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "write " + path + ": Bad file descriptor");
  Fd write_only(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(write_only.get(), 0);
  Result<std::string> r = ReadAll(write_only.get(), path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + path + ": Bad file descriptor");
}

}  // namespace
}  // namespace ferrovane::base
