// Decoding side of the topology files (layout: encode.cc). Every count,
// offset and length read from the bytes is checked against the bytes present
// before it is used; arithmetic on them is arranged so that it cannot wrap.
#include <array>
#include <cstring>

#include "common/seahash.h"
#include "common/utf8.h"
#include "storage/topology/topology.h"

#include "common/crc.h"

namespace morvane::storage::topology {

namespace {

constexpr std::array<uint8_t, 4> kWidths = {1, 2, 4, 8};

// Data bytes of the four values under one full control byte.
constexpr std::array<uint8_t, 256> make_ctrl_len() {
  std::array<uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    t[c] = static_cast<uint8_t>(kWidths[c & 3] + kWidths[(c >> 2) & 3] + kWidths[(c >> 4) & 3] +
                                kWidths[(c >> 6) & 3]);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kCtrlLen = make_ctrl_len();

// Unsigned LEB128 at `pos`, at most ten bytes and no bits past 64; advances
// pos. Nothing when it runs past `end` or is too long.
std::optional<uint64_t> read_leb128(const uint8_t* p, size_t& pos, size_t end) {
  uint64_t v = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (pos >= end) return std::nullopt;
    const uint8_t b = p[pos++];
    if (shift == 63 && (b & 0x7E)) return std::nullopt;
    v |= uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) return v;
  }
  return std::nullopt;
}

const uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// svb_data_len, inlined where a block's layout is read: a load reads a
// million of them.
[[gnu::always_inline]] inline size_t data_len(const uint8_t* control, size_t k) {
  size_t len = 0;
  const size_t full = k / 4;
  for (size_t c = 0; c < full; ++c) len += kCtrlLen[control[c]];
  if (const size_t rest = k % 4) {
    // The last control byte's unused codes count as one byte each: masked
    // to code 0, they are taken off again.
    const uint8_t used = static_cast<uint8_t>(control[full] & ((1u << (2 * rest)) - 1));
    len += kCtrlLen[used] - (4 - rest);
  }
  return len;
}

}  // namespace

size_t svb_data_len(const uint8_t* control, size_t k) { return data_len(control, k); }

namespace {

// The k values of sound control and data bytes (the data holds the
// svb_data_len bytes the control gives); returns the data bytes read.
size_t svb_values(const uint8_t* control, const uint8_t* d, size_t k, uint64_t* out) {
  size_t pos = 0;
  for (size_t j = 0; j < k; ++j) {
    const unsigned code = (control[j / 4] >> (2 * (j % 4))) & 3;
    switch (code) {
      case 0:
        out[j] = d[pos];
        pos += 1;
        break;
      case 1: {
        uint16_t v;
        std::memcpy(&v, d + pos, 2);
        out[j] = v;
        pos += 2;
        break;
      }
      case 2: {
        uint32_t v;
        std::memcpy(&v, d + pos, 4);
        out[j] = v;
        pos += 4;
        break;
      }
      default: {
        uint64_t v;
        std::memcpy(&v, d + pos, 8);
        out[j] = v;
        pos += 8;
        break;
      }
    }
  }
  return pos;
}

}  // namespace

std::optional<size_t> svb_decode(std::span<const uint8_t> control, std::span<const uint8_t> data, size_t k,
                                 uint64_t* out) {
  if (control.size() < (k + 3) / 4) return std::nullopt;
  const size_t need = svb_data_len(control.data(), k);
  if (need > data.size()) return std::nullopt;
  return svb_values(control.data(), data.data(), k, out);
}

bool file_crc_ok(std::string_view bytes) {
  if (bytes.size() < kHeaderLen) return true;
  uint32_t stored;
  std::memcpy(&stored, bytes.data() + kCrcPos, 4);
  return stored == 0 || stored == crc32(bytes.substr(kHeaderLen));
}

std::optional<std::string> check_header(std::string_view bytes, uint64_t magic) {
  if (bytes.size() < 16 || load_u64(bytes, 0) != magic) return std::string("topology: bad or missing magic");
  const uint32_t version = load_u32(bytes, 8);
  if (version > kVersion) {
    return "topology: version " + std::to_string(version) + " newer than supported " + std::to_string(kVersion);
  }
  return std::nullopt;
}

