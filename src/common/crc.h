// CRC-32 (IEEE 802.3, as zlib computes it) and CRC-32C (Castagnoli).
//
// Both take the previous result as the seed, so a checksum over several
// pieces equals the checksum of their concatenation:
//   crc32(b, nb, crc32(a, na)) == crc32(ab, na + nb)
// A seed of 0 starts a new checksum. Check values over "123456789":
// CRC-32 0xCBF43926, CRC-32C 0xE3069283.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace morvane {

uint32_t crc32(const void* data, size_t len, uint32_t seed = 0);
uint32_t crc32c(const void* data, size_t len, uint32_t seed = 0);

inline uint32_t crc32(std::string_view bytes, uint32_t seed = 0) {
  return crc32(bytes.data(), bytes.size(), seed);
}
inline uint32_t crc32c(std::string_view bytes, uint32_t seed = 0) {
  return crc32c(bytes.data(), bytes.size(), seed);
}

}  // namespace morvane
