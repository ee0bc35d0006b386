// A byte buffer that only grows at its end, for the in-memory payload store.
//
// Its pages come straight from the kernel and growing remaps them instead of
// copying: a buffer of tens of megabytes that doubles would otherwise hold its
// old and its new copy at once, and that moment sets the process's peak
// memory. Capacity that was never written costs no memory.
#pragma once

#include <cstddef>
#include <string_view>

namespace morvane::storage {

class GrowingBytes {
 public:
  GrowingBytes() = default;
  GrowingBytes(GrowingBytes&& other) noexcept;
  GrowingBytes& operator=(GrowingBytes&& other) noexcept;
  GrowingBytes(const GrowingBytes&) = delete;
  GrowingBytes& operator=(const GrowingBytes&) = delete;
  ~GrowingBytes();

  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  // Room for at least `n` bytes in all; throws std::bad_alloc.
  void reserve(size_t n);
  void append(std::string_view bytes);

 private:
  void release();
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace morvane::storage
