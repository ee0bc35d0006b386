// Term-map image layout (all integers little-endian; positions count bytes
// from the first byte of the image):
//
//   8  u64 format version (written 3; 1, 2 and 3 are read)
//   8  u64 map type (written 0, not checked)
//   .. nodes, each one contiguous run of bytes, written after every node it
//      leads to; the root is written last
//   8  u64 number of keys
//   8  u64 address of the root node
//   4  u32 masked CRC-32C of every byte before it (version 3 only; not
//      verified on reading). Mask: rotate right by 15, add 0xA282EAD8.
//
// A node's address is the position of its last byte (its state byte); its
// start is the position of its first. Address 0 is the empty final node (final,
// no transitions, final output 0), which takes no bytes. A transition stores
// its target as the delta start - target, or 0 for the empty final node.
// Packed integers take 1 to 8 bytes (the value 0 takes 1). Transitions are
// sorted by input byte; 63 common input bytes (kCommonInputs) have an index
// 1..63 that the state byte can hold instead of the input byte.
//
// Three node forms, by the two high bits of the state byte, from low to high
// address:
//   11iiiiii  next-node: [input if i == 0] state. One transition with output 0
//             to the node ending just before this one starts; not final.
//   10iiiiii  single transition: output (osize bytes, none when osize 0),
//             delta (dsize bytes), pack byte (dsize << 4 | osize),
//             [input if i == 0], state. Not final.
//   0Fnnnnnn  general, N = 0..256 transitions, F = final: [final output when
//             final and osize > 0], outputs of transitions N-1..0 (osize each),
//             deltas N-1..0 (dsize each), inputs N-1..0, [256-byte index when
//             N > 32 (and version >= 2): byte b = transition number of input b,
//             or 255], pack byte, [count byte when n == 0: N for N = 0 and
//             64..255, 1 for 256], state. n holds N when 1 <= N <= 63.
//
// The value of a key is the wrapping u64 sum of the outputs on its path plus
// the final output of the node it ends at.
#include "search/term_map.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/crc.h"
#include "common/errors.h"

namespace morvane::search::term_map {

namespace {

constexpr char kCommonInputs[] = "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
static_assert(sizeof(kCommonInputs) == 64);

struct CommonTables {
  uint8_t index_of[256] = {};  // byte -> common-input index, 0 for none
  uint8_t byte_of[64] = {};    // index -> byte
  constexpr CommonTables() {
    for (int i = 0; i < 63; ++i) {
      auto b = static_cast<uint8_t>(kCommonInputs[i]);
      index_of[b] = static_cast<uint8_t>(i + 1);
      byte_of[i + 1] = b;
    }
  }
};
constexpr CommonTables kCommon;

constexpr uint8_t kFormMask = 0xC0;
constexpr uint8_t kNextForm = 0xC0;
constexpr uint8_t kSingleForm = 0x80;
constexpr uint8_t kFinalBit = 0x40;
constexpr uint32_t kIndexThreshold = 32;  // nodes with more transitions carry the 256-byte index
constexpr uint64_t kHeaderSize = 16;
constexpr uint32_t kMaskDelta = 0xA282EAD8u;

uint8_t pack_size(uint64_t v) {
  return v == 0 ? 1 : static_cast<uint8_t>((std::bit_width(v) + 7) / 8);
}

// An n-byte (0..8) little-endian integer at p. It loads 8 bytes at once: every
// packed integer lies inside a node, and at least the 16 footer bytes follow
// the last node, so the load stays inside the image.
uint64_t load_packed(const uint8_t* p, unsigned n) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return n >= 8 ? v : v & ((uint64_t{1} << (8 * n)) - 1);
}

uint64_t load64(const uint8_t* p) { return load_packed(p, 8); }

void put_packed(std::vector<uint8_t>* out, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t mask_crc(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + kMaskDelta; }

}  // namespace

// ---------------------------------------------------------------------------
// Builder

namespace {

struct Trans {
  uint8_t input;
  uint64_t output;
  uint64_t target;
  bool operator==(const Trans&) const = default;
};

struct Unfinished {
  bool final = false;
  uint64_t final_output = 0;
  std::vector<Trans> trans;
  bool has_pending = false;
  uint8_t pending_input = 0;
  uint64_t pending_output = 0;

  void reset() {
    final = false;
    final_output = 0;
    trans.clear();
    has_pending = false;
    pending_input = 0;
    pending_output = 0;
  }
};

// The node-sharing cache: kBuckets buckets of two entries, most recent first.
class NodeCache {
 public:
  static constexpr size_t kBuckets = 10'000;

