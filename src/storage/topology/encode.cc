// Encoder of the nine topology segment files, written at compaction and read
// whole at open. All integers are little-endian. Nodes are addressed inside
// the files by their node index (their position in "nodes.bin": the members
// of each collection in their order, then the other nodes, then edge ends
// without a node), names by their position in a table of "dict.bin".
//
// Common header of every file:
//   0   8  magic: ASCII name zero-padded to 8 bytes (compared as one u64)
//   8   4  u32 version: 3 for "adj_fwd.bin" and "adj_rev.bin", 2 for the
//          others (readers accept 0..3)
//   12  4  u32 CRC-32 of bytes 16.. (0: none recorded, as in files written
//          before the checksum; a body whose CRC is 0 also records none)
//   16  8  u64 count (all files but "dict.bin", whose header ends at 16)
//
// "nodes.bin"   MVNODE, count n; record i (32 bytes) at 24 + 32*i:
//     0 u64 node id | 8 u64 payload offset | 16 u32 payload length |
//     20 u32 collection index (dict table 1) or 0xFFFFFFFF |
//     24 u32 spatial index or 0xFFFFFFFF | 28 u16 flags | 30 u16 reserved
//   Flags bit 0: the record is an edge end without a node (slug empty, id
//   authoritative); it carries edges whose source or target node does not
//   exist, which would otherwise be lost at compaction.
//   Versions 0 and 1 have 24-byte records without the node id:
//     0 u64 payload offset | 8 u32 length | 12 u32 collection | 16 u32 spatial
//     | 20 ignored.
// "spatial.bin" MVSPAT, count = records; record k (48 bytes) at 24 + 48*k:
//   six f64 centroid_lat, centroid_lon, bbox_min_lat, bbox_min_lon,
//   bbox_max_lat, bbox_max_lon. Numbered in node order.
// "edgemeta.bin" MVEMET, count m; m+1 u64 absolute offsets (first 8m+32,
//   last = file size), then the metadata texts (compact JSON) back to back.
// "slugs.bin"   MVSLUG, count n; n+1 u64 absolute offsets (first 8n+32),
//   then the slugs (raw UTF-8) back to back.
// "idx.bin"     MVIDX, count n; n entries (u64 node id, u64 node index)
//   sorted by node id, for binary search.
// "adj_fwd.bin" MVADJF / "adj_rev.bin" MVADJR, count n; at 24 a u64 start of
//   the block data (8n+40); at 32 + 8*i (i = 0..n) the absolute offset of
//   node i's block, entry n = file size; then the blocks. Forward blocks name
//   targets, reverse blocks name sources.
// Adjacency block, entries sorted by neighbour index (stable):
//   k as unsigned LEB128 (empty list: the single byte 0x00);
//   neighbour deltas in stream-VByte form: ceil(k/4) control bytes (value j
//   has a 2-bit code at bits 2*(j%4) of byte j/4; codes 0/1/2/3 = 1/2/4/8
//   data bytes), then the data bytes, little-endian, in list order;
//   k u32 type indexes (dict table 2); k u32 meta indexes (0xFFFFFFFF none);
//   from version 3, the link order part: the order the node's edges were
//   linked in, which walks and the open handle follow. order[j] is the
//   place in the block above of the j-th edge in link order (two edges
//   between the same two nodes keep their order in both files):
//     k <= 1:     nothing;
//     k = 2..5:   one byte, the rank of `order` among the k! permutations
//                 in lexicographic order (0: the block's own order);
//     k >= 6:     one byte 0 (the block's own order), or 1 followed by the
//                 k places, each in 1 byte (k <= 256), 2 bytes (k <= 65536)
//                 or 4 bytes, little-endian.
//   Version 2 blocks end after the meta indexes: their edges load in the
//   block's order.
// "collections.bin" MVCOLL, count c; c+1 u64 absolute offsets (first 8c+32),
//   then one member block per collection: count as LEB128 and the ascending
//   node indexes as stream-VByte deltas (no type or meta arrays).
// "dict.bin"    MVDICT, 16-byte header; two name tables (collections, then
//   edge types): u32 count, then per name a u16 byte length and the bytes.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <type_traits>
#include <utility>

#include "common/errors.h"
#include "common/parallel.h"
#include "common/quiet_threads.h"
#include "common/small_sort.h"
#include "storage/topology/topology.h"

#include "common/crc.h"

