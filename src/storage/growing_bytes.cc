/*
 * Keeps the bytes in one private anonymous mapping that append grows through reserve; cap_ is the
 * exact mapped length, which munmap and mremap both need.
 */
#include "storage/growing_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace morvane::storage {

namespace {

size_t page_rounded(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

GrowingBytes::GrowingBytes(GrowingBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      cap_(std::exchange(other.cap_, 0)) {}

GrowingBytes& GrowingBytes::operator=(GrowingBytes&& other) noexcept {
  if (this != &other) {
    // The old mapping must go before data_ is overwritten, or its pages would leak.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
  }
  return *this;
}

GrowingBytes::~GrowingBytes() { release(); }

void GrowingBytes::release() {
  if (data_ != nullptr) ::munmap(data_, cap_);
  data_ = nullptr;
  size_ = 0;
  cap_ = 0;
}

void GrowingBytes::reserve(size_t n) {
  if (n <= cap_) return;
  // Doubling keeps remaps rare: with 4096-byte pages, capacity 4096 and n 5000 give 8192.
  const size_t cap = page_rounded(std::max(n, cap_ * 2));
  void* p;
  if (data_ == nullptr) {
    p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    // The mapping may move, so pointers from an earlier view() do not survive growth.
    p = ::mremap(data_, cap_, cap, MREMAP_MAYMOVE);
  }
  // Thrown before any member changes, so the old contents stay usable.
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  cap_ = cap;
}

void GrowingBytes::append(std::string_view bytes) {
  if (bytes.empty()) return;
  reserve(size_ + bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

}  // namespace morvane::storage