  NodeCache() : entries_(kBuckets * 2) {}

  static size_t bucket_of(const Unfinished& n) {
    uint64_t h = n.final ? 0x9E3779B97F4A7C15ull : 0x2545F4914F6CDD1Dull;
    h = (h ^ n.final_output) * 0x100000001B3ull;
    for (const Trans& t : n.trans) {
      h = (h ^ t.input) * 0x100000001B3ull;
      h = (h ^ t.output) * 0x9E3779B97F4A7C15ull;
      h = (h ^ t.target) * 0x100000001B3ull;
      h ^= h >> 29;
    }
    return static_cast<size_t>(h % kBuckets);
  }

  // The address of an identical node, moving it to the front of its bucket.
  std::optional<uint64_t> find(size_t bucket, const Unfinished& n) {
    Entry* e = &entries_[bucket * 2];
    for (int i = 0; i < 2; ++i) {
      if (e[i].used && e[i].final == n.final && e[i].final_output == n.final_output &&
          e[i].trans == n.trans) {
        uint64_t addr = e[i].addr;
        if (i == 1) std::swap(e[0], e[1]);
        return addr;
      }
    }
    return std::nullopt;
  }

  void insert(size_t bucket, const Unfinished& n, uint64_t addr) {
    Entry* e = &entries_[bucket * 2];
    std::swap(e[0], e[1]);  // the older entry moves to the front and is overwritten
    e[0].used = true;
    e[0].final = n.final;
    e[0].final_output = n.final_output;
    e[0].trans.assign(n.trans.begin(), n.trans.end());
    e[0].addr = addr;
  }

 private:
  struct Entry {
    bool used = false;
    bool final = false;
    uint64_t final_output = 0;
    std::vector<Trans> trans;
    uint64_t addr = 0;
  };
  std::vector<Entry> entries_;
};

}  // namespace

struct TermMapBuilder::Impl {
  std::vector<uint8_t> image;
  uint64_t version;
  uint64_t key_count = 0;
  std::optional<uint64_t> last_written;  // address of the node written last
  NodeCache cache;
  // The chain of unfinished nodes: stack[0] is the root, stack[live - 1] the
  // node after the last key's last byte. Nodes above `live` are kept only so
  // that their transition vectors are reused.
  std::vector<Unfinished> stack;
  size_t live = 1;
  std::string last_key;
  bool has_key = false;
  bool finished = false;

  explicit Impl(uint64_t v) : version(v) {
    put_packed(&image, version, 8);
    put_packed(&image, 0, 8);
    stack.resize(1);
  }

