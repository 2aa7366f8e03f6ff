// Writes of the settings file from several threads, and from a process that
// dies in the middle: a reader must always find one whole record.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ferrovane::config {
namespace {

using namespace std::chrono_literals;

// A record whose fields tell whether they belong together: the name repeats
// the id and the token is long, so a torn or interleaved write cannot pass.
Config Record(const std::string& path, const std::string& id) {
  Config c;
  c.ConfigPath = path;
  c.ClientID = id;
  c.ClientName = "name-" + id;
  c.ClientToken = std::string(8192, 't') + id;
  c.PairedAt = base::Time::Now();
  return c;
}

::testing::AssertionResult Whole(const Config& c) {
  if (c.ClientID.empty()) return ::testing::AssertionFailure() << "no client id";
  if (c.ClientName != "name-" + c.ClientID) return ::testing::AssertionFailure() << "name " << c.ClientName;
  if (c.ClientToken != std::string(8192, 't') + c.ClientID) return ::testing::AssertionFailure() << "token";
  if (!c.PairedAt) return ::testing::AssertionFailure() << "no paired_at";
  return ::testing::AssertionSuccess();
}

TEST(SettingsFileConcurrentTest, WritersNeverLeaveAReaderHalfAFile) {
  ferrovane::testing::TempDir dir;
  const std::string path = (dir / "ferrovane/client.json").string();
  ASSERT_TRUE(Persist(Record(path, "seed")));

  constexpr int kWriters = 4;
  constexpr int kWrites = 40;
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < kWrites; ++n) {
        if (!Persist(Record(path, std::to_string(w) + "-" + std::to_string(n)))) failures++;
      }
      writers_left--;
    });
  }
  int reads = 0;
  std::thread reader([&] {
    while (writers_left.load() > 0) {
      Config got;
      got.ClientID.clear();
      base::Status st = loadFromFile(got, path);
      if (!st) {
        ADD_FAILURE() << "read failed: " << st.error().Message();
        return;
      }
      EXPECT_TRUE(Whole(got));
      ++reads;
    }
  });
  for (auto& t : threads) t.join();
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads, 0);
  Config last;
  ASSERT_TRUE(loadFromFile(last, path));
  EXPECT_TRUE(Whole(last));
  // Every writer's last record is a candidate; nothing else.
  EXPECT_EQ(last.ClientID.substr(last.ClientID.find('-')), "-" + std::to_string(kWrites - 1));
  // No temporary files are left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "ferrovane")) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A process killed at any moment of a loop of writes leaves a settings file
// that parses and holds one whole record.
TEST(SettingsFileKillTest, KilledWriterLeavesAWholeRecord) {
  ferrovane::testing::TempDir dir;
  const std::string path = (dir / "client.json").string();
  for (int round = 0; round < 8; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int n = 0; n < 1'000'000; ++n) (void)Persist(Record(path, std::to_string(round) + "-" + std::to_string(n)));
      ::_exit(0);
    }
    // Let it write a while, a different while each round.
    (void)ferrovane::testing::WaitFor([&] { return std::filesystem::exists(path); }, 2s);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));

    Config got;
    base::Status st = loadFromFile(got, path);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(Whole(got)) << "round " << round;
  }
}

}  // namespace
}  // namespace ferrovane::config
