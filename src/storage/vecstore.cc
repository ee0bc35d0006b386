#include "storage/vecstore.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <sys/mman.h>

#include "common/errors.h"
#include "common/file.h"
#include "common/utf8.h"
#include "vector/distance.h"

namespace morvane::storage::vecstore {

namespace {

constexpr std::string_view kPrefix = "vectors_";
constexpr std::string_view kSuffix = ".bin";
constexpr std::string_view kTmpSuffix = ".tmp";
// Compaction writes the temporary file in pieces of whole multiples of
// this size at offsets that are multiples of it: the size of a huge page,
// so that the page cache may keep what it writes in huge pages, which a
// scan's mapping then maps whole.
constexpr size_t kCopyChunk = size_t{2} << 20;

uint64_t load_u64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint16_t load_u16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

size_t record_size(uint16_t n) { return kRecordHeader + size_t{4} * n; }

}  // namespace

std::optional<std::string> file_name_for(std::string_view field) {
  if (field.empty() || field.find('/') != std::string_view::npos || field.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Room for the ".tmp" name that compaction writes first; and a name the
  // directory scan reads back unchanged (it decodes names as UTF-8).
  if (kPrefix.size() + field.size() + kSuffix.size() + kTmpSuffix.size() > kMaxFileName) return std::nullopt;
  if (!utf8::is_valid(field)) return std::nullopt;
  std::string name;
  name.reserve(kPrefix.size() + field.size() + kSuffix.size());
  name.append(kPrefix).append(field).append(kSuffix);
  return name;
}

std::optional<std::string> field_from_file_name(std::string_view name) {
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  return std::string(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

struct VectorStore::FileState {
  // A compaction's temporary file, written and not yet taken.
  struct Compacted {
    absl::flat_hash_map<uint64_t, uint64_t> index;
    uint64_t end = 0;
    uint64_t from = 0;  // the old file's end when this one was written
  };
  File file;
  mmap::MmapView map;
  std::optional<Compacted> compacted;
  std::string dir;
  std::string path;
  absl::flat_hash_map<uint64_t, uint64_t> index;
  uint64_t end = 0;
  // Records in [0, end) that hold a vector, live or not: when there are as
  // many as live vectors, every one of them is live.
  uint64_t records = 0;
  // The roots of the first records while they all have one length, the
  // i-th record's at i: made by the first scan that reads them, and kept
  // until the file is replaced, since records never change.
  mutable std::mutex roots_lock;
  mutable std::vector<float> roots;
  // The first records' halves and slacks (see ScanBatch), made by the first
  // scan that asks for them and kept, as the roots are.
  mutable std::vector<uint16_t, ArenaAllocator<uint16_t>> halves;
  mutable std::vector<float> slack;

  // The record header at `o`, from the mapping or the file; false when it
  // cannot be had.
  bool header(uint64_t o, char* out) const {
    if (o + kRecordHeader <= map.size()) {
      std::memcpy(out, map.view().data() + o, kRecordHeader);
      return true;
    }
    return file.pread(out, kRecordHeader, o) == kRecordHeader;
  }

  void map_prefix(uint64_t len) {
    // Records are appended one at a time, each to be read at once (a graph
    // takes each vector in as it is stored): the mapping reaches twice the
    // file's length ahead, so that a longer file is mostly read through the
    // same mapping, whose pages stay in, rather than a new one per record.
    if (map.extend(static_cast<size_t>(len))) return;
    map = mmap::MmapView();
    if (len == 0) return;
    try {
      const size_t reserve = std::max<size_t>(2 * static_cast<size_t>(len), size_t{1} << 20);
      map = mmap::MmapView::map(file, static_cast<size_t>(len), reserve);
      // Advice only: where the file's pages are read in huge pages, a scan
      // streams through the mapping with the fewest translation misses.
      madvise(const_cast<uint8_t*>(map.data()), map.reserved(), MADV_HUGEPAGE);
    } catch (const Error&) {
      map = mmap::MmapView();
    }
  }
};

VectorStore::VectorStore() = default;
VectorStore::VectorStore(VectorStore&&) noexcept = default;
VectorStore& VectorStore::operator=(VectorStore&&) noexcept = default;
VectorStore::~VectorStore() = default;

VectorStore VectorStore::open_disk(const std::string& dir, std::string_view field) {
  auto name = file_name_for(field);
  // Such a field stays in memory (the snapshot carries memory stores), so
  // neither a write nor the open that moves stores into files can fail on it.
  if (!name) return VectorStore();
  VectorStore s;
  s.kind_ = Kind::File;
  s.file_ = std::make_unique<FileState>();
  FileState& f = *s.file_;
  f.dir = dir;
  f.path = join_path(dir, *name);
  f.file = File::open(f.path, File::kRead | File::kWrite | File::kCreate);
  const uint64_t len = f.file.size();
  f.map_prefix(len);

  uint64_t o = 0;
  char h[kRecordHeader];
  uint16_t first_len = 0;
  bool one_len = true;
  while (o + kRecordHeader <= len) {
    if (!f.header(o, h)) break;
    const uint64_t id = load_u64(h);
    const uint16_t n = load_u16(h + 8);
    const uint64_t next = o + record_size(n);
    if (next > len) break;
    if (n == 0) {
      // An empty vector: the node has none from here on.
      f.index.erase(id);
    } else {
      if (first_len == 0) first_len = n;
      one_len = one_len && n == first_len;
      f.index.insert_or_assign(id, o);
      ++f.records;
    }
    o = next;
  }
  if (o < len) {
    // A cut or unreadable tail: drop it so that records appended from now on
    // are found by the next scan. The mapping must go first, since a view
    // must never outlive the bytes it covers.
    f.map = mmap::MmapView();
    f.file.truncate(o);
    f.map_prefix(o);
  }
  f.end = o;
  if (one_len) {
    if (!f.index.empty()) s.lengths_[first_len] = f.index.size();
  } else {
    // Records of several lengths: the live ones are counted one by one.
    for (const auto& [id, at] : f.index) {
      if (f.header(at, h)) s.count_length(load_u16(h + 8), 1);
    }
  }
  return s;
}

void VectorStore::count_length(size_t n, int delta) {
  if (delta > 0) {
    ++lengths_[n];
    return;
  }
  auto it = lengths_.find(n);
  if (it == lengths_.end()) return;
  if (--it->second == 0) lengths_.erase(it);
}

void VectorStore::uncount(uint64_t id) {
  if (kind_ == Kind::Memory) {
    if (const auto at = slot_of(id)) count_length(slabs_[at->slab].len, -1);
    return;
  }
  const FileState& f = *file_;
  auto it = f.index.find(id);
  char h[kRecordHeader];
  if (it != f.index.end() && f.header(it->second, h)) count_length(load_u16(h + 8), -1);
}

std::optional<size_t> VectorStore::dimension() const {
  if (lengths_.size() != 1) return std::nullopt;
  return lengths_.begin()->first;
}

void VectorStore::begin_undo() { undo_ = std::make_unique<Undo>(); }

void VectorStore::end_undo() { undo_.reset(); }

void VectorStore::keep_before_change(uint64_t id) {
  if (!undo_) return;
  if (kind_ == Kind::Memory) {
    if (undo_->vectors.contains(id)) return;
    std::optional<std::vector<float>> was;
    if (auto v = get(id)) was.emplace(v->begin(), v->end());
    undo_->vectors.emplace(id, std::move(was));
    return;
  }
  if (undo_->records.contains(id)) return;
  std::optional<uint64_t> was;
  if (auto it = file_->index.find(id); it != file_->index.end()) was = it->second;
  undo_->records.emplace(id, was);
}

void VectorStore::rollback_undo() {
  std::unique_ptr<Undo> undo = std::move(undo_);
  if (!undo) return;
  for (auto& [id, was] : undo->vectors) {
    if (was) {
      put(id, *was);
    } else {
      remove(id);
    }
  }
  if (undo->records.empty()) return;
  FileState& f = *file_;
  for (const auto& [id, was] : undo->records) {
    journal_.changed(id);
    uncount(id);
    if (!was) {
      f.index.erase(id);
      continue;
    }
    f.index.insert_or_assign(id, *was);
    char h[kRecordHeader];
    if (f.header(*was, h)) count_length(load_u16(h + 8), 1);
  }
}

void VectorStore::put(uint64_t id, std::span<const float> v) {
  if (kind_ == Kind::File && v.size() > kMaxFileVectorLen) {
    throw Error("vector of " + std::to_string(v.size()) + " floats exceeds the " +
                std::to_string(kMaxFileVectorLen) + " a vector file record holds");
  }
  keep_before_change(id);
  journal_.changed(id);
  if (kind_ == Kind::Memory) {
    uncount(id);
    const std::optional<Slot> had = slot_of(id);
    if (had && !v.empty() && slabs_[had->slab].len == v.size()) {
      Slab& slab = slabs_[had->slab];
      std::memmove(slab.data.data() + had->at * slab.len, v.data(), v.size() * sizeof(float));
      slab.roots[had->at] = std::sqrt(vector::cosine_squared_norm(v));
      if (slab.copied) slab.copy(had->at);
      count_length(v.size(), 1);
      return;
    }
    // A vector read from this store would move as the slabs change.
    std::vector<float> copy;
    for (const Slab& slab : slabs_) {
      if (!v.empty() && v.data() >= slab.data.data() && v.data() < slab.data.data() + slab.data.size()) {
        copy.assign(v.begin(), v.end());
        v = copy;
        break;
      }
    }
    if (had) {
      slots_.erase(id);
      free_slot(*had);
    }
    if (v.empty()) return;
    size_t k = 0;
    while (k < slabs_.size() && slabs_[k].len != v.size()) ++k;
    if (k == slabs_.size()) {
      // A slab left empty by an earlier length is taken over.
      k = 0;
      while (k < slabs_.size() && slabs_[k].size() > 0) ++k;
      if (k == slabs_.size()) slabs_.emplace_back();
      slabs_[k] = Slab{};
      slabs_[k].len = v.size();
    }
    Slab& slab = slabs_[k];
    slots_.insert_or_assign(id, Slot{k, slab.size()});
    slab.data.insert(slab.data.end(), v.begin(), v.end());
    slab.ids.push_back(id);
    slab.roots.push_back(std::sqrt(vector::cosine_squared_norm(v)));
    if (slab.copied) {
      slab.halves.resize(slab.data.size());
      slab.slack.push_back(0.0f);
      slab.copy(slab.size() - 1);
    }
    count_length(v.size(), 1);
    return;
  }
  FileState& f = *file_;
  if (v.empty()) {
    // A zero-length record would end the scan at the next open; the node
    // simply has no vector.
    uncount(id);
    f.index.erase(id);
    return;
  }
  const uint16_t n = static_cast<uint16_t>(v.size());
  std::string rec(record_size(n), '\0');
  std::memcpy(rec.data(), &id, 8);
  std::memcpy(rec.data() + 8, &n, 2);
  std::memcpy(rec.data() + kRecordHeader, v.data(), v.size() * 4);
  try {
    f.file.pwrite_all(rec, f.end);
  } catch (const Error&) {
    throw FatalError("morvane: vector disk write failed");
  }
  uncount(id);
  f.index.insert_or_assign(id, f.end);
  ++f.records;
  count_length(n, 1);
  if (put_since_remap_.size() <= 16) put_since_remap_.push_back(id);  // beyond that a remap changes all
  f.end += rec.size();
}

void* VectorStore::arena_allocate(size_t bytes) {
  constexpr size_t kLine = 64, kHuge = size_t{2} << 20;
  if (bytes > SIZE_MAX - kHuge) throw std::bad_alloc();
  const size_t align = bytes >= kHuge ? kHuge : kLine;
  void* p = std::aligned_alloc(align, (bytes + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  if (align == kHuge) madvise(p, (bytes + align - 1) / align * align, MADV_HUGEPAGE);  // advice only
  return p;
}

std::optional<VectorStore::Slot> VectorStore::slot_of(uint64_t id) const {
  const auto it = slots_.find(id);
  if (it == slots_.end()) return std::nullopt;
  return it->second;
}

void VectorStore::free_slot(Slot where) {
  Slab& slab = slabs_[where.slab];
  const size_t last = slab.size() - 1;
  if (where.at != last) {
    std::memcpy(slab.data.data() + where.at * slab.len, slab.data.data() + last * slab.len, slab.len * sizeof(float));
    slab.ids[where.at] = slab.ids[last];
    slab.roots[where.at] = slab.roots[last];
    if (slab.copied) {
      std::memcpy(slab.halves.data() + where.at * slab.len, slab.halves.data() + last * slab.len,
                  slab.len * sizeof(uint16_t));
      slab.slack[where.at] = slab.slack[last];
    }
    slots_[slab.ids[where.at]].at = where.at;
  }
  slab.data.resize(last * slab.len);
  slab.ids.pop_back();
  slab.roots.pop_back();
  if (slab.copied) {
    slab.halves.resize(last * slab.len);
    slab.slack.pop_back();
  }
}

void VectorStore::Slab::copy(size_t s) const {
  slack[s] = vector::unit_halves(at(s), roots[s], halves.data() + s * len);
}

std::optional<std::span<const float>> VectorStore::get(uint64_t id) const {
  if (kind_ == Kind::Memory) {
    const auto at = slot_of(id);
    if (!at) return std::nullopt;
    return slabs_[at->slab].at(at->at);
  }
  const FileState& f = *file_;
  auto it = f.index.find(id);
  if (it == f.index.end()) return std::nullopt;
  const uint64_t o = it->second;
  const std::string_view m = f.map.view();
  if (o + kRecordHeader > m.size()) return std::nullopt;
  const uint16_t n = load_u16(m.data() + o + 8);
  if (o + record_size(n) > m.size()) return std::nullopt;
  // Records start at multiples of 4 from a page-aligned base, so the floats
  // are aligned.
  return std::span<const float>(reinterpret_cast<const float*>(m.data() + o + kRecordHeader), n);
}

std::optional<std::span<const float>> VectorStore::get(uint64_t id, std::vector<float>&) const { return get(id); }

void VectorStore::get_many(std::span<const uint64_t> ids, std::vector<uint64_t>& found_ids,
                           std::vector<std::span<const float>>& found) const {
  constexpr size_t kAhead = 8;
  if (kind_ == Kind::Memory) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i + kAhead < ids.size()) slots_.prefetch(ids[i + kAhead]);
      if (const auto v = get(ids[i])) {
        found_ids.push_back(ids[i]);
        found.push_back(*v);
      }
    }
    return;
  }
  // Two passes: the record offsets first, then the records, each with its
  // loads issued some entries ahead.
  const FileState& f = *file_;
  constexpr uint64_t kNone = ~uint64_t{0};
  std::vector<uint64_t> offsets(ids.size(), kNone);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) f.index.prefetch(ids[i + kAhead]);
    if (const auto it = f.index.find(ids[i]); it != f.index.end()) offsets[i] = it->second;
  }
  const std::string_view m = f.map.view();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size() && offsets[i + kAhead] < m.size()) __builtin_prefetch(m.data() + offsets[i + kAhead]);
    const uint64_t o = offsets[i];
    if (o == kNone || o + kRecordHeader > m.size()) continue;
    const uint16_t n = load_u16(m.data() + o + 8);
    if (o + record_size(n) > m.size()) continue;
    found_ids.push_back(ids[i]);
    found.emplace_back(reinterpret_cast<const float*>(m.data() + o + kRecordHeader), n);
  }
}

