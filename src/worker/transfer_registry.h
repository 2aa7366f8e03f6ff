#pragma once
// The final paths that have a transfer running, process-wide. A transfer task
// holds its final path from before it touches the partial file until its
// transfer has returned. A later task for the same path waits for it (the
// earlier task's job has already ended and its context is cancelled, so the
// wait is short), and the start-of-run cleanup leaves held paths alone. So two
// writers never share a partial file, and a task that is still winding down
// can never move a newer task's partial file into place.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ferrovane::worker {

class TransferRegistry {
 public:
  // Holds one path until it is destroyed (or moved from).
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

   private:
    friend class TransferRegistry;
    Claim(TransferRegistry* registry, std::string key) : registry_(registry), key_(std::move(key)) {}
    void Release();

    TransferRegistry* registry_ = nullptr;
    std::string key_;
  };

  TransferRegistry() = default;
  TransferRegistry(const TransferRegistry&) = delete;
  TransferRegistry& operator=(const TransferRegistry&) = delete;

  // The one registry of the process; it lives as long as the process.
  static TransferRegistry& Process();

  // Waits until no one holds the path, then holds it. The context's error
  // when ctx stops first.
  base::Result<Claim> Acquire(const base::Ctx& ctx, std::string_view final_path);
  // Holds the path when no one does.
  std::optional<Claim> TryAcquire(std::string_view final_path);
  bool Held(std::string_view final_path) const;
  // Waits up to timeout (real time) until the path is free; false when it is
  // still held then.
  bool WaitFree(std::string_view final_path, std::chrono::nanoseconds timeout) const;

  // Paths come clean (a job's plan, the cleanup's walk from a cleaned
  // root) and are compared with letters folded by Unicode simple case
  // folding, so that two spellings of one file on a case-insensitive volume
  // (Ärger.mkv, ärger.mkv) are one path. Invalid bytes all read as U+FFFD:
  // names that differ only there share a key, which costs a wait, never a
  // shared partial file.
  static std::string Key(std::string_view final_path);

 private:
  void Release(const std::string& key);

  mutable std::mutex mu_;  // guards held_
  mutable std::condition_variable_any freed_;
  std::set<std::string, std::less<>> held_;
};

}  // namespace ferrovane::worker
