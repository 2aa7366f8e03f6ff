#pragma once
// What the supervisor of a download and its transfer task share. The
// supervisor may return before the task has ended (a cancel by the server, a
// lost attempt, a revocation, a stop during a heartbeat's retry wait), so the
// state is owned jointly through a shared_ptr and released when both are done.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "download/instruction.h"
#include "download/progress.h"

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

struct TransferState {
  TransferState(download::ParsedInstruction instr, std::string path, base::Ctx ctx,
                std::shared_ptr<download::Progress> initial)
      : instruction(std::move(instr)), final_path(std::move(path)), job_ctx(std::move(ctx)), progress(std::move(initial)) {}

  const download::ParsedInstruction instruction;
  const std::string final_path;
  // The transfer runs on it; the supervisor cancels it whenever it returns.
  const base::Ctx job_ctx;
  // The record the supervisor samples; the task replaces it with the one its
  // transfer hands back, which may be none.
  std::atomic<std::shared_ptr<download::Progress>> progress;
  // Written by the task before it raises done; read only after done.
  std::optional<download::Result> result;
  std::optional<base::Error> error;
  DoneSignal done;
};

}  // namespace ferrovane::worker
