// "search.bin": every search index of a directory database, so that an open
// that replayed no node change need not rebuild them.
//
// Little-endian throughout:
//   8       magic "MVSRCH01"
//   4       u32 number of indexes
//   per index:
//     2 + n   u16 byte length n, the collection name (UTF-8)
//     …       one "MVSRCH02" record
// Data after the last index is ignored.
//
// "MVSRCH02" record of one SearchIndex:
//   8       magic "MVSRCH02"
//   4       u32 version, 2
//   2       u16 number of fields nf
//   per field: u16 byte length, the field name (UTF-8), in field order
//   4       u32 doc_count nd
//   8 × nd  u64 node id of ordinal 0, 1, …
//   2 × nd × nf  field_lens, row after row (each row nf u16 in field order)
//   8 + m   u64 m, the term-map image
//   8 + k   u64 k, the bitmap-record blob
//   4       u32 number of term_fields entries, then per entry: u16 length,
//           the term, u8 field number, a stored bitmap
//   4       u32 number of term_positions entries, then per entry: u16
//           length, the term, u16 position bucket, a stored bitmap
// A stored bitmap is a u32 byte length L and L bytes of a Roaring bitmap in
// its portable serialized form.
//
// Names, fields and terms longer than 65,535 bytes (and more than 65,535
// fields) have no encoding here: writing such an index fails whole rather
// than cutting a length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <absl/container/btree_map.h>

#include "common/byte_io.h"
#include "search/bitmap.h"
#include "search/index.h"

namespace morvane::search::disk {

inline constexpr std::string_view kFileMagic = "MVSRCH01";
inline constexpr std::string_view kRecordMagic = "MVSRCH02";
inline constexpr std::uint32_t kRecordVersion = 2;

// The search indexes of a database by collection name.
using SearchRegistry = absl::btree_map<std::string, index::SearchIndex>;

// A stored bitmap out and in. read_bitmap throws IoError on short input or
// bytes that are not one portable bitmap.
void write_bitmap(ByteSink& out, const Bitmap& bitmap);
Bitmap read_bitmap(ByteCursor& in);

// A u16-length-prefixed text. write_string throws IoError for a text over
// 65,535 bytes; read_string for short input or bytes that are not UTF-8.
void write_string(ByteSink& out, std::string_view text);
std::string read_string(ByteCursor& in);

// The whole file image: magic, count, then name and record per index.
void write_search_registry(ByteSink& out, const SearchRegistry& registry);
// Parses a whole file image; none when it is 11 bytes or shorter, has the
// wrong magic, or any part fails (a later index of a name replaces an
// earlier one). Reports nothing.
std::optional<SearchRegistry> read_search_registry(std::span<const std::uint8_t> bytes);

}  // namespace morvane::search::disk