  uint64_t compile(const Unfinished& n);
  void write_node(const Unfinished& n);
  void freeze_down_to(size_t depth);
  Unfinished& push() {
    if (live == stack.size()) stack.emplace_back();
    Unfinished& n = stack[live++];
    n.reset();
    return n;
  }
};

uint64_t TermMapBuilder::Impl::compile(const Unfinished& n) {
  if (n.final && n.trans.empty() && n.final_output == 0) return 0;
  size_t bucket = NodeCache::bucket_of(n);
  if (std::optional<uint64_t> hit = cache.find(bucket, n)) return *hit;
  write_node(n);
  uint64_t addr = image.size() - 1;
  last_written = addr;
  cache.insert(bucket, n, addr);
  return addr;
}

void TermMapBuilder::Impl::write_node(const Unfinished& n) {
  const uint64_t start = image.size();
  auto delta_of = [start](uint64_t target) { return target == 0 ? 0 : start - target; };
  if (!n.final && n.trans.size() == 1) {
    const Trans& t = n.trans[0];
    uint8_t idx = kCommon.index_of[t.input];
    if (t.output == 0 && last_written && t.target == *last_written && t.target != 0) {
      if (idx == 0) image.push_back(t.input);
      image.push_back(static_cast<uint8_t>(kNextForm | idx));
      return;
    }
    uint8_t osize = t.output == 0 ? 0 : pack_size(t.output);
    uint64_t delta = delta_of(t.target);
    uint8_t dsize = pack_size(delta);
    put_packed(&image, t.output, osize);
    put_packed(&image, delta, dsize);
    image.push_back(static_cast<uint8_t>(dsize << 4 | osize));
    if (idx == 0) image.push_back(t.input);
    image.push_back(static_cast<uint8_t>(kSingleForm | idx));
    return;
  }
  const size_t count = n.trans.size();
  bool any_output = n.final_output != 0;
  uint8_t osize = pack_size(n.final ? n.final_output : 0);
  uint8_t dsize = 0;
  for (const Trans& t : n.trans) {
    any_output |= t.output != 0;
    osize = std::max(osize, pack_size(t.output));
    dsize = std::max(dsize, pack_size(delta_of(t.target)));
  }
  if (!any_output) osize = 0;
  if (n.final && osize > 0) put_packed(&image, n.final_output, osize);
  if (osize > 0) {
    for (size_t i = count; i-- > 0;) put_packed(&image, n.trans[i].output, osize);
  }
  for (size_t i = count; i-- > 0;) put_packed(&image, delta_of(n.trans[i].target), dsize);
  for (size_t i = count; i-- > 0;) image.push_back(n.trans[i].input);
  if (count > kIndexThreshold && version >= 2) {
    uint8_t index[256];
    std::memset(index, 255, sizeof index);
    for (size_t i = 0; i < count; ++i) index[n.trans[i].input] = static_cast<uint8_t>(i);
    image.insert(image.end(), index, index + 256);
  }
  image.push_back(static_cast<uint8_t>(dsize << 4 | osize));
  uint8_t state = n.final ? kFinalBit : 0;
  if (count >= 1 && count <= 63) {
    state |= static_cast<uint8_t>(count);
  } else {
    image.push_back(count == 256 ? 1 : static_cast<uint8_t>(count));
  }
  image.push_back(state);
}

// Freezes every unfinished node deeper than `depth`, deepest first.
void TermMapBuilder::Impl::freeze_down_to(size_t depth) {
  while (live > depth + 1) {
    uint64_t addr = compile(stack[live - 1]);
    --live;
    Unfinished& parent = stack[live - 1];
    parent.trans.push_back(Trans{parent.pending_input, parent.pending_output, addr});
    parent.has_pending = false;
  }
}

TermMapBuilder::TermMapBuilder(uint64_t version) {
  if (version < 1 || version > 3) throw Error("term map version must be 1, 2 or 3");
  impl_ = new Impl(version);
}
TermMapBuilder::~TermMapBuilder() { delete impl_; }

void TermMapBuilder::insert(std::string_view key, uint64_t value) {
  Impl& b = *impl_;
  if (b.finished) throw Error("term map builder already finished");
  if (b.has_key && key <= std::string_view(b.last_key)) {
    throw Error("term map keys must be inserted in strictly ascending order");
  }
  // Common prefix with the previous key, pushing surplus outputs down.
  size_t k = 0;
  while (k < key.size() && b.stack[k].has_pending &&
         b.stack[k].pending_input == static_cast<uint8_t>(key[k])) {
    Unfinished& node = b.stack[k];
    uint64_t o = node.pending_output;
    uint64_t common = std::min(o, value);
    node.pending_output = common;
    if (o > common) {
      uint64_t surplus = o - common;
      Unfinished& child = b.stack[k + 1];
      if (child.final) child.final_output += surplus;
      for (Trans& t : child.trans) t.output += surplus;
      if (child.has_pending) child.pending_output += surplus;
    }
    value -= common;
    ++k;
  }
  b.freeze_down_to(k);
  if (k == key.size()) {
    // Only the empty key as the first key gets here.
    b.stack[k].final = true;
    b.stack[k].final_output = value;
  } else {
    Unfinished& node = b.stack[k];
    node.has_pending = true;
    node.pending_input = static_cast<uint8_t>(key[k]);
    node.pending_output = value;
    for (size_t d = k + 1; d <= key.size(); ++d) {
      Unfinished& next = b.push();
      if (d < key.size()) {
        next.has_pending = true;
        next.pending_input = static_cast<uint8_t>(key[d]);
      } else {
        next.final = true;
      }
    }
  }
  b.last_key.assign(key);
  b.has_key = true;
  ++b.key_count;
}

std::vector<uint8_t> TermMapBuilder::finish() {
  Impl& b = *impl_;
  if (b.finished) throw Error("term map builder already finished");
  b.finished = true;
  b.freeze_down_to(0);
  uint64_t root = b.compile(b.stack[0]);
  put_packed(&b.image, b.key_count, 8);
  put_packed(&b.image, root, 8);
  if (b.version == 3) put_packed(&b.image, mask_crc(crc32c(b.image.data(), b.image.size())), 4);
  return std::move(b.image);
}

std::vector<uint8_t> build_image(std::span<const std::pair<std::string, uint64_t>> sorted) {
  TermMapBuilder builder;
  for (const auto& [key, value] : sorted) builder.insert(key, value);
  return builder.finish();
}

// ---------------------------------------------------------------------------
// Reading

struct TermMap::Node {
  enum Form : uint8_t { kEmpty, kNext, kSingle, kGeneral };
  Form form;
  bool final;
  uint32_t n;  // number of transitions
  uint64_t start;
  // next-node and single-transition forms
  uint8_t input;
  uint64_t output;
  uint64_t target;
  // general form
  uint8_t osize, dsize;
  bool has_index;
  uint64_t index_pos, inputs_pos, deltas_pos, outputs_pos;
};

std::optional<TermMap> TermMap::open(std::span<const uint8_t> image) {
  if (image.size() < 36) return std::nullopt;
  TermMap m;
  m.data_ = image.data();
  m.version_ = load64(image.data());
  if (m.version_ < 1 || m.version_ > 3) return std::nullopt;
  uint64_t footer_end = m.version_ == 3 ? image.size() - 4 : image.size();
  m.root_ = load64(image.data() + footer_end - 8);
  m.key_count_ = load64(image.data() + footer_end - 16);
  m.nodes_end_ = footer_end - 16;
  if (m.root_ == 0) {
    if (!(m.version_ == 3 && image.size() == 36)) return std::nullopt;
  } else if (m.root_ >= m.nodes_end_ || m.root_ < kHeaderSize) {
    return std::nullopt;
  }
  return m;
}

// Decodes the node at `addr`; false when it does not lie wholly between the
// header and the footer.
bool TermMap::read_node(uint64_t addr, Node* node) const {
  if (addr == 0) {
    node->form = Node::kEmpty;
    node->final = true;
    node->n = 0;
    node->start = 0;
    return true;
  }
  if (addr >= nodes_end_ || addr < kHeaderSize) return false;
  const uint8_t* d = data_;
  const uint8_t state = d[addr];
  const uint8_t bits = state & 0x3F;
  int64_t pos = static_cast<int64_t>(addr) - 1;  // next byte below, going down
  const int64_t floor = static_cast<int64_t>(kHeaderSize);
  if ((state & kFormMask) == kNextForm || (state & kFormMask) == kSingleForm) {
    node->final = false;
    node->n = 1;
    if (bits == 0) {
      if (pos < floor) return false;
      node->input = d[pos--];
    } else {
      node->input = kCommon.byte_of[bits];
    }
    if ((state & kFormMask) == kNextForm) {
      node->form = Node::kNext;
      node->start = static_cast<uint64_t>(pos + 1);
      node->output = 0;
      node->target = node->start - 1;  // start >= 16, so no wrap
      return true;
    }
    node->form = Node::kSingle;
    if (pos < floor) return false;
    const uint8_t pack = d[pos--];
    const unsigned dsize = pack >> 4, osize = pack & 0x0F;
    if (dsize > 8 || osize > 8) return false;
    const int64_t delta_pos = pos - dsize + 1;
    const int64_t output_pos = delta_pos - osize;
    if (output_pos < floor) return false;
    node->start = static_cast<uint64_t>(output_pos);
    node->output = load_packed(d + output_pos, osize);
    const uint64_t delta = load_packed(d + delta_pos, dsize);
    if (delta == 0) {
      node->target = 0;
    } else {
      if (delta > node->start) return false;
      node->target = node->start - delta;
    }
    return true;
  }
  node->form = Node::kGeneral;
  node->final = (state & kFinalBit) != 0;
  uint32_t n = bits;
  if (n == 0) {
    if (pos < floor) return false;
    const uint8_t c = d[pos--];
    n = c == 1 ? 256 : c;
  }
  node->n = n;
  if (pos < floor) return false;
  const uint8_t pack = d[pos--];
  node->dsize = pack >> 4;
  node->osize = pack & 0x0F;
  if (node->dsize > 8 || node->osize > 8) return false;
  node->has_index = n > kIndexThreshold && version_ >= 2;
  if (node->has_index) {
    pos -= 256;
    node->index_pos = static_cast<uint64_t>(pos + 1);
  }
  const int64_t inputs_pos = pos - n + 1;
  const int64_t deltas_pos = inputs_pos - static_cast<int64_t>(n) * node->dsize;
  const int64_t outputs_pos = deltas_pos - static_cast<int64_t>(n) * node->osize;
  int64_t start = outputs_pos;
  if (node->final && node->osize > 0) start -= node->osize;
  if (start < floor) return false;
  node->inputs_pos = static_cast<uint64_t>(inputs_pos);
  node->deltas_pos = static_cast<uint64_t>(deltas_pos);
  node->outputs_pos = static_cast<uint64_t>(outputs_pos);
  node->start = static_cast<uint64_t>(start);
  return true;
}

// Read only when a key ending at the node is produced: it lies at the node's
// start, for a wide node on a cache line of its own that a walk would
// otherwise wait for at every final node it passes.
uint64_t TermMap::final_output(const Node& node) const {
  if (node.form != Node::kGeneral || !node.final || node.osize == 0) return 0;
  return load_packed(data_ + node.start, node.osize);
}

// Transition i (0-based, ascending input) of a node with n > i transitions.
// Inline, as find_input() below: a walk calls both for nearly every node it
// enters, and the calls cost it about a tenth of its time.
inline bool TermMap::transition(const Node& node, uint32_t i, uint8_t* input, uint64_t* output,
                         uint64_t* target) const {
  if (node.form != Node::kGeneral) {
    *input = node.input;
    *output = node.output;
    *target = node.target;
    return true;
  }
  const uint32_t slot = node.n - 1 - i;  // stored from transition N-1 upwards
  *input = data_[node.inputs_pos + slot];
  *output = node.osize == 0 ? 0 : load_packed(data_ + node.outputs_pos + uint64_t{slot} * node.osize, node.osize);
  const uint64_t delta = load_packed(data_ + node.deltas_pos + uint64_t{slot} * node.dsize, node.dsize);
  if (delta == 0) {
    *target = 0;
  } else {
    if (delta > node.start) return false;
    *target = node.start - delta;
  }
  return true;
}

// The lookup loop decodes only what one step needs; the checks match
// read_node's, so a node that does not fit the image answers absent.
std::optional<uint64_t> TermMap::get(std::string_view key) const {
  const uint8_t* d = data_;
  const int64_t floor = static_cast<int64_t>(kHeaderSize);
  uint64_t addr = root_;
  uint64_t sum = 0;
  for (char ch : key) {
    const auto b = static_cast<uint8_t>(ch);
    if (addr < kHeaderSize || addr >= nodes_end_) return std::nullopt;  // includes the empty final node
    const uint8_t state = d[addr];
    const uint8_t bits = state & 0x3F;
    int64_t pos = static_cast<int64_t>(addr) - 1;
    if (state & 0x80) {
      uint8_t input;
      if (bits != 0) {
        input = kCommon.byte_of[bits];
      } else {
        if (pos < floor) return std::nullopt;
        input = d[pos--];
      }
      if (input != b) return std::nullopt;
      if ((state & kFormMask) == kNextForm) {
        addr = static_cast<uint64_t>(pos);  // the node ending just below this one
        continue;
      }
      if (pos < floor) return std::nullopt;
      const uint8_t pack = d[pos--];
      const unsigned dsize = pack >> 4, osize = pack & 0x0F;
      if (dsize > 8 || osize > 8) return std::nullopt;
      const int64_t delta_pos = pos - dsize + 1;
      const int64_t start = delta_pos - osize;
      if (start < floor) return std::nullopt;
      sum += load_packed(d + start, osize);
      const uint64_t delta = load_packed(d + delta_pos, dsize);
      if (delta > static_cast<uint64_t>(start)) return std::nullopt;
      addr = delta == 0 ? 0 : static_cast<uint64_t>(start) - delta;
      continue;
    }
    uint32_t n = bits;
    if (n == 0) {
      if (pos < floor) return std::nullopt;
      const uint8_t c = d[pos--];
      n = c == 1 ? 256 : c;
    }
    if (pos < floor) return std::nullopt;
    const uint8_t pack = d[pos--];
    const unsigned dsize = pack >> 4, osize = pack & 0x0F;
    if (dsize > 8 || osize > 8) return std::nullopt;
    int64_t index_pos = -1;
    if (n > kIndexThreshold && version_ >= 2) {
      pos -= 256;
      index_pos = pos + 1;
    }
    const int64_t inputs_pos = pos - n + 1;
    const int64_t deltas_pos = inputs_pos - static_cast<int64_t>(n) * dsize;
    const int64_t outputs_pos = deltas_pos - static_cast<int64_t>(n) * osize;
    const int64_t start = outputs_pos - ((state & kFinalBit) && osize > 0 ? osize : 0);
    if (start < floor) return std::nullopt;
    uint32_t slot;  // stored position of the transition, counted from the lowest
    if (index_pos >= 0) {
      const uint32_t i = d[index_pos + b];
      if (i >= n) return std::nullopt;
      slot = n - 1 - i;
      if (d[inputs_pos + slot] != b) return std::nullopt;
    } else {
      const void* hit = std::memchr(d + inputs_pos, b, n);
      if (hit == nullptr) return std::nullopt;
      slot = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - (d + inputs_pos));
    }
    sum += osize == 0 ? 0 : load_packed(d + outputs_pos + int64_t{slot} * osize, osize);
    const uint64_t delta = load_packed(d + deltas_pos + int64_t{slot} * dsize, dsize);
    if (delta > static_cast<uint64_t>(start)) return std::nullopt;
    addr = delta == 0 ? 0 : static_cast<uint64_t>(start) - delta;
  }
  Node node;
  if (!read_node(addr, &node) || !node.final) return std::nullopt;
  return sum + final_output(node);
}

