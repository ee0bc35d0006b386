/*
 * Finds documents that may match a LIKE or ILIKE pattern by intersecting per-trigram bitmaps of
 * document ordinals, and keeps such indexes in one binary file. An ordinal is a position in
 * doc_ids_, which only grows, so bitmaps stay valid when a document leaves: replace_doc records
 * its ordinal in left_ and ilike skips it. build gathers ordinals in blocks, while insert_doc and
 * replace_doc change single bits. Saving runs from save_gin_file through write_gin_registry to
 * write_binary; loading takes the reverse path, and one failing record makes the whole load return
 * nullopt.
 */
#include "text_index/gin.h"

#include <algorithm>
#include <cstring>

#include "common/errors.h"
#include "common/file.h"
#include "common/utf8.h"
#include "text_index/trigram.h"

namespace morvane::text_index::gin {
namespace {

IoError end_of_data() { return IoError("failed to fill whole buffer"); }

// Deserializes one bitmap of ordinals below `ordinals` and returns a fresh
// copy built from its values. The bytes come from a file, so nothing of the
// deserialized structure is trusted beyond iterating it: the size is checked
// before CRoaring reads anything (it reports truncation on stderr), values
// must rise strictly, and values at or above `ordinals` (which a query would
// skip) are dropped, which also bounds the work by the document count.
RoaringPtr read_bitmap(std::span<const std::uint8_t> bytes, std::uint64_t ordinals) {
  const char* buf = reinterpret_cast<const char*>(bytes.data());
  // The size must match exactly: a bitmap that ends early and one followed by spare bytes are both
  // refused.
  if (bytes.size() < 4 || roaring_bitmap_portable_deserialize_size(buf, bytes.size()) != bytes.size()) {
    throw IoError("gin.bin bitmap does not deserialize");
  }
  RoaringPtr raw(roaring_bitmap_portable_deserialize_safe(buf, bytes.size()));
  if (!raw) throw IoError("gin.bin bitmap does not deserialize");
  // roaring_iterate takes a plain function pointer, so the lambda cannot capture and its state
  // travels through the void pointer.
  struct Walk {
    std::vector<std::uint32_t> values;
    std::uint64_t limit;
    bool ordered = true;
  } walk{{}, ordinals};
  roaring_iterate(
      raw.get(),
      [](std::uint32_t v, void* p) {
        Walk& w = *static_cast<Walk*>(p);
        // A repeated or falling value stops the walk at once, and the check after it turns the
        // flag into an IoError.
        if (!w.values.empty() && v <= w.values.back()) {
          w.ordered = false;
          return false;
        }
        // Values rise, so the first one at or above the limit ends the walk without an error. With
        // 3 ordinals, the values 0, 2, 5, 7 leave 0 and 2.
        if (v >= w.limit) return false;
        w.values.push_back(v);
        return true;
      },
      &walk);
  if (!walk.ordered) throw IoError("gin.bin bitmap does not deserialize");
  RoaringPtr clean(roaring_bitmap_of_ptr(walk.values.size(), walk.values.data()));
  roaring_bitmap_run_optimize(clean.get());
  return clean;
}

}  // namespace

// Creates an empty bitmap on first use of a key. The map owns it, but the returned pointer
// survives a rehash, because only the owning pointer moves and not the bitmap itself. It stays
// valid until the key is erased; build depends on this when it keeps the pointer in a Slot.
roaring_bitmap_t* GINIndex::bitmap_for(std::uint32_t key) {
  RoaringPtr& slot = trigrams_[key];
  if (!slot) slot.reset(roaring_bitmap_create());
  return slot.get();
}

GINIndex GINIndex::build(std::string field, std::span<const TextDoc> docs) {
  GINIndex idx;
  idx.field_ = std::move(field);
  // Ordinals only grow, so each key's ordinals arrive in ascending order:
  // gather them per key and hand them to the bitmap in blocks, which is far
  // cheaper than one bitmap insertion per trigram.
  struct Slot {
    std::vector<std::uint32_t> pending;
    std::uint32_t last = UINT32_MAX;  // last ordinal added, to skip repeats
    roaring_bitmap_t* bitmap = nullptr;
  };
  absl::flat_hash_map<std::uint32_t, std::uint32_t> slot_of;  // key -> slot
  std::vector<Slot> slots;
  std::vector<std::uint32_t> slot_keys;
  std::size_t pending = 0;
  // Moves the gathered ordinals of all slots into their bitmaps. The vectors keep their capacity
  // and each slot keeps its last ordinal, so a flush between documents does not disturb the
  // skipping of repeats.
  auto flush = [&] {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (s.pending.empty()) continue;
      if (s.bitmap == nullptr) s.bitmap = idx.bitmap_for(slot_keys[i]);
      roaring_bitmap_add_many(s.bitmap, s.pending.size(), s.pending.data());
      s.pending.clear();
    }
    pending = 0;
  };
  absl::flat_hash_map<std::uint64_t, std::uint32_t> ordinals;
  ordinals.reserve(docs.size());
  for (const auto& [id, text] : docs) {
    // A repeated id finds its first ordinal here. The ids 7, 8, 7 get ordinals 0, 1, 0, and
    // doc_ids_ holds just 7 and 8.
    auto [it, fresh] = ordinals.try_emplace(id, static_cast<std::uint32_t>(idx.doc_ids_.size()));
    if (fresh) idx.doc_ids_.push_back(id);
    const std::uint32_t ord = it->second;
    if (!fresh) flush();  // an earlier ordinal: keep each key's list ascending
    trigram::for_each_trigram_key(text, [&](std::uint32_t key) {
      auto [sit, added] = slot_of.try_emplace(key, static_cast<std::uint32_t>(slots.size()));
      if (added) {
        slots.emplace_back();
        slot_keys.push_back(key);
      }
      Slot& s = slots[sit->second];
      // Ordinals are handled one document at a time, so comparing with the last one is enough to
      // drop a trigram that recurs within a text.
      if (s.last == ord) return;
      s.last = ord;
      s.pending.push_back(ord);
      ++pending;
    });
    ++idx.doc_count_;
    // Bounds the memory held in pending lists: 1 << 22 is 4194304 ordinals of 4 bytes, so about 16
    // MiB of values. The test runs after a whole document, so one long text can overshoot it.
    if (pending >= (1u << 22)) flush();
  }
  // Hands over what is left below the block size; it must come before the bitmaps are optimized
  // and returned.
  flush();
  for (auto& [key, bitmap] : idx.trigrams_) {
    roaring_bitmap_run_optimize(bitmap.get());
    roaring_bitmap_shrink_to_fit(bitmap.get());
  }
  return idx;
}

