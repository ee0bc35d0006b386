// Taking back a COMMIT that failed (core/commit_undo.h).
#include "core/commit_undo.h"

#include <algorithm>
#include <utility>

#include "common/assert.h"
#include "common/errors.h"
#include "common/file.h"
#include "common/seahash.h"
#include "core/index_kind.h"

namespace morvane {

void CoreDB::begin_commit_undo() {
  auto u = std::make_unique<CommitUndo>();
  u->schemas = schemas;
  u->payload_end = payloads.end();
  u->dead_payload_bytes = dead_payload_bytes;
  // Only a log that takes appends now has a group to cut at a rollback; a
  // cut there also lets the log take appends again after a failed end of
  // this group took the group's frames, never after an earlier failure.
  u->log_start = wal.usable_end();
  edges.begin_undo();
  for (auto& [field, store] : vector_stores) store.begin_undo();
  for (const core::IndexKind* kind : core::index_kinds()) u->kinds_at_begin.push_back(kind->begin_commit(*this));
  commit_undo = std::move(u);
}

void CoreDB::end_commit_undo() noexcept {
  if (!commit_undo) return;
  edges.end_undo();
  for (auto& [field, store] : vector_stores) store.end_undo();
  for (const core::IndexKind* kind : core::index_kinds()) kind->end_commit(*this);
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
  if (kept == u.members.end()) {
    if (if_kept) return;
    CommitUndo::MembersWas m;
    m.list = lists.list_was(cid);
    if (auto n = coll_names.find(cid); n != coll_names.end()) m.name = n->second;
    kept = u.members.emplace(cid, std::move(m)).first;
  }
  u.members_last = cid;
  IdLists::ListWas& was = kept->second.list;
  if (reorders && !was.ids) lists.keep_ids(cid, was);
}

void CoreDB::restore_node(uint64_t id, std::optional<NodeData> before, StrSet& collections) {
  if (auto cur = nodes.find(id); cur != nodes.end()) {
    const NodeData now = std::move(cur->second);
    nodes.erase(cur);
    for (const core::IndexKind* kind : core::index_kinds()) kind->unfile_restored(*this, id, now);
    if (!now.collection.empty()) collections.emplace(now.collection.str());
  }
  if (!before) return;
  MORVANE_ASSERT(node_id(before->slug) == id, "a node change is taken back under the id it was noted with");
  const NodeData& node = nodes.insert_or_assign(id, std::move(*before)).first->second;
  if (!node.collection.empty()) collections.emplace(node.collection.str());
  for (const core::IndexKind* kind : core::index_kinds()) kind->refile_restored(*this, id, node);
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
    r->kind->put_back(*this, r->collection, r->field, r->before.get());
  }
  back_to(0);

  for (auto& [cid, m] : u.members) {
    lists.put_back(cid, std::move(m.list));
    if (m.name) {
      coll_names.insert_or_assign(cid, std::move(*m.name));
    } else {
      coll_names.erase(cid);
    }
  }

  lists.forget_own_keys();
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
  edges.rollback_undo();

  schemas = std::move(u.schemas);
  const auto kinds = core::index_kinds();
  for (size_t k = 0; k < kinds.size(); ++k) kinds[k]->after_rollback(*this, u, u.kinds_at_begin[k].get());

  dead_payload_bytes = u.dead_payload_bytes + (payloads.end() - u.payload_end);
  core::refresh_put_kinds(*this);
  clear_statement_cache();
}

}  // namespace morvane
