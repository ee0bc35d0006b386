/*
 * Wraps one CRoaring object in value semantics and adds a hand-written walk over its portable byte
 * form. A null r_ is what a move leaves behind: queries read it as the empty set, and mutators
 * that need storage get a fresh object through mut(). Bytes go out by appending to the caller's
 * buffer and come back through deserialize_portable, which lets portable_length measure and check
 * the input and calls the library only if one bitmap fills the whole span.
 */
#include "search/bitmap.h"

#include <roaring/roaring.h>

#include <bit>
#include <cstring>
#include <new>

namespace morvane::search {

namespace {

// Turns the library's null return, its sign of a failed allocation, into an exception, so that a
// null r_ is left to mean a moved-from bitmap.
roaring_bitmap_t* checked(roaring_bitmap_t* r) {
  if (r == nullptr) throw std::bad_alloc();
  return r;
}

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Format constants of the portable serialization.
constexpr uint32_t kCookieNoRun = 12346;
constexpr uint32_t kCookieRun = 12347;
constexpr uint32_t kNoOffsetThreshold = 4;
// Containers of up to 4096 values are sorted 16-bit arrays. At 4096 values an array takes 4096 * 2
// = 8192 bytes, the fixed size of a bitset, so larger containers use the bitset.
constexpr uint32_t kArrayMax = 4096;
constexpr size_t kBitsetBytes = 8192;

}  // namespace

Bitmap::Bitmap() : r_(checked(roaring_bitmap_create())) {}
Bitmap::~Bitmap() {
  if (r_ != nullptr) roaring_bitmap_free(r_);
}
Bitmap::Bitmap(const Bitmap& other) : r_(checked(roaring_bitmap_copy(other.r_))) {}
Bitmap& Bitmap::operator=(const Bitmap& other) {
  if (this != &other) {
    roaring_bitmap_t* copy = checked(roaring_bitmap_copy(other.r_));
    roaring_bitmap_free(r_);
    r_ = copy;
  }
  return *this;
}
Bitmap::Bitmap(Bitmap&& other) noexcept : r_(other.r_) { other.r_ = nullptr; }
Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
  if (this != &other) {
    // The target may itself have been moved from, and then there is nothing to free.
    if (r_ != nullptr) roaring_bitmap_free(r_);
    r_ = other.r_;
    other.r_ = nullptr;
  }
  return *this;
}

// A moved-from bitmap holds no Roaring object and reads as the empty set;
// mutating it gives it a fresh one.
roaring_bitmap_s* Bitmap::mut() {
  if (r_ == nullptr) r_ = checked(roaring_bitmap_create());
  return r_;
}

Bitmap Bitmap::of(std::initializer_list<uint32_t> values) {
  Bitmap b;
  for (uint32_t v : values) b.add(v);
  return b;
}

Bitmap Bitmap::of_sorted(std::span<const uint32_t> values) {
  if (values.empty()) return Bitmap();
  roaring_bitmap_t* r = roaring_bitmap_of_ptr(values.size(), values.data());
  if (r == nullptr) throw std::bad_alloc();
  return Bitmap(r);
}

void Bitmap::add(uint32_t value) {
  roaring_bitmap_add(mut(), value);
}

bool Bitmap::contains(uint32_t value) const {
  return r_ != nullptr && roaring_bitmap_contains(r_, value);
}

uint64_t Bitmap::cardinality() const { return r_ == nullptr ? 0 : roaring_bitmap_get_cardinality(r_); }

bool Bitmap::empty() const { return r_ == nullptr || roaring_bitmap_is_empty(r_); }

void Bitmap::unite(const Bitmap& other) {
  if (other.r_ != nullptr) roaring_bitmap_or_inplace(mut(), other.r_);
}

void Bitmap::intersect(const Bitmap& other) {
  if (other.r_ == nullptr) {
    *this = Bitmap();
    return;
  }
  roaring_bitmap_and_inplace(mut(), other.r_);
}

void Bitmap::subtract(const Bitmap& other) {
  // If either side is null there is nothing to remove, so no object needs to be allocated.
  if (r_ != nullptr && other.r_ != nullptr) roaring_bitmap_andnot_inplace(r_, other.r_);
}

std::vector<uint32_t> Bitmap::to_vector() const {
  std::vector<uint32_t> out;
  if (r_ == nullptr) return out;
  // Reserving the exact count keeps push_back from reallocating, and so from throwing, inside the
  // library's C callback.
  out.reserve(cardinality());
  roaring_iterate(
      r_,
      [](uint32_t v, void* p) {
        static_cast<std::vector<uint32_t>*>(p)->push_back(v);
        return true;
      },
      &out);
  return out;
}

bool Bitmap::operator==(const Bitmap& other) const {
  if (r_ == nullptr || other.r_ == nullptr) return empty() && other.empty();
  return roaring_bitmap_equals(r_, other.r_);
}

size_t Bitmap::portable_size() const {
  // The temporary holds a real empty object, so the recursion stops after one step and a
  // moved-from bitmap has the same size as an empty one.
  return r_ == nullptr ? Bitmap().portable_size() : roaring_bitmap_portable_size_in_bytes(r_);
}

