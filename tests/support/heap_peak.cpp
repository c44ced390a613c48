#include "tests/support/heap_peak.hpp"

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (its header is not installed
// with this compiler).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace qob::tests::support {
namespace {

// Bytes allocated minus bytes freed since the start, and the most of it.
// Updated from inside the allocator: no allocation, no lock.
std::atomic<bool> counting{false};
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> peak{0};

[[maybe_unused]] void onMalloc(const volatile void*, std::size_t size) {
  if (!counting.load(std::memory_order_relaxed)) return;
  const std::int64_t now =
      held.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) +
      static_cast<std::int64_t>(size);
  std::int64_t top = peak.load(std::memory_order_relaxed);
  while (now > top && !peak.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
  }
}

#if defined(__SANITIZE_ADDRESS__)
void onFree(const volatile void* p) {
  if (!counting.load(std::memory_order_relaxed)) return;
  held.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)),
                 std::memory_order_relaxed);
}

// Installed once: the runtime keeps a small fixed table of hooks.
bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
#endif

}  // namespace

bool HeapPeak::Supported() {
#if defined(__SANITIZE_ADDRESS__)
  return installed;
#else
  return false;
#endif
}

HeapPeak::HeapPeak() {
  held = 0;
  peak = 0;
  counting = true;
}

HeapPeak::~HeapPeak() { counting = false; }

std::size_t HeapPeak::Peak() const { return static_cast<std::size_t>(peak.load()); }

std::size_t HeapPeak::Now() const {
  const std::int64_t now = held.load();
  return now > 0 ? static_cast<std::size_t>(now) : 0;
}

}  // namespace qob::tests::support
