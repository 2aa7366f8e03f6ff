/*
 * Tests download progress. A Progress holds the bytes downloaded, the expected size and a start
 * time. A CountingWriter adds every written length to it, and TeeReader counts the bytes each read
 * of a wrapped Reader delivers, even when that read also ends or fails. A scripted source drives
 * the tee, and a threaded test reads the counter and size while writers update them.
 */
#include "download/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace ferrovane::download {
namespace {

// Delivers its script one read at a time.
class ScriptedSource final : public Reader {
 public:
  // Each Read returns the next scripted result, with n clipped to the buffer and filled from the
  // front of bytes_; reading past the end of the script throws from at().
  explicit ScriptedSource(std::vector<ReadResult> script, std::string bytes = std::string(1 << 16, 'x'))
      : script_(std::move(script)), bytes_(std::move(bytes)) {}
  ReadResult Read(const base::Ctx&, std::span<char> buf) override {
    ReadResult r = script_.at(next_++);
    r.n = std::min(r.n, buf.size());
    std::copy_n(bytes_.data(), r.n, buf.data());
    return r;
  }

 private:
  std::vector<ReadResult> script_;
  std::string bytes_;
  std::size_t next_ = 0;
};

TEST(ProgressTest, NewProgressStartsAtZeroWithTheSizeAndNow) {
  auto before = Progress::Clock::now();
  auto p = NewProgress(1234);
  EXPECT_EQ(p->Downloaded(), 0);
  EXPECT_EQ(p->Expected(), 1234);
  EXPECT_GE(p->Start(), before);
  EXPECT_LE(p->Start(), Progress::Clock::now());
  // Once a start is set, SetStartIfUnset returns false and leaves it alone; a default TimePoint
  // counts as unset.
  EXPECT_FALSE(p->SetStartIfUnset(Progress::TimePoint{} + std::chrono::seconds(5)));
  Progress unset(0, Progress::TimePoint{});
  EXPECT_TRUE(unset.SetStartIfUnset(before));
  EXPECT_EQ(unset.Start(), before);
}

// Write returns its length, a write of zero adds nothing, and SetDownloaded replaces the count,
// which later writes add to: 1000 + 7 = 1007.
TEST(ProgressTest, CountingWriterAddsLengthsAndNeverFails) {
  Progress p(0, {});
  CountingWriter w(p);
  std::string block(100, 'a');
  EXPECT_EQ(w.Write(block).value(), 100u);
  EXPECT_EQ(w.Write(std::span<const char>()).value(), 0u);
  EXPECT_EQ(p.Downloaded(), 100);
  p.SetDownloaded(1000);
  EXPECT_EQ(w.Write(std::span<const char>(block).first(7)).value(), 7u);
  EXPECT_EQ(p.Downloaded(), 1007);
}

// Bytes are counted whenever they are delivered: 3, then 0 (still 3), then 4 with an error (7),
// then 5 with the end (12).
TEST(ProgressTest, TeeReaderCountsBytesDeliveredWithAnEndOrAnError) {
  auto p = NewProgress(0);
  auto src = std::make_shared<ScriptedSource>(std::vector<ReadResult>{
      {3, false, std::nullopt},
      {0, false, std::nullopt},
      {4, false, base::Error("reset")},
      {5, true, std::nullopt},
  });
  auto tee = TeeReader(src, p);
  std::vector<char> buf(32);
  auto ctx = base::Context::Background();

  ReadResult r = tee->Read(ctx, buf);
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(p->Downloaded(), 3);

  r = tee->Read(ctx, buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(p->Downloaded(), 3);

  r = tee->Read(ctx, buf);
  EXPECT_EQ(r.n, 4u);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "reset");
  EXPECT_EQ(p->Downloaded(), 7);

  r = tee->Read(ctx, buf);
  EXPECT_EQ(r.n, 5u);
  EXPECT_TRUE(r.eof);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(p->Downloaded(), 12);
}

TEST(ProgressConcurrentTest, CounterAndSizeAreSafeToReadWhileWritten) {
  auto p = NewProgress(0);
  constexpr int kWriters = 4, kAdds = 20000;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::int64_t last = 0;
    while (!done.load()) {
      std::int64_t now = p->Downloaded();
      EXPECT_GE(now, last);  // only grows while nothing stores into it
      last = now;
      (void)p->Expected();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      CountingWriter cw(*p);
      char byte = 'x';
      for (int i = 0; i < kAdds; ++i) (void)cw.Write(std::span<const char>(&byte, 1));
      // Every writer sets the same expected size, 4 × 20000 = 80000, so the final value does not
      // depend on which writer stores last.
      p->SetExpected(kWriters * kAdds);
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(p->Downloaded(), kWriters * kAdds);
  EXPECT_EQ(p->Expected(), kWriters * kAdds);
}

}  // namespace
}  // namespace ferrovane::download
