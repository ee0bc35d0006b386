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

// The little-endian word of Word's width (32 or 64 bits) at p.
template <typename Word>
inline uint64_t load_le(const unsigned char* p) {
  Word v;
  std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  if constexpr (sizeof v == 8) {
    v = __builtin_bswap64(v);
  } else {
    v = __builtin_bswap32(v);
  }
#endif
  return v;
}

inline uint64_t load_le64(const unsigned char* p) { return load_le<uint64_t>(p); }

// The final 1..7 bytes, p[0..n), as a zero-padded little-endian word, read
// without a loop and without touching a byte outside the input: behind a
// whole word (`after_word`) the word ending at the last byte is loaded and
// shifted down; a shorter input is read as two overlapping 4-byte or three
// single-byte loads, whose overlaps carry the same bytes to the same places.
inline uint64_t load_tail(const unsigned char* p, size_t n, bool after_word) {
  if (after_word) return load_le64(p + n - 8) >> (8 * (8 - n));
  if (n >= 4) return load_le<uint32_t>(p) | load_le<uint32_t>(p + n - 4) << (8 * (n - 4));
  return uint64_t{p[0]} | uint64_t{p[n / 2]} << (8 * (n / 2)) | uint64_t{p[n - 1]} << (8 * (n - 1));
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
  // Up to three whole words and a partial one, continuing the lane rotation
  // (named lanes rather than an array of them, which would live in memory).
  const size_t words = rest / 8;
  if (words > 0) a = diffuse(a ^ load_le64(p));
  if (words > 1) b = diffuse(b ^ load_le64(p + 8));
  if (words > 2) c = diffuse(c ^ load_le64(p + 16));
  p += 8 * words;
  rest -= 8 * words;
  if (rest > 0) {
    const uint64_t tail = load_tail(p, rest, len >= 8);
    switch (words) {
      case 0: a = diffuse(a ^ tail); break;
      case 1: b = diffuse(b ^ tail); break;
      case 2: c = diffuse(c ^ tail); break;
      default: d = diffuse(d ^ tail); break;
    }
  }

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