std::optional<uint64_t> lookup(std::span<const uint8_t> image, std::string_view key) {
  std::optional<TermMap> map = TermMap::open(image);
  if (!map) return std::nullopt;
  return map->get(key);
}

// ---------------------------------------------------------------------------
// Walks

namespace {

// Where a walk stands in the UTF-8 decoding of the key read so far.
struct Utf8Cursor {
  int32_t state;     // automaton state after the last complete character
  uint32_t cp;       // bits of the character being read
  uint8_t need;      // continuation bytes still expected
  uint8_t have;      // bytes of the current character read so far
  uint8_t bytes[4];  // those bytes
};

// Feeds one byte; false when no accepted key can continue this way.
bool feed(const LevenshteinAutomaton& a, const Utf8Cursor& in, uint8_t b, Utf8Cursor* out) {
  *out = in;
  if (in.need == 0) {
    if (b < 0x80) {
      out->state = a.step(in.state, b);
      return out->state != LevenshteinAutomaton::kDead;
    }
    uint8_t need;
    uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, cp = b & 0x07;
    } else {
      return false;  // not a valid lead byte: no key within reach
    }
    out->need = need;
    out->cp = cp;
    out->have = 1;
    out->bytes[0] = b;
    return a.live_after_prefix(in.state, out->bytes, 1);
  }
  if ((b & 0xC0) != 0x80) return false;
  if (in.have == 1) {
    // Second byte limits that exclude overlong forms, surrogates and values
    // above U+10FFFF.
    uint8_t lead = in.bytes[0];
    if ((lead == 0xE0 && b < 0xA0) || (lead == 0xED && b > 0x9F) || (lead == 0xF0 && b < 0x90) ||
        (lead == 0xF4 && b > 0x8F)) {
      return false;
    }
  }
  out->cp = (in.cp << 6) | (b & 0x3F);
  out->bytes[in.have] = b;
  out->have = static_cast<uint8_t>(in.have + 1);
  out->need = static_cast<uint8_t>(in.need - 1);
  if (out->need > 0) return a.live_after_prefix(in.state, out->bytes, out->have);
  out->state = a.step(in.state, out->cp);
  out->have = 0;
  return out->state != LevenshteinAutomaton::kDead;
}

}  // namespace

