#pragma once
// Counting the heap bytes one thread allocates, for tests that bound what a
// piece of code allocates on its way and keeps afterwards, not only what it
// returns.

#include <cstdint>

namespace ferrovane::testing {

// While one lives, counts the bytes that the calling thread allocates and
// frees, by malloc or new alike; read it on that thread. It rests on the
// allocator hooks of AddressSanitizer, so it counts only in that build (the
// one the tests run in): elsewhere Counting() is false and both figures stay
// 0. One at a time per thread.
class HeapCount {
 public:
  HeapCount();
  ~HeapCount();
  HeapCount(const HeapCount&) = delete;
  HeapCount& operator=(const HeapCount&) = delete;

  // Whether this build counts.
  static bool Counting();
  // The most bytes held at once since the start: allocated less freed.
  std::int64_t Peak() const;
  // The bytes held now that were not held at the start.
  std::int64_t Held() const;
};

}  // namespace ferrovane::testing
