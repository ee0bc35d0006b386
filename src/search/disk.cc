/*
 * Writes and reads the binary form of a registry of search indexes. A registry is a magic, a count
 * and then pairs of name and index record; write_binary and read_binary handle one record and
 * share the length-prefixed string, bitmap and blob helpers. Writer and reader must visit the
 * parts in the same order and with the same widths, because the values carry no tags. Malformed
 * content is thrown as IoError inside a record, and read_search_registry turns that into an absent
 * result.
 */
#include "search/disk.h"

#include <limits>

#include "common/errors.h"
#include "common/utf8.h"

namespace morvane::search::disk {

namespace {

constexpr std::uint64_t kMaxU16 = std::numeric_limits<std::uint16_t>::max();

std::string_view as_chars(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void write_blob(ByteSink& out, const std::vector<std::uint8_t>& bytes) {
  put_u64(out, bytes.size());
  out.write(bytes.data(), bytes.size());
}

// Copies the bytes out, so the result does not point into the cursor's input.
std::vector<std::uint8_t> read_blob(ByteCursor& in) {
  std::uint64_t len = in.u64();
  std::span<const std::uint8_t> b = in.take(len);
  return {b.begin(), b.end()};
}

}  // namespace

void write_bitmap(ByteSink& out, const Bitmap& bitmap) {
  std::string bytes;
  bitmap.serialize_portable(&bytes);
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw IoError("a search index bitmap is too large for search.bin");
  }
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.write(bytes.data(), bytes.size());
}

Bitmap read_bitmap(ByteCursor& in) {
  std::uint32_t len = in.u32();
  // The bitmap must fill exactly len bytes; one that ends earlier or needs more is refused.
  std::optional<Bitmap> b = Bitmap::deserialize_portable(in.take(len));
  if (!b) throw IoError("search index bitmap does not deserialize");
  return std::move(*b);
}

void write_string(ByteSink& out, std::string_view text) {
  // The limit counts bytes, not characters, because the prefix is a u16: 65535 passes and 65536
  // throws.
  if (text.size() > kMaxU16) {
    throw IoError("a name or term of " + std::to_string(text.size()) +
                  " bytes is too long for search.bin (at most 65535)");
  }
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  out.write(text.data(), text.size());
}

std::string read_string(ByteCursor& in) {
  std::uint16_t len = in.u16();
  std::string_view text = as_chars(in.take(len));
  if (!utf8::is_valid(text)) throw IoError("search index text is not valid UTF-8");
  return std::string(text);
}

void write_search_registry(ByteSink& out, const SearchRegistry& registry) {
  out.write(kFileMagic.data(), kFileMagic.size());
  put_u32(out, static_cast<std::uint32_t>(registry.size()));
  for (const auto& [name, index] : registry) {
    write_string(out, name);
    index.write_binary(out);
  }
}

std::optional<SearchRegistry> read_search_registry(std::span<const std::uint8_t> bytes) {
  // Eight magic bytes and a four-byte count make 12 the smallest size accepted. The size test has
  // to come first, since first(8) needs eight bytes to be there.
  if (bytes.size() <= 11 || as_chars(bytes.first(8)) != kFileMagic) return std::nullopt;
  // One bad record discards the whole registry, including the indexes already read. Exceptions
  // other than IoError pass through to the caller.
  try {
    ByteCursor in(bytes.subspan(8));
    std::uint32_t count = in.u32();
    SearchRegistry out;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string name = read_string(in);
      index::SearchIndex idx = index::SearchIndex::read_binary(in);
      out.insert_or_assign(std::move(name), std::move(idx));
    }
    return out;
  } catch (const IoError&) {
    return std::nullopt;
  }
}

}  // namespace morvane::search::disk

