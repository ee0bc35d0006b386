// A set of u32 document ordinals held as a Roaring bitmap.
//
// Wherever a bitmap is stored as bytes it uses the Roaring portable serialized
// format. Bytes read from outside are checked by our own parser before the
// Roaring library sees them: the library trusts container headers (a bitset's
// declared cardinality, a run's length) and prints to stderr on short input,
// so only a fully checked, exactly sized buffer is handed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct roaring_bitmap_s;

namespace morvane::search {

class Bitmap {
 public:
  Bitmap();
  ~Bitmap();
  Bitmap(const Bitmap& other);
  Bitmap& operator=(const Bitmap& other);
  Bitmap(Bitmap&& other) noexcept;
  Bitmap& operator=(Bitmap&& other) noexcept;

  static Bitmap of(std::initializer_list<uint32_t> values);
  // The set of `values`, which must rise strictly.
  static Bitmap of_sorted(std::span<const uint32_t> values);

  void add(uint32_t value);
  bool contains(uint32_t value) const;
  uint64_t cardinality() const;
  bool empty() const;
  void unite(const Bitmap& other);      // this |= other
  void intersect(const Bitmap& other);  // this &= other
  void subtract(const Bitmap& other);   // this -= other
  std::vector<uint32_t> to_vector() const;
  bool operator==(const Bitmap& other) const;

  // Portable serialized form: size in bytes, and the bytes appended to out.
  size_t portable_size() const;
  void serialize_portable(std::string* out) const;
  void serialize_portable(std::vector<uint8_t>* out) const;

  // Reads a portable serialized bitmap that occupies exactly `bytes`. Absent
  // when the bytes are not one well-formed bitmap of that length.
  static std::optional<Bitmap> deserialize_portable(std::span<const uint8_t> bytes);

  // The length of the well-formed portable bitmap at the front of `bytes`, or
  // absent when there is none (short, malformed or inconsistent).
  static std::optional<size_t> portable_length(std::span<const uint8_t> bytes);

 private:
  explicit Bitmap(roaring_bitmap_s* r) : r_(r) {}
  roaring_bitmap_s* mut();
  roaring_bitmap_s* r_;
};

}  // namespace morvane::search
