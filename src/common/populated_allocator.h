// Allocators for the engine's large tables and arrays.
//
// PopulatedAllocator: a block of a mebibyte or more is mapped with its pages
// made present at once, which costs a fraction of taking one page fault per
// page as an array of millions of entries is first written in random order.
// Smaller blocks come from the heap. For the arrays a build writes whole
// right after allocating them and drops when it ends (compaction, the
// topology files).
//
// HugePageAllocator: the same, except that a block of 2 MiB or more is mapped
// on a 2 MiB boundary in huge pages, for the long-lived tables a graph walk
// reads at random (the adjacency lists): lookups that land anywhere in a
// table of millions of entries then find its address translations among a
// few hundred entries instead of walking the page tables for most of them.
// Huge pages are dear to come by at once: the kernel must find or make 2 MiB
// of free contiguous memory and clear it whole, and on a machine whose
// memory is mostly in use that costs many times the clearing of the same
// bytes in small pages. So arrays that live only while a build runs take
// the small pages of PopulatedAllocator.
//
// GatheredAllocator: small pages made present at once, as PopulatedAllocator
// gives, on a 2 MiB boundary and with huge-page advice given after they are
// present, so that the kernel gathers them into huge pages in the
// background (khugepaged) rather than on the caller's time. For the node
// table, which single writes grow by doubling: a write that grows it pays
// what a small-page table costs, and a walk that comes later reads it in
// huge pages.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace morvane {

namespace populated_detail {

inline constexpr size_t kMappedBytes = size_t{1} << 20;
inline constexpr size_t kHugeBytes = size_t{2} << 20;

inline size_t huge_span(size_t bytes) { return (bytes + kHugeBytes - 1) / kHugeBytes * kHugeBytes; }

// bytes of zeroed memory, made present; given back by munmap(p, bytes).
inline void* map_populated(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

enum class Layout { kSmall, kHuge, kGathered };

// bytes >= kHugeBytes of zeroed memory on a 2 MiB boundary, made present in
// huge pages (kHuge) or in small pages advised to become huge (kGathered);
// given back by munmap(p, huge_span(bytes)).
inline void* map_aligned(size_t bytes, Layout layout) {
  if (bytes > SIZE_MAX - 2 * kHugeBytes) throw std::bad_alloc();
  const size_t span = huge_span(bytes);
  void* raw = mmap(nullptr, span + kHugeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t from = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t at = (from + kHugeBytes - 1) & ~(uintptr_t{kHugeBytes} - 1);
  if (at > from) munmap(raw, at - from);
  if (from + span + kHugeBytes > at + span) munmap(reinterpret_cast<void*>(at + span), from + span + kHugeBytes - at - span);
  void* p = reinterpret_cast<void*>(at);
  // Advice only. For huge pages at once it comes before the pages are made
  // present, so that they come as huge pages; for gathered ones after.
  if (layout == Layout::kHuge) madvise(p, span, MADV_HUGEPAGE);
  // The pages are made present as MAP_POPULATE would; a kernel without the
  // request has them touched one by one.
  bool present = false;
#ifdef MADV_POPULATE_WRITE
  present = madvise(p, bytes, MADV_POPULATE_WRITE) == 0;
#endif
  if (!present) {
    for (size_t off = 0; off < bytes; off += 4096) static_cast<volatile char*>(p)[off] = 0;
  }
  if (layout == Layout::kGathered) madvise(p, span, MADV_HUGEPAGE);
  return p;
}

}  // namespace populated_detail

// `L` chooses among the three allocators described above.
template <typename T, populated_detail::Layout L>
struct MappedAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = MappedAllocator<U, L>;
  };

  MappedAllocator() = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U, L>&) noexcept {}

  static constexpr bool aligned(size_t bytes) {
    return L != populated_detail::Layout::kSmall && bytes >= populated_detail::kHugeBytes;
  }

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < populated_detail::kMappedBytes) return std::allocator<T>().allocate(n);
    if (aligned(bytes)) return static_cast<T*>(populated_detail::map_aligned(bytes, L));
    return static_cast<T*>(populated_detail::map_populated(bytes));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < populated_detail::kMappedBytes) {
      std::allocator<T>().deallocate(p, n);
    } else if (aligned(bytes)) {
      munmap(p, populated_detail::huge_span(bytes));
    } else {
      munmap(p, bytes);
    }
  }
  template <typename U>
  bool operator==(const MappedAllocator<U, L>&) const noexcept {
    return true;
  }
};

template <typename T>
using PopulatedAllocator = MappedAllocator<T, populated_detail::Layout::kSmall>;
template <typename T>
using HugePageAllocator = MappedAllocator<T, populated_detail::Layout::kHuge>;
template <typename T>
using GatheredAllocator = MappedAllocator<T, populated_detail::Layout::kGathered>;

}  // namespace morvane
