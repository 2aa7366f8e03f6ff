#include "support/heap_count.h"

#include <algorithm>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define FERROVANE_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FERROVANE_HEAP_HOOKS 1
#endif
#endif

#ifdef FERROVANE_HEAP_HOOKS
// From the sanitizers' allocator interface (sanitizer/allocator_interface.h,
// which GCC does not ship). The malloc hook runs after each allocation, the
// free hook before each release, on the thread that makes it.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace ferrovane::testing {
namespace {

// Plain thread-locals: the hooks run inside the allocator and must not
// allocate themselves.
constinit thread_local bool counting = false;
constinit thread_local std::int64_t held = 0;
constinit thread_local std::int64_t peak = 0;

#ifdef FERROVANE_HEAP_HOOKS
void OnAlloc(const volatile void*, std::size_t size) {
  if (!counting) return;
  held += static_cast<std::int64_t>(size);
  peak = std::max(peak, held);
}

void OnFree(const volatile void* p) {
  if (!counting || p == nullptr) return;
  held -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(p));
}

// Installed while the program starts, before any thread exists, as the
// sanitizer asks; they stay for the program's life and cost a test-local
// check per allocation.
const bool installed = __sanitizer_install_malloc_and_free_hooks(OnAlloc, OnFree) != 0;
#else
constexpr bool installed = false;
#endif

}  // namespace

HeapCount::HeapCount() {
  held = 0;
  peak = 0;
  counting = installed;
}

HeapCount::~HeapCount() { counting = false; }

bool HeapCount::Counting() { return installed; }
std::int64_t HeapCount::Peak() const { return peak; }
std::int64_t HeapCount::Held() const { return held; }

}  // namespace ferrovane::testing
