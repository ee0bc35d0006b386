// The index parts a reader looks into: a B-tree field index and its key,
// and which members the spatial summaries come from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "common/str_map.h"
#include "core/field_key.h"
#include "core/value_probe.h"

namespace morvane {

namespace core {
class IndexKind;

// The kinds that take each step of a node write (IndexKind::put_steps), in
// index_kinds()'s order.
struct PutKinds {
  std::array<const IndexKind*, 8> prepare{}, unfile{}, file{};
  uint8_t prepares = 0, unfiles = 0, files = 0;
  bool operator==(const PutKinds&) const = default;
};
}  // namespace core

// (collection id, field name), the key of a B-tree field index.
struct BtreeId {
  uint64_t collection = 0;
  std::string field;
  bool operator==(const BtreeId&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const BtreeId& b) {
    return H::combine(std::move(h), b.collection, b.field);
  }
};

// What the road choosers ask of a whole index, so that a choice costs the
// same at ten keys and at fifty thousand: how many ids are filed under some
// key, and how many of them lie under keys whose every member holds one and
// the same value (a string or boolean key; a number key joins 1 and 1.0, so
// its members must each be read to tell them apart).
struct KeyTally {
  size_t ids = 0;          // ids filed under some key
  size_t single_keys = 0;  // string and boolean keys
  size_t single_ids = 0;   // ids under them

  static bool single(const core::FieldKey& key) {
    return key.kind() == core::FieldKey::Kind::Str || key.kind() == core::FieldKey::Kind::Bool;
  }
  // Reads that give one member per key: one for a single key, one per id
  // for any other.
  size_t reads_per_key() const { return single_keys + (ids - single_ids); }
  bool operator==(const KeyTally&) const = default;
};

// A B-tree field index. For a field with a hash index it also carries the
// table that answers `=` in one probe: built at the first such lookup (a
// whole index built or loaded starts without one), then kept by the writes
// that file and unfile ids (filed/unfiled below). Its tally is kept the same
// way: counted at the first question, then kept by those writes (a noted
// removal counts as made).
struct BtreeIndex : core::FieldIndex {
  BtreeIndex() = default;
  BtreeIndex(core::FieldIndex&& index) : core::FieldIndex(std::move(index)) {}

  // `id` was filed under `key`, which it is the first id of when `new_key`.
  void filed(const core::FieldKey& key, uint64_t id, bool new_key) {
    if (probe) probe->add(key, id);
    if (!tally_) return;
    ++tally_->ids;
    if (!KeyTally::single(key)) return;
    ++tally_->single_ids;
    tally_->single_keys += new_key;
  }
  // `ids` ids left `key`, which holds none when `key_gone`.
  void unfiled(const core::FieldKey& key, size_t ids, bool key_gone) {
    if (probe) probe->remove(key);
    if (!tally_) return;
    tally_->ids -= ids;
    if (!KeyTally::single(key)) return;
    tally_->single_ids -= ids;
    tally_->single_keys -= key_gone;
  }

  // The tally; the index's noted removals are made first (field_index does).
  const KeyTally& tally() const {
    if (!tally_) tally_ = count_tally();
    return *tally_;
  }
  // The tally once asked for (the invariant check compares it with a count).
  const std::optional<KeyTally>& kept_tally() const { return tally_; }
  KeyTally count_tally() const {
    KeyTally t;
    for (const auto& [key, ids] : *this) {
      t.ids += ids.size();
      if (!KeyTally::single(key)) continue;
      ++t.single_keys;
      t.single_ids += ids.size();
    }
    return t;
  }

  mutable std::optional<core::ValueProbe> probe;
  // Whether the field was looked up for a hash index (probe is then built
  // if it has one).
  mutable bool probe_decided = false;

 private:
  mutable std::optional<KeyTally> tally_;
};

// Which members the nodes' summaries come from. The grid holds one
// summary per node, of geo::find_geometry's member, so a spatial
// predicate on a named member must also test the nodes with coordinates
// in several members; and it may trust the summaries alone when every
// one comes from that member. Worked out from the payloads of the
// summarised nodes on first use after an open (unknown until then), kept
// current by the writes from then on; an engine made empty knows it.
struct GeometryMembers {
  absl::flat_hash_set<uint64_t> several;  // nodes with coordinates in more than one member
  StrSet summarised;                      // members summaries came from (a removed node's may stay)
};

}  // namespace morvane