namespace morvane::storage::topology {

namespace {

// Sorts (id, position) pairs as std::sort would; ids are unique. Node ids
// are hashes, spread evenly: one pass into buckets by their top bits leaves
// a handful of pairs per bucket.
void sort_by_id(std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
  const size_t n = pairs.size();
  if (n < 4096) {
    std::sort(pairs.begin(), pairs.end());
    return;
  }
  constexpr int kBits = 16;
  std::vector<uint32_t> start((size_t{1} << kBits) + 1, 0);
  for (const auto& p : pairs) ++start[(p.first >> (64 - kBits)) + 1];
  for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  std::vector<std::pair<uint64_t, uint64_t>> out(n);
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  for (const auto& p : pairs) out[fill[p.first >> (64 - kBits)]++] = p;
  for (size_t b = 0; b + 1 < start.size(); ++b) {
    if (start[b + 1] - start[b] > 1) std::sort(out.begin() + start[b], out.begin() + start[b + 1]);
  }
  pairs = std::move(out);
}

// The data width of a stream-VByte code, and the code of a value.
constexpr size_t kSvbWidth[4] = {1, 2, 4, 8};
unsigned svb_code(uint64_t v) { return v < 0x100 ? 0 : v < 0x10000 ? 1 : v <= 0xFFFFFFFFull ? 2 : 3; }

// The bytes encode_block appends for entries sorted by neighbour.
size_t block_len(std::span<const BlockEntry> entries) {
  const size_t k = entries.size();
  size_t len = 8 * k + (k + 3) / 4 + 1;
  for (uint64_t v = k; v >= 0x80; v >>= 7) ++len;
  uint64_t prev = 0;
  for (const BlockEntry& e : entries) {
    len += kSvbWidth[svb_code(e.neighbour - prev)];
    prev = e.neighbour;
  }
  return len;
}

// Writes the bytes encode_block appends at `out`, which has room for
// block_len of them, and returns their end. Each delta is stored as 8
// bytes and the data pointer moved by its width: the type and meta indexes
// that follow leave room for that, and overwrite the spare bytes.
char* write_block(std::span<const BlockEntry> entries, char* out) {
  const size_t k = entries.size();
  uint64_t v = k;
  for (; v >= 0x80; v >>= 7) *out++ = static_cast<char>((v & 0x7F) | 0x80);
  *out++ = static_cast<char>(v);
  if (k == 0) return out;
  char* control = out;
  char* data = control + (k + 3) / 4;
  uint64_t prev = 0;
  for (size_t g = 0; g < k; g += 4) {
    const size_t m = std::min<size_t>(4, k - g);
    unsigned byte = 0;
    for (size_t j = 0; j < m; ++j) {
      const uint64_t neighbour = entries[g + j].neighbour;
      const uint64_t delta = neighbour - prev;
      prev = neighbour;
      const unsigned code = svb_code(delta);
      byte |= code << (2 * j);
      std::memcpy(data, &delta, 8);
      data += kSvbWidth[code];
    }
    control[g / 4] = static_cast<char>(byte);
  }
  for (size_t j = 0; j < k; ++j) {
    std::memcpy(data + 4 * j, &entries[j].type_idx, 4);
    std::memcpy(data + 4 * (k + j), &entries[j].meta_idx, 4);
  }
  return data + 8 * k;
}

// Parts each adjacency file is split into, and the least number of edges
// worth splitting.
constexpr size_t kAdjacencyParts = 4;
constexpr size_t kParallelEdges = 65536;
// Threads of the node records and of the text tables, and the least work
// worth splitting.
constexpr size_t kNodeParts = 4;
constexpr size_t kParallelNodes = 65536;
constexpr size_t kTextParts = 4;
constexpr size_t kParallelTexts = 65536;

// Sorts a block's entries, given in link order, by neighbour, equal ones
// kept in their order, and sets `order` to the sorted place of each entry
// in link order (empty when none moves). The entries are sorted as keys of
// neighbour and link place, which tell any two apart: a plain sort of
// integers then keeps equal neighbours in their order. Neighbours are node
// indexes, below 2^32. Most blocks hold a handful of entries: those are
// sorted by insertion.
void sort_entries(std::span<BlockEntry> entries, std::vector<uint32_t>& order, std::vector<uint64_t>& keys,
                  std::vector<BlockEntry>& copy) {
  order.clear();
  auto by_neighbour = [](const BlockEntry& a, const BlockEntry& b) { return a.neighbour < b.neighbour; };
  const size_t k = entries.size();
  if (k < 2 || std::is_sorted(entries.begin(), entries.end(), by_neighbour)) return;
  keys.resize(k);
  for (size_t j = 0; j < k; ++j) keys[j] = entries[j].neighbour << 32 | j;
  if (k > 32) {
    std::sort(keys.begin(), keys.end());
  } else {
    insertion_sort(keys.data(), keys.data() + k, std::less<uint64_t>());
  }
  copy.assign(entries.begin(), entries.end());
  order.resize(k);
  for (size_t p = 0; p < k; ++p) {
    const uint32_t from = static_cast<uint32_t>(keys[p]);
    entries[p] = copy[from];
    order[from] = static_cast<uint32_t>(p);
  }
}

// order_rank of the k places at `order`.
uint32_t order_rank_of(const uint32_t* order, size_t k) {
  uint32_t rank = 0;
  for (size_t j = 0; j < k; ++j) {
    uint32_t smaller = 0;
    for (size_t i = j + 1; i < k; ++i) smaller += order[i] < order[j];
    rank = rank * static_cast<uint32_t>(k - j) + smaller;
  }
  return rank;
}

// Writes the link order part encode_link_order appends at `out`, which has
// room for it, and returns its end.
char* write_link_order(std::span<const uint32_t> order, size_t k, char* out) {
  if (k < 2) return out;
  if (k <= kRankedOrderMax) {
    *out++ = static_cast<char>(order.empty() ? 0 : order_rank_of(order.data(), k));
    return out;
  }
  if (order.empty()) {
    *out++ = '\0';
    return out;
  }
  *out++ = '\1';
  const size_t width = k <= 256 ? 1 : k <= 65536 ? 2 : 4;
  for (size_t j = 0; j < k; ++j, out += width) {
    const uint32_t v = order[j];
    std::memcpy(out, &v, width);
  }
  return out;
}

// As sort_entries for a block of at most kRankedOrderMax entries, without
// a buffer: returns the rank of its link order (0 when none moves), the
// byte encode_link_order writes for it. Most blocks are this small. The
// digit of the j-th edge in link order is the number of later edges placed
// before it: those with a smaller neighbour, as equal ones keep their order.
uint32_t sort_small(std::span<BlockEntry> entries) {
  const size_t k = entries.size();
  size_t j = 1;
  while (j < k && entries[j - 1].neighbour <= entries[j].neighbour) ++j;
  if (j >= k) return 0;
  uint32_t rank = 0;
  for (j = 0; j < k; ++j) {
    uint32_t smaller = 0;
    for (size_t i = j + 1; i < k; ++i) smaller += entries[i].neighbour < entries[j].neighbour;
    rank = rank * static_cast<uint32_t>(k - j) + smaller;
  }
  insertion_sort(entries.data(), entries.data() + k,
                 [](const BlockEntry& a, const BlockEntry& b) { return a.neighbour < b.neighbour; });
  return rank;
}

// The link order of a block of incoming edges sorted by neighbour, whose
// entries' sources have the ids `ids` (the entries of one source side by
// side, in their link order), from the ids of the sources in link order:
// each takes the next unused entry of its source. Sets place[j] to the
// place in the block of the j-th edge in link order; false when the orders
// agree, or when the sources do not match the block (it then keeps its own
// order). `used` has room for k counts; `firsts` is room for a large
// block's sources sorted by id.
bool order_by_source_ids(std::span<const uint64_t> ids, SourceList sources, uint32_t* place,
                         uint32_t* used, std::vector<std::pair<uint64_t, uint32_t>>& firsts) {
  const size_t k = ids.size();
  if (sources.size() != k || k < 2) return false;
  size_t j = 0;
  while (j < k && ids[j] == sources[j].peer) ++j;
  if (j == k) return false;
  std::fill(used, used + k, 0);
  // A short block is scanned for each source; a long one's sources are
  // sorted once, each at the first place of its entries.
  constexpr size_t kScanned = 16;
  if (k > kScanned) {
    firsts.clear();
    for (size_t g = 0; g < k; ++g) {
      if (g == 0 || ids[g] != ids[g - 1]) firsts.emplace_back(ids[g], static_cast<uint32_t>(g));
    }
    std::sort(firsts.begin(), firsts.end());
  }
  for (j = 0; j < k; ++j) {
    const uint64_t id = sources[j].peer;
    size_t g = 0;
    if (k <= kScanned) {
      while (g < k && ids[g] != id) ++g;
    } else {
      const auto it = std::lower_bound(firsts.begin(), firsts.end(), std::pair<uint64_t, uint32_t>(id, 0));
      g = it != firsts.end() && it->first == id ? it->second : k;
    }
    if (g == k) return false;
    const size_t at = g + used[g];
    if (at >= k || ids[at] != id) return false;
    ++used[g];
    place[j] = static_cast<uint32_t>(at);
  }
  return true;
}

// The number of bits set in each value below 2^kRankedOrderMax (the
// machine may have no instruction for it).
constexpr std::array<uint8_t, 1 << kRankedOrderMax> kBitsSet = [] {
  std::array<uint8_t, 1 << kRankedOrderMax> bits{};
  for (size_t v = 1; v < bits.size(); ++v) bits[v] = static_cast<uint8_t>(bits[v >> 1] + (v & 1));
  return bits;
}();

// As order_by_source_ids for a block of 2 to kRankedOrderMax incoming
// edges in input order, node i having the id node_ids[i]: sorts the block
// by neighbour and returns the rank of its link order, 0 when it is the
// block's own or the sources do not match. The rank is worked out as the
// places are found: the places left to the later edges are the unused
// ones, so the count of those below a place is its digit.
uint32_t rank_by_source_ids(std::span<BlockEntry> entries, const uint64_t* node_ids, SourceList sources) {
  const size_t k = entries.size();
  sort_small(entries);
  if (sources.size() != k) return 0;
  uint64_t ids[kRankedOrderMax];
  for (size_t g = 0; g < k; ++g) ids[g] = node_ids[entries[g].neighbour];
  uint32_t used = 0, rank = 0;
  for (size_t j = 0; j < k; ++j) {
    const uint64_t id = sources[j].peer;
    size_t g = 0;
    while (g < k && (((used >> g) & 1) != 0 || ids[g] != id)) ++g;
    if (g == k) return 0;
    used |= uint32_t{1} << g;
    rank = rank * static_cast<uint32_t>(k - j) + kBitsSet[~used & ((uint32_t{1} << g) - 1)];
  }
  return rank;
}

// The most bytes a block of k entries and its link order part take. Node
// indexes are u32, so no delta is wider than 4 bytes.
size_t block_room(size_t k) {
  size_t len = 10 + (k + 3) / 4 + 12 * k;
  if (k >= 2) len += k <= kRankedOrderMax ? 1 : 1 + 4 * k;
  return len;
}

// Room for n values that are each written before they are read: its pages
// made present at once, as PopulatedAllocator gives them, without the zero
// fill that sizing a vector adds.
template <typename T>
class Room {
  // Its values are written in place, never constructed: plain data only.
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  Room() = default;
  explicit Room(size_t n) : p_(n > 0 ? PopulatedAllocator<T>().allocate(n) : nullptr), n_(n) {}
  Room(Room&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  Room& operator=(Room&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
  ~Room() { release(); }

  T* data() { return p_; }
  T& operator[](size_t i) { return p_[i]; }

 private:
  void release() {
    if (p_) PopulatedAllocator<T>().deallocate(p_, n_);
    p_ = nullptr;
    n_ = 0;
  }
  T* p_ = nullptr;
  size_t n_ = 0;
};

void put_u16(std::string& out, uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }
void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
void set_u64(std::string& out, size_t pos, uint64_t v) { std::memcpy(out.data() + pos, &v, 8); }

void put_leb128(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Header with magic, version, reserved 0 and, unless `with_count` is false,
// a count of 0 to be filled in.
std::string start_file(uint64_t magic, bool with_count = true, uint32_t version = kFileVersion) {
  std::string out;
  put_u64(out, magic);
  put_u32(out, version);
  put_u32(out, 0);
  if (with_count) put_u64(out, 0);
  return out;
}

// A header, a count, count+1 absolute offsets and the items back to back.
template <typename Items, typename Emit>
std::string offset_table_file(uint64_t magic, const Items& items, Emit&& emit) {
  const size_t n = items.size();
  std::string out = start_file(magic);
  set_u64(out, 16, n);
  const size_t table = out.size();
  out.resize(table + 8 * (n + 1));
  for (size_t i = 0; i < n; ++i) {
    set_u64(out, table + 8 * i, out.size());
    emit(out, items[i]);
  }
  set_u64(out, table + 8 * n, out.size());
  return out;
}

// An offset-table file of `n` texts, text_of(i) giving text i: the bytes
// offset_table_file gives them. The offsets follow from the lengths alone,
// so the file is sized once and the texts are copied by several threads,
// each asking for its texts a few ahead (the slugs lie scattered over the
// heap).
template <typename TextOf>
std::string text_table_file(uint64_t magic, size_t n, TextOf&& text_of) {
  std::string out = start_file(magic);
  set_u64(out, 16, n);
  const size_t table = out.size();
  std::vector<size_t> part_len(kTextParts, 0);
  parallel_ranges(n, kTextParts, kParallelTexts, [&](size_t part, size_t begin, size_t end) {
    size_t len = 0;
    for (size_t i = begin; i < end; ++i) len += text_of(i).size();
    part_len[part] = len;
  });
  std::vector<size_t> base(kTextParts + 1, table + 8 * (n + 1));
  for (size_t p = 0; p < kTextParts; ++p) base[p + 1] = base[p] + part_len[p];
  out.resize(base[kTextParts]);
  parallel_ranges(n, kTextParts, kParallelTexts, [&](size_t part, size_t begin, size_t end) {
    constexpr size_t kAhead = 16;
    size_t at = base[part];
    for (size_t i = begin; i < end; ++i) {
      if (i + kAhead < end) __builtin_prefetch(text_of(i + kAhead).data());
      const std::string_view text = text_of(i);
      set_u64(out, table + 8 * i, at);
      // An empty text may have no bytes behind it at all.
      if (!text.empty()) std::memcpy(out.data() + at, text.data(), text.size());
      at += text.size();
    }
  });
  set_u64(out, table + 8 * n, out.size());
  return out;
}

void append_name_table(std::string& out, const std::vector<std::string>& names) {
  put_u32(out, static_cast<uint32_t>(names.size()));
  for (const auto& name : names) {
    put_u16(out, static_cast<uint16_t>(name.size()));
    out.append(name);
  }
}

uint32_t checked_index(size_t i, const char* what) {
  if (i >= kNone) throw IoError(std::string("topology: too many ") + what + " for the u32 index");
  return static_cast<uint32_t>(i);
}

void check_names(const Interner& interner, const char* what) {
  for (const auto& name : interner.names) {
    if (name.size() > kMaxNameLen) {
      throw IoError(std::string("topology: ") + what + " name of " + std::to_string(name.size()) +
                    " bytes is longer than 65535 bytes");
    }
  }
}

}  // namespace

uint32_t Interner::intern(std::string_view name) {
  if (auto it = ids.find(name); it != ids.end()) return it->second;
  uint32_t id = checked_index(names.size(), "names");
  names.emplace_back(name);
  ids.emplace(names.back(), id);
  return id;
}

void svb_encode(std::span<const uint64_t> values, std::string& control, std::string& data) {
  const size_t k = values.size();
  const size_t ctrl_start = control.size();
  control.resize(ctrl_start + (k + 3) / 4, '\0');
  for (size_t j = 0; j < k; ++j) {
    const uint64_t v = values[j];
    unsigned code, width;
    if (v < 0x100) {
      code = 0, width = 1;
    } else if (v < 0x10000) {
      code = 1, width = 2;
    } else if (v <= 0xFFFFFFFFull) {
      code = 2, width = 4;
    } else {
      code = 3, width = 8;
    }
    control[ctrl_start + j / 4] = static_cast<char>(static_cast<uint8_t>(control[ctrl_start + j / 4]) |
                                                    (code << (2 * (j % 4))));
    data.append(reinterpret_cast<const char*>(&v), width);
  }
}

namespace {

// Count, delta-coded sorted values; shared by adjacency and member blocks.
void encode_sorted(std::string& out, std::span<const uint64_t> sorted, std::vector<uint64_t>& deltas,
                   std::string& data) {
  put_leb128(out, sorted.size());
  if (sorted.empty()) return;
  deltas.clear();
  uint64_t prev = 0;
  for (uint64_t v : sorted) {
    deltas.push_back(v - prev);
    prev = v;
  }
  data.clear();
  svb_encode(deltas, out, data);
  out.append(data);
}

}  // namespace

void encode_block(std::span<const BlockEntry> entries, std::string& out) {
  const size_t at = out.size();
  out.resize(at + block_len(entries));
  write_block(entries, out.data() + at);
}

std::string encode_block(std::span<const BlockEntry> entries) {
  std::string out;
  encode_block(entries, out);
  return out;
}

uint32_t order_rank(std::span<const uint32_t> order) { return order_rank_of(order.data(), order.size()); }

namespace {

// The order of rank `rank` among those of k entries, worked out digit by
// digit; false for a rank past k!.
constexpr bool unrank(uint32_t rank, size_t k, uint32_t* order) {
  // The digits of the rank in the factorial base, last digit first.
  uint32_t digit[kRankedOrderMax] = {};
  for (size_t j = k; j-- > 0;) {
    const uint32_t base = static_cast<uint32_t>(k - j);
    digit[j] = rank % base;
    rank /= base;
  }
  if (rank != 0) return false;
  uint32_t left[kRankedOrderMax] = {};
  for (size_t i = 0; i < k; ++i) left[i] = static_cast<uint32_t>(i);
  size_t n = k;
  for (size_t j = 0; j < k; ++j) {
    order[j] = left[digit[j]];
    for (size_t i = digit[j]; i + 1 < n; ++i) left[i] = left[i + 1];
    --n;
  }
  return true;
}

// Every order of 2 to kRankedOrderMax entries by rank, worked out once: a
// load reads the rank of most blocks. The orders of k entries start at
// start[k], k places each.
struct RankedOrders {
  static constexpr size_t kPlaces = 2 * 2 + 6 * 3 + 24 * 4 + 120 * 5;
  std::array<uint32_t, kPlaces> places{};
  std::array<uint16_t, kRankedOrderMax + 1> start{};
  std::array<uint16_t, kRankedOrderMax + 1> count{};
};

constexpr RankedOrders make_ranked_orders() {
  RankedOrders t;
  size_t at = 0;
  uint32_t count = 1;
  for (size_t k = 2; k <= kRankedOrderMax; ++k) {
    count *= static_cast<uint32_t>(k);
    t.start[k] = static_cast<uint16_t>(at);
    t.count[k] = static_cast<uint16_t>(count);
    for (uint32_t rank = 0; rank < count; ++rank) {
      uint32_t order[kRankedOrderMax] = {};
      unrank(rank, k, order);
      for (size_t j = 0; j < k; ++j) t.places[at++] = order[j];
    }
  }
  return t;
}
constexpr RankedOrders kRankedOrders = make_ranked_orders();
static_assert(kRankedOrderMax == 5, "kPlaces counts the orders of up to 5 entries");

}  // namespace

const uint32_t* ranked_order(uint32_t rank, size_t k) {
  if (k < 2 || k > kRankedOrderMax || rank >= kRankedOrders.count[k]) return nullptr;
  return kRankedOrders.places.data() + kRankedOrders.start[k] + rank * k;
}

bool order_of_rank(uint32_t rank, size_t k, uint32_t* order) {
  if (k > kRankedOrderMax) return false;
  if (k < 2) return unrank(rank, k, order);
  const uint32_t* places = ranked_order(rank, k);
  if (!places) return false;
  std::copy(places, places + k, order);
  return true;
}

void encode_link_order(std::span<const uint32_t> order, size_t k, std::string& out) {
  const size_t at = out.size();
  out.resize(at + 1 + (k > kRankedOrderMax ? 4 * k : 0));
  out.resize(static_cast<size_t>(write_link_order(order, k, out.data() + at) - out.data()));
}

TopologyBlob build(std::span<const TopoNode> nodes, std::span<const TopoEdge> edges) {
  const size_t n = nodes.size();
  if (n > kNone) throw IoError("topology: too many nodes for one segment");
  absl::flat_hash_map<uint64_t, uint64_t> index_of;
  index_of.reserve(n);
  for (size_t i = 0; i < n; ++i) index_of.try_emplace(nodes[i].hash, i);

  IndexedEdges in;
  in.edges.reserve(edges.size());
  std::string_view last_type;
  uint32_t last_type_idx = kNone;
  for (const TopoEdge& e : edges) {
    auto f = index_of.find(e.from);
    auto t = index_of.find(e.to);
    if (f == index_of.end() || t == index_of.end()) continue;
    if (last_type_idx == kNone || e.edge_type != last_type) {
      last_type_idx = in.types.intern(e.edge_type);
      last_type = e.edge_type;
    }
    uint32_t meta = kNone;
    if (e.meta) {
      meta = checked_index(in.metas.size(), "metadata texts");
      in.metas.push_back(*e.meta);
    }
    in.edges.push_back({static_cast<uint32_t>(f->second), static_cast<uint32_t>(t->second), last_type_idx, meta});
  }
  std::vector<TopoNodeRef> refs;
  refs.reserve(n);
  for (const TopoNode& node : nodes) {
    refs.push_back({node.hash, node.slug, node.collection, node.payload_offset, node.payload_len,
                    node.spatial ? &*node.spatial : nullptr, node.edge_end_only});
  }
  return build_indexed(refs, std::move(in));
}

uint32_t IndexedEdges::add_meta(std::string text) {
  const uint32_t idx = checked_index(metas.size(), "metadata texts");
  metas.push_back(std::move(text));
  return idx;
}

TopologyBlob build_indexed(std::span<const TopoNodeRef> nodes, IndexedEdges in, const FileReady& ready) {
  const size_t n = nodes.size();
  if (n > kNone) throw IoError("topology: too many nodes for one segment");
  TopologyBlob blob;
  const Interner& types = in.types;
  const std::vector<std::string>& metas = in.metas;
  const auto& resolved = in.edges;

  // Every node's edges in each direction, counted on several threads: the
  // targets lie anywhere, so two parts may count the same node.
  std::vector<uint64_t> fwd_off(n + 1, 0), rev_off(n + 1, 0);
  std::atomic<bool> past_end{false};
  std::vector<uint8_t> part_by_source(kAdjacencyParts, 1);
  parallel_ranges(resolved.size(), kAdjacencyParts, kParallelEdges, [&](size_t p, size_t begin, size_t end) {
    bool sorted = begin == 0 || begin >= end || resolved[begin - 1].from <= resolved[begin].from;
    for (size_t k = begin; k < end; ++k) {
      const IndexedEdge& r = resolved[k];
      if (r.from >= n || r.to >= n || r.type >= types.names.size() || (r.meta != kNone && r.meta >= metas.size())) {
        past_end = true;
        return;
      }
      std::atomic_ref<uint64_t>(fwd_off[r.from + 1]).fetch_add(1, std::memory_order_relaxed);
      std::atomic_ref<uint64_t>(rev_off[r.to + 1]).fetch_add(1, std::memory_order_relaxed);
      if (k > begin && resolved[k - 1].from > r.from) sorted = false;
    }
    part_by_source[p] = sorted;
  });
  if (past_end) throw IoError("topology: edge refers past the node, type or metadata count");
  check_names(types, "edge type");
  const bool by_source = std::all_of(part_by_source.begin(), part_by_source.end(), [](uint8_t s) { return s != 0; });
  for (size_t i = 0; i < n; ++i) {
    fwd_off[i + 1] += fwd_off[i];
    rev_off[i + 1] += rev_off[i];
  }

  // The files are independent of one another: each is made (and sealed) on
  // its own thread, and handed to `ready` there as soon as it is. On a large
  // database the two adjacency files take most of the time, so they go
  // first, each split over several threads.
  auto done = [&ready, &blob](size_t f) {
    std::string& bytes = blob.*kFileMembers[f];
    seal_file(bytes);
    if (ready) ready(f, bytes);
  };
  auto adjacency = [&](const std::vector<uint64_t>& off, bool forward, uint64_t magic, size_t f) {
    std::string& file = blob.*kFileMembers[f];
    // Each part owns a stretch of nodes holding about the same number of
    // entries: it reads every edge, keeps those of its own nodes (in input
    // order, as one pass would), and sorts and writes their blocks one after
    // another into room of its own, sized for the longest blocks their edge
    // counts allow. Once the file has its size, each part copies its bytes
    // to their place.
    const size_t total = resolved.size();
    const size_t parts = total >= kParallelEdges ? kAdjacencyParts : 1;
    std::vector<size_t> bound(parts + 1, n);
    bound[0] = 0;
    for (size_t p = 1; p < parts; ++p) {
      bound[p] = static_cast<size_t>(std::lower_bound(off.begin(), off.end() - 1, total * p / parts) - off.begin());
    }
    // Compressed rows: one allocation rather than one list per node. Every
    // row is written below before it is read.
    Room<BlockEntry> rows(total);
    auto block = [&rows, &off](size_t i) {
      return std::span<BlockEntry>(rows.data() + off[i], off[i + 1] - off[i]);
    };
    // Where each block starts within its part's bytes, each part's bytes
    // and their length.
    Room<uint64_t> at_in_part(n);
    std::vector<Room<char>> part_bytes(parts);
    std::vector<size_t> part_len(parts, 0);
    // The incoming edges' orders are matched by their sources' ids: the ids
    // of the sources in link order are what the engine holds. The nodes'
    // ids are kept side by side, where a block's are looked up at a
    // fraction of the cost of reading node records, or of keeping an id
    // beside every row.
    const bool by_sources = !forward && !in.rev_lists.empty();
    if (by_sources && in.rev_lists.size() != n) throw IoError("topology: reverse orders for another node count");
    Room<uint64_t> node_ids(by_sources ? n : 0);
    if (by_sources) {
      parallel_ranges(n, parts, kParallelNodes, [&](size_t, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) node_ids[i] = nodes[i].hash;
      });
    }
    parallel_workers(parts, [&](size_t p) {
      const size_t lo = bound[p], hi = bound[p + 1];
      if (lo >= hi) return;
      if (forward && by_source) {
        // The part's edges are the stretch its rows take.
        for (size_t k = off[lo]; k < off[hi]; ++k) rows[k] = {resolved[k].to, resolved[k].type, resolved[k].meta};
      } else {
        std::vector<uint64_t> fill(off.begin() + static_cast<ptrdiff_t>(lo), off.begin() + static_cast<ptrdiff_t>(hi));
        for (const IndexedEdge& r : resolved) {
          const uint32_t at = forward ? r.from : r.to;
          if (at < lo || at >= hi) continue;
          const uint64_t row = fill[at - lo]++;
          rows[row] = {forward ? r.to : r.from, r.type, r.meta};
        }
      }
      size_t room = 0;
      for (size_t i = lo; i < hi; ++i) room += block_room(off[i + 1] - off[i]);
      part_bytes[p] = Room<char>(room);
      char* const start = part_bytes[p].data();
      char* out = start;
      std::vector<uint32_t> order, used;
      std::vector<BlockEntry> copy;
      std::vector<uint64_t> ids, keys;
      std::vector<std::pair<uint64_t, uint32_t>> firsts;
      // The ids a block of incoming edges is matched by lie anywhere: those
      // of a block some way ahead are asked for, with its sources.
      constexpr size_t kAhead = 8;
      for (size_t i = lo; i < hi; ++i) {
        if (by_sources && i + kAhead < hi) {
          for (const BlockEntry& e : block(i + kAhead).first(std::min<size_t>(off[i + kAhead + 1] - off[i + kAhead], kRankedOrderMax))) {
            __builtin_prefetch(node_ids.data() + e.neighbour);
          }
          __builtin_prefetch(in.rev_lists[i + kAhead].data());
        }
        const std::span<BlockEntry> entries = block(i);
        const size_t k = entries.size();
        at_in_part[i] = static_cast<uint64_t>(out - start);
        if (k < 2) {
          out = write_block(entries, out);
          continue;
        }
        if (k <= kRankedOrderMax) {
          const uint32_t rank =
              by_sources ? rank_by_source_ids(entries, node_ids.data(), in.rev_lists[i]) : sort_small(entries);
          out = write_block(entries, out);
          *out++ = static_cast<char>(rank);
          continue;
        }
        // Edges stay in input order among equal neighbours.
        sort_entries(entries, order, keys, copy);
        if (by_sources) {
          ids.resize(k);
          for (size_t g = 0; g < k; ++g) ids[g] = node_ids[entries[g].neighbour];
          order.resize(k);
          used.resize(k);
          if (!order_by_source_ids(ids, in.rev_lists[i], order.data(), used.data(), firsts)) order.clear();
        }
        out = write_link_order(order, k, write_block(entries, out));
      }
      part_len[p] = static_cast<size_t>(out - start);
    });
    // The rows and ids are done with: let them go before the file is made,
    // while the other file may still be at its rows.
    rows = {};
    node_ids = {};
    file = start_file(magic, true, kAdjacencyVersion);
    set_u64(file, 16, n);
    put_u64(file, 8 * n + 40);
    const size_t table = file.size();
    std::vector<size_t> base(parts + 1, table + 8 * (n + 1));
    for (size_t p = 0; p < parts; ++p) base[p + 1] = base[p] + part_len[p];
    // The parts' bytes are appended rather than copied into a file sized
    // at once, which would first fill them with zeros; each part's room is
    // let go as soon as its bytes are in.
    file.reserve(base[parts]);
    file.resize(base[0]);
    for (size_t p = 0; p < parts; ++p) {
      if (part_len[p] > 0) file.append(part_bytes[p].data(), part_len[p]);
      part_bytes[p] = {};
    }
    parallel_workers(parts, [&](size_t p) {
      for (size_t i = bound[p]; i < bound[p + 1]; ++i) set_u64(file, table + 8 * i, base[p] + at_in_part[i]);
    });
    set_u64(file, table + 8 * n, file.size());
    done(f);
  };
  auto fwd = start_async([&] { adjacency(fwd_off, true, kMagicAdjFwd, 1); });
  auto rev = start_async([&] { adjacency(rev_off, false, kMagicAdjRev, 2); });

  auto lookup = start_async([&] {
    std::vector<std::pair<uint64_t, uint64_t>> by_id(n);
    for (size_t i = 0; i < n; ++i) by_id[i] = {nodes[i].hash, i};
    sort_by_id(by_id);
    blob.idx = start_file(kMagicIdx);
    set_u64(blob.idx, 16, n);
    blob.idx.resize(24 + 16 * n);
    char* at = blob.idx.data() + 24;
    for (const auto& [id, i] : by_id) {
      std::memcpy(at, &id, 8);
      std::memcpy(at + 8, &i, 8);
      at += 16;
    }
    done(3);
  });
  auto texts = start_async([&] {
    blob.slugs = text_table_file(kMagicSlugs, n, [&nodes](size_t i) { return nodes[i].slug; });
    done(4);
    blob.edgemeta = text_table_file(kMagicEdgeMeta, metas.size(),
                                    [&metas](size_t i) { return std::string_view(metas[i]); });
    done(7);
  });

  // Here: node records, spatial records, memberships and names. Collections
  // are numbered in node order as they first appear: each part of the nodes
  // numbers the names it meets by its own (a node's collection is most often
  // the one before it, which is compared first), and the parts' numbers are
  // then turned into the file's, part after part. Spatial records are
  // counted per part, and every part writes its records in place.
  std::exception_ptr failure;
  try {
    struct Part {
      std::vector<std::string_view> names;  // in the order first met
      size_t spatial = 0;
    };
    std::vector<Part> parts(kNodeParts);
    std::vector<uint32_t> coll_of(n, kNone);
    parallel_ranges(n, kNodeParts, kParallelNodes, [&](size_t p, size_t begin, size_t end) {
      constexpr size_t kAhead = 16;
      Part& part = parts[p];
      absl::flat_hash_map<std::string_view, uint32_t, mvbin::StrHash, mvbin::StrEq> local;
      std::string_view last;
      uint32_t last_local = kNone;
      for (size_t i = begin; i < end; ++i) {
        if (i + kAhead < end) __builtin_prefetch(nodes[i + kAhead].collection.data());
        const TopoNodeRef& node = nodes[i];
        if (node.spatial) ++part.spatial;
        if (node.collection.empty()) continue;
        if (last_local == kNone || node.collection != last) {
          auto [it, fresh] = local.try_emplace(node.collection, static_cast<uint32_t>(part.names.size()));
          if (fresh) part.names.push_back(node.collection);
          last = node.collection;
          last_local = it->second;
        }
        coll_of[i] = last_local;
      }
    });
    Interner colls;
    std::vector<std::vector<uint32_t>> coll_number(kNodeParts);
    std::vector<size_t> spatial_base(kNodeParts + 1, 0);
    for (size_t p = 0; p < kNodeParts; ++p) {
      for (std::string_view name : parts[p].names) coll_number[p].push_back(colls.intern(name));
      spatial_base[p + 1] = spatial_base[p] + parts[p].spatial;
    }
    const size_t spatial_count = spatial_base[kNodeParts];
    if (spatial_count > 0) checked_index(spatial_count - 1, "spatial records");
    blob.nodes = start_file(kMagicNodes);
    set_u64(blob.nodes, 16, n);
    blob.nodes.resize(24 + 32 * n);
    blob.spatial = start_file(kMagicSpatial);
    set_u64(blob.spatial, 16, spatial_count);
    blob.spatial.resize(24 + 48 * spatial_count);
    parallel_ranges(n, kNodeParts, kParallelNodes, [&](size_t p, size_t begin, size_t end) {
      const std::vector<uint32_t>& number = coll_number[p];
      uint32_t next_spatial = static_cast<uint32_t>(spatial_base[p]);
      char* rec = blob.nodes.data() + 24 + 32 * begin;
      for (size_t i = begin; i < end; ++i, rec += 32) {
        const TopoNodeRef& node = nodes[i];
        const uint32_t coll = coll_of[i] == kNone ? kNone : number[coll_of[i]];
        coll_of[i] = coll;
        uint32_t spatial = kNone;
        if (node.spatial) {
          spatial = next_spatial++;
          const auto& m = *node.spatial;
          const double values[6] = {m.centroid_lat, m.centroid_lon, m.bbox_min_lat,
                                    m.bbox_min_lon, m.bbox_max_lat, m.bbox_max_lon};
          std::memcpy(blob.spatial.data() + 24 + 48 * size_t{spatial}, values, sizeof values);
        }
        const uint16_t flags = node.edge_end_only ? kFlagEdgeEnd : 0;
        const uint16_t reserved = 0;
        std::memcpy(rec, &node.hash, 8);
        std::memcpy(rec + 8, &node.payload_offset, 8);
        std::memcpy(rec + 16, &node.payload_len, 4);
        std::memcpy(rec + 20, &coll, 4);
        std::memcpy(rec + 24, &spatial, 4);
        std::memcpy(rec + 28, &flags, 2);
        std::memcpy(rec + 30, &reserved, 2);
      }
    });
    check_names(colls, "collection");
    done(0);
    done(6);

    std::vector<std::vector<uint64_t>> members(colls.names.size());
    for (size_t i = 0; i < n; ++i) {
      if (coll_of[i] != kNone) members[coll_of[i]].push_back(i);
    }
    std::vector<uint64_t> deltas;
    std::string data;
    blob.collections = offset_table_file(kMagicCollections, members,
                                         [&](std::string& out, const std::vector<uint64_t>& list) {
                                           encode_sorted(out, list, deltas, data);
                                         });
    done(8);
    blob.dict = start_file(kMagicDict, false);
    append_name_table(blob.dict, colls.names);
    append_name_table(blob.dict, types.names);
    done(5);
  } catch (...) {
    failure = std::current_exception();
  }
  // Every task is waited for before the blob or the inputs go away.
  for (auto* task : {&fwd, &rev, &lookup, &texts}) {
    try {
      task->get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return blob;
}

void set_node_payload(std::string& nodes_file, size_t i, uint64_t offset, uint32_t len) {
  char* rec = nodes_file.data() + node_record_pos(i);
  std::memcpy(rec + 8, &offset, 8);
  std::memcpy(rec + 16, &len, 4);
}

void seal_file(std::string& bytes) {
  if (bytes.size() < kHeaderLen) return;
  const uint32_t crc = crc32(std::string_view(bytes).substr(kHeaderLen));
  std::memcpy(bytes.data() + kCrcPos, &crc, 4);
}

}  // namespace morvane::storage::topology
