// The vectors of one field for all nodes, in memory or in the field's vector
// file "vectors_<field>.bin".
//
// Vector file (little-endian), an append-only sequence of records from
// offset 0, no header, no padding:
//   0   u64  node id (SeaHash of the slug)
//   8   u16  number of floats n, 1..65535
//   10  u16  0, reserved
//   12  n x f32  the vector
// The latest record of a node is live; earlier ones are dead until
// compaction rewrites the file with live records only. The file is never
// synced on append: the log replays every vector put since the last
// compaction.
//
// Each record is read with its own length n, so a field whose vectors differ
// in length reads back exactly what was put. The store counts its live
// vectors by length, so that writers and queries can hold a field to one
// dimension. A record with n = 0,
// which older writers produced for empty vectors, is a 12-byte record that
// leaves its node without a vector. The scan at open stops only at a record
// that runs past the end of the file (an interrupted append); the file is
// cut there so that later appends are not hidden behind the damage.
//
// Reads of a file store go through a read-only mapping: a record appended
// after the last `remap` is not visible until the next one.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "vector/access.h"

namespace morvane::storage::vecstore {

inline constexpr size_t kRecordHeader = 12;
// The most floats one record can hold (u16 length).
inline constexpr size_t kMaxFileVectorLen = 65535;
// The longest file name most file systems accept.
inline constexpr size_t kMaxFileName = 255;

// "vectors_<field>.bin" when the field can name a file in the database
// directory: not empty, no "/" and no NUL, valid UTF-8, and short enough that
// the name with ".tmp" added fits in 255 bytes. None otherwise; such a field
// keeps its vectors in a memory store (which the snapshot carries).
std::optional<std::string> file_name_for(std::string_view field);
// The field of a directory entry "vectors_<field>.bin" (field not empty).
std::optional<std::string> field_from_file_name(std::string_view name);

class VectorStore final : public vector::access::VectorAccess, public vector::hnsw::IterableVectors {
 public:
  enum class Kind : uint8_t { Memory, File };
  using Visit = std::function<void(uint64_t, std::span<const float>)>;
  // One batch of a scan: live vectors, their node ids and, where the store
  // keeps them, their roots.
  struct ScanBatch {
    // The vectors, unless they lie evenly spaced (below).
    std::span<const std::span<const float>> vectors;
    // Per vector, or null when each id sits in the record header before
    // its vector: a reader that keeps few of a batch then reads few ids,
    // after the vectors themselves have brought the headers near.
    const uint64_t* ids = nullptr;
    // Per vector std::sqrt(vector::cosine_squared_norm(v)), or null.
    const float* roots = nullptr;
    // With evenly spaced vectors, where the store keeps them: per vector
    // `len` halves and a slack, made by vector::unit_halves from the
    // vector and its root, the j-th at halves + j * len; or null.
    const uint16_t* halves = nullptr;
    const float* slack = nullptr;
    // Vectors lying evenly spaced: `count` of `len` floats, the j-th at
    // first + j * stride, so a reader walks them without a list of them.
    const float* first = nullptr;
    size_t stride = 0;
    size_t count = 0;
    size_t len = 0;

    size_t size() const { return first != nullptr ? count : vectors.size(); }
    std::span<const float> vector(size_t j) const {
      return first != nullptr ? std::span<const float>(first + j * stride, len) : vectors[j];
    }
    uint64_t id(size_t j) const {
      if (ids != nullptr) return ids[j];
      uint64_t v;
      std::memcpy(&v, reinterpret_cast<const char*>(vector(j).data()) - kRecordHeader, 8);
      return v;
    }
  };
  using VisitBatch = std::function<void(const ScanBatch&)>;
  // The most vectors one batch of `scan` holds.
  static constexpr size_t kScanBatch = 64;

  // An empty memory store.
  VectorStore();
  VectorStore(VectorStore&&) noexcept;
  VectorStore& operator=(VectorStore&&) noexcept;
  ~VectorStore() override;

