#include "common/crc.h"

#include <isa-l/crc.h>

#include <climits>

namespace morvane {

uint32_t crc32(const void* data, size_t len, uint32_t seed) {
  // ISA-L's reflected gzip CRC is the zlib CRC-32, pre- and post-inversion
  // included, computed with carry-less multiplication: many times faster
  // than zlib's table loop on log frames and mvbin records.
  return crc32_gzip_refl(seed, static_cast<const unsigned char*>(data), static_cast<uint64_t>(len));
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
  return ~crc;
}

}  // namespace morvane
