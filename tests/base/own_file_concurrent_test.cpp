// The agent's own files against someone who changes what is at the path
// between the look at it and the open: only such a race shows whether the
// open itself refuses a link.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "base/file.h"
#include "support/temp_dir.h"

namespace ferrovane::base {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRounds = 20000;
constexpr auto kTimeLimit = 2s;
constexpr std::string_view kTheirs = "secret";

// What the other thread does to the path, again and again.
enum class Attack {
  // The path goes from the own file to nothing, to a symbolic link to the
  // file outside, to nothing and back to the own file.
  kSwapForLink,
  // Whenever the path is free, a second name of the file outside appears there.
  kPlantSecondName,
  // Whenever the path is free, a symbolic link to the file outside appears there.
  kPlantLink,
};

enum class Op { kAppend, kFromZero, kRead, kReplace };

// Makes a file with text at path; false when it cannot.
bool MakeFile(const std::string& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd.get() >= 0 && WriteAll(fd.get(), text, path);
}

// Whatever is swapped in at the path while the own-file operations run, the
// file outside is never written and never read: the look before the open
// cannot be the only guard. Each row runs for a bounded number of rounds and
// a bounded time; a slip in the open shows in every run, mostly within a few
// hundred rounds.
TEST(OwnFileConcurrentTest, AFileOutsideIsNeverReachedWhateverIsSwappedInAtThePath) {
  struct Case {
    const char* name;
    Attack attack;
    Op op;
    // What the attack aims at: the own file's name, or the name a
    // replacement is written under before its rename.
    bool at_temporary = false;
  };
  const Case cases[] = {
      {"appending while the path swaps between the own file and a link to the file outside", Attack::kSwapForLink,
       Op::kAppend},
      {"starting from zero while the path swaps between the own file and a link to the file outside",
       Attack::kSwapForLink, Op::kFromZero},
      {"reading while the path swaps between the own file and a link to the file outside", Attack::kSwapForLink,
       Op::kRead},
      {"starting from zero while a second name of the file outside is planted whenever the path is free",
       Attack::kPlantSecondName, Op::kFromZero},
      {"replacing while the path swaps between the own file and a link to the file outside", Attack::kSwapForLink,
       Op::kReplace},
      {"replacing while a second name of the file outside is planted whenever the temporary name is free",
       Attack::kPlantSecondName, Op::kReplace, true},
      {"replacing while a link to the file outside is planted whenever the temporary name is free",
       Attack::kPlantLink, Op::kReplace, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    fs::create_directories(dir / "outside");
    const std::string theirs = (dir / "outside" / "theirs").string();
    const std::string name = "f.bin.part";
    const std::string path = (dir / name).string();
    const Dir folder = Dir::Open(dir.path().string()).value();
    const std::string attacked = c.at_temporary ? path + std::string(kReplacementSuffix) : path;
    const std::string own_aside = (dir / "own").string();
    const std::string link_aside = (dir / "link").string();
    ASSERT_TRUE(MakeFile(theirs, kTheirs));
    ASSERT_TRUE(MakeFile(path, "abc"));
    ASSERT_EQ(::symlink(theirs.c_str(), link_aside.c_str()), 0);
    // Held open for the checks, so that they cost one read.
    Fd watch(::open(theirs.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(watch.get(), 0);

    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    std::atomic<int> attacks{0};
    std::thread attacker([&] {
      started = true;
      while (!stop.load(std::memory_order_relaxed)) {
        if (c.attack == Attack::kPlantSecondName) {
          if (::link(theirs.c_str(), attacked.c_str()) == 0) attacks.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        if (c.attack == Attack::kPlantLink) {
          if (::symlink(theirs.c_str(), attacked.c_str()) == 0) attacks.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        // The operations remove a link they find and may take the own file's
        // place: whatever is missing on the side is made again.
        ::rename(path.c_str(), own_aside.c_str());
        if (::rename(link_aside.c_str(), path.c_str()) != 0) (void)::symlink(theirs.c_str(), link_aside.c_str());
        ::rename(path.c_str(), link_aside.c_str());
        if (::rename(own_aside.c_str(), path.c_str()) != 0) (void)MakeFile(own_aside, "abc");
        attacks.fetch_add(1, std::memory_order_relaxed);
      }
    });

    while (!started.load()) std::this_thread::yield();
    const auto until = std::chrono::steady_clock::now() + kTimeLimit;
    int rounds = 0;
    bool read_theirs = false;
    for (; rounds < kRounds && std::chrono::steady_clock::now() < until; ++rounds) {
      if (c.op == Op::kRead) {
        if (Result<std::string> text = folder.ReadOwnFile(name, 64); text && *text == kTheirs) read_theirs = true;
      } else if (c.op == Op::kReplace) {
        (void)folder.ReplaceOwnFile(name, "X", 0644);
      } else {
        Result<Fd> fd = folder.OpenOwnFile(name, c.op == Op::kAppend ? OwnOpen::kAppend : OwnOpen::kFromZero, 0644);
        if (fd) (void)WriteAll(fd->get(), "X", path);
      }
      // A transfer that is done with its partial file lets the path go.
      if (c.attack != Attack::kSwapForLink) ::unlink(attacked.c_str());

      char now[16];
      const ssize_t n = ::pread(watch.get(), now, sizeof now, 0);
      if (read_theirs || n != static_cast<ssize_t>(kTheirs.size()) || std::string_view(now, kTheirs.size()) != kTheirs) {
        break;
      }
    }
    stop = true;
    attacker.join();

    EXPECT_EQ(testing::ReadFile(theirs), kTheirs) << "changed in round " << rounds;
    EXPECT_FALSE(read_theirs) << "read in round " << rounds;
    struct stat st{};
    ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_GT(rounds, 0);
    EXPECT_GT(attacks.load(), 0);
  }
}

}  // namespace
}  // namespace ferrovane::base