// One step of a walk: the transition to `target`, with the output sum and the
// cursor after it.
template <class Cursor>
struct TermMap::Child {
  uint64_t target;
  uint64_t sum;
  Cursor cursor;
  uint8_t input;
};

// Calls `push` with every transition of `node` that the walk follows, in
// ascending input order. `feed(cursor, byte, &next)` says whether the walk
// goes on along `byte`; `narrow(cursor)` may name the only bytes that can
// follow (ascending), so that wide nodes are not scanned in full. The nodes
// reached are fetched ahead into the cache: a walk mostly waits on memory (an
// image is far larger than the cache and its nodes lie where the build wrote
// them), and nodes fetched together are waited for together.
template <class Cursor, class Feed, class Narrow, class Push>
void TermMap::expand(const Node& node, uint64_t sum, const Cursor& cursor, Feed& feed, Narrow& narrow,
                     Push push) const {
  auto follow = [&](uint32_t i, uint8_t input) {
    Child<Cursor> c;
    if (!feed(cursor, input, &c.cursor)) return;
    uint64_t output;
    if (!transition(node, i, &input, &output, &c.target)) return;
    c.sum = sum + output;
    c.input = input;
    if (c.target >= 64 && c.target < nodes_end_) {
      __builtin_prefetch(data_ + c.target);
      __builtin_prefetch(data_ + c.target - 48);
    }
    push(c);
  };
  std::span<const uint8_t> only;
  if (narrow(cursor, &only)) {
    // Feeding a byte uses only the cursor's own state, so `only` stays valid.
    for (const uint8_t input : only) {
      if (node.form == Node::kGeneral) {
        if (const std::optional<uint32_t> found = find_input(node, input)) follow(*found, input);
      } else if (node.n != 0 && node.input == input) {
        follow(0, input);
      }
    }
  } else if (node.form == Node::kGeneral) {
    const uint8_t* inputs = data_ + node.inputs_pos;
    for (uint32_t i = 0; i < node.n; ++i) {
      const uint32_t slot = node.n - 1 - i;
      // Inputs of a sound node ascend strictly; a damaged node whose inputs
      // do not is cut here so that no key is produced twice.
      if (i > 0 && inputs[slot] <= inputs[slot + 1]) continue;
      follow(i, inputs[slot]);
    }
  } else if (node.n != 0) {
    follow(0, node.input);
  }
}

