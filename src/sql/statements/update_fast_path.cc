// CoreDB::update_fast_path: an UPDATE of plain values edits each matched
// node's stored JSON text in place (only the assigned top-level members and
// "_updated_unix" change; the document is not parsed whole), moves its field
// index entries, and logs either the statement (logical mode) or the new
// texts (physical mode).
//
// The new texts are computed first and logged before anything is stored or
// re-indexed, so a log failure never leaves an unlogged change visible.
//
// A logical entry is replayed by running the plan again at open, while the
// search, HNSW, GIN and GiST indexes are not yet current. It is written only
// for plans whose answer depends on stored values alone (sources, field
// filters, NOT/OR of them) and whose text reads back as the same plan;
// anything else is logged as the physical texts.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json_splice.h"
#include "common/seahash.h"
#include "common/variant_index.h"
#include "core/core_db.h"
#include "core/id_lists.h"
#include "query/select/execute.h"
#include "sql/lexer/sql_error.h"
#include "sql/statements/data_executor.h"
#include "sql/statements/write_batch.h"
#include "storage/wal/entry.h"

namespace morvane {

namespace {

using query::Step;
using Assignments = std::vector<std::pair<std::string, json::Value>>;

bool replays_alike(const Step& s) {
  if (holds_any_of<Step::One, Step::Many, Step::Collection, Step::All, Step::WhereEq, Step::WhereNeq, Step::WhereGt,
                   Step::WhereLt, Step::WhereGte, Step::WhereLte, Step::WhereBetween, Step::WhereIn,
                   Step::ArrayContains, Step::WhereIsNull>(s.v))
    return true;
  if (const auto* n = s.get_if<Step::WhereNot>()) return n->inner.get() && replays_alike(*n->inner);
  if (const auto* o = s.get_if<Step::WhereOr>()) {
    for (const auto& group : o->groups) {
      for (const auto& inner : group) {
        if (!replays_alike(inner)) return false;
      }
    }
    return true;
  }
  return false;
}

std::optional<storage::wal::Update> logical_entry(std::span<const Step> plan, const Assignments& assignments,
                                                  int64_t now_ms) {
  for (const auto& s : plan) {
    if (!replays_alike(s)) return std::nullopt;
  }
  storage::wal::Update entry;
  entry.now_ms = now_ms;
  if (!query::serialize_plan(plan, entry.steps_json)) return std::nullopt;
  json::Array updates;
  updates.reserve(assignments.size());
  for (const auto& [field, value] : assignments) {
    json::Array pair;
    pair.push_back(json::Value(field));
    pair.push_back(value);
    updates.push_back(json::Value(std::move(pair)));
  }
  json::Value written(std::move(updates));
  entry.updates_json = json::to_string(written);
  try {
    if (!(json::parse(entry.updates_json) == written)) return std::nullopt;
  } catch (const JsonError&) {
    return std::nullopt;
  }
  return entry;
}

// A field index that an assignment (or the new "_updated_unix") moves.
struct MovedIndex {
  std::string field;
  BtreeIndex* index;
  json::Value new_value;
};

// A matched node with its stored text.
struct Work {
  uint64_t id;
  NodeData* node;
  std::string text;
};

// The matched nodes with their stored texts. Node entries stay where they
// are: nothing is added to or removed from the node map until the UPDATE
// returns.
std::vector<Work> read_matched_nodes(CoreDB& db, std::vector<Step> plan) {
  std::vector<Work> work;
  std::vector<uint64_t> ids = sql::find_rows(db, std::move(plan));
  work.reserve(ids.size());
  // Records are read in runs of neighbouring offsets rather than one read
  // each; a record that is not stored as JSON text is turned into text.
  absl::flat_hash_map<uint64_t, std::string> records;
  if (ids.size() > 1) records = db.read_raw_payloads_batched(ids);
  for (uint64_t id : ids) {
    auto node = db.nodes.find(id);
    if (node == db.nodes.end()) continue;
    std::optional<std::string> text;
    if (auto r = records.find(id); r != records.end() && !r->second.empty() && r->second.front() == '{') {
      text = std::move(r->second);
    } else {
      text = db.payloads.get_raw(node->second.payload_offset, node->second.payload_len);
    }
    if (!text) continue;
    work.push_back(Work{id, &node->second, std::move(*text)});
  }
  return work;
}

// Refuses assignments that a declared table of a matched node does not take.
void check_update_schemas(const CoreDB& db, const std::vector<Work>& work, const Assignments& assignments) {
  std::vector<std::string> collections;  // non-empty ones, in order of first appearance
  for (const auto& w : work) {
    const SharedName& c = w.node->collection;
    if (c.empty() || std::find(collections.begin(), collections.end(), c.str()) != collections.end()) continue;
    collections.push_back(c.str());
  }
  for (const auto& c : collections) {
    auto schema = db.schemas.find(c);
    if (schema == db.schemas.end()) continue;
    if (auto err = validate_updates_against_schema(schema->second.fields, assignments)) {
      throw sql::SqlError::invalid_value(*err);
    }
  }
}

// What the splice writes: each field once, at its first place, with its
// last value; then the time.
struct FieldEdits {
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<std::pair<std::string, const json::Value*>> last_value;
  bool may_hold_geometry = false;
};

FieldEdits field_edits(const Assignments& assignments, int64_t now_ms) {
  FieldEdits out;
  for (const auto& [field, value] : assignments) {
    out.may_hold_geometry = out.may_hold_geometry || value.is_object();
    sql::place_member_edit(out.texts, field, json::to_string(value));
    auto same_field = [&field](const auto& p) { return p.first == field; };
    if (auto e = std::find_if(out.last_value.begin(), out.last_value.end(), same_field); e != out.last_value.end()) {
      e->second = &value;
    } else {
      out.last_value.emplace_back(field, &value);
    }
  }
  sql::place_member_edit(out.texts, "_updated_unix", std::to_string(now_ms));
  return out;
}

// The new texts, as the general UPDATE makes them (without its parse).
std::vector<std::string> new_texts(const std::vector<Work>& work, const FieldEdits& edits) {
  const std::vector<std::pair<std::string_view, std::string_view>> edit_views(edits.texts.begin(), edits.texts.end());
  std::vector<std::string> texts;
  texts.reserve(work.size());
  for (const auto& w : work) texts.push_back(sql::spliced_document(w.text, edit_views));
  return texts;
}

// Logs the statement, or the new texts (never while the log itself is being
// replayed).
void log_update(CoreDB& db, std::optional<storage::wal::Update> logical, const std::vector<Work>& work,
                std::vector<std::string>& texts) {
  if (!db.logging() || db.replaying) return;
  if (logical) {
    db.wal_write(std::move(*logical));
    return;
  }
  // The texts are lent to the entries and taken back once written.
  std::vector<storage::wal::WalEntry> entries;
  entries.reserve(work.size());
  for (size_t i = 0; i < work.size(); ++i) {
    entries.emplace_back(storage::wal::Put{work[i].node->slug, std::move(texts[i])});
  }
  if (!db.defer_sync && entries.size() > 1) {
    // One group, so a crash keeps all of the nodes or none.
    sql::in_write_batch(db, false, [&]() -> uint64_t {
      db.wal_append_batch(entries);
      return 0;
    });
  } else {
    db.wal_append_batch(entries);
  }
  for (size_t i = 0; i < work.size(); ++i) texts[i] = std::move(std::get<storage::wal::Put>(entries[i]).payload);
}

// The field indexes of collection `cid` that the UPDATE moves.
void find_moved_indexes(CoreDB& db, uint64_t cid, const FieldEdits& edits, const json::Value& now_value,
                        std::vector<MovedIndex>& moved) {
  moved.clear();
  for (const auto& [field, value] : edits.last_value) {
    if (auto idx = db.btree_indexes.find(BtreeId{cid, field}); idx != db.btree_indexes.end()) {
      moved.push_back(MovedIndex{field, &idx->second, *value});
    }
  }
  if (auto idx = db.btree_indexes.find(BtreeId{cid, "_updated_unix"}); idx != db.btree_indexes.end()) {
    auto same = std::find_if(moved.begin(), moved.end(), [](const auto& m) { return m.field == "_updated_unix"; });
    if (same != moved.end()) {
      same->new_value = now_value;
    } else {
      moved.push_back(MovedIndex{"_updated_unix", &idx->second, now_value});
    }
  }
}

// An assigned object may be the geometry, or the assignment may have
// replaced it: the summary and the grid follow the new document.
void follow_geometry(CoreDB& db, uint64_t id, NodeData& node, const std::string& text) {
  std::optional<geo::SpatialMeta> spatial;
  std::optional<json::Value> doc;
  try {
    doc = json::parse(text);
    spatial = db.spatial_summary(*doc);
  } catch (const JsonError&) {
  }
  node.spatial_meta = spatial;
  if (db.spatial_grid) db.spatial_grid->replace(id, spatial);
  db.note_geometries(id, doc ? &*doc : nullptr, spatial.has_value());
}

// When so many nodes changed that one build per text index is cheaper than
// following them node by node: the assigned fields' indexes are built
// again (or marked for a build after the replay).
void rebuild_assigned_text_indexes(CoreDB& db, const Assignments& assignments) {
  for (const auto& [field, value] : assignments) {
    if (db.has_gin_index(field)) {
      if (db.replaying) {
        db.dirty_gin.insert(field);
      } else {
        db.build_gin_index(field);
      }
    }
    if (db.bm25_indexes.contains(field)) {
      if (db.replaying) {
        db.dirty_bm25.insert(field);
      } else {
        db.build_bm25_index(field);
      }
    }
  }
}

}  // namespace

uint64_t CoreDB::update_fast_path(std::vector<Step> plan, Assignments assignments, int64_t now_ms) {
  std::optional<storage::wal::Update> logical;
  if (wal_logical && wal) logical = logical_entry(plan, assignments, now_ms);
  const std::vector<Work> work = read_matched_nodes(*this, std::move(plan));
  if (work.empty()) return 0;
  check_update_schemas(*this, work, assignments);
  const FieldEdits edits = field_edits(assignments, now_ms);
  const json::Value now_value(now_ms);
  std::vector<std::string> texts = new_texts(work, edits);
  log_update(*this, std::move(logical), work, texts);

  // Store and re-index.
  std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<storage::PayloadLoc> locs =
      apply_logged([&] { return payloads.append_batch(std::span<const std::string_view>(views)); });
  uint64_t moved_for = 0;
  bool have_moved = false;
  std::vector<MovedIndex> moved;
  std::vector<std::string> moved_fields;
  // The text indexes of assigned fields follow node by node, at the cost of
  // the nodes, unless so many change that one build per index is cheaper.
  bool gin_assigned = false, bm25_assigned = false;
  for (const auto& [field, value] : edits.last_value) {
    gin_assigned = gin_assigned || has_gin_index(field);
    bm25_assigned = bm25_assigned || bm25_indexes.contains(field);
  }
  const bool text_by_node = work.size() <= std::max<size_t>(256, nodes.size() / 4);
  for (size_t i = 0; i < work.size(); ++i) {
    const uint64_t id = work[i].id;
    NodeData& node = *work[i].node;
    note_node(id);
    if (!replaying) note_search_write(id, node.collection.str());
    GinWork gin_work;
    if (text_by_node && gin_assigned) {
      gin_work = gin_work_before(node.collection.str(), &node);
      std::erase_if(gin_work, [&](const GinChange& c) {
        return !has_gin_index(c.field) || std::none_of(edits.last_value.begin(), edits.last_value.end(),
                                                       [&](const auto& v) { return v.first == c.field; });
      });
    }
    if (!node.collection.empty()) {
      const uint64_t cid = seahash(node.collection.str());
      if (!have_moved || moved_for != cid) {
        have_moved = true;
        moved_for = cid;
        find_moved_indexes(*this, cid, edits, now_value, moved);
        moved_fields.clear();
        for (const auto& m : moved) moved_fields.push_back(m.field);
      }
      if (!moved.empty()) {
        // A member the old text lacks was filed as Missing, as the builder does.
        std::map<std::string, json::Value> old = json::extract_fields_by_search(work[i].text, moved_fields);
        for (auto& m : moved) {
          auto o = old.find(m.field);
          const auto before = core::FieldKey::from_member(o == old.end() ? nullptr : &o->second);
          const auto after = core::FieldKey::from_json(m.new_value);
          // A node that keeps its key keeps its place in the key's list.
          if (before == after) continue;
          if (before) unfile_key(BtreeId{cid, m.field}, *m.index, *before, id);
          // The node left its only key above, so it is in no list of the
          // index now (a list may still hold it noted to leave, which its
          // new place outlasts).
          if (after) join_key(BtreeId{cid, m.field}, *m.index, *after, id);
        }
      }
    }
    gist_forget(id, node);
    dead_payload_bytes += node.payload_len;
    node.payload_offset = locs[i].offset;
    node.payload_len = locs[i].len;
    node.slug_key = SlugKey::kUnknown;
    // A new `_key` may be one of its own: a lookup then tests the node.
    if (!node.collection.empty() && std::any_of(edits.last_value.begin(), edits.last_value.end(),
                                                [](const auto& v) { return v.first == "_key"; }))
      note_own_key(seahash(node.collection.str()), id, true);
    if (edits.may_hold_geometry || node.spatial_meta) follow_geometry(*this, id, node, texts[i]);
    gist_add(id, node);
    if (text_by_node) {
      gin_after_write(id, gin_work);
      if (bm25_assigned) bm25_follow_node(id);
    }
  }
  if (!text_by_node) rebuild_assigned_text_indexes(*this, assignments);
  return work.size();
}

void CoreDB::replay_update(const storage::wal::Update& e) {
  std::vector<query::Step> plan;
  std::vector<std::pair<std::string, json::Value>> assignments;
  try {
    plan = query::deserialize_plan(e.steps_json);
    json::Value updates = json::parse(e.updates_json);
    if (!updates.is_array()) return;
    for (auto& pair : updates.as_array()) {
      if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string()) return;
      assignments.emplace_back(pair.as_array()[0].as_string(), std::move(pair.as_array()[1]));
    }
  } catch (const JsonError&) {
    return;
  }
  update_fast_path(std::move(plan), std::move(assignments), e.now_ms);
}

}  // namespace morvane
