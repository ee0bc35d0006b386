// Node removal and vector stores.
#include <algorithm>
#include <cmath>

#include "common/seahash.h"
#include "core/commit_undo.h"
#include "core/transaction_steps.h"
#include "core/core_db.h"

namespace morvane {

// While a transaction is open the call is only queued, and nothing is logged or taken out here.
// Otherwise the log entry is written before remove_raw changes the state.
void CoreDB::remove(std::string_view slug) {
  refuse_remote_write();
  if (txn_.open()) {
    core::note_queued_node_write(*this, slug);
    txn_.queue_call(DirectWrites::Op::kRemove, {slug});
    return;
  }
  wal.remove(slug);
  remove_raw(slug);
  autocompact_after_write();
}

// Changes state without logging, so callers such as drop_table_raw can run it per slug. An unknown
// slug is a no-op.
void CoreDB::remove_raw(std::string_view slug) {
  uint64_t id = node_id(slug);
  auto it = nodes.find(id);
  if (it == nodes.end()) return;
  core::note_node(*this, id);
  // Moved out before the erase because the steps below still need the node's collection, slug and
  // payload length.
  NodeData node = std::move(it->second);
  nodes.erase(it);
  // The record's bytes are not erased here, only counted: removing a node with a 200-byte record
  // adds 200.
  dead_payload_bytes += node.payload_len;

  if (!node.collection.empty()) {
    uint64_t cid = seahash(node.collection);
    if (leave_members(cid, id)) coll_names.erase(cid);
    lists.count_member_slug(cid, node.collection, node.slug, -1);
    lists.note_own_key(cid, id, false);
  }

  edges.remove_node(id);
  for (auto& [field, store] : vector_stores) store.remove(id);
  for (const core::IndexKind* kind : core::index_kinds()) kind->follow_remove(*this, id, node);
}

storage::vecstore::VectorStore& CoreDB::ensure_vector_store(std::string_view field) {
  auto it = vector_stores.find(field);
  if (it != vector_stores.end()) return it->second;
  // Replay fills memory stores (the open moves them into fresh files once the
  // whole log is applied); a field whose name cannot form a file name keeps
  // its vectors in memory.
  core::note_store_made(*this, field);
  if (dir && !wal.replaying() && storage::vecstore::file_name_for(field)) {
    return vector_stores.emplace(std::string(field), storage::vecstore::VectorStore::open_disk(*dir, field))
        .first->second;
  }
  return vector_stores.emplace(std::string(field), storage::vecstore::VectorStore::memory()).first->second;
}

// All or nothing: [1, 2.5] gives two floats, while an empty array or [1, "x"] gives none.
std::optional<std::vector<float>> value_as_f32_vec(const json::Value& v) {
  if (!v.is_array() || v.as_array().empty()) return std::nullopt;
  std::vector<float> out;
  out.reserve(v.as_array().size());
  for (const auto& item : v.as_array()) {
    if (!item.is_number()) return std::nullopt;
    out.push_back(static_cast<float>(item.number()));
  }
  return out;
}

}  // namespace morvane

namespace morvane {

json::Value vector_value(std::span<const float> v) {
  json::Array arr;
  arr.reserve(v.size());
  for (float x : v) {
    // JSON has no NaN or infinity, so null holds the place and later elements keep their
    // positions: {1.5, NaN} becomes [1.5, null], which value_as_f32_vec refuses.
    if (std::isfinite(x))
      arr.emplace_back(static_cast<double>(x));
    else
      arr.emplace_back(nullptr);
  }
  return json::Value(std::move(arr));
}

}  // namespace morvane
