// Reading named top-level members out of nodes' stored payload records
// without decoding whole payloads: the one reader every road uses for the
// filters, sorts, rows and groups over many candidates, plain SELECT and
// graph patterns alike.
//
// Every reader here gives the value that decoding the whole payload and
// looking the member up would give. Raw and compressed records are searched
// as text; a text that may spell a key with escapes is decoded whole before a
// member is declared missing, since the search compares keys as written.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/json.h"
#include "core/node_data.h"
#include "core/read_view.h"
#include "storage/payload_store.h"
#include "storage/vecstore.h"

namespace morvane::json {
class QuickSearchTrial;
}  // namespace morvane::json

namespace morvane::query {

// The named members of one record; a name the record lacks has no entry.
std::map<std::string, json::Value> record_fields(const core::ReadView& db, std::string_view record,
                                                 std::span<const std::string> names);
// `trial` as json::extract_field_by_search takes it: a read of many records
// passes one for them all.
std::optional<json::Value> record_field(const core::ReadView& db, std::string_view record, std::string_view name,
                                        json::QuickSearchTrial* trial = nullptr);
// The same, one slot per name (`out` is as long as `names`); a name the
// record lacks leaves its slot empty.
void record_members(const core::ReadView& db, std::string_view record, std::span<const std::string> names,
                    std::span<std::optional<json::Value>> out);
// An object holding just the named members of one record: the row an
// expression that reads only those members sees, and the fields a graph
// pattern reads of a node.
// `trial` as record_field takes it.
json::Value member_row(const core::ReadView& db, std::string_view record, std::span<const std::string> names,
                       json::QuickSearchTrial* trial = nullptr);

// The named members of one record at a time, each decoded only when first
// asked for: the members are found in one walk over the record text, and a
// test that never reaches a member does not pay for reading its value.
class RecordMembers {
 public:
  // `names` must outlive the calls until the next load. None for `record`:
  // a node without a readable record, which holds no member.
  void load(const core::ReadView& db, std::optional<std::string_view> record, std::span<const std::string> names);
  bool present() const { return present_; }
  // The member names[i]; null when the record lacks it.
  const json::Value* get(size_t i);

 private:
  std::string hold_;
  std::string_view text_;
  bool present_ = false;
  bool lazy_ = false;                             // positions found, values read on demand
  std::vector<size_t> at_;                        // where each value starts (npos: missing)
  std::vector<uint8_t> read_;                     // whether values_[i] is final
  std::vector<std::optional<json::Value>> values_;
};

// One node's record: borrowed from the store when it can lend it, else read
// into `hold`. None for a missing node or an unreadable record.
std::optional<std::string_view> node_record(const core::ReadView& db, uint64_t id, std::string& hold);

// The records of a list of nodes. Records the store can lend are borrowed;
// the rest are read in one batched, position-sorted read. Valid while the
// store does not change.
class RecordBatch {
 public:
  RecordBatch(const core::ReadView& db, std::span<const uint64_t> ids);
  // The record of ids[i]; none when that node has no readable record.
  std::optional<std::string_view> at(size_t i) const {
    if (!present_[i]) return std::nullopt;
    return views_[i];
  }
  // The entry of ids[i]; null for a missing node. Valid while the node map
  // does not change.
  const NodeData* node(size_t i) const { return nodes_[i]; }

 private:
  std::vector<const NodeData*> nodes_;
  std::vector<std::string_view> views_;
  std::vector<bool> present_;
  absl::flat_hash_map<uint64_t, std::string> fetched_;
};

// Node id -> its payload, or an object of the fields read from it.
using NodeValues = absl::flat_hash_map<uint64_t, json::Value>;

// A node's "_key" from its slug, for the nodes whose record is known to hold
// the slug's key (the road key-from-slug, which every read of "_key" takes):
// such a node's key needs no read of its record.
class SlugKeys {
 public:
  explicit SlugKeys(const core::ReadView& db);
  // The key, or none when the record must be read for it.
  std::optional<std::string_view> of(const NodeData& nd) const {
    if (!on_ || slug_key_of(nd) != SlugKey::kSame) return std::nullopt;
    if (!noted_) note();
    return key_of_slug(nd.slug);
  }
  // Whether of(nd) gives the key, without taking it.
  bool answers(const NodeData& nd) const { return on_ && slug_key_of(nd) == SlugKey::kSame; }
  bool on() const { return on_; }
  // Records that the road answered (of() records it itself).
  void note() const;

