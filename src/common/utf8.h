// UTF-8 helpers: strict validation, lossy decoding and code-point iteration.
//
// Strict means the Unicode definition: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF. Lossy decoding replaces each
// maximal ill-formed subpart with one U+FFFD, the conventional substitution
// practice: a truncated but otherwise well-started sequence counts as one
// error, a stray byte as one error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvane::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// One decoding step. `len` is the number of bytes consumed (at least 1);
// when `valid` is false, `cp` is U+FFFD and `len` covers the maximal
// ill-formed subpart.
struct Decoded {
  char32_t cp;
  uint32_t len;
  bool valid;
};

// Decodes the code point starting at `pos` (which must be < s.size()).
inline Decoded decode(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t avail = s.size() - pos;
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};

  unsigned need;
  unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  for (unsigned i = 1; i <= need; ++i) {
    if (i >= avail) return {kReplacement, i, false};
    const unsigned b = p[i];
    const unsigned l = i == 1 ? lo : 0x80;
    const unsigned h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return {kReplacement, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// Whether every byte is below 0x80. Rows and records are mostly ASCII and
// hundreds of bytes long: 32 bytes a step, with no branch on the data.
inline bool is_ascii(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  __m128i wide = _mm_setzero_si128();
  for (; i + 32 <= n; i += 32) {
    wide = _mm_or_si128(wide, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    wide = _mm_or_si128(wide, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)));
  }
  if (_mm_movemask_epi8(wide) != 0) return false;
#endif
  uint64_t high = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    high |= word;
  }
  for (; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
  return (high & 0x8080808080808080ull) == 0;
}

// Length in bytes of the longest valid prefix; s.size() when all is valid.
size_t valid_up_to(std::string_view s);

inline bool is_valid(std::string_view s) { return valid_up_to(s) == s.size(); }

// Bytes → text with every ill-formed subpart replaced by U+FFFD.
std::string to_lossy(std::string_view s);

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF is
// written as U+FFFD.
void append(std::string& out, char32_t cp);

// Number of code points, counting each ill-formed subpart as one.
size_t count_code_points(std::string_view s);

// Iterates the code points of a byte string, lossily:
//   for (char32_t cp : utf8::CodePoints(text)) ...
// offset() on the iterator gives the byte position of the current one.
class CodePoints {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = char32_t;

    iterator() = default;
    iterator(std::string_view s, size_t pos) : s_(s), pos_(pos) { load(); }
    char32_t operator*() const { return cur_.cp; }
    size_t offset() const { return pos_; }
    size_t length() const { return cur_.len; }
    bool valid() const { return cur_.valid; }
    iterator& operator++() {
      pos_ += cur_.len;
      load();
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++*this;
      return t;
    }
    bool operator==(const iterator& o) const { return pos_ == o.pos_; }

   private:
    void load() {
      if (pos_ < s_.size()) cur_ = decode(s_, pos_);
    }
    std::string_view s_;
    size_t pos_ = 0;
    Decoded cur_{0, 0, true};
  };

  explicit CodePoints(std::string_view s) : s_(s) {}
  iterator begin() const { return iterator(s_, 0); }
  iterator end() const { return iterator(s_, s_.size()); }

 private:
  std::string_view s_;
};

}  // namespace morvane::utf8
