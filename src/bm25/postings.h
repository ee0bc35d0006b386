// Posting lists of the BM25 index and their byte encoding.
//
// One encoded list, little-endian:
//   u32     number of postings
//   varint  doc of the first posting (its distance from 0), varint tf
//   then for every further posting: varint (doc - previous doc), varint tf
// A varint is unsigned LEB128: seven bits per byte, least significant group
// first, bit 7 set on every byte but the last; a 64-bit value takes at most
// 10 bytes. Postings are in ascending doc order, each doc at most once.
//
// Example: docs 5 and 300 with tf 1 and 2 -> 02 00 00 00 05 01 A7 02 02.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace morvane::bm25::postings {

struct Posting {
  std::uint64_t doc = 0;  // node id
  std::uint32_t tf = 0;   // occurrences of the term in the document
  bool operator==(const Posting&) const = default;
};

// Appends the LEB128 form of v.
inline void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// The varint at the front of `bytes`: (value, bytes consumed), or nothing
// when the bytes end first or a tenth byte has bit 7 set.
std::optional<std::pair<std::uint64_t, std::size_t>> decode_varint(std::span<const std::uint8_t> bytes);

// One encoded list of postings already in ascending doc order. (Despite the
// name, nothing is written to a file.)
std::vector<std::uint8_t> encode_postings_to_file(std::span<const Posting> postings);

// Walks one encoded list without materialising it. Stops at the end of the
// list's bytes or at the first varint that does not decode.
class PostingCursor {
 public:
  PostingCursor() = default;
  // `list` is one whole encoded list (count header included).
  explicit PostingCursor(std::span<const std::uint8_t> list);

  // The count in the list's header (0 when the list is under 4 bytes).
  std::uint32_t count() const { return count_; }
  // Moves to the next posting; false when there is none.
  bool next();
  std::uint64_t doc() const { return doc_; }
  std::uint32_t tf() const { return tf_; }

 private:
  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint64_t doc_ = 0;
  std::uint32_t tf_ = 0;
};

}  // namespace morvane::bm25::postings