  static VectorStore memory() { return VectorStore(); }
  // Opens or creates dir/"vectors_<field>.bin" (never truncating a healthy
  // file), scans it and maps it. A field that cannot name a file (see
  // file_name_for) gets an empty memory store instead. Throws IoError when
  // the file cannot be opened, read or cut.
  static VectorStore open_disk(const std::string& dir, std::string_view field);

  Kind kind() const { return kind_; }
  bool is_file() const { return kind_ == Kind::File; }

  // Whether a file store can hold this vector (1..65535 floats). Memory
  // stores hold any vector.
  static bool fits_file(std::span<const float> v) { return !v.empty() && v.size() <= kMaxFileVectorLen; }

  // Stores the node's vector, replacing any earlier one; an empty one drops
  // the node's vector (a file store writes nothing). A file store throws Error,
  // changing nothing, for one of more than 65,535 floats; a failed write is
  // FatalError "morvane: vector disk write failed".
  void put(uint64_t id, std::span<const float> v);
  void put(uint64_t id, const std::vector<float>& v) { put(id, std::span<const float>(v)); }
  // The node's vector: a slice of the store's memory or mapping, valid until
  // the store changes.
  std::optional<std::span<const float>> get(uint64_t id) const;
  std::optional<std::span<const float>> get(uint64_t id, std::vector<float>& scratch) const override;
  // The vectors of many nodes at once, in `ids` order: the ids that have one
  // go to `found_ids`, their slices to `found`. Lookups run ahead of use, so
  // long lists do not wait on one cache miss at a time.
  void get_many(std::span<const uint64_t> ids, std::vector<uint64_t>& found_ids,
                std::vector<std::span<const float>>& found) const;
  // Changes at every put, remove, remap and compaction; the ids each one
  // touched are recorded for a while (a remap touches those put since the
  // last one, a compaction all).
  uint64_t content_stamp() const override { return journal_.stamp(); }
  bool changed_since(uint64_t since, std::vector<uint64_t>& ids) const override {
    return journal_.changed_since(since, ids);
  }
  // Every live (id, vector), in unspecified order.
  void iter(const Visit& fn) const;
  // Every live (id, vector) once, in batches of up to kScanBatch, for a
  // reader that measures them all, in the order the vectors lie: a memory
  // store's vectors of one length lie back to back, and a file store's
  // records are read in file order, so the scan streams through memory or
  // the mapping, and looks no id up while every record in the file is live
  // (from an open or compaction until the first replaced or removed
  // vector). The vectors of one batch share one length.
  // A reader that bounds vectors of length `halves_len` from their
  // half-precision copies names that length: where the processor has the
  // half kernels, the store makes those vectors' copies on the first such
  // scan (a memory store for the slab of that length, a file store for its
  // records while they are all live and of that length) and keeps them from
  // then on. Batches carry the copies wherever the store has them.
  void scan(const VisitBatch& fn, size_t halves_len = 0) const;
  void iter_vectors(const Visit& fn) const override { iter(fn); }
  // Forgets the node's vector (its record stays in the file until
  // compaction). True when there was one.
  bool remove(uint64_t id);
  bool contains(uint64_t id) const;
  // Live vectors (file stores: indexed records, mapped or not).
  size_t size() const;

  // Extends the mapping over everything written so far.
  void remap();
  // Rewrites the file with the live records only, in file order. Throws
  // IoError; before the rename, a failure leaves store and file as they were.
  void compact();
  // The same in the steps of a database compaction, whose commit decides
  // which file the next open reads: write_compacted writes the live records
  // to "<file>.tmp" (synced) and changes nothing else; once that file has
  // been renamed over the file, adopt_compacted makes the store read it;
  // drop_compacted removes it when the compaction does not commit. Memory
  // stores do nothing. Throw IoError.
  void write_compacted();
  void adopt_compacted();
  void drop_compacted();
  // File stores: "<file>.tmp"; empty otherwise.
  std::string compacted_path() const;
  // The length of a written and not yet adopted "<file>.tmp", if any.
  std::optional<uint64_t> compacted_end() const;