// Depth-first walk in ascending input order: `accept(cursor)` says whether a
// final node reached there is produced. At most `budget` nodes are entered
// besides the root.
template <class Cursor, class Feed, class Accept, class Narrow>
void TermMap::walk(Cursor start, Feed feed, Accept accept, Narrow narrow, uint64_t budget,
                   absl::FunctionRef<void(std::string_view, uint64_t)> emit) const {
  // The children still to enter, level after level: the top frame's are
  // children[next, children.size()), those of the frames below it lie below.
  struct Frame {
    size_t begin;
    size_t next;
    size_t depth;  // key length at the node whose children these are
  };
  std::vector<Child<Cursor>> children;
  std::vector<Frame> stack;
  std::string key;
  children.reserve(256);
  stack.reserve(32);  // deeper than most keys are long
  key.reserve(64);
  auto push = [&children](const Child<Cursor>& c) { children.push_back(c); };
  Node node;
  if (!read_node(root_, &node)) return;
  if (node.final && accept(start)) emit(key, final_output(node));
  expand(node, 0, start, feed, narrow, push);
  stack.push_back(Frame{0, 0, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == children.size()) {
      children.resize(top.begin);
      stack.pop_back();
      continue;
    }
    const Child<Cursor> c = children[top.next++];
    key.resize(top.depth);
    if (!read_node(c.target, &node)) continue;
    if (budget-- == 0) return;
    key.push_back(static_cast<char>(c.input));
    if (node.final && accept(c.cursor)) emit(key, c.sum + final_output(node));
    const size_t begin = children.size();
    expand(node, c.sum, c.cursor, feed, narrow, push);  // `top` is invalid from here
    stack.push_back(Frame{begin, begin, key.size()});
  }
}