std::optional<std::pair<std::vector<std::string>, size_t>> read_string_table(std::string_view dict, size_t pos) {
  if (pos > dict.size() || dict.size() - pos < 4) return std::nullopt;
  const uint32_t count = load_u32(dict, pos);
  pos += 4;
  // Every name takes at least its two length bytes.
  if (count > (dict.size() - pos) / 2) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (dict.size() - pos < 2) return std::nullopt;
    const uint16_t len = load_u16(dict, pos);
    pos += 2;
    if (dict.size() - pos < len) return std::nullopt;
    std::string_view name = dict.substr(pos, len);
    names.push_back(utf8::is_valid(name) ? std::string(name) : utf8::to_lossy(name));
    pos += len;
  }
  return std::make_pair(std::move(names), pos);
}

std::optional<std::string_view> table_entry(std::string_view file, uint64_t count, uint64_t i) {
  if (i >= count || file.size() < 40 || i > (file.size() - 40) / 8) return std::nullopt;
  const uint64_t start = load_u64(file, 24 + 8 * i);
  const uint64_t end = load_u64(file, 32 + 8 * i);
  if (start > end || end > file.size()) return std::nullopt;
  return file.substr(start, end - start);
}

std::optional<std::string_view> slug_in(std::string_view slugs, uint64_t n, uint64_t i) {
  auto slug = table_entry(slugs, n, i);
  if (!slug || !utf8::is_valid(*slug)) return std::nullopt;
  return slug;
}

std::variant<TopologyView, std::string> TopologyView::from_slices(std::string_view nodes, std::string_view adj_fwd,
                                                                  std::string_view adj_rev, std::string_view idx,
                                                                  std::string_view slugs, std::string_view dict) {
  const std::pair<std::string_view, uint64_t> checks[] = {
      {nodes, kMagicNodes}, {adj_fwd, kMagicAdjFwd}, {adj_rev, kMagicAdjRev},
      {idx, kMagicIdx},     {slugs, kMagicSlugs},    {dict, kMagicDict}};
  for (const auto& [bytes, magic] : checks) {
    if (auto err = check_header(bytes, magic)) return std::move(*err);
  }
  TopologyView v;
  auto colls = read_string_table(dict, 16);
  if (!colls) return std::string("topology: corrupt dict.bin: collection names run past the end");
  auto types = read_string_table(dict, colls->second);
  if (!types) return std::string("topology: corrupt dict.bin: edge type names run past the end");
  v.coll_names = std::move(colls->first);
  v.type_names = std::move(types->first);
  v.nodes = nodes;
  v.adj_fwd = adj_fwd;
  v.adj_rev = adj_rev;
  v.idx = idx;
  v.slugs = slugs;
  v.version = load_u32(nodes, 8);
  if (nodes.size() < 24) return std::string("topology: corrupt nodes.bin: no node count");
  v.node_count = load_u64(nodes, 16);
  const uint64_t n = v.node_count;
  if (n > (nodes.size() - 24) / v.record_size()) {
    return "topology: corrupt nodes.bin: " + std::to_string(n) + " node records do not fit in " +
           std::to_string(nodes.size()) + " bytes";
  }
  // n + 1 offsets after the 24-byte header (slugs) or after the 32 bytes of
  // header and data start (adjacency). n is bounded by the node file above,
  // so 8 * n cannot wrap.
  if (slugs.size() < 32 || n > (slugs.size() - 32) / 8) {
    return std::string("topology: corrupt slugs.bin: offset table runs past the end");
  }
  if (adj_fwd.size() < 40 || n > (adj_fwd.size() - 40) / 8) {
    return std::string("topology: corrupt adj_fwd.bin: offset table runs past the end");
  }
  return v;
}

std::optional<NodeRecord> TopologyView::node_record(uint64_t i) const {
  if (i >= node_count) return std::nullopt;
  NodeRecord r;
  if (version >= 2) {
    const size_t at = 24 + 32 * i;
    r.hash = load_u64(nodes, at);
    r.payload_offset = load_u64(nodes, at + 8);
    r.payload_len = load_u32(nodes, at + 16);
    r.collection_idx = load_u32(nodes, at + 20);
    r.spatial_idx = load_u32(nodes, at + 24);
    r.flags = load_u16(nodes, at + 28);
  } else {
    const size_t at = 24 + 24 * i;
    auto slug = slug_in(slugs, node_count, i);
    r.hash = slug ? seahash(*slug) : 0;
    r.payload_offset = load_u64(nodes, at);
    r.payload_len = load_u32(nodes, at + 8);
    r.collection_idx = load_u32(nodes, at + 12);
    r.spatial_idx = load_u32(nodes, at + 16);
  }
  return r;
}