void VectorStore::iter(const Visit& fn) const {
  if (kind_ == Kind::Memory) {
    for (const Slab& slab : slabs_) {
      for (size_t s = 0; s < slab.size(); ++s) fn(slab.ids[s], slab.at(s));
    }
    return;
  }
  const FileState& f = *file_;
  const std::string_view m = f.map.view();
  for (const auto& [id, o] : f.index) {
    if (o + kRecordHeader > m.size()) continue;
    const uint16_t n = load_u16(m.data() + o + 8);
    if (o + record_size(n) > m.size()) continue;
    fn(id, std::span<const float>(reinterpret_cast<const float*>(m.data() + o + kRecordHeader), n));
  }
}

void VectorStore::scan(const VisitBatch& fn, size_t halves_len) const {
  std::span<const float> vs[kScanBatch];
  if (kind_ == Kind::Memory) {
    for (const Slab& slab : slabs_) {
      if (!slab.copied && slab.len == halves_len && slab.size() > 0 && vector::has_half_kernels()) {
        slab.halves.resize(slab.data.size());
        slab.slack.resize(slab.size());
        for (size_t s = 0; s < slab.size(); ++s) slab.copy(s);
        slab.copied = true;
      }
      const bool halves = slab.copied;
      for (size_t lo = 0; lo < slab.size(); lo += kScanBatch) {
        const size_t n = std::min(kScanBatch, slab.size() - lo);
        fn(ScanBatch{{},
                     slab.ids.data() + lo,
                     slab.roots.data() + lo,
                     halves ? slab.halves.data() + lo * slab.len : nullptr,
                     halves ? slab.slack.data() + lo : nullptr,
                     slab.at(lo).data(),
                     slab.len,
                     n,
                     slab.len});
      }
    }
    return;
  }
  // File records: each id is read from its header by the reader that wants it.
  size_t n = 0;
  auto flush = [&] {
    if (n > 0) fn(ScanBatch{std::span<const std::span<const float>>(vs, n)});
    n = 0;
  };
  auto add = [&](std::span<const float> v) {
    if (n > 0 && vs[0].size() != v.size()) flush();
    vs[n] = v;
    if (++n == kScanBatch) flush();
  };
  const FileState& f = *file_;
  const std::string_view m = f.map.view();
  const uint64_t stop = std::min<uint64_t>(f.end, m.size());
  // Otherwise a record is live when the index names its offset.
  const bool all_live = f.records == f.index.size();
  const std::optional<size_t> dim = dimension();
  if (all_live && dim && *dim <= kMaxFileVectorLen && f.end == f.records * record_size(uint16_t(*dim))) {
    // Records of one length, every one live: each record's place is known
    // without reading the one before it, so the reader's own streaming
    // through the mapping is all the fetching needed.
    const size_t size = record_size(uint16_t(*dim));
    const size_t count = stop / size;
    auto vector_at = [&](size_t i) {
      return std::span<const float>(reinterpret_cast<const float*>(m.data() + i * size + kRecordHeader), *dim);
    };
    const std::lock_guard<std::mutex> hold(f.roots_lock);
    if (f.roots.size() < count) {
      f.roots.reserve(count);
      for (size_t i = f.roots.size(); i < count; ++i) f.roots.push_back(std::sqrt(vector::cosine_squared_norm(vector_at(i))));
    }
    if (halves_len == *dim && f.slack.size() < count && vector::has_half_kernels()) {
      const size_t had = f.slack.size();
      f.halves.resize(count * *dim);
      f.slack.resize(count);
      for (size_t i = had; i < count; ++i) {
        f.slack[i] = vector::unit_halves(vector_at(i), f.roots[i], f.halves.data() + i * *dim);
      }
    }
    const bool halves = f.slack.size() >= count;
    // Records start at multiples of 4, so the floats lie size / 4 apart.
    for (size_t lo = 0; lo < count; lo += kScanBatch) {
      fn(ScanBatch{{},
                   nullptr,
                   f.roots.data() + lo,
                   halves ? f.halves.data() + lo * *dim : nullptr,
                   halves ? f.slack.data() + lo : nullptr,
                   vector_at(lo).data(),
                   size / 4,
                   std::min(kScanBatch, count - lo),
                   *dim});
    }
    return;
  } else {
    for (uint64_t o = 0; o + kRecordHeader <= stop;) {
      const uint64_t id = load_u64(m.data() + o);
      const uint16_t len = load_u16(m.data() + o + 8);
      const uint64_t next = o + record_size(len);
      if (next > stop) break;
      if (len > 0 && (all_live || [&] {
            const auto it = f.index.find(id);
            return it != f.index.end() && it->second == o;
          }())) {
        add(std::span<const float>(reinterpret_cast<const float*>(m.data() + o + kRecordHeader), len));
      }
      o = next;
    }
  }
  flush();
}

