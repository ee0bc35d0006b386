// Topology segment files: the node map, the collection memberships and the
// edges of a compacted database as nine little-endian files. The byte layout
// is documented at the top of encode.cc, which writes them.
//
// This header holds the encoder (`build` and its parts), the small decoding
// routines the readers share, and `TopologyView`, a read-only view that
// decodes in place from the file bytes. Every read through the view is
// bounded by the bytes present: a count, offset or length that points past
// the end gives "nothing" (or an error from `from_slices`), never a read
// beyond the buffer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/populated_allocator.h"
#include "geo/spatial_meta.h"
#include "storage/edgestore.h"
#include "storage/mvbin.h"

namespace morvane::storage::topology {

// The newest version read; readers accept 0 to 3. The adjacency files are
// written as 3 (each block keeps its edges' link order), the others as 2.
inline constexpr uint32_t kVersion = 3;
inline constexpr uint32_t kAdjacencyVersion = 3;
inline constexpr uint32_t kFileVersion = 2;
// "No collection", "no spatial record", "no metadata".
inline constexpr uint32_t kNone = 0xFFFFFFFF;
// Bit of the node record's flags word (bytes 28..29, version 2): the record is
// not a node but the end of an edge whose node does not exist. Its id field
// is authoritative, its slug is empty and it is not loaded as a node; it
// exists so that such edges survive compaction.
inline constexpr uint16_t kFlagEdgeEnd = 1;
// Longest collection or edge type name "dict.bin" can hold (u16 length).
inline constexpr size_t kMaxNameLen = 65535;

// The magic of a file as the u64 it compares as: the ASCII name, zero-padded
// to 8 bytes, read little-endian.
constexpr uint64_t magic_of(std::string_view name) {
  uint64_t m = 0;
  for (size_t i = 0; i < name.size() && i < 8; ++i) m |= uint64_t{static_cast<uint8_t>(name[i])} << (8 * i);
  return m;
}
inline constexpr uint64_t kMagicNodes = magic_of("MVNODE");
inline constexpr uint64_t kMagicAdjFwd = magic_of("MVADJF");
inline constexpr uint64_t kMagicAdjRev = magic_of("MVADJR");
inline constexpr uint64_t kMagicIdx = magic_of("MVIDX");
inline constexpr uint64_t kMagicSlugs = magic_of("MVSLUG");
inline constexpr uint64_t kMagicDict = magic_of("MVDICT");
inline constexpr uint64_t kMagicSpatial = magic_of("MVSPAT");
inline constexpr uint64_t kMagicEdgeMeta = magic_of("MVEMET");
inline constexpr uint64_t kMagicCollections = magic_of("MVCOLL");

// One node, an input of `build`.
struct TopoNode {
  uint64_t hash = 0;  // node id
  std::string slug;
  std::string collection;  // empty: none
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
  std::optional<geo::SpatialMeta> spatial;
  // An edge end without a node (see kFlagEdgeEnd); slug and collection empty.
  bool edge_end_only = false;
};

// A node as `build_indexed` reads it; the texts and the geometry it points
// to must outlive the call.
struct TopoNodeRef {
  uint64_t hash = 0;
  std::string_view slug;
  std::string_view collection;
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
  const geo::SpatialMeta* spatial = nullptr;
  bool edge_end_only = false;
};

// One directed edge, the other input of `build`.
struct TopoEdge {
  std::string_view edge_type;  // must outlive `build`
  std::optional<std::string> meta;  // compact JSON text
  uint64_t from = 0;
  uint64_t to = 0;
};

// Names to dense u32 ids in order of first appearance.
struct Interner {
  std::vector<std::string> names;
  absl::flat_hash_map<std::string, uint32_t, mvbin::StrHash, mvbin::StrEq> ids;
  uint32_t intern(std::string_view name);
};

// The contents of the nine files, in this order.
struct TopologyBlob {
  std::string nodes;
  std::string adj_fwd;
  std::string adj_rev;
  std::string idx;
  std::string slugs;
  std::string dict;
  std::string spatial;
  std::string edgemeta;
  std::string collections;
};

// File names in blob order, and the blob member of each.
inline constexpr std::array<const char*, 9> kFileNames = {
    "nodes.bin", "adj_fwd.bin", "adj_rev.bin", "idx.bin", "slugs.bin",
    "dict.bin", "spatial.bin", "edgemeta.bin", "collections.bin"};
inline constexpr std::array<std::string TopologyBlob::*, 9> kFileMembers = {
    &TopologyBlob::nodes, &TopologyBlob::adj_fwd, &TopologyBlob::adj_rev,
    &TopologyBlob::idx, &TopologyBlob::slugs, &TopologyBlob::dict,
    &TopologyBlob::spatial, &TopologyBlob::edgemeta, &TopologyBlob::collections};
// The nine files' bytes as a load reads them, borrowed from a blob or from
// the mapped files.
struct TopologyBytes {
  std::string_view nodes, adj_fwd, adj_rev, idx, slugs, dict, spatial, edgemeta, collections;
  TopologyBytes() = default;
  TopologyBytes(const TopologyBlob& b)
      : nodes(b.nodes), adj_fwd(b.adj_fwd), adj_rev(b.adj_rev), idx(b.idx), slugs(b.slugs), dict(b.dict),
        spatial(b.spatial), edgemeta(b.edgemeta), collections(b.collections) {}
};
inline constexpr std::array<std::string_view TopologyBytes::*, 9> kByteMembers = {
    &TopologyBytes::nodes, &TopologyBytes::adj_fwd, &TopologyBytes::adj_rev,
    &TopologyBytes::idx, &TopologyBytes::slugs, &TopologyBytes::dict,
    &TopologyBytes::spatial, &TopologyBytes::edgemeta, &TopologyBytes::collections};
// The first six are required for loading; the last three may be absent.
inline constexpr size_t kRequiredFiles = 6;

// One adjacency entry as encoded: neighbour node index, type index, meta index.
struct BlockEntry {
  uint64_t neighbour = 0;
  uint32_t type_idx = 0;
  uint32_t meta_idx = kNone;
};

// ---- Encoding -----------------------------------------------------------------

// One node's incoming edges as the engine's reverse list holds them.
using SourceList = std::span<const edgestore::AdjEntry>;

// One edge already resolved to node indexes (positions in the node list),
// its type index (in `IndexedEdges::types`) and meta index or kNone.
struct IndexedEdge {
  uint32_t from, to, type, meta;
};

// The edges of `build_indexed`: types and metadata texts numbered in order
// of first appearance, as `build` numbers them.
struct IndexedEdges {
  // A node's forward edges are in their link order among its edges here.
  std::vector<IndexedEdge, PopulatedAllocator<IndexedEdge>> edges;
  // Each node's incoming edges in their link order, as the engine holds
  // them, when it is not the order of `edges`: node t's list names the ids
  // of its sources (`peer`). Two edges between the same two nodes come in
  // the same order in both directions. A node whose sources do not match
  // its incoming edges keeps the order of `edges`. Empty: the order of
  // `edges` for every node.
  std::vector<SourceList> rev_lists;
  Interner types;
  std::vector<std::string> metas;
  // Stores one metadata text and returns its index; throws IoError past the
  // u32 range.
  uint32_t add_meta(std::string text);
};

// Encodes the nine files. Edges with an end outside `nodes` are dropped (the
// engine gives such ends as edge_end_only nodes). Throws IoError when a
// collection or edge type name is longer than kMaxNameLen bytes or an index
// would not fit its u32 field: such a database cannot be written without
// losing data.
TopologyBlob build(std::span<const TopoNode> nodes, std::span<const TopoEdge> edges);
// Told of each file once it is complete and sealed: its index in kFileNames
// and its bytes, which it may take (the blob then holds what it leaves).
// Called on the thread that made the file, for several files at once; an
// exception it throws fails the build.
using FileReady = std::function<void(size_t file, std::string& bytes)>;
// As `build`, for edges whose ends are already node indexes; `nodes` sorted by
// id. Throws IoError as `build` does, and for an end past the node count.
TopologyBlob build_indexed(std::span<const TopoNodeRef> nodes, IndexedEdges edges, const FileReady& ready = {});
// Sets the payload location of record i of a "nodes.bin"; the file is to be
// sealed again (seal_file) once every change is made.
void set_node_payload(std::string& nodes_file, size_t i, uint64_t offset, uint32_t len);
// Where record i of a "nodes.bin" starts.
inline size_t node_record_pos(size_t i) { return 24 + 32 * i; }
// Asks the memory for record i ahead of its set_node_payload.
inline void prefetch_node(const std::string& nodes_file, size_t i) {
  __builtin_prefetch(nodes_file.data() + node_record_pos(i), 1);
}

// Appends the control bytes of `values` to `control` and their data bytes to
// `data` (stream-VByte, 2-bit width codes 1/2/4/8 bytes).
void svb_encode(std::span<const uint64_t> values, std::string& control, std::string& data);
// Appends one adjacency block (count, delta-coded neighbours, type and meta
// indexes) for entries sorted by neighbour.
void encode_block(std::span<const BlockEntry> entries, std::string& out);
std::string encode_block(std::span<const BlockEntry> entries);
// Appends the link order part of a block of k entries (version 3):
// order[j] is the place in the sorted block of the j-th edge in link
// order; an empty `order` says the two orders agree.
void encode_link_order(std::span<const uint32_t> order, size_t k, std::string& out);
// The place of the permutation `order` of 0..k-1 among all of them in
// lexicographic order, and back (k <= kRankedOrderMax; false for a rank
// past k!).
inline constexpr size_t kRankedOrderMax = 5;
uint32_t order_rank(std::span<const uint32_t> order);
bool order_of_rank(uint32_t rank, size_t k, uint32_t* order);
// The order of rank `rank` among those of 2 <= k <= kRankedOrderMax
// entries, as k places in a table kept for the whole run; null for a rank
// past k!.
const uint32_t* ranked_order(uint32_t rank, size_t k);

// ---- Shared decoding routines ----------------------------------------------------

// Decodes k values from `data` under `control` (at least ceil(k/4) bytes)
// into out[0..k). Returns the number of data bytes used, or nothing when the
// widths the control bytes give run past the end of `data`.
std::optional<size_t> svb_decode(std::span<const uint8_t> control, std::span<const uint8_t> data, size_t k,
                                 uint64_t* out);
// Number of data bytes that k values under `control` take.
size_t svb_data_len(const uint8_t* control, size_t k);

// Bytes 12..15 of every file hold the CRC-32 of everything after the
// 16-byte header; 0 records none.
inline constexpr size_t kCrcPos = 12;
inline constexpr size_t kHeaderLen = 16;
// Writes the checksum of a whole file into its header.
void seal_file(std::string& bytes);
// False when the file records a checksum its bytes do not match.
bool file_crc_ok(std::string_view bytes);

// Nothing when the bytes hold at least a header with `magic` and a version up
// to kVersion; otherwise "topology: bad or missing magic" or
// "topology: version {found} newer than supported 3".
std::optional<std::string> check_header(std::string_view bytes, uint64_t magic);

// One name table of "dict.bin" at `pos`: the names (invalid UTF-8 replaced by
// U+FFFD) and the position after the table; nothing when it runs past the end.
std::optional<std::pair<std::vector<std::string>, size_t>> read_string_table(std::string_view dict, size_t pos);

// The bytes of entry i of an offset-table file ("slugs.bin", "edgemeta.bin")
// whose table starts at byte 24: nothing when i is not below `count`, when the
// offsets lie past the end of the file or when they are reversed.
std::optional<std::string_view> table_entry(std::string_view file, uint64_t count, uint64_t i);
// Slug i of "slugs.bin" with node count n; nothing when i >= n, the offsets
// are out of range or the slug is not valid UTF-8.
std::optional<std::string_view> slug_in(std::string_view slugs, uint64_t n, uint64_t i);

// ---- View -------------------------------------------------------------------------

struct NodeRecord {
  uint64_t hash = 0;
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
  uint32_t collection_idx = kNone;
  uint32_t spatial_idx = kNone;
  uint16_t flags = 0;  // version 2 only
};

struct EdgeRec {
  uint64_t neighbour = 0;
  uint32_t type_idx = 0;
  uint32_t meta_idx = kNone;
};

// A read-only view over the six required files; borrows their bytes.
// `from_slices` checks the headers, the name tables and that the node records
// and the offset tables of "slugs.bin" and "adj_fwd.bin" fit their files, so
// node_record(i) and the offset entries of i < node_count are always present.
class TopologyView {
 public:
  static std::variant<TopologyView, std::string> from_slices(std::string_view nodes, std::string_view adj_fwd,
                                                             std::string_view adj_rev, std::string_view idx,
                                                             std::string_view slugs, std::string_view dict);

