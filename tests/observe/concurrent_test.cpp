// Race tests: run under ThreadSanitizer in CI (suite names hold "Concurrent").

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "observe/logwriter.h"
#include "observe/state.h"

namespace ferrovane::observe {
namespace {

using namespace std::chrono_literals;

// Every operation from several writers while readers take snapshots; each
// snapshot must show every operation either wholly or not at all.
TEST(StateConcurrentTest, OperationsRaceSnapshot) {
  State state("https://jobs.test", "c-1", "Alpha", 64);
  std::atomic<bool> stop{false};
  constexpr int kRounds = 2000;

  std::atomic<std::int64_t> snapshots{0};
  // The writers start once a reader has taken a snapshot: on a loaded
  // machine they could otherwise be done before any reader ran.
  auto after_first_snapshot = [&] {
    while (snapshots.load() == 0) std::this_thread::yield();
  };
  std::vector<std::jthread> writers;
  // Pairing: StartPairing and PairingApproved each flip paired, pairing
  // activity and the code together.
  writers.emplace_back([&] {
    after_first_snapshot();
    for (int i = 0; i < kRounds; ++i) {
      state.StartPairing("CODE-" + std::to_string(i), "https://jobs.test/clients/new",
                         base::Time::Unix(1'700'000'000 + i));
      state.PairingPending(i % 2 ? "Code abgelaufen, neuer Code wird erstellt" : "");
      state.PairingApproved("c-" + std::to_string(i));
    }
  });
  // A download whose figures always agree with each other.
  writers.emplace_back([&] {
    after_first_snapshot();
    for (int i = 0; i < kRounds; ++i) {
      std::string target = "file-" + std::to_string(i % 7);
      state.JobLeased("j" + std::to_string(i), "single");
      state.DownloadStarted(target);
      state.DownloadProgress(target, i, i, static_cast<double>(i), std::chrono::seconds(i));
      state.DownloadFinished(target, i % 3 ? DownloadEnd::kFinished : DownloadEnd::kShutDown);
      state.JobCleared();
    }
  });
  writers.emplace_back([&] {
    after_first_snapshot();
    for (int i = 0; i < kRounds; ++i) {
      state.Poll(i % 2 == 0, base::Time::Now(), i % 5 ? std::nullopt : std::optional(base::Error("lease failed")));
      state.Error(base::Error("e" + std::to_string(i)));
      state.SetRunning(i % 2 == 0);
      state.SetConnected(i % 3 == 0);
      state.SetPaired(i % 4 != 0);
      state.SetIdentity("https://jobs.test", i % 2 ? "c-x" : "");
      state.SetClientName("name-" + std::to_string(i));
      state.PairingFailed(i % 2 ? std::nullopt : std::optional(base::Error("pairing failed")));
    }
  });
  writers.emplace_back([&] {
    after_first_snapshot();
    for (int i = 0; i < kRounds; ++i) state.AppendLog("log " + std::to_string(i));
  });

  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Snapshot s = state.Snapshot();
        ++snapshots;
        if (s.ActiveDownload) {
          const DownloadSnapshot& d = *s.ActiveDownload;
          EXPECT_EQ(d.Downloaded, d.Total) << d.Target;
          EXPECT_EQ(static_cast<double>(d.Downloaded), d.SpeedBps) << d.Target;
          EXPECT_EQ(d.ETASeconds, d.Downloaded) << d.Target;
          EXPECT_EQ(d.Target.rfind("file-", 0), 0u) << d.Target;
        }
        // The ring is bounded and keeps its lines in order.
        EXPECT_LE(s.Logs.size(), 64u);
        for (std::size_t i = 1; i < s.Logs.size(); ++i) {
          EXPECT_LT(std::stoi(s.Logs[i - 1].substr(4)), std::stoi(s.Logs[i].substr(4)));
        }
        // A code is shown only while a pairing is under way or has failed,
        // never after an approval.
        if (s.PairingStatus == "Gekoppelt") {
          EXPECT_TRUE(s.PairingCode.empty());
        }
        if (s.PairingStatus == "Warte auf Bestätigung") {
          EXPECT_FALSE(s.PairingCode.empty());
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_EQ(state.Snapshot().Logs.back(), "log " + std::to_string(kRounds - 1));
}

// Lines of different messages never interleave in the ring, and the store
// is read while threads log (logger lock, then store lock; never the reverse).
TEST(LogTeeConcurrentTest, MessagesFromManyThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 200;
  State state("", "", "", kThreads * kMessages);
  base::SetLogSink([](std::string_view) {});
  base::SetLogTee(LogWriter{&state});

  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    while (!stop.load()) (void)state.Snapshot();
  });
  {
    std::vector<std::jthread> loggers;
    for (int t = 0; t < kThreads; ++t) {
      loggers.emplace_back([t] {
        for (int m = 0; m < kMessages; ++m) {
          base::Logf("t{} m{} head\n  t{} m{} body\n\tt{} m{} tail", t, m, t, m, t, m);
        }
      });
    }
  }
  stop = true;
  reader.join();
  base::SetLogTee({});
  base::SetLogSink({});

  // Each message is one line, its line feeds escaped.
  std::vector<std::string> logs = state.Snapshot().Logs;
  ASSERT_EQ(logs.size(), static_cast<std::size_t>(kThreads * kMessages));
  for (const std::string& line : logs) {
    std::size_t head = line.find(" head");
    ASSERT_NE(head, std::string::npos) << line;
    std::string id = line.substr(20, head - 20);  // after "YYYY/MM/DD HH:MM:SS "
    EXPECT_EQ(line.substr(20), id + " head\\n  " + id + " body\\n\\t" + id + " tail");
  }
}

}  // namespace
}  // namespace ferrovane::observe