bool VectorStore::remove(uint64_t id) {
  keep_before_change(id);
  journal_.changed(id);
  uncount(id);
  if (kind_ == Kind::Memory) {
    const std::optional<Slot> had = slot_of(id);
    if (!had) return false;
    slots_.erase(id);
    free_slot(*had);
    return true;
  }
  return file_->index.erase(id) > 0;
}

bool VectorStore::contains(uint64_t id) const {
  if (kind_ == Kind::Memory) return slots_.contains(id);
  return file_->index.contains(id);
}

size_t VectorStore::size() const { return kind_ == Kind::Memory ? slots_.size() : file_->index.size(); }

uint64_t VectorStore::end() const { return kind_ == Kind::File ? file_->end : 0; }

const std::string& VectorStore::path() const {
  static const std::string kNone;
  return kind_ == Kind::File ? file_->path : kNone;
}

void VectorStore::remap() {
  if (kind_ != Kind::File) return;
  // The records written since the last remap become readable.
  if (put_since_remap_.size() > 16) {
    journal_.changed_all();
  } else {
    for (uint64_t id : put_since_remap_) journal_.changed(id);
  }
  put_since_remap_.clear();
  FileState& f = *file_;
  if (f.end == 0) {
    f.map = mmap::MmapView();
    return;
  }
  if (f.map.size() >= f.end) return;
  f.map_prefix(f.end);
}