namespace morvane::search::index {

void SearchIndex::write_binary(ByteSink& out) const {
  using disk::write_string;
  // Only the folded form is written. This method is const, so an unfolded index is copied and the
  // copy folded; the recursion relies on fold() making folded() true.
  if (!folded()) {
    SearchIndex copy = *this;
    copy.fold();
    return copy.write_binary(out);
  }
  if (fields.size() > disk::kMaxU16) throw IoError("a search index of more than 65535 fields does not fit search.bin");
  out.write(disk::kRecordMagic.data(), disk::kRecordMagic.size());
  put_u32(out, disk::kRecordVersion);
  put_u16(out, static_cast<std::uint16_t>(fields.size()));
  for (const auto& f : fields) write_string(out, f);
  put_u32(out, static_cast<std::uint32_t>(doc_ids.size()));
  for (std::uint64_t id : doc_ids) put_u64(out, id);
  for (size_t d = 0; d < doc_ids.size(); ++d) {
    // Rows are as wide as the field list; a short row (never built) pads with 0.
    const std::vector<std::uint16_t>* row = d < field_lens.size() ? &field_lens[d] : nullptr;
    // Rows carry no length of their own: 3 documents with 2 fields give 6 values in 12 bytes, and
    // the reader works out the same shape from the two counts.
    for (size_t f = 0; f < fields.size(); ++f) put_u16(out, row && f < row->size() ? (*row)[f] : 0);
  }
  disk::write_blob(out, term_map);
  disk::write_blob(out, bitmaps);
  put_u32(out, static_cast<std::uint32_t>(term_fields.size()));
  for (const auto& [key, bitmap] : term_fields) {
    write_string(out, key.first);
    put_u8(out, key.second);
    disk::write_bitmap(out, bitmap);
  }
  put_u32(out, static_cast<std::uint32_t>(term_positions.size()));
  for (const auto& [key, bitmap] : term_positions) {
    write_string(out, key.first);
    put_u16(out, key.second);
    disk::write_bitmap(out, bitmap);
  }
}

SearchIndex SearchIndex::read_binary(ByteCursor& in) {
  using disk::read_string;
  if (disk::as_chars(in.take(8)) != disk::kRecordMagic) throw IoError("bad search index magic");
  if (in.u32() != disk::kRecordVersion) throw IoError("search index version mismatch");
  SearchIndex idx;
  const std::uint16_t nf = in.u16();
  for (std::uint16_t f = 0; f < nf; ++f) idx.fields.push_back(read_string(in));
  const std::uint32_t nd = in.u32();
  // Counts are checked against the bytes present before anything is reserved.
  if (nd > in.remaining() / 8) throw IoError("failed to fill whole buffer");
  idx.doc_ids.reserve(nd);
  for (std::uint32_t d = 0; d < nd; ++d) {
    std::uint64_t id = in.u64();
    idx.doc_ids.push_back(id);
    // The map from id to ordinal is not stored but rebuilt from the position; a repeated id ends
    // up pointing at its last position.
    idx.doc_index.insert_or_assign(id, d);
  }
  // Widened to 64 bits before multiplying: 70000 documents of 65535 fields give 4587450000, which
  // 32 bits cannot hold.
  if (std::uint64_t{nd} * nf > in.remaining() / 2) throw IoError("failed to fill whole buffer");
  idx.field_lens.reserve(nd);
  for (std::uint32_t d = 0; d < nd; ++d) {
    std::vector<std::uint16_t> row(nf);
    for (auto& len : row) len = in.u16();
    idx.field_lens.push_back(std::move(row));
  }
  idx.term_map = disk::read_blob(in);
  idx.bitmaps = disk::read_blob(in);
  const std::uint32_t tf = in.u32();
  // Nothing is reserved from this count; the map grows one entry at a time, and a repeated key
  // keeps the last bitmap.
  for (std::uint32_t i = 0; i < tf; ++i) {
    std::string term = read_string(in);
    std::uint8_t field = in.u8();
    Bitmap b = disk::read_bitmap(in);
    idx.term_fields.insert_or_assign(std::make_pair(std::move(term), field), std::move(b));
  }
  const std::uint32_t tp = in.u32();
  for (std::uint32_t i = 0; i < tp; ++i) {
    std::string term = read_string(in);
    std::uint16_t bucket = in.u16();
    Bitmap b = disk::read_bitmap(in);
    idx.term_positions.insert_or_assign(std::make_pair(std::move(term), bucket), std::move(b));
  }
  // Neither number is stored. The writer emits only folded indexes, so all nd documents count as
  // folded.
  idx.doc_count = nd;
  idx.folded_docs = nd;
  return idx;
}

}  // namespace morvane::search::index