std::optional<std::pair<uint64_t, uint64_t>> TopologyView::block_bounds(std::string_view adj, uint64_t i) const {
  if (i >= node_count || adj.size() < 48 || i > (adj.size() - 48) / 8) return std::nullopt;
  const uint64_t start = load_u64(adj, 32 + 8 * i);
  const uint64_t end = load_u64(adj, 40 + 8 * i);
  if (start > end || end > adj.size()) return std::nullopt;
  return std::make_pair(start, end);
}

namespace {

// The parts of one block: count, where the control and data bytes begin,
// how many data bytes the control bytes give, where the type indexes begin.
struct BlockLayout {
  uint64_t k = 0;
  size_t control = 0;
  size_t data = 0;
  size_t data_len = 0;
  size_t types = 0;
  // The link order part (version 3): where it starts, and the width of its
  // places (0: none, the block's own order).
  size_t order = 0;
  size_t order_width = 0;
};

// The width of the places of a listed link order of k entries.
size_t order_width(uint64_t k) { return k <= 256 ? 1 : k <= 65536 ? 2 : 4; }

[[gnu::always_inline]] inline std::optional<BlockLayout> block_layout(std::string_view adj, uint64_t start,
                                                                      uint64_t end) {
  const uint8_t* p = bytes_of(adj);
  size_t pos = start;
  BlockLayout b;
  if (pos < end && p[pos] < 0x80) {
    b.k = p[pos++];  // most blocks hold fewer than 128 entries
  } else {
    auto k = read_leb128(p, pos, end);
    if (!k) return std::nullopt;
    b.k = *k;
  }
  if (b.k == 0) return b;
  // Each entry takes at least a quarter control byte, one data byte and
  // eight index bytes: bound k by the block before any arithmetic on it
  // (the block lies in memory, far below 2^60 bytes: 9k cannot wrap once k
  // is within it).
  if (b.k > end - pos || 9 * b.k > end - pos) return std::nullopt;
  b.control = pos;
  b.data = pos + (b.k + 3) / 4;
  b.data_len = data_len(p + b.control, b.k);
  if (b.data_len > end - b.data) return std::nullopt;
  b.types = b.data + b.data_len;
  if (8 * b.k > end - b.types) return std::nullopt;
  b.order = b.types + 8 * b.k;
  if (load_u32(adj, 8) < 3 || b.k < 2) return b;
  // Version 3: the link order part.
  if (b.order >= end) return std::nullopt;
  if (b.k <= kRankedOrderMax) return b;
  const uint8_t listed = p[b.order];
  if (listed > 1) return std::nullopt;
  if (listed == 1) {
    b.order_width = order_width(b.k);
    if (b.order_width * b.k > end - b.order - 1) return std::nullopt;
  }
  return b;
}

}  // namespace

std::optional<uint64_t> TopologyView::block_entries(std::string_view adj, uint64_t i) const {
  auto bounds = block_bounds(adj, i);
  if (!bounds) return std::nullopt;
  auto b = block_layout(adj, bounds->first, bounds->second);
  if (!b) return std::nullopt;
  return b->k;
}

bool TopologyView::check_block(std::string_view adj, uint64_t i) const { return block_entries(adj, i).has_value(); }

