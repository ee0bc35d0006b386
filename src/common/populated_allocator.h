// An allocator for the engine's large tables and arrays: a block of a
// mebibyte or more is mapped with its pages made present at once, which costs
// a fraction of taking one page fault per page as a table of a million nodes
// is first written in random order. Smaller blocks come from the heap.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>

namespace morvane {

template <typename T>
struct PopulatedAllocator {
  using value_type = T;
  static constexpr size_t kMappedBytes = size_t{1} << 20;

  PopulatedAllocator() = default;
  template <typename U>
  PopulatedAllocator(const PopulatedAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedBytes) return std::allocator<T>().allocate(n);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedBytes) {
      std::allocator<T>().deallocate(p, n);
    } else {
      munmap(p, bytes);
    }
  }
  template <typename U>
  bool operator==(const PopulatedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace morvane
