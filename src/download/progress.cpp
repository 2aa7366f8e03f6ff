/*
 * Counts a transfer's bytes into a shared Progress record: CountingWriter adds each write's
 * length, and the tee reader passes every read's delivered bytes through one before returning
 * them.
 */
#include "download/progress.h"

#include <utility>

namespace ferrovane::download {
namespace {

class TeeReaderImpl final : public Reader {
 public:
  TeeReaderImpl(std::shared_ptr<Reader> src, std::shared_ptr<Progress> p)
      : src_(std::move(src)), p_(std::move(p)), counter_(*p_) {}

  ReadResult Read(const base::Ctx& ctx, std::span<char> buf) override {
    ReadResult r = src_->Read(ctx, buf);
    // Bytes that arrive with the end or an error are counted too; the write's result is dropped
    // because CountingWriter never fails.
    if (r.n > 0) (void)counter_.Write(buf.first(r.n));
    return r;
  }

 private:
  std::shared_ptr<Reader> src_;
  // Keeps the record alive for counter_, which holds only a pointer to it. It is declared before
  // counter_ so that it is set when counter_ is built.
  std::shared_ptr<Progress> p_;
  CountingWriter counter_;
};

}  // namespace

std::shared_ptr<Progress> NewProgress(std::int64_t expected) {
  return std::make_shared<Progress>(expected, Progress::Clock::now());
}

base::Result<std::size_t> CountingWriter::Write(std::span<const char> bytes) {
  if (!bytes.empty()) p_->AddDownloaded(static_cast<std::int64_t>(bytes.size()));
  return bytes.size();
}

std::shared_ptr<Reader> TeeReader(std::shared_ptr<Reader> src, std::shared_ptr<Progress> p) {
  return std::make_shared<TeeReaderImpl>(std::move(src), std::move(p));
}

}  // namespace ferrovane::download