void GINIndex::insert_doc(std::uint64_t id, std::string_view text) {
  // The ordinal is the position the id is about to take, so it has to be read before the push.
  const std::uint32_t ord = static_cast<std::uint32_t>(doc_ids_.size());
  doc_ids_.push_back(id);
  // While the map has not been made there is nothing to update: ordinal_of later builds it from
  // doc_ids_, which already includes this id.
  if (ordinals_known_) ordinals_.try_emplace(id, ord);
  trigram::for_each_trigram_key(text, [&](std::uint32_t k) { roaring_bitmap_add(bitmap_for(k), ord); });
  ++doc_count_;
}

std::optional<std::uint32_t> GINIndex::ordinal_of(std::uint64_t id) {
  if (!ordinals_known_) {
    ordinals_.reserve(doc_ids_.size());
    // try_emplace keeps the first entry, so an id listed twice resolves to its lowest ordinal, as
    // it does in build.
    for (std::size_t i = 0; i < doc_ids_.size(); ++i) ordinals_.try_emplace(doc_ids_[i], static_cast<std::uint32_t>(i));
    ordinals_known_ = true;
  }
  auto it = ordinals_.find(id);
  if (it == ordinals_.end()) return std::nullopt;
  return it->second;
}

// The old trigrams are taken out before the new ones go in, so a trigram found in both texts ends
// up set. Reversing the two steps would clear it and lose matches.
void GINIndex::replace_doc(std::uint64_t id, const std::optional<std::string>& before,
                           const std::optional<std::string>& after) {
  const std::optional<std::uint32_t> ord = ordinal_of(id);
  if (!ord) {
    if (after) insert_doc(id, *after);
    return;
  }
  // True when the document is currently in the index, that is, its ordinal is not marked as left.
  // A marked document has nothing to remove and must not lower the count a second time.
  const bool had = !left_ || !roaring_bitmap_contains(left_.get(), *ord);
  if (had && before) {
    trigram::for_each_trigram_key(*before, [&](std::uint32_t k) {
      auto it = trigrams_.find(k);
      // A trigram that recurs in the old text may have had its key erased by an earlier step of
      // this same loop.
      if (it == trigrams_.end()) return;
      roaring_bitmap_remove(it->second.get(), *ord);
      // A key no document holds is not in a fresh build either.
      if (roaring_bitmap_is_empty(it->second.get())) trigrams_.erase(it);
    });
  }
  if (after) {
    trigram::for_each_trigram_key(*after, [&](std::uint32_t k) { roaring_bitmap_add(bitmap_for(k), *ord); });
    if (!had) {
      // left_ cannot be null here, because had is false only when left_ exists and contains the
      // ordinal.
      roaring_bitmap_remove(left_.get(), *ord);
      ++doc_count_;
    }
  } else if (had) {
    if (!left_) left_.reset(roaring_bitmap_create());
    roaring_bitmap_add(left_.get(), *ord);
    if (doc_count_ > 0) --doc_count_;
  }
}