// The same walk taken level by level: every node of a level is listed (and
// fetched ahead) before the first of them is entered, so that the waits for
// memory overlap across a whole level rather than only among siblings, which
// matters most when few transitions per node are followed. The keys found
// are put in ascending order at the end; as every key is spelled by one path
// only, that is the order of the depth-first walk.
//
// The walk keeps every level and the path to every node entered, so it gives
// up, having produced nothing, once it would list more than `kMaxListed`
// transitions or enter more than `budget` nodes: the caller then takes the
// depth-first walk, which answers the same (and is cut at the same place).
template <class Cursor, class Feed, class Accept, class Narrow>
bool TermMap::walk_levels(Cursor start, Feed feed, Accept accept, Narrow narrow, uint64_t budget,
                          absl::FunctionRef<void(std::string_view, uint64_t)> emit) const {
  static constexpr size_t kMaxListed = size_t{1} << 16;
  struct Listed {
    Child<Cursor> child;
    uint32_t parent;  // index in `path` of the node the transition leaves
  };
  struct Step {
    uint32_t parent;  // UINT32_MAX at the root
    uint8_t input;
  };
  struct Found {
    uint32_t node;  // index in `path`
    uint64_t value;
    std::string key;
  };
  std::vector<Listed> level, next;
  std::vector<Step> path;  // every node entered
  std::vector<Found> found;
  // Room for a typical search, so that few of them grow these step by step:
  // a search at two edits over a million words enters some five thousand
  // nodes, up to two thousand of them on one level.
  level.reserve(2048);
  next.reserve(2048);
  path.reserve(8192);
  size_t listed = 0;
  Node node;
  if (!read_node(root_, &node)) return true;
  path.push_back(Step{UINT32_MAX, 0});
  if (node.final && accept(start)) found.push_back(Found{0, final_output(node), {}});
  uint32_t from = 0;
  auto push = [&](const Child<Cursor>& c) {
    if (listed++ < kMaxListed) next.push_back(Listed{c, from});
  };
  expand(node, 0, start, feed, narrow, push);
  while (!next.empty()) {
    if (listed > kMaxListed) return false;
    level.swap(next);
    next.clear();
    for (const Listed& l : level) {
      if (!read_node(l.child.target, &node)) continue;
      if (path.size() > budget) return false;  // the depth-first walk stops before this node
      from = static_cast<uint32_t>(path.size());
      path.push_back(Step{l.parent, l.child.input});
      if (node.final && accept(l.child.cursor)) found.push_back(Found{from, l.child.sum + final_output(node), {}});
      expand(node, l.child.sum, l.child.cursor, feed, narrow, push);
    }
    if (listed > kMaxListed) return false;
  }
  for (Found& f : found) {
    for (uint32_t i = f.node; i != 0; i = path[i].parent) f.key.push_back(static_cast<char>(path[i].input));
    std::reverse(f.key.begin(), f.key.end());
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.key < b.key; });
  for (const Found& f : found) emit(f.key, f.value);
  return true;
}

