#include "common/crc.h"

#include <isa-l/crc.h>

#include <climits>

namespace morvane {

namespace {

// ISA-L's wide CRC kernels return with the upper halves of the vector
// registers still dirty; until they are cleared, every SSE instruction the
// caller runs afterwards pays a false dependency on them (loading a large
// database's topology ran 20% slower after checksumming its files).
inline void clear_upper_vector_state() {
#if defined(__x86_64__)
  static const bool has_avx = __builtin_cpu_supports("avx");
  if (has_avx) __asm__ volatile("vzeroupper" ::: "memory");
#endif
}

}  // namespace

uint32_t crc32(const void* data, size_t len, uint32_t seed) {
  // ISA-L's reflected gzip CRC is the zlib CRC-32, pre- and post-inversion
  // included, computed with carry-less multiplication: many times faster
  // than zlib's table loop on log frames and mvbin records.
  const uint32_t crc = crc32_gzip_refl(seed, static_cast<const unsigned char*>(data), static_cast<uint64_t>(len));
  clear_upper_vector_state();
  return crc;
}

uint32_t crc32c(const void* data, size_t len, uint32_t seed) {
  // crc32_iscsi applies neither the initial nor the final inversion, so both
  // happen here; that makes the result chainable through `seed`. Its length
  // is an int, so very large inputs go in pieces.
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  uint32_t crc = ~seed;
  constexpr size_t kMaxPiece = size_t{1} << 30;
  while (len > 0) {
    size_t n = len < kMaxPiece ? len : kMaxPiece;
    crc = crc32_iscsi(p, static_cast<int>(n), crc);
    p += n;
    len -= n;
  }
  clear_upper_vector_state();
  return ~crc;
}

}  // namespace morvane
