#pragma once
// The live counter of one transfer, the result record of a completed
// transfer, and the byte-source plumbing that both transfers share: a reader interface read once per call, a counting writer
// and a tee reader that counts bytes as soon as they are read.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace ferrovane::download {

// What one read delivered. Bytes may come together with the end of the
// stream or with an error; callers handle the bytes first.
struct ReadResult {
  std::size_t n = 0;
  bool eof = false;                 // the source has ended
  std::optional<base::Error> err;   // a failure other than the end
};

// A byte source. Read fills at most buf.size() bytes with one read of the
// underlying source (it never loops to fill the buffer). A stop of ctx while
// the read waits ends it with the context's error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(const base::Ctx& ctx, std::span<char> buf) = 0;
};

// A byte sink.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<std::size_t> Write(std::span<const char> bytes) = 0;
};

// Shared by the transfer (writer) and the supervisor (reader, another
// thread): every field is atomic, no lock.
class Progress {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = Clock::time_point;

  Progress(std::int64_t expected, TimePoint start) : expected_(expected), start_(start) {}

  // Bytes of the file received so far (a resumed transfer counts what was on disk).
  std::int64_t Downloaded() const { return downloaded_.load(std::memory_order_relaxed); }
  void SetDownloaded(std::int64_t n) { downloaded_.store(n, std::memory_order_relaxed); }
  void AddDownloaded(std::int64_t n) { downloaded_.fetch_add(n, std::memory_order_relaxed); }

  // Expected total in bytes; 0 when unknown.
  std::int64_t Expected() const { return expected_.load(std::memory_order_relaxed); }
  void SetExpected(std::int64_t n) { expected_.store(n, std::memory_order_relaxed); }

  // When the transfer began; the zero time point means unset.
  TimePoint Start() const { return start_.load(std::memory_order_relaxed); }
  // Sets the start to t when it is still unset; true when it did.
  bool SetStartIfUnset(TimePoint t) {
    TimePoint unset{};
    return start_.compare_exchange_strong(unset, t, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int64_t> downloaded_{0};
  std::atomic<std::int64_t> expected_{0};
  std::atomic<TimePoint> start_{};
};

// The outcome of a completed transfer (HTTP or IRC/XDCC).
struct Result {
  std::string FilePath;  // the final path
  std::int64_t Bytes = 0;  // the file's length as the transfer counts it
};

// A new record: nothing downloaded, the given expected size, started now.
std::shared_ptr<Progress> NewProgress(std::int64_t expected);

// Adds the length of every write to the record's byte count; keeps nothing
// and never fails. The record must outlive the writer.
class CountingWriter final : public Writer {
 public:
  explicit CountingWriter(Progress& p) : p_(&p) {}
  base::Result<std::size_t> Write(std::span<const char> bytes) override;

 private:
  Progress* p_;
};

// Reads from src and counts every byte it delivers into p before returning
// them, with the source's count, end and error unchanged.
std::shared_ptr<Reader> TeeReader(std::shared_ptr<Reader> src, std::shared_ptr<Progress> p);

}  // namespace ferrovane::download