void Bitmap::serialize_portable(std::string* out) const {
  if (r_ == nullptr) return Bitmap().serialize_portable(out);
  size_t n = portable_size();
  size_t at = out->size();
  out->resize(at + n);
  roaring_bitmap_portable_serialize(r_, out->data() + at);
}

void Bitmap::serialize_portable(std::vector<uint8_t>* out) const {
  if (r_ == nullptr) return Bitmap().serialize_portable(out);
  size_t n = portable_size();
  size_t at = out->size();
  out->resize(at + n);
  roaring_bitmap_portable_serialize(r_, reinterpret_cast<char*>(out->data() + at));
}

std::optional<size_t> Bitmap::portable_length(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const size_t len = bytes.size();
  size_t pos = 0;
  if (len < 4) return std::nullopt;
  uint32_t cookie = load32(p);
  pos = 4;
  uint32_t size;
  bool has_run;
  const uint8_t* run_flags = nullptr;
  if ((cookie & 0xFFFF) == kCookieRun) {
    has_run = true;
    // The high half of the cookie holds the container count minus one: 0x0002303B gives 2 + 1 = 3
    // containers, whose run flags fill (3 + 7) / 8 = 1 byte.
    size = (cookie >> 16) + 1;
    size_t flag_bytes = (size + 7) / 8;
    // pos never passes len, so len - pos cannot wrap. Later checks divide the remainder rather
    // than multiply a count taken from the input, which avoids overflow.
    if (len - pos < flag_bytes) return std::nullopt;
    run_flags = p + pos;
    pos += flag_bytes;
  } else if (cookie == kCookieNoRun) {
    has_run = false;
    if (len - pos < 4) return std::nullopt;
    size = load32(p + pos);
    pos += 4;
    if (size > (1u << 16)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Descriptive header: (key, cardinality - 1) per container.
  if ((len - pos) / 4 < size) return std::nullopt;
  const uint8_t* header = p + pos;
  pos += size_t{size} * 4;
  // The offset table is left out only for run-cookie bitmaps with fewer than four containers.
  if (!has_run || size >= kNoOffsetThreshold) {
    if ((len - pos) / 4 < size) return std::nullopt;
    pos += size_t{size} * 4;
  }
  int32_t prev_key = -1;
  for (uint32_t k = 0; k < size; ++k) {
    int32_t key = load16(header + 4 * k);
    uint32_t card = uint32_t{load16(header + 4 * k + 2)} + 1;
    if (key <= prev_key) return std::nullopt;
    prev_key = key;
    // run_flags is null without the run cookie, so has_run is tested first. Container 10 has its
    // flag in byte 1, bit 2.
    bool is_run = has_run && (run_flags[k / 8] >> (k % 8)) & 1;
    if (is_run) {
      if (len - pos < 2) return std::nullopt;
      uint32_t runs = load16(p + pos);
      pos += 2;
      if ((len - pos) / 4 < runs) return std::nullopt;
      int32_t prev_end = -2;
      uint32_t count = 0;
      for (uint32_t r = 0; r < runs; ++r) {
        int32_t start = load16(p + pos + 4 * r);
        int32_t length = load16(p + pos + 4 * r + 2);
        // length is stored as one less than the run's size: start 10 with length 4 covers 10 to 14
        // and adds 5 to count. The next run must then start at 15 or later, and no run may pass
        // 65535.
        if (start + length > 0xFFFF || start <= prev_end) return std::nullopt;
        prev_end = start + length;
        count += static_cast<uint32_t>(length) + 1;
      }
      if (count != card) return std::nullopt;
      pos += size_t{runs} * 4;
    } else if (card > kArrayMax) {
      if (len - pos < kBitsetBytes) return std::nullopt;
      uint32_t count = 0;
      for (size_t w = 0; w < kBitsetBytes; w += 8) {
        uint64_t word;
        // memcpy reads at any alignment, and the number of set bits does not depend on byte order.
        std::memcpy(&word, p + pos + w, 8);
        count += static_cast<uint32_t>(std::popcount(word));
      }
      if (count != card) return std::nullopt;
      pos += kBitsetBytes;
    } else {
      if ((len - pos) / 2 < card) return std::nullopt;
      int32_t prev = -1;
      for (uint32_t i = 0; i < card; ++i) {
        int32_t v = load16(p + pos + 2 * i);
        if (v <= prev) return std::nullopt;
        prev = v;
      }
      pos += size_t{card} * 2;
    }
  }
  return pos;
}

std::optional<Bitmap> Bitmap::deserialize_portable(std::span<const uint8_t> bytes) {
  std::optional<size_t> n = portable_length(bytes);
  if (!n || *n != bytes.size()) return std::nullopt;
  roaring_bitmap_t* r =
      roaring_bitmap_portable_deserialize_safe(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (r == nullptr) return std::nullopt;
  return Bitmap(r);
}

}  // namespace morvane::search
