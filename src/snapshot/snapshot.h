// "snapshot.json": the compacted state that lives in no other file (table
// schemas, vectors held in memory, HNSW graphs, B-tree index entries) and, for
// a database whose topology is not in the topology files, its nodes and edges.
//
// File: the 16-byte header of snapshot_header.h (version 3), then the compact
// JSON text of one Snapshot object. Keys in declaration order; keys written
// only when present are left out (never null); readers take members in any
// order, null for absent optional members, skip unknown keys, refuse
// duplicates, and also accept every record as an array in key order.
//
// Snapshot {"version", "is_disk_backed", "has_vector_files",
//           "topology_in_files", "nodes", "edges", "schemas"?, "vectors"?,
//           "hnsw_indexes"?, "btree_indexes"?, "wal_covered"?}
// SnapNode {"slug", "payload"?, "payload_offset"?, "payload_len"?,
//           "collection"?, "spatial_meta"?}
// SnapEdge {"from", "to", "edge_type", "meta"?}
// SnapVector {"slug", "field", "data"}
// SnapHnsw {"field", "version" (0), "m" (16), "ef_construction" (200), "graph"}
// SnapBtree {"collection_hash", "field", "entries", "key_version" (0)}:
//   key_version 2 marks entries whose keys keep the stored number kind and
//   file a missing member as "Missing"; older entries are rebuilt at open.
// "gin_indexes" is read and discarded. "wal_covered" {"len","crc32"} names the
// prefix of "wal.log" the snapshot already contains (its length and the CRC-32
// of its last 64 KiB), so that a log whose rotation was interrupted is not
// applied twice. "vector_files" [{"field","len","crc32"}] gives, for each
// vector file, its length when the snapshot was taken and the CRC-32 of the
// last 64 KiB before that length: records after it are replayed from the
// log, so the open cuts them away first (when the mark still matches).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/field_key.h"
#include "geo/spatial_meta.h"
#include "schema/schema.h"
#include "vector/hnsw.h"

namespace morvane::snapshot {

struct SnapNode {
  std::string slug;
  std::optional<json::Value> payload;
  std::optional<uint64_t> payload_offset;
  std::optional<uint32_t> payload_len;
  std::optional<std::string> collection;
  std::optional<geo::SpatialMeta> spatial_meta;
};

struct SnapEdge {
  std::string from, to, edge_type;
  std::optional<json::Value> meta;
};

struct SnapVector {
  std::string slug, field;
  std::vector<float> data;
};

struct SnapHnsw {
  std::string field;
  uint32_t version = 0;
  uint64_t m = 16;
  uint64_t ef_construction = 200;
  vector::hnsw::HnswGraph graph;
};

struct SnapBtree {
  uint64_t collection_hash = 0;
  std::string field;
  core::FieldIndex entries;
  uint32_t key_version = 0;
};

// The key_version of the entries this system writes.
inline constexpr uint32_t kBtreeKeyVersion = 2;

struct WalCovered {
  uint64_t len = 0;
  uint32_t crc32 = 0;  // of the last min(len, 65536) bytes of the prefix
  bool operator==(const WalCovered&) const = default;
};

struct SnapVectorFile {
  std::string field;
  WalCovered mark;  // the file's length and the CRC-32 of its last 64 KiB
};

struct Snapshot {
  uint32_t version = 3;
  bool is_disk_backed = false;
  bool has_vector_files = false;
  bool topology_in_files = false;
  std::vector<SnapNode> nodes;
  std::vector<SnapEdge> edges;
  std::optional<std::vector<schema::TableSchema>> schemas;
  std::optional<std::vector<SnapVector>> vectors;
  std::optional<std::vector<SnapHnsw>> hnsw_indexes;
  std::optional<std::vector<SnapBtree>> btree_indexes;
  std::optional<WalCovered> wal_covered;
  std::optional<std::vector<SnapVectorFile>> vector_files;
};

// The length and the CRC-32 of the last min(len, 65536) bytes of the first
// `len` bytes of a file (all of it when len is none); zero when the file is
// missing, a CRC of 0 when it is shorter than `len`.
WalCovered file_prefix_mark(const std::string& path, std::optional<uint64_t> len = std::nullopt);
// The same for the first `len` bytes of `bytes`, which must hold them.
WalCovered bytes_prefix_mark(std::string_view bytes, uint64_t len);

// Why a vector file does not hold the records its snapshot mark counts on,
// or none when it does: `size` is the file's length (none when it is
// missing) and `found` the mark of its first mark.len bytes (read only when
// it is that long). Records past the mark are the log's to replay.
std::optional<std::string> vector_file_fault(const std::string& file, const WalCovered& mark,
                                             std::optional<uint64_t> size, const WalCovered& found);

// Compact JSON text of the record.
std::string write_snapshot_json(const Snapshot& s);
// Reads one record; only white space may follow. Throws JsonError.
Snapshot read_snapshot_json(std::string_view text);
// Header and JSON, as the file holds them.
std::string snapshot_file_bytes(const Snapshot& s);

}  // namespace morvane::snapshot