namespace {

// Small blocks decode into a buffer kept across calls: a load decodes a
// million blocks one after another.
struct Deltas {
  static constexpr uint64_t kKeep = 4096;
  std::vector<uint64_t> large;
  uint64_t* get(uint64_t k) {
    thread_local std::vector<uint64_t> kept(kKeep);
    if (k <= kKeep) return kept.data();
    large.resize(k);
    return large.data();
  }
};

// The neighbours of a sound block, each delta added up in place.
void block_neighbours(const uint8_t* p, const BlockLayout& b, uint64_t* out) {
  svb_values(p + b.control, p + b.data, b.k, out);
  for (size_t j = 1; j < b.k; ++j) out[j] += out[j - 1];
}

// The k places of a listed link order, each `Place` wide, into `out`; false
// unless they are a permutation of 0..k-1. `seen` holds k zeros.
template <typename Place>
bool read_places(const uint8_t* at, size_t k, uint32_t* out, uint8_t* seen) {
  for (size_t j = 0; j < k; ++j, at += sizeof(Place)) {
    Place v;
    std::memcpy(&v, at, sizeof(Place));
    if (v >= k || seen[v]) return false;
    seen[v] = 1;
    out[j] = v;
  }
  return true;
}

// The link order of a sound block as TopologyView::link_places gives it;
// nothing when the order part is malformed.
[[gnu::always_inline]] inline std::optional<std::span<const uint32_t>> layout_order(std::string_view adj,
                                                                                   const BlockLayout& b,
                                                                                   std::vector<uint32_t>& buffer) {
  if (load_u32(adj, 8) < 3 || b.k < 2) return std::span<const uint32_t>();
  const uint8_t* p = bytes_of(adj);
  const size_t k = b.k;
  if (k <= kRankedOrderMax) {
    const uint8_t rank = p[b.order];
    if (rank == 0) return std::span<const uint32_t>();
    const uint32_t* places = ranked_order(rank, k);
    if (!places) return std::nullopt;
    return std::span<const uint32_t>(places, k);
  }
  if (b.order_width == 0) return std::span<const uint32_t>();
  buffer.resize(k);
  thread_local std::vector<uint8_t> seen;
  seen.assign(k, 0);
  const uint8_t* at = p + b.order + 1;
  const bool sound = b.order_width == 1   ? read_places<uint8_t>(at, k, buffer.data(), seen.data())
                     : b.order_width == 2 ? read_places<uint16_t>(at, k, buffer.data(), seen.data())
                                          : read_places<uint32_t>(at, k, buffer.data(), seen.data());
  if (!sound) return std::nullopt;
  return std::span<const uint32_t>(buffer.data(), k);
}

}  // namespace

bool TopologyView::decode_block(std::string_view adj, uint64_t i, std::vector<EdgeRec>& out) const {
  return decode_in_order(adj, i, out, nullptr);
}

bool TopologyView::decode_linked(std::string_view adj, uint64_t i, std::vector<EdgeRec>& out,
                                 std::vector<uint32_t>& order) const {
  return decode_in_order(adj, i, out, &order);
}

bool TopologyView::decode_in_order(std::string_view adj, uint64_t i, std::vector<EdgeRec>& out,
                                   std::vector<uint32_t>* order) const {
  auto bounds = block_bounds(adj, i);
  auto b = bounds ? block_layout(adj, bounds->first, bounds->second) : std::nullopt;
  if (!b) {
    out.clear();
    return false;
  }
  // Resized, not cleared first: the entries kept from the last block are
  // not set to zero before they are written again.
  out.resize(b->k);
  if (b->k == 0) return true;
  Deltas buffer;
  uint64_t* neighbour = buffer.get(b->k);
  block_neighbours(bytes_of(adj), *b, neighbour);
  // A malformed order leaves the block's own order: the edges are all there.
  std::span<const uint32_t> place;
  if (order) place = layout_order(adj, *b, *order).value_or(std::span<const uint32_t>());
  const size_t metas = b->types + 4 * b->k;
  for (size_t j = 0; j < b->k; ++j) {
    const size_t at = place.empty() ? j : place[j];
    out[j] = {neighbour[at], load_u32(adj, b->types + 4 * at), load_u32(adj, metas + 4 * at)};
  }
  return true;
}

bool TopologyView::link_places(std::string_view adj, uint64_t i, std::vector<uint32_t>& buffer,
                               std::span<const uint32_t>& places) const {
  places = {};
  auto bounds = block_bounds(adj, i);
  if (!bounds) return false;
  auto b = block_layout(adj, bounds->first, bounds->second);
  if (!b) return false;
  auto got = layout_order(adj, *b, buffer);
  if (!got) return false;
  places = *got;
  return true;
}

bool TopologyView::link_order(std::string_view adj, uint64_t i, std::vector<uint32_t>& order) const {
  std::vector<uint32_t> buffer;
  std::span<const uint32_t> places;
  const bool sound = link_places(adj, i, buffer, places);
  order.assign(places.begin(), places.end());
  return sound;
}

std::vector<EdgeRec> TopologyView::edges_of(std::string_view adj, uint64_t i) const {
  std::vector<EdgeRec> out;
  if (!decode_block(adj, i, out)) out.clear();
  return out;
}

}  // namespace morvane::storage::topology
