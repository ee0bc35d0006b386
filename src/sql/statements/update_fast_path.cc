// sql::update_fast_path: an UPDATE of plain values edits each matched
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
#include <absl/container/inlined_vector.h>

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
#include "core/edited_texts.h"
#include "core/id_lists.h"
#include "core/write_support.h"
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

// A matched node with its stored text.
struct Work {
  uint64_t id;
  const NodeData* node;
  std::string text;
};

// The matched nodes with their stored texts. Node entries stay where they
// are: nothing is added to or removed from the node map until the UPDATE
// returns.
std::vector<Work> read_matched_nodes(CoreDB& db, std::vector<Step> plan) {
  std::vector<Work> work;
  // A compiled UPDATE's plan was checked at compile, a logged one before its replay.
  std::vector<uint64_t> ids = sql::find_rows(db, std::move(plan), true);
  work.reserve(ids.size());
  // Records are read in runs of neighbouring offsets rather than one read
  // each; a record that is not stored as JSON text is turned into text.
  absl::flat_hash_map<uint64_t, std::string> records;
  if (ids.size() > 1) records = db.read_raw_payloads_batched(ids);
  for (uint64_t id : ids) {
    const NodeData* node = db.node_data(id);
    if (!node) continue;
    std::optional<std::string> text;
    if (auto r = records.find(id); r != records.end() && !r->second.empty() && r->second.front() == '{') {
      text = std::move(r->second);
    } else {
      text = db.stored_text(*node);
    }
    if (!text) continue;
    work.push_back(Work{id, node, std::move(*text)});
  }
  return work;
}

// Refuses assignments that a declared table of a matched node does not take.
void check_update_schemas(const CoreDB& db, const std::vector<Work>& work, const Assignments& assignments) {
  // Non-empty ones, in order of first appearance; equal names share one
  // entry, so they compare without reading the text.
  absl::InlinedVector<const SharedName*, 1> collections;
  for (const auto& w : work) {
    const SharedName& c = w.node->collection;
    if (c.empty() ||
        std::any_of(collections.begin(), collections.end(), [&](const SharedName* seen) { return *seen == c; }))
      continue;
    collections.push_back(&c);
  }
  for (const SharedName* c : collections) {
    const schema::TableSchema* schema = db.table_schema(c->str());
    if (!schema) continue;
    if (auto err = validate_updates_against_schema(schema->fields, assignments)) {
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
  out.texts.reserve(assignments.size() + 1);
  out.last_value.reserve(assignments.size());
  for (const auto& [field, value] : assignments) {
    out.may_hold_geometry = out.may_hold_geometry || value.is_object();
    sql::place_member_edit(out.texts, field, json::to_string(value));
    // A named reference: the clang the fuzz build uses cannot capture a structured binding.
    const std::string& name = field;
    auto same_field = [&name](const auto& p) { return p.first == name; };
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
  if (!db.log().logging() || db.log().replaying()) return;
  if (logical) {
    db.log().write(std::move(*logical));
    return;
  }
  // The texts are lent to the entries and taken back once written.
  std::vector<storage::wal::WalEntry> entries;
  entries.reserve(work.size());
  for (size_t i = 0; i < work.size(); ++i) {
    entries.emplace_back(storage::wal::Put{work[i].node->slug, std::move(texts[i])});
  }
  if (!db.log().sync_deferred() && entries.size() > 1) {
    // One group, so a crash keeps all of the nodes or none.
    sql::in_write_batch(db, false, [&]() -> uint64_t {
      db.log().append_batch(entries);
      return 0;
    });
  } else {
    db.log().append_batch(entries);
  }
  for (size_t i = 0; i < work.size(); ++i) texts[i] = std::move(std::get<storage::wal::Put>(entries[i]).payload);
}

}  // namespace

uint64_t sql::update_fast_path(CoreDB& db, std::vector<Step> plan, Assignments assignments, int64_t now_ms) {
  std::optional<storage::wal::Update> logical;
  if (db.log().logs_statements()) logical = logical_entry(plan, assignments, now_ms);
  const std::vector<Work> work = read_matched_nodes(db, std::move(plan));
  if (work.empty()) return 0;
  check_update_schemas(db, work, assignments);
  const FieldEdits edits = field_edits(assignments, now_ms);
  std::vector<std::string> texts = new_texts(work, edits);
  log_update(db, std::move(logical), work, texts);

  // Most UPDATEs edit one node (a keyed one): its id and text need no heap.
  absl::InlinedVector<uint64_t, 1> ids;
  absl::InlinedVector<std::string_view, 1> before;
  ids.reserve(work.size());
  before.reserve(work.size());
  for (const auto& w : work) {
    ids.push_back(w.id);
    before.push_back(w.text);
  }
  core::store_edited_texts(db, ids, before, texts, edits.last_value, now_ms, edits.may_hold_geometry);
  return work.size();
}

void sql::replay_update(CoreDB& db, const storage::wal::Update& e) {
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
  query::check_runnable(plan);
  update_fast_path(db, std::move(plan), std::move(assignments), e.now_ms);
}

}  // namespace morvane
