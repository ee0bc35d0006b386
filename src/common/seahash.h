// SeaHash: the 64-bit hash behind node ids (slug bytes), collection ids and
// edge-type ids. These values are stored in the log, the snapshot and the
// topology files, so the function must never change.
//
// The input is read as little-endian 64-bit words, the last one zero-padded;
// word i is folded into lane i mod 4 (lane = diffuse(lane ^ word)); the four
// lanes are then combined, the total length mixed in, and diffused once more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace morvane {

namespace seahash_detail {

inline constexpr uint64_t kMul = 0x6eed0e9da4d94a4fULL;

inline uint64_t diffuse(uint64_t x) {
  x *= kMul;
  uint64_t a = x >> 32;
  uint64_t b = x >> 60;
  x ^= a >> b;
  x *= kMul;
  return x;
}

inline uint64_t load_le64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// The final 1..7 bytes as a zero-padded little-endian word.
inline uint64_t load_tail(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace seahash_detail

inline uint64_t seahash(const void* data, size_t len) {
  using namespace seahash_detail;
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t a = 0x16f11fe89b0d677cULL;
  uint64_t b = 0xb480a793d8e6c86cULL;
  uint64_t c = 0x6fe2e5aaf078ebc9ULL;
  uint64_t d = 0x14f994a4c5259381ULL;

  size_t rest = len;
  while (rest >= 32) {
    a = diffuse(a ^ load_le64(p));
    b = diffuse(b ^ load_le64(p + 8));
    c = diffuse(c ^ load_le64(p + 16));
    d = diffuse(d ^ load_le64(p + 24));
    p += 32;
    rest -= 32;
  }
  // Up to three whole words and a partial one, continuing the lane rotation.
  uint64_t* lanes[4] = {&a, &b, &c, &d};
  size_t lane = 0;
  while (rest >= 8) {
    *lanes[lane] = diffuse(*lanes[lane] ^ load_le64(p));
    ++lane;
    p += 8;
    rest -= 8;
  }
  if (rest > 0) *lanes[lane] = diffuse(*lanes[lane] ^ load_tail(p, rest));

  a ^= b;
  c ^= d;
  a ^= c;
  a ^= static_cast<uint64_t>(len);
  return diffuse(a);
}

inline uint64_t seahash(std::string_view bytes) { return seahash(bytes.data(), bytes.size()); }

inline uint64_t seahash(std::span<const uint8_t> bytes) {
  return seahash(bytes.data(), bytes.size());
}

}  // namespace morvane
