// Taking back a COMMIT that failed (core/commit_undo.h).
#include "core/commit_undo.h"

#include <algorithm>
#include <utility>

#include "common/assert.h"
#include "common/errors.h"
#include "common/file.h"
#include "common/seahash.h"
#include "core/index_kind.h"
#include "core/transaction_steps.h"

namespace morvane {

void CommitUndo::keep_node(const NodeMap& now, uint64_t id) {
  auto it = now.find(id);
  if (it == now.end()) {
    nodes.push_back({id, kNone});
    return;
  }
  nodes.push_back({id, befores.size()});
  befores.push_back(it->second);
}

void CommitUndo::keep_members(const EngineParts& now, uint64_t cid, bool reorders, bool if_kept) {
  if (!reorders && members_last == cid) return;
  auto kept = members.find(cid);
  if (kept == members.end()) {
    if (if_kept) return;
    MembersWas m;
    m.list = now.lists.list_was(cid);
    if (auto n = now.coll_names.find(cid); n != now.coll_names.end()) m.name = n->second;
    kept = members.emplace(cid, std::move(m)).first;
  }
  members_last = cid;
  IdLists::ListWas& was = kept->second.list;
  if (reorders && !was.ids) now.lists.keep_ids(cid, was);
}

namespace core {

namespace {

// Takes one kept node change back: the node goes from its entry now to the
// one before the change, and every index follows it.
void restore_node(CoreDB& db, uint64_t id, std::optional<NodeData> before, StrSet& collections) {
  EngineParts& p = parts(db);
  if (auto cur = p.nodes.find(id); cur != p.nodes.end()) {
    const NodeData now = std::move(cur->second);
    p.nodes.erase(cur);
    for (const IndexKind* kind : index_kinds()) kind->unfile_restored(db, id, now);
    if (!now.collection.empty()) collections.emplace(now.collection.str());
  }
  if (!before) return;
  MORVANE_ASSERT(db.node_id(before->slug) == id, "a node change is taken back under the id it was noted with");
  const NodeData& node = p.nodes.insert_or_assign(id, std::move(*before)).first->second;
  if (!node.collection.empty()) collections.emplace(node.collection.str());
  for (const IndexKind* kind : index_kinds()) kind->refile_restored(db, id, node);
}

}  // namespace

void begin_commit_undo(CoreDB& db) {
  EngineParts& p = parts(db);
  auto u = std::make_unique<CommitUndo>();
  u->schemas = p.schemas;
  u->payload_end = p.payloads.end();
  u->dead_payload_bytes = p.dead_payload_bytes;
  // Only a log that takes appends now has a group to cut at a rollback; a
  // cut there also lets the log take appends again after a failed end of
  // this group took the group's frames, never after an earlier failure.
  u->log_start = p.wal.usable_end();
  p.edges.begin_undo();
  for (auto& [field, store] : p.vector_stores) store.begin_undo();
  for (const IndexKind* kind : index_kinds()) u->kinds_at_begin.push_back(kind->begin_commit(db));
  p.commit_undo = std::move(u);
}

void end_commit_undo(CoreDB& db) noexcept {
  EngineParts& p = parts(db);
  if (!p.commit_undo) return;
  p.edges.end_undo();
  for (auto& [field, store] : p.vector_stores) store.end_undo();
  for (const IndexKind* kind : index_kinds()) kind->end_commit(db);
  p.commit_undo.reset();
}

void note_table(CoreDB& db, std::string_view table) {
  if (EngineParts& p = parts(db); p.commit_undo) p.commit_undo->collections.emplace(table);
}

void rollback_commit(CoreDB& db) {
  EngineParts& p = parts(db);
  // Taken out first: nothing done below is kept again.
  std::unique_ptr<CommitUndo> owned = std::move(p.commit_undo);
  if (!owned) return;
  CommitUndo& u = *owned;

  // The group gets no end: it is cut from the log, so that the next change
  // lands where the COMMIT began and no replay ever sees the group.
  p.wal.take_back_group(u.log_start);
  p.defer_index = false;
  // Text indexes whose rebuild waited describe the nodes as they were once
  // the node changes are taken back.
  p.dirty_bm25.clear();
  p.dirty_gin.clear();

  size_t n = u.nodes.size();
  auto back_to = [&](size_t count) {
    while (n > count) {
      const CommitUndo::NodeWas w = u.nodes[--n];
      std::optional<NodeData> before;
      if (w.before != CommitUndo::kNone) before = std::move(u.befores[w.before]);
      restore_node(db, w.id, std::move(before), u.collections);
    }
  };
  for (auto r = u.indexes.rbegin(); r != u.indexes.rend(); ++r) {
    back_to(r->nodes);
    r->kind->put_back(db, r->collection, r->field, r->before.get());
  }
  back_to(0);

  for (auto& [cid, m] : u.members) {
    p.lists.put_back(cid, std::move(m.list));
    if (m.name) {
      p.coll_names.insert_or_assign(cid, std::move(*m.name));
    } else {
      p.coll_names.erase(cid);
    }
  }

  p.lists.forget_own_keys();
  for (auto& [field, store] : p.vector_stores) store.rollback_undo();
  for (const std::string& field : u.stores_made) {
    auto it = p.vector_stores.find(field);
    if (it == p.vector_stores.end()) continue;
    const std::string path = it->second.path();
    p.vector_stores.erase(it);
    if (path.empty()) continue;
    try {
      remove_file_if_exists(path);
    } catch (const IoError&) {
      // An empty vector file left behind holds nothing the next open reads.
    }
  }
  p.edges.rollback_undo();

  p.schemas = std::move(u.schemas);
  const auto kinds = index_kinds();
  for (size_t k = 0; k < kinds.size(); ++k) kinds[k]->after_rollback(db, u, u.kinds_at_begin[k].get());

  p.dead_payload_bytes = u.dead_payload_bytes + (p.payloads.end() - u.payload_end);
  refresh_put_kinds(db);
  clear_statement_cache(db);
}

}  // namespace core

}  // namespace morvane