  // From begin_undo on, the store keeps each node's vector as it was before
  // its first change, so that rollback_undo can put every one back (a file
  // store points its index at the old records again and writes nothing).
  // end_undo forgets them. A COMMIT that fails takes its vectors back this
  // way.
  void begin_undo();
  void rollback_undo();
  void end_undo();

  // The length all live vectors share: none while the store holds none, or
  // when they differ (stores written before lengths were checked).
  std::optional<size_t> dimension() const;
  // File stores: the offset of the next record.
  uint64_t end() const;
  // File stores: the file's path; empty otherwise.
  const std::string& path() const;

 private:
  struct FileState;

  // Counts one more (+1) or one fewer (-1) live vector of length n.
  void count_length(size_t n, int delta);
  // Forgets the live vector of `id` in the length counts.
  void uncount(uint64_t id);

  // Floats on cache-line boundaries, and large runs on huge pages where the
  // system allows, so that a scan streams with the fewest misses.
  static void* arena_allocate(size_t bytes);
  template <typename T>
  struct ArenaAllocator {
    using value_type = T;
    template <typename U>
    struct rebind {
      using other = ArenaAllocator<U>;
    };
    ArenaAllocator() = default;
    template <typename U>
    ArenaAllocator(const ArenaAllocator<U>&) {}
    T* allocate(size_t n) {
      if (n > SIZE_MAX / 2 / sizeof(T)) throw std::bad_alloc();
      return static_cast<T*>(arena_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, size_t) noexcept { std::free(p); }
    bool operator==(const ArenaAllocator&) const = default;
  };
  // A memory store's vectors of one length, back to back, so that a scan
  // streams; a removed vector's slot takes the last one.
  struct Slab {
    size_t len = 0;
    std::vector<float, ArenaAllocator<float>> data;  // slot s at s * len
    std::vector<uint64_t> ids;
    std::vector<float> roots;
    // The half-precision copies, slot s's halves at s * len and its slack:
    // none until the first scan that bounds vectors of this length from
    // them (a reader that never does pays neither their memory nor their
    // upkeep), and from then on kept with every change. Made inside a const
    // scan, as the file store's roots are, though without a lock: calls into
    // a database run one at a time, so no scan overlaps another or a write.
    mutable bool copied = false;
    mutable std::vector<uint16_t, ArenaAllocator<uint16_t>> halves;
    mutable std::vector<float> slack;
    size_t size() const { return ids.size(); }
    std::span<const float> at(size_t s) const { return {data.data() + s * len, len}; }
    // Makes slot s's copy from its vector and root.
    void copy(size_t s) const;
  };
  struct Slot {
    size_t slab;
    size_t at;
  };
  // Memory stores: the slot of each vector.
  std::optional<Slot> slot_of(uint64_t id) const;
  // Memory stores: drops the vector in `where`, moving the slab's last one
  // into its slot.
  void free_slot(Slot where);

  Kind kind_ = Kind::Memory;
  std::vector<Slab> slabs_;
  absl::flat_hash_map<uint64_t, Slot> slots_;
  // Live vectors by length; no entry has a count of 0.
  absl::flat_hash_map<size_t, size_t> lengths_;
  std::unique_ptr<FileState> file_;
  // Before begin_undo's first change of a node: its vector (memory stores)
  // or its record's offset (file stores), none when it had none.
  struct Undo {
    absl::flat_hash_map<uint64_t, std::optional<std::vector<float>>> vectors;
    absl::flat_hash_map<uint64_t, std::optional<uint64_t>> records;
  };
  std::unique_ptr<Undo> undo_;
  void keep_before_change(uint64_t id);
  vector::access::ChangeJournal journal_;
  std::vector<uint64_t> put_since_remap_;  // file stores: ids a remap makes visible
};

}  // namespace morvane::storage::vecstore
