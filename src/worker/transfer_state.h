#pragma once
// What the supervisor of a download and its transfer task share. The
// supervisor may return before the task has ended (a cancel by the server, a
// lost attempt, a revocation, a stop during a heartbeat's retry wait), so the
// state is owned jointly through a shared_ptr and released when both are done.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "download/progress.h"
#include "download/transfer.h"

namespace ferrovane::worker {

// A one-shot signal: raised once by the transfer task, waited for by the
// supervisor. Raising it orders every write the task made before.
class DoneSignal {
 public:
  void Raise();
  bool Raised() const;
  // True once raised; false when d passed first.
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;  // guards raised_
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

// A shared_ptr that one thread replaces while another reads it: every load
// and store swaps the whole reference at once. (libstdc++'s
// std::atomic<std::shared_ptr> unlocks relaxed after a load, which
// ThreadSanitizer cannot follow; a lock held for the copy alone says the
// same thing in a way it can.)
template <class T>
class SharedRef {
 public:
  explicit SharedRef(std::shared_ptr<T> p) : p_(std::move(p)) {}
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(p_, std::move(p));
    }
    // The old record is released outside the lock.
  }

 private:
  mutable std::mutex mu_;  // guards p_ only, never held across a call
  std::shared_ptr<T> p_;
};

struct TransferState {
  TransferState(std::shared_ptr<const download::Transfer> t, download::Destination d,
                std::shared_ptr<const base::HeldFolder> f, base::Ctx ctx, std::shared_ptr<download::Progress> initial)
      : transfer(std::move(t)),
        dest(std::move(d)),
        folder(std::move(f)),
        final_path(dest.final_path),
        job_ctx(std::move(ctx)),
        progress(std::move(initial)) {}

  // The job's transfer and where it puts the file, from its plan.
  const std::shared_ptr<const download::Transfer> transfer;
  const download::Destination dest;
  // The held download folder that dest lies in; held while the task runs.
  const std::shared_ptr<const base::HeldFolder> folder;
  const std::string final_path;
  // The transfer runs on it; the supervisor cancels it whenever it returns.
  const base::Ctx job_ctx;
  // The record the supervisor samples; the task replaces it with the one its
  // transfer hands back, which may be none.
  SharedRef<download::Progress> progress;
  // Written by the task before it raises done; read only after done.
  std::optional<download::Result> result;
  std::optional<base::Error> error;
  DoneSignal done;

  // The server cancelled the job: its partial file and record are to go,
  // but only once no transfer can write them again. True when the task has
  // ended already, so the caller deletes them; otherwise the task does on
  // its way out.
  bool DiscardFiles();
  // The task's last step before it lets go of the final path; true when the
  // files are to go.
  bool EndTask();

 private:
  std::mutex end_mu_;  // guards ended_ and discard_
  bool ended_ = false;
  bool discard_ = false;
};

}  // namespace ferrovane::worker