  // Record i, nothing when i >= node_count. Records of versions 0 and 1 carry
  // no id: it is the SeaHash of slug i (0 without one).
  std::optional<NodeRecord> node_record(uint64_t i) const;
  // The entries of node i's block of an adjacency file in stored order;
  // empty when i >= node_count or the block is malformed.
  std::vector<EdgeRec> edges_of(std::string_view adj, uint64_t i) const;
  // As edges_of, into `out` (cleared first); false when the block bounds or
  // its contents run past their ends, true for a sound block (also empty).
  bool decode_block(std::string_view adj, uint64_t i, std::vector<EdgeRec>& out) const;
  // The link order of node i's block (version 3 files): order[j] is the
  // place in the stored block of the j-th edge in link order; left empty
  // when the two agree (always in older files). False when the order part
  // is malformed or is no permutation.
  bool link_order(std::string_view adj, uint64_t i, std::vector<uint32_t>& order) const;
  // As decode_block, the entries in their link order (the block's own when
  // the order part is malformed), from one reading of the block; `order` is
  // a buffer kept across calls.
  bool decode_linked(std::string_view adj, uint64_t i, std::vector<EdgeRec>& out, std::vector<uint32_t>& order) const;
  // As link_order, without a copy: `places` is set to the order (empty when
  // the two agree), held in `buffer` or in a table kept for the whole run.
  bool link_places(std::string_view adj, uint64_t i, std::vector<uint32_t>& buffer,
                   std::span<const uint32_t>& places) const;
  // Checks the block's structure without decoding its values.
  bool check_block(std::string_view adj, uint64_t i) const;
  // The entry count of a block whose structure is sound, else nothing.
  std::optional<uint64_t> block_entries(std::string_view adj, uint64_t i) const;

