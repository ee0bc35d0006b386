/*
 * Holds a graph's edges in memory as two mirrored adjacency indexes, with metadata and attribute
 * values kept apart and joined to an entry by its meta index. A link names the type, stores any
 * values, then pushes both entries last. AdjIndex reads loaded lists through a sorted slot table
 * and keeps newly written ones in pooled blocks. Between begin_undo and end_undo, changes are
 * recorded so that rollback_undo can replay them backwards.
 */
#include "storage/edgestore.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/errors.h"
#include "common/file.h"
#include "common/hash_tables.h"

namespace morvane::storage::edgestore {

// ---- EdgeColumn --------------------------------------------------------------

double EdgeColumn::raw(uint32_t meta_idx) const {
  return meta_idx < values.size() ? values[meta_idx] : std::nan("");
}

std::optional<json::Value> EdgeColumn::at(uint32_t meta_idx) const {
  // A column is only as long as the highest meta index written to it, so later edges lacking the
  // attribute lie past its end.
  if (meta_idx >= values.size()) return std::nullopt;
  const double v = values[meta_idx];
  if (std::isnan(v)) return std::nullopt;
  // The column decides, not the value: a number 3 written into a boolean column reads back as
  // true.
  if (is_bool) return json::Value(v != 0);
  // JSON has no infinity, so such a value reads as absent.
  if (std::isinf(v)) return std::nullopt;
  return column_number(v);
}

json::Value column_number(double v) {
  // Below 2^53 a double holds every integer exactly. The bound also keeps the casts in range and
  // turns infinities away.
  constexpr double kTwo53 = 9007199254740992.0;
  if (std::trunc(v) == v && std::fabs(v) < kTwo53) {
    if (v >= 0) return json::Value(static_cast<uint64_t>(v));
    return json::Value(static_cast<long long>(v));
  }
  return json::Value(v);
}

// ---- MetaStore ---------------------------------------------------------------

struct MetaStore::FileState {
  File file;
  // May cover less than `end`, as texts are added after the last remap.
  mmap::MmapView map;
  // Start of each text; text i ends where text i+1 starts, the last at `end`.
  std::vector<uint64_t> offsets;
  uint64_t end = 0;
};

// Defined here because destroying the unique_ptr needs the complete FileState, which the header
// only declares.
MetaStore::MetaStore() = default;
MetaStore::MetaStore(MetaStore&&) noexcept = default;
MetaStore& MetaStore::operator=(MetaStore&&) noexcept = default;
MetaStore::~MetaStore() = default;

MetaStore MetaStore::open_file(const std::string& dir) {
  MetaStore m;
  m.kind_ = Kind::File;
  m.file_ = std::make_unique<FileState>();
  // The texts of earlier opens are never referenced again: start empty so the
  // file does not grow by a full copy of the metadata at every open.
  m.file_->file = File::create(join_path(dir, "edge_meta.bin"));
  return m;
}

size_t MetaStore::size() const {
  return kind_ == Kind::Memory ? values_.size() : file_->offsets.size();
}

uint64_t MetaStore::end() const { return kind_ == Kind::File ? file_->end : 0; }

uint32_t MetaStore::store(const json::Value& value) {
  // The limit keeps the top bit of every index clear, so none can be mistaken for kNoMeta.
  if (size() >= kMaxMetaCount) {
    throw Error("too many edge metadata values in one session (limit " + std::to_string(kMaxMetaCount) + ")");
  }
  if (kind_ == Kind::Memory) {
    values_.push_back(value);
    return static_cast<uint32_t>(values_.size() - 1);
  }
  FileState& f = *file_;
  const std::string text = json::to_string(value);
  try {
    f.file.pwrite_all(text, f.end);
  } catch (const Error&) {
    // Neither `offsets` nor `end` has changed yet, so the failed text has no index.
    throw FatalError("morvane: edge meta disk write failed");
  }
  // Recorded only once the bytes are written. Texts of 5 and 7 bytes get offsets 0 and 5 and leave
  // `end` at 12.
  f.offsets.push_back(f.end);
  f.end += text.size();
  return static_cast<uint32_t>(f.offsets.size() - 1);
}

std::optional<json::Value> MetaStore::get(uint32_t meta_idx) const {
  if (meta_idx & 0x80000000u) return std::nullopt;
  if (kind_ == Kind::Memory) {
    if (meta_idx >= values_.size()) return std::nullopt;
    return values_[meta_idx];
  }
  const FileState& f = *file_;
  if (meta_idx >= f.offsets.size()) return std::nullopt;
  const uint64_t off = f.offsets[meta_idx];
  const uint64_t stop = meta_idx + 1 < f.offsets.size() ? f.offsets[meta_idx + 1] : f.end;
  const uint64_t len = stop - off;
  if (len == 0) return std::nullopt;
  // Declared outside the branch because `text` may point into it until the parse is done.
  std::string buf;
  std::string_view text;
  // The mapping serves only texts it covers whole; newer ones are read from the file.
  if (stop <= f.map.size()) {
    text = f.map.view().substr(off, len);
  } else {
    buf.resize(len);
    try {
      if (f.file.pread(buf.data(), len, off) != len) return std::nullopt;
    } catch (const Error&) {
      return std::nullopt;
    }
    text = buf;
  }
  try {
    return json::parse(text);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// Affects speed only: get() falls back to file reads for whatever the mapping does not cover.
void MetaStore::remap() {
  if (kind_ != Kind::File) return;
  FileState& f = *file_;
  // A mapping of length zero is not possible.
  if (f.end == 0) {
    f.map = mmap::MmapView();
    return;
  }
  if (f.map.size() >= f.end) return;
  try {
    f.map = mmap::MmapView::map(f.file, static_cast<size_t>(f.end));
  } catch (const Error&) {
    f.map = mmap::MmapView();
  }
}

// ---- AdjIndex ------------------------------------------------------------------

namespace {
// Lists of up to 2^kPoolClasses-1 entries live in the pool; longer ones get
// their own heap block.
constexpr unsigned kPoolClasses = 11;
// The largest pooled block has 1024 entries of 24 bytes, 24 KiB, so a fresh slab can serve every
// class.
constexpr size_t kSlabBytes = size_t{1} << 20;
// The slabs after the first: tables of huge pages (HugePageAllocator), so
// that a walk's scattered reads of lists find their address translations.
constexpr size_t kLaterSlabBytes = size_t{2} << 20;

// Frees a slab: the first from the heap (bytes 0), the later ones mapped.
struct SlabFree {
  size_t bytes = 0;
  void operator()(char* p) const noexcept {
    if (bytes == 0)
      delete[] p;
    else
      HugePageAllocator<char>().deallocate(p, bytes);
  }
};
}  // namespace

// Blocks of 2^c entries, c < kPoolClasses, cut from slabs of 1 MiB, then of
// 2 MiB; a freed block goes on its class's free list, threaded through its
// first bytes.
struct AdjIndex::Pool {
  std::vector<std::unique_ptr<char, SlabFree>> slabs;
  // `next` and `left` describe the uncut tail of the newest slab.
  char* next = nullptr;
  size_t left = 0;
  void* free_blocks[kPoolClasses] = {};

  // Hands out a block for 2^c entries, preferring a freed one of the same class. Its contents are
  // not initialised.
  void* take(unsigned c) {
    if (void* b = free_blocks[c]) {
      free_blocks[c] = *static_cast<void**>(b);
      return b;
    }
    const size_t bytes = sizeof(AdjEntry) << c;
    // The old slab's tail is given up here; it is always smaller than the block asked for.
    if (left < bytes) {
      // A small graph's lists take a part of one slab from the heap, of
      // which only the pages written are ever made present.
      const size_t size = slabs.empty() ? kSlabBytes : kLaterSlabBytes;
      std::unique_ptr<char, SlabFree> slab(slabs.empty() ? new char[size] : HugePageAllocator<char>().allocate(size),
                                           SlabFree{slabs.empty() ? 0 : size});
      // `slab` still owns the memory if the vector fails to grow, and `next` and `left` change
      // only after that.
      slabs.push_back(std::move(slab));
      next = slabs.back().get();
      left = size;
    }
    void* b = next;
    next += bytes;
    left -= bytes;
    return b;
  }
  // Overwrites the start of the block with the link, so entries still wanted must be copied out
  // before the call.
  void give(void* b, unsigned c) {
    *static_cast<void**>(b) = free_blocks[c];
    free_blocks[c] = b;
  }
};

AdjIndex::AdjIndex() = default;
AdjIndex::AdjIndex(AdjIndex&& other) noexcept { *this = std::move(other); }

AdjIndex& AdjIndex::operator=(AdjIndex&& other) noexcept {
  if (this != &other) {
    // Must come first: the long lists can be reached only through the tables about to be replaced.
    release_all();
    // Loaded lists point into rows_, so slots and rows must move together; moving the vector hands
    // its buffer over and the pointers stay right. The source is left as an empty index.
    slots_ = std::exchange(other.slots_, {});
    dir_ = std::exchange(other.dir_, {});
    shift_ = std::exchange(other.shift_, 64);
    rows_ = std::exchange(other.rows_, {});
    others_ = std::exchange(other.others_, {});
    pool_ = std::move(other.pool_);
    lists_ = std::exchange(other.lists_, 0);
    entries_ = std::exchange(other.entries_, 0);
  }
  return *this;
}
AdjIndex::~AdjIndex() { release_all(); }

// Leaves the freed pointers in the tables, so the caller must overwrite or destroy them next.
void AdjIndex::release_all() {
  // Pool blocks go with their slabs; only the long lists have blocks of their own.
  for (Slot& s : slots_) {
    // True from capacity 2048 up. A loaded range has capacity 0 and is skipped, as rows_ owns its
    // memory.
    if (s.list.cap_ >> kPoolClasses) std::free(s.list.p_);
  }
  for (auto& [id, l] : others_) {
    if (l.cap_ >> kPoolClasses) std::free(l.p_);
  }
}

// Returns the block to where it came from, by capacity: heap, pool, or nowhere for a loaded range.
// Capacity 8, for instance, goes back to class 3.
void AdjIndex::release(AdjList& l) {
  if (l.cap_ >> kPoolClasses) {
    std::free(l.p_);
  } else if (l.cap_ != 0) {
    pool_->give(l.p_, static_cast<unsigned>(std::countr_zero(l.cap_)));
  }
  l.p_ = nullptr;
  l.n_ = 0;
  l.cap_ = 0;
}

// Moves the list to a block with room for one more entry. A full block of 4 becomes 8; a loaded
// range of 5 also gets 8, since bit_ceil(6) is 8. Whatever can throw runs before the list is
// touched.
void AdjIndex::grow(AdjList& l) {
  // At 2^31 entries the next power of two would no longer fit in 32 bits.
  if (l.n_ >= (uint32_t{1} << 31)) throw Error("too many edges on one node");
  const uint32_t cap = std::bit_ceil(l.n_ + 1);
  AdjEntry* p;
  if (cap >> kPoolClasses) {
    p = static_cast<AdjEntry*>(std::malloc(size_t{cap} * sizeof(AdjEntry)));
    if (p == nullptr) throw std::bad_alloc();
  } else {
    if (!pool_) pool_ = std::make_unique<Pool>();
    p = static_cast<AdjEntry*>(pool_->take(static_cast<unsigned>(std::countr_zero(cap))));
  }
  // The copy must precede release(), which may write a free-list link over the old entries. The
  // count is saved because release() clears it.
  if (l.n_ != 0) std::memcpy(p, l.p_, size_t{l.n_} * sizeof(AdjEntry));
  const uint32_t n = l.n_;
  release(l);
  l.p_ = p;
  l.n_ = n;
  l.cap_ = cap;
}


// Unlike find(), can return an empty list, because an emptied loaded list keeps its slot. Callers
// check for that.
AdjList* AdjIndex::find_mut(uint64_t id) {
  if (const size_t s = slot_of(id); s != kNoSlot) return &slots_[s].list;
  auto it = others_.find(id);
  return it == others_.end() ? nullptr : &it->second;
}

void AdjIndex::push(uint64_t id, const AdjEntry& e) {
  const size_t s = slot_of(id);
  AdjList* l = s != kNoSlot ? &slots_[s].list : &others_[id];
  // Capacity 0 also marks a loaded range. It must be copied out before it grows, or the new entry
  // would land on the next node's rows.
  if (l->n_ == l->cap_ || l->cap_ == 0) {
    try {
      grow(*l);
    } catch (...) {
      // No empty list is left behind among the written ones.
      if (s == kNoSlot && l->n_ == 0) others_.erase(id);
      throw;
    }
  }
  // Counted after grow(), so a failed allocation leaves both totals right.
  if (l->n_ == 0) ++lists_;
  l->p_[l->n_++] = e;
  ++entries_;
}

// Expects the list's count to be lowered already. The list may be erased here, so `l` must not be
// used afterwards.
void AdjIndex::note_removed(uint64_t id, AdjList& l, size_t gone) {
  entries_ -= gone;
  // With nothing removed, an already empty list must not be counted out a second time.
  if (gone == 0 || !l.empty()) return;
  --lists_;
  release(l);
  // An emptied slot stays where it is, since dir_ refers to slots by position.
  if (slot_of(id) == kNoSlot) others_.erase(id);
}

std::vector<AdjEntry> AdjIndex::take(uint64_t id) {
  AdjList* l = find_mut(id);
  if (l == nullptr || l->empty()) return {};
  // Copied first, because note_removed() releases the block.
  std::vector<AdjEntry> out(l->begin(), l->end());
  const size_t n = l->size();
  l->n_ = 0;
  note_removed(id, *l, n);
  return out;
}

void AdjIndex::pop_back(uint64_t id) {
  AdjList* l = find_mut(id);
  if (l == nullptr || l->empty()) return;
  --l->n_;
  note_removed(id, *l, 1);
}

// `entries` must not point into this node's own list, whose block is freed before the pushes read
// them.
void AdjIndex::assign(uint64_t id, std::span<const AdjEntry> entries) {
  erase_if(id, [](const AdjEntry&) { return true; });
  for (const AdjEntry& e : entries) push(id, e);
}

void AdjIndex::load(std::vector<uint64_t> ids, std::vector<uint64_t> starts, Rows rows) {
  bool ascending = true;
  for (size_t k = 1; k < ids.size() && ascending; ++k) ascending = ids[k - 1] < ids[k];
  // Slots emptied since an earlier load also rule out the fast path. The size limit is there
  // because dir_ stores slot positions in 32 bits.
  if (!empty() || !slots_.empty() || !ascending || ids.size() >= UINT32_MAX) {
    // Not the fresh index of an open: the lists join the ones there.
    for (size_t k = 0; k < ids.size(); ++k) {
      for (uint64_t r = starts[k]; r < starts[k + 1]; ++r) push(ids[k], rows[r]);
    }
    return;
  }
  rows_ = std::move(rows);
  slots_.reserve(ids.size());
  for (size_t k = 0; k < ids.size(); ++k) {
    const uint64_t n = starts[k + 1] - starts[k];
    // With starts 0, 2, 2, 5 the second node gets no slot; the others get 2 and 3 entries.
    if (n == 0) continue;
    if (n > UINT32_MAX) throw Error("too many edges on one node");
    Slot& slot = slots_.emplace_back();
    slot.id = ids[k];
    // cap_ stays 0, which marks the memory as belonging to rows_.
    slot.list.p_ = rows_.data() + starts[k];
    slot.list.n_ = static_cast<uint32_t>(n);
    entries_ += n;
  }
  lists_ = slots_.size();
  if (slots_.empty()) {
    rows_ = {};
    return;
  }
  // About one slot per directory entry: the ids are hashes, spread evenly.
  const unsigned bits = std::max(1u, static_cast<unsigned>(std::bit_width(slots_.size() - 1)));
  // Five slots give 3 bits, so the shift is 61 and dir_ has 9 entries. A single slot still gets 1
  // bit, as shifting a 64-bit id by 64 is undefined.
  shift_ = 64 - bits;
  // The extra entry lets slot_of() read dir_[b + 1] for the last bucket too.
  dir_.assign((size_t{1} << bits) + 1, 0);
  size_t s = 0;
  // One pass suffices because ids and buckets both ascend. No id reaches the final bucket number,
  // so the last entry equals the slot count.
  for (size_t b = 0; b < dir_.size(); ++b) {
    while (s < slots_.size() && (slots_[s].id >> shift_) < b) ++s;
    dir_[b] = static_cast<uint32_t>(s);
  }
}

// Only the hash table shrinks; slots, rows and pool slabs keep their memory.
void AdjIndex::shrink() { shrink_table(others_); }

AdjIndex::const_iterator AdjIndex::begin() const {
  const_iterator it;
  it.ix_ = this;
  it.slot_ = 0;
  // Set from the start, so that stepping past the last slot continues here without further work.
  it.it_ = others_.begin();
  it.settle();
  return it;
}

AdjIndex::const_iterator AdjIndex::end() const {
  const_iterator it;
  it.ix_ = this;
  it.slot_ = slots_.size();
  it.it_ = others_.end();
  return it;
}

// Only slots need skipping: a list in others_ is erased when it empties.
void AdjIndex::const_iterator::settle() {
  while (slot_ < ix_->slots_.size() && ix_->slots_[slot_].list.empty()) ++slot_;
}

AdjIndex::const_iterator& AdjIndex::const_iterator::operator++() {
  if (slot_ < ix_->slots_.size()) {
    ++slot_;
    settle();
  } else {
    ++it_;
  }
  return *this;
}

AdjIndex::const_iterator::value_type AdjIndex::const_iterator::operator*() const {
  if (slot_ < ix_->slots_.size()) return {ix_->slots_[slot_].id, ix_->slots_[slot_].list};
  return {it_->first, it_->second};
}

// ---- EdgeStore ---------------------------------------------------------------

// What the changes since begin_undo overwrote, in the order they were made.
// A push is the common change and takes back by itself (its entries are the
// last of their lists), so pushes are kept apart in a compact list; every
// other record notes how many pushes came before it.
struct EdgeStore::Undo {
  // The two ids are enough, as undoing a push just drops the last entry of each list.
  struct Pushed {
    uint64_t from, to;
  };
  enum class Kind : uint8_t {
    kList,      // `id`'s list in one direction (`rev`) was `entries`
    kTypeName,  // type `id` was named `name`, or had no name (!`named`)
    kColumn,    // type `id` got its attribute column `name`
  };
  struct Record {
    size_t pushes;
    Kind kind;
    // For kList, whether the list is the reverse one; for kTypeName, whether a name existed.
    // kColumn does not use it.
    bool rev_or_named;
    uint64_t id;
    std::string name;
    std::vector<AdjEntry> entries;
  };
  std::vector<Pushed> pushes;
  std::vector<Record> records;

  // Called before the change it describes. If that change then throws, rolling back the record
  // merely restores what is already there.
  void add(Kind kind, bool flag, uint64_t id, std::string name, std::vector<AdjEntry> entries = {}) {
    records.emplace_back(Record{pushes.size(), kind, flag, id, std::move(name), std::move(entries)});
  }
};

EdgeStore::EdgeStore() = default;
EdgeStore::EdgeStore(EdgeStore&&) noexcept = default;
EdgeStore& EdgeStore::operator=(EdgeStore&&) noexcept = default;
EdgeStore::~EdgeStore() = default;

// Discards any records already held, so undo scopes do not nest.
void EdgeStore::begin_undo() { undo_ = std::make_unique<Undo>(); }

void EdgeStore::end_undo() { undo_.reset(); }

// Copies the whole list. A node without one is recorded with no entries, and assigning those back
// leaves it without a list.
void EdgeStore::keep_list(bool rev_list, uint64_t id) {
  if (!undo_) return;
  const AdjList* l = (rev_list ? rev : fwd).find(id);
  std::vector<AdjEntry> entries;
  if (l != nullptr) entries.assign(l->begin(), l->end());
  undo_->add(Undo::Kind::kList, rev_list, id, {}, std::move(entries));
}

void EdgeStore::rollback_undo() {
  // Taking the records out also ends recording, so a second call does nothing.
  std::unique_ptr<Undo> undo = std::move(undo_);
  if (!undo) return;
  // Popping is right only when each list again ends with the pushed entry, so later list changes
  // must be restored first.
  auto unpush = [&](size_t down_to) {
    while (undo->pushes.size() > down_to) {
      const Undo::Pushed p = undo->pushes.back();
      undo->pushes.pop_back();
      rev.pop_back(p.to);
      fwd.pop_back(p.from);
    }
  };
  for (auto r = undo->records.rbegin(); r != undo->records.rend(); ++r) {
    // After two pushes, an unlink and a third push, the unlink's records hold 2: the third push is
    // popped, the lists are restored, and the first two go at the end.
    unpush(r->pushes);
    switch (r->kind) {
      case Undo::Kind::kList:
        (r->rev_or_named ? rev : fwd).assign(r->id, r->entries);
        break;
      case Undo::Kind::kTypeName:
        if (r->rev_or_named) {
          type_names.insert_or_assign(r->id, std::move(r->name));
        } else {
          type_names.erase(r->id);
        }
        break;
      case Undo::Kind::kColumn:
        if (auto t = columns.find(r->id); t != columns.end()) {
          t->second.erase(r->name);
          // A type whose last column goes loses its map entry as well.
          if (t->second.empty()) columns.erase(t);
        }
        break;
    }
  }
  // Takes back the pushes made before the first record.
  unpush(0);
}

EdgeStore EdgeStore::open_compact(const std::string& dir) {
  EdgeStore s;
  s.meta = MetaStore::open_file(dir);
  return s;
}

void EdgeStore::set_type_name(uint64_t edge_type, std::string_view name) {
  auto it = type_names.find(edge_type);
  if (it == type_names.end()) {
    if (undo_) undo_->add(Undo::Kind::kTypeName, false, edge_type, {});
    // Reached once per type; linking again under the same name changes and records nothing.
    type_names.emplace(edge_type, std::string(name));
  } else if (it->second != name) {
    if (undo_) undo_->add(Undo::Kind::kTypeName, true, edge_type, it->second);
    it->second.assign(name);
  }
}

void EdgeStore::push(uint64_t from, uint64_t to, uint64_t edge_type, uint32_t m) {
  fwd.push(from, AdjEntry{to, edge_type, m});
  try {
    rev.push(to, AdjEntry{from, edge_type, m});
  } catch (...) {
    // An edge is both of its entries or neither.
    fwd.pop_back(from);
    throw;
  }
  // Noted only once both entries exist, so rollback never pops an edge that was not added.
  if (undo_) undo_->pushes.push_back({from, to});
}

void EdgeStore::link(uint64_t from, uint64_t to, uint64_t edge_type, std::string_view type_name) {
  set_type_name(edge_type, type_name);
  push(from, to, edge_type, kNoMeta);
}

void EdgeStore::link_meta(uint64_t from, uint64_t to, uint64_t edge_type, std::string_view type_name,
                          const json::Value& value) {
  set_type_name(edge_type, type_name);
  const uint32_t m = meta.store(value);
  push(from, to, edge_type, m);
}

void EdgeStore::link_with_attrs(uint64_t from, uint64_t to, uint64_t edge_type, std::string_view type_name,
                                const std::vector<std::pair<std::string, ColVal>>& attrs, const json::Value* value) {
  set_type_name(edge_type, type_name);
  push(from, to, edge_type, store_attrs(edge_type, attrs, value));
}

void EdgeStore::link_stored(uint64_t from, uint64_t to, uint64_t edge_type, std::string_view type_name,
                            uint32_t meta_idx) {
  set_type_name(edge_type, type_name);
  push(from, to, edge_type, meta_idx);
}

// Gives the edge a fresh meta index and writes its attributes at that position in the type's
// columns.
uint32_t EdgeStore::store_attrs(uint64_t edge_type, const std::vector<std::pair<std::string, ColVal>>& attrs,
                                const json::Value* value, std::span<EdgeColumn* const> found) {
  // Columns are addressed by meta index, so an edge with attributes alone still needs one; a
  // stored null reserves it.
  const uint32_t m = value != nullptr ? meta.store(*value) : meta.store(json::Value(nullptr));
  auto put = [m](EdgeColumn& column, const ColVal& v) {
    auto& vals = column.values;
    // Edges skipped since the last write are filled with NaN: a column of 3 values written at
    // index 6 grows to 7, with 3 to 5 absent.
    if (m >= vals.size()) vals.resize(size_t{m} + 1, std::nan(""));
    vals[m] = v.as_f64();
  };
  // The columns found first: making a new column below may move the others.
  for (size_t i = 0; i < found.size(); ++i) {
    // found[i] belongs to attrs[i], so `found` must not be longer than `attrs`. It may be shorter;
    // the rest are looked up by name below.
    if (found[i] != nullptr) put(*found[i], attrs[i].second);
  }
  if (!attrs.empty()) {
    TypeColumns& cols = columns[edge_type];
    for (size_t i = 0; i < attrs.size(); ++i) {
      if (i < found.size() && found[i] != nullptr) continue;
      const auto& [name, v] = attrs[i];
      auto it = cols.find(name);
      if (it == cols.end()) {
        // Only new columns are recorded. A value put into an existing one sits at a fresh index,
        // which no edge uses after a rollback.
        if (undo_) undo_->add(Undo::Kind::kColumn, false, edge_type, name);
        it = cols.emplace(name, EdgeColumn{}).first;
        it->second.is_bool = v.is_bool();
      }
      put(it->second, v);
    }
  }
  return m;
}

void EdgeStore::unlink(uint64_t from, uint64_t to, uint64_t edge_type) {
  // Both lists are saved before either changes, since erasing can remove entries from the middle,
  // where a pop could not restore them.
  keep_list(false, from);
  keep_list(true, to);
  fwd.erase_if(from, [&](const AdjEntry& e) { return e.peer == to && e.edge_type == edge_type; });
  rev.erase_if(to, [&](const AdjEntry& e) { return e.peer == from && e.edge_type == edge_type; });
}

// Each of the node's own lists names the peers whose opposite lists mention it, so only those are
// visited, not the whole index. take() returns a copy, which keeps the walk valid while the index
// changes.
void EdgeStore::remove_node(uint64_t node) {
  auto drop_from = [&](bool rev_list, const std::vector<AdjEntry>& list) {
    AdjIndex& index = rev_list ? rev : fwd;
    for (const AdjEntry& e : list) {
      keep_list(rev_list, e.peer);
      index.erase_if(e.peer, [node](const AdjEntry& x) { return x.peer == node; });
    }
  };
  keep_list(false, node);
  drop_from(true, fwd.take(node));
  // A self-loop has already been dropped from this list by the first pass, which saved the fuller
  // list beforehand. Rollback runs backwards and so ends with the fuller one.
  keep_list(true, node);
  drop_from(false, rev.take(node));
}

std::optional<json::Value> EdgeStore::edge_meta(const AdjEntry& e) const { return meta.get(e.meta_idx); }

// The pointer holds only until a column or type is added or removed, as the hash maps may move
// their values.
const EdgeColumn* EdgeStore::edge_column(uint64_t edge_type, std::string_view name) const {
  auto t = columns.find(edge_type);
  if (t == columns.end()) return nullptr;
  auto c = t->second.find(name);
  return c == t->second.end() ? nullptr : &c->second;
}

std::vector<std::pair<std::string_view, const EdgeColumn*>> EdgeStore::columns_for_type(uint64_t edge_type) const {
  std::vector<std::pair<std::string_view, const EdgeColumn*>> out;
  auto t = columns.find(edge_type);
  if (t == columns.end()) return out;
  out.reserve(t->second.size());
  for (const auto& [name, col] : t->second) out.emplace_back(name, &col);
  return out;
}

std::vector<std::pair<std::string, json::Value>> EdgeStore::edge_cols(const AdjEntry& e) const {
  std::vector<std::pair<std::string, json::Value>> out;
  auto t = columns.find(e.edge_type);
  if (t == columns.end()) return out;
  for (const auto& [name, col] : t->second) {
    // kNoMeta lies past the end of every column, so an edge without a meta index yields nothing.
    if (auto v = col.at(e.meta_idx)) out.emplace_back(name, std::move(*v));
  }
  return out;
}

// The span points into the index's memory. Changing this node's forward list may move, shift or
// free the entries; pushes to other nodes leave them in place.
std::span<const AdjEntry> EdgeStore::out_edges(uint64_t node) const {
  const AdjList* l = fwd.find(node);
  return l == nullptr ? std::span<const AdjEntry>() : std::span<const AdjEntry>(*l);
}

std::span<const AdjEntry> EdgeStore::in_edges(uint64_t node) const {
  const AdjList* l = rev.find(node);
  return l == nullptr ? std::span<const AdjEntry>() : std::span<const AdjEntry>(*l);
}

size_t EdgeStore::edge_count() const { return fwd.entry_count(); }

}  // namespace morvane::storage::edgestore