std::vector<std::uint64_t> GINIndex::ilike(std::string_view pattern,
                                           std::optional<std::size_t> limit) const {
  std::vector<std::uint64_t> out;
  const std::size_t cap = limit.value_or(SIZE_MAX);
  // The walk at the end appends before it compares with the cap, so a cap of zero has to be
  // answered here.
  if (cap == 0) return out;
  std::vector<std::string> grams = trigram::dedup_trigrams(trigram::extract_pattern_trigrams(pattern));
  // An empty left_ is treated like none, which lets a pattern without trigrams copy a prefix of
  // doc_ids_ instead of testing each ordinal.
  const roaring_bitmap_t* left = left_ && !roaring_bitmap_is_empty(left_.get()) ? left_.get() : nullptr;
  if (grams.empty()) {
    if (left == nullptr) {
      const std::size_t n = std::min(cap, doc_ids_.size());
      out.assign(doc_ids_.begin(), doc_ids_.begin() + static_cast<std::ptrdiff_t>(n));
      return out;
    }
    for (std::size_t ord = 0; ord < doc_ids_.size() && out.size() < cap; ++ord) {
      if (!roaring_bitmap_contains(left, static_cast<std::uint32_t>(ord))) out.push_back(doc_ids_[ord]);
    }
    return out;
  }
  // Every trigram must have a bitmap; intersect the smallest first.
  std::vector<const roaring_bitmap_t*> sets;
  sets.reserve(grams.size());
  for (const std::string& g : grams) {
    auto it = trigrams_.find(trigram::trigram_key(g));
    // No document holds this trigram, so none can match the whole pattern.
    if (it == trigrams_.end()) return out;
    sets.push_back(it->second.get());
  }
  std::vector<std::pair<std::uint64_t, const roaring_bitmap_t*>> by_size;
  for (const roaring_bitmap_t* s : sets) by_size.emplace_back(roaring_bitmap_get_cardinality(s), s);
  std::sort(by_size.begin(), by_size.end());
  // Sorting puts equal pairs side by side, so a bitmap reached through two trigrams is intersected
  // once.
  by_size.erase(std::unique(by_size.begin(), by_size.end()), by_size.end());
  RoaringPtr acc;
  // The result can never outgrow the smallest set: with sizes 5, 40 and 900 it has at most 5
  // ordinals from the start. With a single set this points at the index's own bitmap, which is
  // only read.
  const roaring_bitmap_t* result = by_size[0].second;
  for (std::size_t i = 1; i < by_size.size(); ++i) {
    if (!acc) {
      // The first intersection makes a new bitmap, because working in place would alter the one
      // stored in trigrams_. Later rounds can safely overwrite acc.
      acc.reset(roaring_bitmap_and(result, by_size[i].second));
    } else {
      roaring_bitmap_and_inplace(acc.get(), by_size[i].second);
    }
    result = acc.get();
    if (roaring_bitmap_is_empty(result)) return out;
  }
  struct Walk {
    const std::vector<std::uint64_t>* ids;
    std::vector<std::uint64_t>* out;
    std::size_t cap;
    const roaring_bitmap_t* left;
  } walk{&doc_ids_, &out, cap, left};
  roaring_iterate(
      result,
      [](std::uint32_t ord, void* p) {
        Walk& w = *static_cast<Walk*>(p);
        // Departed ordinals are skipped before the cap is tested, so they do not use up the limit.
        if (ord < w.ids->size() && (w.left == nullptr || !roaring_bitmap_contains(w.left, ord))) {
          w.out->push_back((*w.ids)[ord]);
        }
        return w.out->size() < w.cap;
      },
      &walk);
  return out;
}