std::string VectorStore::compacted_path() const { return kind_ == Kind::File ? file_->path + std::string(kTmpSuffix) : ""; }

std::optional<uint64_t> VectorStore::compacted_end() const {
  if (kind_ != Kind::File || !file_->compacted) return std::nullopt;
  return file_->compacted->end;
}

void VectorStore::compact() {
  journal_.changed_all();
  write_compacted();
  if (kind_ != Kind::File) return;
  rename_path(compacted_path(), file_->path);
  adopt_compacted();
}

void VectorStore::drop_compacted() {
  if (kind_ != Kind::File || !file_->compacted) return;
  file_->compacted.reset();
  remove_file_if_exists(compacted_path());
}

void VectorStore::adopt_compacted() {
  if (kind_ != Kind::File || !file_->compacted) return;
  FileState& f = *file_;
  FileState::Compacted& c = *f.compacted;
  File reopened = File::open(f.path, File::kRead | File::kWrite);
  // A database compaction that fails after its commit point leaves the
  // switch to a later step, and vectors written or removed meanwhile went
  // to the old file: the new one takes them over, or they would be lost
  // once the next compaction saves the store. (Each such change is in the
  // log after the committed snapshot, so an open would cut this tail and
  // replay it.)
  if (f.end != c.from || f.index.size() != c.index.size()) {
    absl::flat_hash_map<uint64_t, uint64_t> index;
    index.reserve(f.index.size());
    std::vector<std::pair<uint64_t, uint64_t>> late;  // (offset in the old file, id)
    for (const auto& [id, o] : f.index) {
      if (o >= c.from) {
        late.emplace_back(o, id);
      } else if (const auto at = c.index.find(id); at != c.index.end()) {
        index.emplace(id, at->second);
      }
    }
    std::sort(late.begin(), late.end());
    std::string buf;
    char h[kRecordHeader];
    for (const auto& [o, id] : late) {
      if (!f.header(o, h)) throw IoError("failed to fill whole buffer");
      const size_t at = buf.size();
      buf.resize(at + record_size(load_u16(h + 8)));
      f.file.pread_exact(buf.data() + at, buf.size() - at, o);
      index.insert_or_assign(id, c.end + at);
    }
    if (!buf.empty()) reopened.pwrite_all(buf, c.end);
    c.index = std::move(index);
    c.end += buf.size();
  }
  journal_.changed_all();
  f.map = mmap::MmapView();
  f.file = std::move(reopened);
  f.index = std::move(f.compacted->index);
  f.records = f.index.size();
  f.roots.clear();
  f.halves.clear();
  f.slack.clear();
  f.end = f.compacted->end;
  f.compacted.reset();
  f.map_prefix(f.end);
  sync_dir(f.dir);
}

