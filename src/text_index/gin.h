// The GIN trigram index of one text field, and "gin.bin", the file that
// holds every GIN index of a database.
//
// For every trigram key (trigram.h) the index holds the Roaring bitmap of
// the ordinals of the documents whose text has that trigram; doc_ids maps
// ordinals back to node ids. Every document gets an ordinal, also one whose
// text is too short to have a trigram: a pattern without trigrams ('%ab%',
// '', '%') answers with every indexed document, and the short texts must
// be among them or the index would lose matches. The index returns
// candidates only; the caller checks each with the LIKE/ILIKE matchers.
//
// "gin.bin", little-endian throughout:
//   0   8  magic "MVGIN001"
//   8   4  u32 number of records R
//   12  …  R records, one per index, in ascending field-name order:
//     2      u16 L, byte length of the field name
//     L      field name, UTF-8
//     4      u32 version, always 2
//     8      u64 N, number of document ids
//     8 × N  u64 node id of ordinal 0, 1, …, N − 1
//     4      u32 B, number of trigram bitmaps
//     B × (4 + 4 + M)  u32 trigram key; u32 M; M bytes of the bitmap of
//            ordinals in the Roaring portable serialized format
// A file is written to "gin.bin.tmp" through an 8 KiB buffer, synced and
// renamed over "gin.bin". Data after the last record is ignored.
#pragma once

#include <roaring/roaring.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "common/byte_io.h"

namespace morvane::text_index::gin {

inline constexpr std::string_view kGinMagic = "MVGIN001";
inline constexpr std::uint32_t kGinVersion = 2;

struct RoaringFree {
  void operator()(roaring_bitmap_t* b) const { roaring_bitmap_free(b); }
};
using RoaringPtr = std::unique_ptr<roaring_bitmap_t, RoaringFree>;

// A document to index: node id and text.
using TextDoc = std::pair<std::uint64_t, std::string>;

// Byte writing and reading of "gin.bin" records.
using morvane::ByteCursor;
using morvane::ByteSink;
using morvane::StringSink;

class GINIndex {
 public:
  using TrigramMap = absl::flat_hash_map<std::uint32_t, RoaringPtr>;

  GINIndex() = default;
  GINIndex(GINIndex&&) noexcept = default;
  GINIndex& operator=(GINIndex&&) noexcept = default;

  // Every document gets the next ordinal, in the order given; a repeated id
  // keeps its first ordinal and adds the trigrams of its later texts.
  static GINIndex build(std::string field, std::span<const TextDoc> docs);

  // Adds one document under a new ordinal (the caller adds only ids that
  // are not yet indexed).
  void insert_doc(std::uint64_t id, std::string_view text);

  // Follows a change of one document's text, `before` being the text the
  // index was given for it (none when it holds no text for the id): the
  // document's ordinal leaves the bitmaps of the old trigrams and joins
  // those of `after`. A document without `after` leaves the index; its
  // ordinal is no candidate any more and comes back if the id does. A
  // document not indexed yet is added.
  void replace_doc(std::uint64_t id, const std::optional<std::string>& before,
                   const std::optional<std::string>& after);

  // Candidate node ids for a LIKE or ILIKE pattern, in ascending ordinal
  // order, at most `limit` of them. Every document that like_matches or
  // ilike_matches accepts is a candidate, unless the limit cuts it off: a
  // caller that checks candidates must not pass its own LIMIT here.
  std::vector<std::uint64_t> ilike(std::string_view pattern,
                                   std::optional<std::size_t> limit = std::nullopt) const;

  // Writes one record (layout above).
  void write_binary(ByteSink& out, std::uint32_t version) const;

  // Reads one record. Throws IoError: "failed to fill whole buffer" when
  // the data ends inside it, "gin.bin version {} != expected {}", or an
  // invalid-data text for a field name that is not UTF-8 or a bitmap that
  // does not deserialize.
  static std::pair<std::string, GINIndex> read_binary(ByteCursor& in, std::uint32_t expected_version);

  const std::string& field() const { return field_; }
  std::uint64_t doc_count() const { return doc_count_; }
  const std::vector<std::uint64_t>& doc_ids() const { return doc_ids_; }
  const TrigramMap& trigrams() const { return trigrams_; }

 private:
  roaring_bitmap_t* bitmap_for(std::uint32_t key);
  // The ordinal of an id (its first one), from a map made on first use.
  std::optional<std::uint32_t> ordinal_of(std::uint64_t id);

  TrigramMap trigrams_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> ordinals_;
  bool ordinals_known_ = false;
  // Ordinals of documents that left the index (none when null).
  RoaringPtr left_;
  std::vector<std::uint64_t> doc_ids_;
  std::string field_;
  std::uint64_t doc_count_ = 0;
};

// The GIN indexes of a database by field name.
using GinRegistry = absl::btree_map<std::string, GINIndex>;

// The whole "gin.bin" image: magic, count, one version-2 record per index.
void write_gin_registry(ByteSink& out, const GinRegistry& registry);

// Parses a "gin.bin" image. nullopt when it is 11 bytes or shorter, has the
// wrong magic, or any record fails; a later record for a field replaces an
// earlier one. Reports nothing.
std::optional<GinRegistry> read_gin_registry(std::span<const std::uint8_t> bytes);

// Writes "<dir>/gin.bin" by way of "<dir>/gin.bin.tmp" (8 KiB buffer, fsync,
// rename, directory sync). Throws IoError; "gin.bin" then keeps its old
// content.
void save_gin_file(const std::string& dir, const GinRegistry& registry);

// Reads and parses a "gin.bin"; nullopt when it cannot be read or parsed.
std::optional<GinRegistry> load_gin_file(const std::string& path);

}  // namespace morvane::text_index::gin
