// Taking back a COMMIT that failed (core/commit_undo.h).
#include "core/commit_undo.h"

#include <algorithm>
#include <utility>

#include "common/assert.h"
#include "common/errors.h"
#include "common/file.h"
#include "common/seahash.h"

namespace morvane {

void CoreDB::begin_commit_undo() {
  auto u = std::make_unique<CommitUndo>();
  u->schemas = schemas;
  u->hnsw_params = hnsw_params;
  u->dirty_search = dirty_search;
  u->geometry = geometry_members_cache;
  u->payload_end = payloads.end();
  u->dead_payload_bytes = dead_payload_bytes;
  // Only a log that takes appends now has a group to cut at a rollback; a
  // cut there also lets the log take appends again after a failed end of
  // this group took the group's frames, never after an earlier failure.
  u->log_start = wal.usable_end();
  edges.begin_undo();
  for (auto& [field, store] : vector_stores) store.begin_undo();
  for (auto& [field, graph] : hnsw_indexes) graph.begin_undo();
  commit_undo = std::move(u);
}

void CoreDB::end_commit_undo() noexcept {
  if (!commit_undo) return;
  edges.end_undo();
  for (auto& [field, store] : vector_stores) store.end_undo();
  for (auto& [field, graph] : hnsw_indexes) graph.end_undo();
  commit_undo.reset();
}

void CoreDB::note_store_made(std::string_view field) {
  if (commit_undo) commit_undo->stores_made.emplace_back(field);
}

void CoreDB::note_table(std::string_view table) {
  if (commit_undo) commit_undo->collections.emplace(table);
}

void CoreDB::keep_node(uint64_t id) {
  CommitUndo& u = *commit_undo;
  auto it = nodes.find(id);
  if (it == nodes.end()) {
    u.nodes.push_back({id, CommitUndo::kNone});
    return;
  }
  u.nodes.push_back({id, u.befores.size()});
  u.befores.push_back(it->second);
}

void CoreDB::keep_members(uint64_t cid, bool reorders, bool if_kept) const {
  CommitUndo& u = *commit_undo;
  if (!reorders && u.members_last == cid) return;
  auto kept = u.members.find(cid);
  const auto list = members_by_coll.find(cid);
  if (kept == u.members.end()) {
    if (if_kept) return;
    CommitUndo::MembersWas m;
    m.listed = list != members_by_coll.end();
    m.size = m.listed ? list->second.size() : 0;
    if (auto p = pending_members_.find(cid); p != pending_members_.end()) m.pending = p->second;
    if (auto n = coll_names.find(cid); n != coll_names.end()) m.name = n->second;
    if (auto f = foreign_slugs.find(cid); f != foreign_slugs.end()) m.foreign = f->second;
    kept = u.members.emplace(cid, std::move(m)).first;
  }
  u.members_last = cid;
  CommitUndo::MembersWas& m = kept->second;
  if (!reorders || m.ids) return;
  // Only appends came since the list was first kept: its first ids are the
  // ones it had then.
  std::vector<uint64_t> ids;
  if (list != members_by_coll.end()) {
    const std::vector<uint64_t>& now = list->second;
    ids.assign(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(std::min(m.size, now.size())));
  }
  m.ids = std::move(ids);
}

void CoreDB::keep_btree(const BtreeId& bid, bool take) {
  CommitUndo& u = *commit_undo;
  if (!u.btree_kept.insert(bid).second) return;
  CommitUndo::BtreeWas w{bid, std::nullopt};
  if (auto it = btree_indexes.find(bid); it != btree_indexes.end()) {
    // Its noted removals are made first: they belong to it.
    settle_index(bid);
    if (take) {
      w.before = std::move(it->second);
    } else {
      w.before = it->second;
    }
  }
  u.indexes.push_back({u.nodes.size(), std::move(w)});
}

namespace {

// Takes a registry's index of one field, the first time only; it goes back
// in the field's place, or the field loses its index, on rollback.
template <typename Was, typename Registry>
void keep_field_index(CommitUndo& u, StrSet& kept, Registry& registry, std::string_view field) {
  if (!kept.emplace(field).second) return;
  Was w{std::string(field), std::nullopt};
  if (auto it = registry.find(w.field); it != registry.end()) w.before = std::move(it->second);
  u.indexes.push_back({u.nodes.size(), std::move(w)});
}

}  // namespace

void CoreDB::keep_gin(std::string_view field) {
  keep_field_index<CommitUndo::GinWas>(*commit_undo, commit_undo->gin_kept, gin_indexes, field);
}

void CoreDB::keep_bm25(std::string_view field) {
  keep_field_index<CommitUndo::Bm25Was>(*commit_undo, commit_undo->bm25_kept, bm25_indexes, field);
}

// A graph is taken with the changes it has kept since BEGIN, which the
// rollback takes back once the graph is in its place again.
void CoreDB::keep_graph(std::string_view field) {
  keep_field_index<CommitUndo::GraphWas>(*commit_undo, commit_undo->graph_kept, hnsw_indexes, field);
}

void CoreDB::keep_gist() {
  CommitUndo& u = *commit_undo;
  if (u.gist_kept) return;
  u.gist_kept = true;
  CommitUndo::GistWas w{std::move(gist_indexes), gist_active};
  gist_indexes = {};
  u.indexes.push_back({u.nodes.size(), std::move(w)});
}

void CoreDB::keep_grid() {
  CommitUndo& u = *commit_undo;
  if (u.grid_kept) return;
  u.grid_kept = true;
  CommitUndo::GridWas w{std::move(spatial_grid)};
  spatial_grid.reset();
  u.indexes.push_back({u.nodes.size(), std::move(w)});
}

void CoreDB::restore_node(uint64_t id, std::optional<NodeData> before, StrSet& collections) {
  if (auto cur = nodes.find(id); cur != nodes.end()) {
    const NodeData now = std::move(cur->second);
    nodes.erase(cur);
    gist_forget(id, now);
    gin_forget_node(id, now);
    if (spatial_grid) spatial_grid->remove(id);
    for (auto& [field, index] : bm25_indexes) index.erase(id);
    if (!now.collection.empty()) {
      forget_btree_keys(id, seahash(now.collection), now);
      collections.emplace(now.collection.str());
    }
  }
  if (!before) return;
  MORVANE_ASSERT(node_id(before->slug) == id, "a node change is taken back under the id it was noted with");
  const NodeData& node = nodes.insert_or_assign(id, std::move(*before)).first->second;
  if (!node.collection.empty()) collections.emplace(node.collection.str());
  refile_restored(id, node);
}

void CoreDB::refile_restored(uint64_t id, const NodeData& node) {
  if (!node.collection.empty()) {
    const uint64_t cid = seahash(node.collection);
    if (has_btree_for(cid)) {
      // An unreadable record keys as a missing member, as a build files it.
      const std::optional<json::Value> doc = payloads.get(node.payload_offset, node.payload_len);
      for (auto& [bid, index] : btree_indexes) {
        if (bid.collection != cid) continue;
        // The member list puts the key's ids back in order when it is read.
        if (auto key = core::FieldKey::from_member(doc ? doc->get(bid.field) : nullptr))
          join_key(bid, index, *key, id);
      }
    }
  }
  gist_add(id, node);
  // Every GIN index there is now takes the node's text; none is made.
  if (!gin_indexes.empty()) gin_after_write(id, gin_work_before({}, nullptr));
  if (spatial_grid) spatial_grid->replace(id, node.spatial_meta);
  bm25_follow_node(id);
}

void CoreDB::rollback_commit() {
  // Taken out first: nothing done below is kept again.
  std::unique_ptr<CommitUndo> owned = std::move(commit_undo);
  if (!owned) return;
  CommitUndo& u = *owned;

  // The group gets no end: it is cut from the log, so that the next change
  // lands where the COMMIT began and no replay ever sees the group.
  wal.take_back_group(u.log_start);
  defer_index = false;
  // Text indexes whose rebuild waited describe the nodes as they were once
  // the node changes are taken back.
  dirty_bm25.clear();
  dirty_gin.clear();

  size_t n = u.nodes.size();
  auto back_to = [&](size_t count) {
    while (n > count) {
      const CommitUndo::NodeWas w = u.nodes[--n];
      std::optional<NodeData> before;
      if (w.before != CommitUndo::kNone) before = std::move(u.befores[w.before]);
      restore_node(w.id, std::move(before), u.collections);
    }
  };
  for (auto r = u.indexes.rbegin(); r != u.indexes.rend(); ++r) {
    back_to(r->nodes);
    std::visit(
        [&](auto& w) {
          using T = std::decay_t<decltype(w)>;
          auto put_back = [](auto& registry, const auto& key, auto& before) {
            if (before) {
              registry.insert_or_assign(key, std::move(*before));
            } else {
              registry.erase(key);
            }
          };
          if constexpr (std::is_same_v<T, CommitUndo::BtreeWas>) {
            pending_keys_.erase(w.id);
            put_back(btree_indexes, w.id, w.before);
          } else if constexpr (std::is_same_v<T, CommitUndo::GinWas>) {
            put_back(gin_indexes, w.field, w.before);
          } else if constexpr (std::is_same_v<T, CommitUndo::Bm25Was>) {
            put_back(bm25_indexes, w.field, w.before);
          } else if constexpr (std::is_same_v<T, CommitUndo::GistWas>) {
            gist_indexes = std::move(w.before);
            gist_active = w.active;
          } else if constexpr (std::is_same_v<T, CommitUndo::GridWas>) {
            spatial_grid = std::move(w.before);
          } else {
            put_back(hnsw_indexes, w.field, w.before);
          }
        },
        r->what);
  }
  back_to(0);

  for (auto& [cid, m] : u.members) {
    if (!m.listed) {
      members_by_coll.erase(cid);
    } else {
      std::vector<uint64_t>& list = members_by_coll[cid];
      if (m.ids) {
        list = std::move(*m.ids);
      } else {
        // Without its ids kept, the list only had members appended.
        MORVANE_ASSERT(list.size() >= m.size, "a member list kept by its length only has not shrunk");
        list.resize(m.size);
      }
    }
    if (m.pending) {
      pending_members_.insert_or_assign(cid, std::move(*m.pending));
    } else {
      pending_members_.erase(cid);
    }
    member_places_.erase(cid);
    if (m.name) {
      coll_names.insert_or_assign(cid, std::move(*m.name));
    } else {
      coll_names.erase(cid);
    }
    if (m.foreign) {
      foreign_slugs.insert_or_assign(cid, *m.foreign);
    } else {
      foreign_slugs.erase(cid);
    }
  }

  forget_own_keys();
  for (auto& [field, store] : vector_stores) store.rollback_undo();
  for (const std::string& field : u.stores_made) {
    auto it = vector_stores.find(field);
    if (it == vector_stores.end()) continue;
    const std::string path = it->second.path();
    vector_stores.erase(it);
    if (path.empty()) continue;
    try {
      remove_file_if_exists(path);
    } catch (const IoError&) {
      // An empty vector file left behind holds nothing the next open reads.
    }
  }
  for (auto& [field, graph] : hnsw_indexes) graph.rollback_undo();
  hnsw_params = std::move(u.hnsw_params);
  edges.rollback_undo();

  schemas = std::move(u.schemas);
  geometry_members_cache = std::move(u.geometry);
  // Search indexes are rebuilt whole from the members, so one that may no
  // longer describe its collection is simply rebuilt by its next read.
  for (auto it = search_indexes.begin(); it != search_indexes.end();) {
    auto s = schemas.find(it->first);
    it = s == schemas.end() || s->second.indexes.search.empty() ? search_indexes.erase(it) : std::next(it);
  }
  dirty_search = std::move(u.dirty_search);
  for (const std::string& c : u.collections) touch_search_index(c);

  dead_payload_bytes = u.dead_payload_bytes + (payloads.end() - u.payload_end);
  clear_statement_cache();
}

}  // namespace morvane