// The number of the general node's transition on `byte`, if any.
inline std::optional<uint32_t> TermMap::find_input(const Node& node, uint8_t byte) const {
  if (node.has_index) {
    const uint32_t i = data_[node.index_pos + byte];
    if (i >= node.n || data_[node.inputs_pos + (node.n - 1 - i)] != byte) return std::nullopt;
    return i;
  }
#if defined(__SSE2__)
  // Most nodes have few transitions: their inputs are compared at once. The
  // 16 bytes read end with the last input, so they lie on the cache lines a
  // walk fetched ahead for the node, and begin inside the image, as every
  // node lies after the 16-byte header.
  if (node.n <= 16) {
    const uint8_t* end = data_ + node.inputs_pos + node.n;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
    const uint32_t hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(byte))))) >>
                          (16 - node.n);
    if (hits == 0) return std::nullopt;
    return node.n - 1 - static_cast<uint32_t>(std::countr_zero(hits));
  }
#endif
  const void* hit = std::memchr(data_ + node.inputs_pos, byte, node.n);
  if (hit == nullptr) return std::nullopt;
  return node.n - 1 - static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - (data_ + node.inputs_pos));
}

namespace {

uint64_t saturating_product(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

void TermMap::search(const LevenshteinAutomaton& automaton,
                     absl::FunctionRef<void(std::string_view, uint64_t)> emit) const {
  // A sound image has no node off the path of a key, so the walk enters at
  // most key_count * max_key_bytes nodes; a damaged image that would make it
  // go further (a shared sub-graph spelling vast numbers of keys) is cut.
  const uint64_t budget = saturating_product(key_count_ + 1, automaton.max_key_bytes() + 1);
  Utf8Cursor start{};
  start.state = automaton.start();
  auto step = [&automaton](const Utf8Cursor& in, uint8_t b, Utf8Cursor* out) { return feed(automaton, in, b, out); };
  auto accept = [&automaton](const Utf8Cursor& c) { return c.need == 0 && automaton.accepting(c.state); };
  auto narrow = [&automaton](const Utf8Cursor& c, std::span<const uint8_t>* only) {
    return c.need == 0 && automaton.first_bytes(c.state, only);
  };
  if (!walk_levels(start, step, accept, narrow, budget, emit)) walk(start, step, accept, narrow, budget, emit);
}

void TermMap::for_each(absl::FunctionRef<void(std::string_view, uint64_t)> emit) const {
  // No key of a sound image is longer than the number of node bytes.
  const uint64_t budget = saturating_product(key_count_ + 1, nodes_end_ + 1);
  struct None {};
  walk(
      None{}, [](None, uint8_t, None*) { return true; }, [](None) { return true; },
      [](None, std::span<const uint8_t>*) { return false; }, budget, emit);
}

}  // namespace morvane::search::term_map
