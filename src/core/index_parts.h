// The index parts a reader looks into: a B-tree field index and its key,
// and which members the spatial summaries come from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "common/str_map.h"
#include "core/field_key.h"
#include "core/value_probe.h"

namespace morvane {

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

// A B-tree field index. For a field with a hash index it also carries the
// table that answers `=` in one probe: built at the first such lookup (a
// whole index built or loaded starts without one), then kept by the writes
// that file and unfile ids (filed/unfiled below).
struct BtreeIndex : core::FieldIndex {
  BtreeIndex() = default;
  BtreeIndex(core::FieldIndex&& index) : core::FieldIndex(std::move(index)) {}

  void filed(const core::FieldKey& key, uint64_t id) {
    if (probe) probe->add(key, id);
  }
  void unfiled(const core::FieldKey& key) {
    if (probe) probe->remove(key);
  }

  mutable std::optional<core::ValueProbe> probe;
  // Whether the field was looked up for a hash index (probe is then built
  // if it has one).
  mutable bool probe_decided = false;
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
