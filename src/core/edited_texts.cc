// The store-and-reindex half of an UPDATE of plain values that edited each
// matched node's stored text in place (sql/statements/update_fast_path.cc
// makes and logs the texts).
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/errors.h"
#include "common/json_splice.h"
#include "common/seahash.h"
#include "core/commit_undo.h"
#include "core/core_db.h"
#include "core/edited_texts.h"
#include "core/id_lists.h"
#include "core/parts_access.h"
#include "core/spatial_upkeep.h"
#include "core/text_index_upkeep.h"

namespace morvane {

namespace {

// A field index that an assignment (or the new "_updated_unix") moves.
struct MovedIndex {
  std::string field;
  BtreeIndex* index;
  json::Value new_value;
};

using Assigned = std::span<const std::pair<std::string, const json::Value*>>;

}  // namespace

namespace core {

void store_edited_texts(CoreDB& db, std::span<const uint64_t> ids, std::span<const std::string_view> before,
                        std::span<const std::string> after, Assigned assigned, int64_t now_ms,
                        bool may_hold_geometry) {
  EngineParts& p = parts(db);
  const json::Value now_value(now_ms);
  std::vector<std::string_view> views(after.begin(), after.end());
  std::vector<storage::PayloadLoc> locs =
      p.wal.apply_logged([&] { return p.payloads.append_batch(std::span<const std::string_view>(views)); });

  // The field indexes of collection `cid` that the UPDATE moves.
  auto find_moved_indexes = [&](uint64_t cid, std::vector<MovedIndex>& moved) {
    moved.clear();
    for (const auto& [field, value] : assigned) {
      if (auto idx = p.btree_indexes.find(BtreeId{cid, field}); idx != p.btree_indexes.end()) {
        moved.push_back(MovedIndex{field, &idx->second, *value});
      }
    }
    if (auto idx = p.btree_indexes.find(BtreeId{cid, "_updated_unix"}); idx != p.btree_indexes.end()) {
      auto same = std::find_if(moved.begin(), moved.end(), [](const auto& m) { return m.field == "_updated_unix"; });
      if (same != moved.end()) {
        same->new_value = now_value;
      } else {
        moved.push_back(MovedIndex{"_updated_unix", &idx->second, now_value});
      }
    }
  };
  // An assigned object may be the geometry, or the assignment may have
  // replaced it: the summary follows the new document.
  std::optional<json::Value> doc;
  auto summarise_geometry = [&](NodeData& node, const std::string& text) {
    std::optional<geo::SpatialMeta> spatial;
    doc.reset();
    try {
      doc = json::parse(text);
      spatial = core::spatial_summary(*doc);
    } catch (const JsonError&) {
    }
    node.spatial_meta = spatial;
  };

  uint64_t moved_for = 0;
  bool have_moved = false;
  std::vector<MovedIndex> moved;
  std::vector<std::string> moved_fields;
  // The text indexes of assigned fields follow node by node, at the cost of
  // the nodes, unless so many change that one build per index is cheaper.
  const bool text_by_node = ids.size() <= std::max<size_t>(256, p.nodes.size() / 4);
  core::NodePut put;
  put.road = core::NodePut::Road::kInPlace;
  put.text_by_row = text_by_node;
  put.assigned = assigned;
  // The index kinds with anything to do for writes into the nodes' table,
  // asked once per table rather than node by node.
  core::PutKinds kinds;
  std::optional<SharedName> kinds_for;
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint64_t id = ids[i];
    auto entry = p.nodes.find(id);
    // The ids were read from entries just before; nothing since removed one.
    MORVANE_ASSERT(entry != p.nodes.end(), "an edited node is still stored when its text is replaced");
    if (entry == p.nodes.end()) continue;
    NodeData& node = entry->second;
    core::note_node(db, id);
    if (!kinds_for || !(*kinds_for == node.collection)) {
      kinds_for = node.collection;
      kinds = core::put_kinds_into(db, node.collection.str());
    }
    put.id = id;
    put.collection = node.collection.str();
    put.geometry = may_hold_geometry || node.spatial_meta.has_value();
    put.value = nullptr;
    core::PutWork work;
    core::prepare_put(kinds, db, put, &node, work);
    if (!node.collection.empty()) {
      const uint64_t cid = seahash(node.collection.str());
      if (!have_moved || moved_for != cid) {
        have_moved = true;
        moved_for = cid;
        find_moved_indexes(cid, moved);
        moved_fields.clear();
        for (const auto& m : moved) moved_fields.push_back(m.field);
      }
      if (!moved.empty()) {
        // A member the old text lacks was filed as Missing, as the builder does.
        std::map<std::string, json::Value> old = json::extract_fields_by_search(before[i], moved_fields);
        for (auto& m : moved) {
          auto o = old.find(m.field);
          const auto key_before = core::FieldKey::from_member(o == old.end() ? nullptr : &o->second);
          const auto key_after = core::FieldKey::from_json(m.new_value);
          // A node that keeps its key keeps its place in the key's list.
          if (key_before == key_after) continue;
          if (key_before) p.lists.unfile_key(BtreeId{cid, m.field}, *m.index, *key_before, id);
          // The node left its only key above, so it is in no list of the
          // index now (a list may still hold it noted to leave, which its
          // new place outlasts).
          if (key_after) p.lists.join_key(BtreeId{cid, m.field}, *m.index, *key_after, id);
        }
      }
    }
    core::unfile_put(kinds, db, put, node);
    p.dead_payload_bytes += node.payload_len;
    node.payload_offset = locs[i].offset;
    node.payload_len = locs[i].len;
    node.slug_key = SlugKey::kUnknown;
    // A new `_key` may be one of its own: a lookup then tests the node.
    if (!node.collection.empty())
      if (const auto k = std::find_if(assigned.begin(), assigned.end(), [](const auto& v) { return v.first == "_key"; });
          k != assigned.end()) {
        const json::Value& v = *k->second;
        const bool text = v.is_string();
        p.lists.note_own_key(seahash(node.collection.str()), id, !text || v.as_string() != key_of_slug(node.slug),
                     text ? std::optional<std::string_view>(v.as_string()) : std::nullopt);
      }
    if (put.geometry) summarise_geometry(node, after[i]);
    put.value = put.geometry && doc ? &*doc : nullptr;
    core::file_put(kinds, db, put, node, work);
  }
  // When so many nodes changed that one build per text index is cheaper
  // than following them node by node, the assigned fields' indexes are
  // built again (or marked for a build after the replay).
  if (!text_by_node) {
    for (const auto& [field, value] : assigned) core::rebuild_text_indexes_of(db, field);
  }
}

}  // namespace core

}  // namespace morvane
