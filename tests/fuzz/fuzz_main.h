// libFuzzer entry for one harness body (fuzz_bodies.h), with a memory bound:
// while the body runs, the bytes it holds live may not grow by more than
// kSlackBytes + kPerInputByte times the input's size. A reader that reserves
// what a count or length in the input claims, rather than what the bytes
// present can hold, trips this on a small input long before libFuzzer's
// -malloc_limit_mb or -rss_limit_mb would.
#pragma once

#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>
#else
// The test build links each harness for its seed run (MORVANE_FUZZ_SEEDS
// below), which calls none of these; a compiler without the sanitizer
// headers gets the declarations.
#include <cstddef>
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
int __sanitizer_get_ownership(const volatile void* p);
size_t __sanitizer_get_allocated_size(const volatile void* p);
void __sanitizer_print_stack_trace(void);
}
#endif
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_bodies.h"

namespace morvane::fuzz {

inline constexpr size_t kSlackBytes = size_t{4} << 20;
inline constexpr size_t kPerInputByte = 64;

struct MemoryBound {
  std::atomic<int64_t> live{0};
  std::atomic<int64_t> limit{0};
  std::atomic<bool> armed{false};
  std::atomic<bool> tripped{false};
};

inline MemoryBound& memory_bound() {
  static MemoryBound m;
  return m;
}

inline void on_malloc(const volatile void*, size_t size) {
  MemoryBound& m = memory_bound();
  const int64_t now = m.live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  if (m.armed.load(std::memory_order_relaxed) && now > m.limit.load(std::memory_order_relaxed) &&
      !m.tripped.exchange(true)) {
    static const char kMsg[] = "==morvane-fuzz== the reader holds more memory than its input can justify\n";
    (void)!::write(2, kMsg, sizeof kMsg - 1);
    __sanitizer_print_stack_trace();
    std::abort();
  }
}

inline void on_free(const volatile void* p) {
  if (p == nullptr) return;
  const void* q = const_cast<const void*>(p);
  if (!__sanitizer_get_ownership(q)) return;
  memory_bound().live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(q)));
}

inline int run_bounded(int (*body)(const uint8_t*, size_t), const uint8_t* data, size_t size) {
  MemoryBound& m = memory_bound();
  m.limit = m.live.load() + static_cast<int64_t>(kSlackBytes + kPerInputByte * size);
  m.armed = true;
  const int r = body(data, size);
  m.armed = false;
  return r;
}

}  // namespace morvane::fuzz

#ifdef MORVANE_FUZZ_SEEDS
// The seed runs of the test build (seed_driver.cc) have no sanitizer
// allocator to count live bytes with: the body runs unbounded.
#define MORVANE_FUZZ_MAIN(body)                                                      \
  extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }                   \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {         \
    return morvane::fuzz::body(data, size);                                          \
  }
#else
#define MORVANE_FUZZ_MAIN(body)                                                      \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                              \
    __sanitizer_install_malloc_and_free_hooks(morvane::fuzz::on_malloc, morvane::fuzz::on_free); \
    return 0;                                                                        \
  }                                                                                  \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {         \
    return morvane::fuzz::run_bounded(morvane::fuzz::body, data, size);              \
  }
#endif
