// Reading named top-level members out of nodes' stored payload records
// without decoding whole payloads: what the filters and sorts over many
// candidates use.
//
// Every reader here gives the value that decoding the whole payload and
// looking the member up would give. Raw and compressed records are searched
// as text; a text that may spell a key with escapes is decoded whole before a
// member is declared missing, since the search compares keys as written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/json.h"
#include "core/read_view.h"

namespace morvane::query {

// The named members of one record; a name the record lacks has no entry.
std::map<std::string, json::Value> record_fields(const core::ReadView& db, std::string_view record,
                                                 std::span<const std::string> names);
std::optional<json::Value> record_field(const core::ReadView& db, std::string_view record, std::string_view name);
// The same, one slot per name (`out` is as long as `names`); a name the
// record lacks leaves its slot empty.
void record_members(const core::ReadView& db, std::string_view record, std::span<const std::string> names,
                    std::span<std::optional<json::Value>> out);
// An object holding just the named members of one record (sorted, unique
// names): the row an expression that reads only those members sees.
json::Value member_row(const core::ReadView& db, std::string_view record, std::span<const std::string> names);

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

}  // namespace morvane::query