  std::vector<std::string> coll_names;
  std::vector<std::string> type_names;
  std::string_view nodes;
  std::string_view adj_fwd;
  std::string_view adj_rev;
  std::string_view idx;
  std::string_view slugs;
  uint64_t node_count = 0;
  uint32_t version = 0;

 private:
  // The block of node i as [start, end) within `adj`, or nothing.
  std::optional<std::pair<uint64_t, uint64_t>> block_bounds(std::string_view adj, uint64_t i) const;
  // decode_block (no `order`) or decode_linked.
  bool decode_in_order(std::string_view adj, uint64_t i, std::vector<EdgeRec>& out, std::vector<uint32_t>* order) const;
  size_t record_size() const { return version >= 2 ? 32 : 24; }
};

// Little-endian loads from a byte string; the caller has checked the bounds.
inline uint64_t load_u64(std::string_view s, size_t pos) {
  uint64_t v;
  __builtin_memcpy(&v, s.data() + pos, 8);
  return v;
}
inline uint32_t load_u32(std::string_view s, size_t pos) {
  uint32_t v;
  __builtin_memcpy(&v, s.data() + pos, 4);
  return v;
}
inline uint16_t load_u16(std::string_view s, size_t pos) {
  uint16_t v;
  __builtin_memcpy(&v, s.data() + pos, 2);
  return v;
}

}  // namespace morvane::storage::topology
