/*
 * Turns postings into a count header followed by varint gaps, and reads them back one at a time.
 * Encoder and cursor each keep a running doc that starts at 0, so the cursor adds back what the
 * encoder subtracted. Reading is bounded by the list's bytes, not by its count.
 */
#include "bm25/postings.h"

#include <cstring>

namespace morvane::bm25::postings {
namespace {

// Decodes one varint from [p, end); nullptr when it does not decode.
inline const std::uint8_t* read_varint(const std::uint8_t* p, const std::uint8_t* end,
                                       std::uint64_t& out) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (p == end) return nullptr;
    std::uint8_t b = *p++;
    // Nine bytes carry 63 bits, so the tenth supplies bit 63 alone; its bits 1 to 6 are ignored.
    if (i == 9) {
      if (b & 0x80) return nullptr;
      out = v | (static_cast<std::uint64_t>(b & 1) << 63);
      return p;
    }
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      out = v;
      return p;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::size_t>> decode_varint(std::span<const std::uint8_t> bytes) {
  std::uint64_t v;
  const std::uint8_t* after = read_varint(bytes.data(), bytes.data() + bytes.size(), v);
  if (after == nullptr) return std::nullopt;
  return std::make_pair(v, static_cast<std::size_t>(after - bytes.data()));
}

std::vector<std::uint8_t> encode_postings_to_file(std::span<const Posting> postings) {
  std::vector<std::uint8_t> out;
  out.reserve(4 + postings.size() * 4);
  std::uint32_t n = static_cast<std::uint32_t>(postings.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  std::uint64_t prev = 0;
  for (const Posting& p : postings) {
    put_varint(out, p.doc - prev);
    put_varint(out, p.tf);
    prev = p.doc;
  }
  return out;
}

PostingCursor::PostingCursor(std::span<const std::uint8_t> list) {
  // Both pointers stay null here, so next() returns false at once.
  if (list.size() < 4) return;
  std::memcpy(&count_, list.data(), 4);  // little-endian host
  p_ = list.data() + 4;
  end_ = list.data() + list.size();
}

bool PostingCursor::next() {
  if (p_ == end_) return false;
  std::uint64_t gap, tf;
  const std::uint8_t* q = read_varint(p_, end_, gap);
  if (q != nullptr) q = read_varint(q, end_, tf);
  // Jumping to the end keeps later calls false too; doc_ and tf_ still hold the last whole
  // posting.
  if (q == nullptr) {
    p_ = end_;
    return false;
  }
  p_ = q;
  // Gaps 5 and 295 give docs 5 and 300.
  doc_ += gap;
  tf_ = static_cast<std::uint32_t>(tf);
  return true;
}

}  // namespace morvane::bm25::postings