 private:
  const core::ReadView* db_;
  bool on_;
  mutable bool noted_ = false;
};
// Records what a read of "_key" out of a node's record found, when it was
// not known: whether the record holds the slug's key.
void learn_slug_key(const NodeData& nd, const json::Value* key);

// The named members found in the first and last bytes of a large raw JSON
// record (each piece searched on its own, so that a match is never made
// across the cut), into the slots of `out` still empty; false, with nothing
// found, when the record is not JSON text.
bool head_tail_members(const core::ReadView& db, uint64_t id, std::span<const std::string> names,
                       std::span<std::optional<json::Value>> out);
// The named members of one node, one slot per name: a large record from its
// head and tail, then the whole record for the members they do not show.
void node_members(const core::ReadView& db, uint64_t id, std::span<const std::string> names,
                  std::span<std::optional<json::Value>> out);

// The fields a graph pattern reads of one node: an object of the named
// fields, or the whole payload (no names, or a record the store cannot lend);
// none when its record cannot be read. "_key" alone is answered from the
// slug when the record is known to hold the slug's key.
std::optional<json::Value> node_fields(const core::ReadView& db, uint64_t id, const NodeData& nd,
                                       std::span<const std::string> fields);
// Appends the JSON text of member `field` of a node as node_fields reads it
// (null when the node has no such member), without building an object.
void write_node_field(const core::ReadView& db, uint64_t id, const NodeData& nd, const std::string& field,
                      std::string& out);
// node_fields of many nodes, read in the order their records lie in the
// store, into `into` (a node already there is read again). A stopped read
// leaves `into` to its owner.
void load_node_fields(const core::ReadView& db, std::span<const uint64_t> ids, std::span<const std::string> fields,
                      NodeValues& into);
// The same into a map of their own, freed aside when the read is stopped.
NodeValues load_node_fields(const core::ReadView& db, std::span<const uint64_t> ids,
                            std::span<const std::string> fields);

// The members a node keeps in the vector stores rather than in its record:
// the fields its collection declares VECTOR or indexes with HNSW. A row
// shows them as members of the document, so every reader that tests, sorts,
// groups or aggregates named members takes them from here as well.
class VectorMembers {
 public:
  // `names` must outlive the object.
  VectorMembers(const core::ReadView& db, std::span<const std::string> names);
  // Whether some name has a vector store: when not, no node keeps any.
  bool any() const { return any_; }
  // The vector node `id` keeps under names[i], as rows show it.
  std::optional<json::Value> get(uint64_t id, size_t i);
  // Sets in `row` (an object) each name the node keeps as a vector.
  void fill(uint64_t id, json::Value& row);

 private:
  bool kept(const NodeData& nd, size_t i);
  const core::ReadView* db_;
  std::span<const std::string> names_;
  std::vector<const storage::vecstore::VectorStore*> stores_;  // per name; null without a store
  bool any_ = false;
  // Collection -> whether it keeps names[i] as a vector, per i.
  absl::flat_hash_map<std::string, std::vector<uint8_t>> kept_;
};
// A node's whole payload as its row shows it, with the vectors of its
// collection's vector fields set in.
std::optional<json::Value> shown_payload(const core::ReadView& db, uint64_t id);

// Asks the memory for the head of a node's record ahead of node_fields, so
// that a loop over scattered nodes waits for one record at a time less.
inline void prefetch_record(const core::ReadView& db, const NodeData& nd) {
  if (auto raw = db.borrow_record_head(nd, 128); raw && !raw->empty()) {
    __builtin_prefetch(raw->data());
    __builtin_prefetch(raw->data() + std::min<size_t>(raw->size() - 1, 64));
  }
}
// prefetch_record for a read of one member, which looks at the record's
// first byte and then from its end (write_node_field), unless the member is
// answered from the slug.
inline void prefetch_record_ends(const core::ReadView& db, const SlugKeys& keys, const NodeData& nd,
                                 const std::string& field) {
  if (field == "_key" && keys.answers(nd)) return;
  if (auto raw = db.borrow_record(nd); raw && !raw->empty()) {
    __builtin_prefetch(raw->data());
    __builtin_prefetch(raw->data() + raw->size() - 1);
    if (raw->size() > 64) __builtin_prefetch(raw->data() + raw->size() - 64);
  }
}

}  // namespace morvane::query