void VectorStore::write_compacted() {
  if (kind_ != Kind::File) return;
  FileState& f = *file_;
  f.compacted.reset();
  std::vector<std::pair<uint64_t, uint64_t>> live;  // (offset, id)
  live.reserve(f.index.size());
  for (const auto& [id, o] : f.index) live.emplace_back(o, id);
  std::sort(live.begin(), live.end());

  File tmp = File::create_fresh(compacted_path());
  absl::flat_hash_map<uint64_t, uint64_t> index;
  index.reserve(live.size());
  std::string buf;
  uint64_t w = 0;
  uint64_t flushed = 0;
  const std::string_view m = f.map.view();
  char h[kRecordHeader];
  for (const auto& [o, id] : live) {
    if (!f.header(o, h)) throw IoError("failed to fill whole buffer");
    const size_t r = record_size(load_u16(h + 8));
    if (o + r <= m.size()) {
      buf.append(m.substr(o, r));
    } else {
      const size_t at = buf.size();
      buf.resize(at + r);
      f.file.pread_exact(buf.data() + at, r, o);
    }
    index.emplace(id, w);
    w += r;
    if (buf.size() >= kCopyChunk) {
      const size_t whole = buf.size() / kCopyChunk * kCopyChunk;
      tmp.pwrite_all(buf.data(), whole, flushed);
      flushed += whole;
      buf.erase(0, whole);
    }
  }
  if (!buf.empty()) tmp.pwrite_all(buf, flushed);
  tmp.fsync();
  tmp.close();
  f.compacted = FileState::Compacted{std::move(index), w, f.end};
}

}  // namespace morvane::storage::vecstore