void GINIndex::write_binary(ByteSink& out, std::uint32_t version) const {
  // The length is stored in 16 bits; a longer name would be cut and shift everything read after
  // it.
  if (field_.size() > UINT16_MAX) throw IoError("gin.bin field name longer than 65535 bytes");
  put_u16(out, static_cast<std::uint16_t>(field_.size()));
  out.write(field_.data(), field_.size());
  put_u32(out, version);
  put_u64(out, doc_ids_.size());
  for (std::uint64_t id : doc_ids_) put_u64(out, id);
  // Keys in ascending order, so that equal indexes give equal files.
  std::vector<std::uint32_t> keys;
  keys.reserve(trigrams_.size());
  for (const auto& [key, bitmap] : trigrams_) {
    // Empty bitmaps are left out before the keys are counted, so the stored count equals the
    // number of entries that follow.
    if (!roaring_bitmap_is_empty(bitmap.get())) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  put_u32(out, static_cast<std::uint32_t>(keys.size()));
  std::string buf;
  for (std::uint32_t key : keys) {
    const roaring_bitmap_t* b = trigrams_.at(key).get();
    const std::size_t size = roaring_bitmap_portable_size_in_bytes(b);
    if (size > UINT32_MAX) throw IoError("gin.bin bitmap of 4 GiB or more");
    buf.resize(size);
    const std::size_t written = roaring_bitmap_portable_serialize(b, buf.data());
    put_u32(out, key);
    put_u32(out, static_cast<std::uint32_t>(written));
    out.write(buf.data(), written);
  }
}

std::pair<std::string, GINIndex> GINIndex::read_binary(ByteCursor& in, std::uint32_t expected_version) {
  const std::uint16_t name_len = in.u16();
  auto name = in.take(name_len);
  std::string field(reinterpret_cast<const char*>(name.data()), name.size());
  if (!utf8::is_valid(field)) throw IoError("gin.bin field name is not valid UTF-8");
  const std::uint32_t version = in.u32();
  if (version != expected_version) {
    throw IoError("gin.bin version " + std::to_string(version) + " != expected " +
                  std::to_string(expected_version));
  }
  GINIndex idx;
  idx.field_ = field;
  const std::uint64_t n = in.u64();
  // Each id takes 8 bytes, so 100 remaining bytes can hold at most 12. Testing this before the
  // reserve keeps a damaged count from causing a huge allocation.
  if (n > in.remaining() / 8) throw end_of_data();
  idx.doc_ids_.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) idx.doc_ids_.push_back(in.u64());
  idx.doc_count_ = n;
  const std::uint32_t b = in.u32();
  // An entry needs at least 8 bytes, its key and its length, even before the bitmap's own bytes.
  if (b > in.remaining() / 8) throw end_of_data();
  idx.trigrams_.reserve(b);
  for (std::uint32_t i = 0; i < b; ++i) {
    const std::uint32_t key = in.u32();
    const std::uint32_t m = in.u32();
    RoaringPtr bitmap = read_bitmap(in.take(m), n);
    if (roaring_bitmap_is_empty(bitmap.get())) {
      // Erasing also drops a bitmap stored earlier under the same key, so the last entry for a key
      // decides in both branches.
      idx.trigrams_.erase(key);  // an empty set is no set: the key matches nothing
    } else {
      idx.trigrams_[key] = std::move(bitmap);
    }
  }
  return {std::move(field), std::move(idx)};
}

void write_gin_registry(ByteSink& out, const GinRegistry& registry) {
  out.write(kGinMagic.data(), kGinMagic.size());
  put_u32(out, static_cast<std::uint32_t>(registry.size()));
  for (const auto& [field, idx] : registry) idx.write_binary(out, kGinVersion);
}

std::optional<GinRegistry> read_gin_registry(std::span<const std::uint8_t> bytes) {
  // The magic takes 8 bytes and the record count 4, so 12 bytes is the shortest image, one with no
  // records.
  if (bytes.size() <= 11 || std::memcmp(bytes.data(), kGinMagic.data(), kGinMagic.size()) != 0) {
    return std::nullopt;
  }
  ByteCursor in(bytes.subspan(kGinMagic.size()));
  GinRegistry out;
  try {
    const std::uint32_t records = in.u32();
    for (std::uint32_t i = 0; i < records; ++i) {
      auto [field, idx] = GINIndex::read_binary(in, kGinVersion);
      out.insert_or_assign(std::move(field), std::move(idx));
    }
  } catch (const IoError&) {
    // Records parsed before the failure are discarded too, so a caller never gets a partial
    // registry.
    return std::nullopt;
  }
  return out;
}

void save_gin_file(const std::string& dir, const GinRegistry& registry) {
  const std::string tmp = join_path(dir, "gin.bin.tmp");
  File file = File::create_fresh(tmp);
  FileSink sink(file);
  write_gin_registry(sink, registry);
  // The order matters: buffered bytes must reach the file before fsync, and the file must be
  // synced before the rename makes it visible. A throw before the rename leaves the existing
  // gin.bin untouched.
  sink.flush();
  file.fsync();
  file.close();
  rename_path(tmp, join_path(dir, "gin.bin"));
  // Syncing the directory makes the rename itself last through a crash.
  sync_dir(dir);
}

std::optional<GinRegistry> load_gin_file(const std::string& path) {
  std::optional<std::string> bytes;
  try {
    bytes = read_file_if_exists(path);
  } catch (const IoError&) {
    // A failed read gives the same answer as an absent file, so callers cannot tell the two apart.
    return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  return read_gin_registry(
      {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
}

}  // namespace morvane::text_index::gin
