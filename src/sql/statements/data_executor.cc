// The data statements: INSERT (rows completed against the table's schema),
// DELETE, UPDATE (the generic path; plain values take the fast path), edge
// INSERT/DELETE and MATCH … INSERT.
//
// Everything a statement could refuse is checked before its first write, so
// a refused statement leaves the database and the log as they were. The
// statements that write many entries run in a write batch: one sync at the
// end, one log group, text indexes rebuilt once.
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

#include "common/errors.h"
#include "common/json_splice.h"
#include "common/interrupt.h"
#include "core/core_db.h"
#include "core/read_view.h"
#include "core/write_support.h"
#include "query/graph/filters.h"
#include "query/plan/roads.h"
#include "query/select/execute.h"
#include "scalar/scalar.h"
#include "sql/lexer/sql_error.h"
#include "sql/statements/data_executor.h"
#include "sql/statements/data_grammar.h"
#include "sql/statements/write_batch.h"
#include "storage/vecstore.h"
#include "storage/wal/entry.h"
#include "storage/wal/log_file.h"

namespace morvane::sql {

using schema::FieldType;
using schema::TableSchema;

namespace {

json::Value parse_payload(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const JsonError& e) {
    throw SqlError::invalid_value(e.what());
  }
}

bool declares_geo(const TableSchema& schema, std::string_view field) {
  for (const auto& f : schema.fields) {
    if (f.name == field) return f.ty == FieldType::Geo;
  }
  return false;
}

// Completes one row of a declared table: numeric arrays of GEO columns go
// into the document, defaults fill absent columns, the key decides the slug.
void complete_row(const TableSchema& schema, std::string_view collection, std::string& slug, json::Value& value,
                  std::vector<RowVector>& vectors) {
  if (value.is_object()) {
    json::Object& obj = value.as_object();
    std::vector<RowVector> rest;
    for (auto& v : vectors) {
      const schema::FieldDef* column = schema.find_field(v.first);
      const bool geo = column && column->ty == FieldType::Geo;
      // A list of numbers is checked against the column's type as UPDATE
      // checks it, before it is set apart as a vector.
      const bool refused = column && column->ty != FieldType::Vector && column->ty != FieldType::Json && !geo;
      if (!geo && !refused) {
        rest.push_back(std::move(v));
        continue;
      }
      json::Array coords;
      coords.reserve(v.second.size());
      for (float f : v.second) {
        if (std::isfinite(f)) {
          coords.emplace_back(static_cast<double>(f));
        } else {
          coords.emplace_back();
        }
      }
      if (refused) {
        const std::pair<std::string, json::Value> written{v.first, json::Value(std::move(coords))};
        if (auto err = validate_updates_against_schema(schema.fields, std::span(&written, 1)))
          throw SqlError::invalid_value(*err);
      }
      obj.set(v.first, json::Value(std::move(coords)));
    }
    vectors = std::move(rest);
    for (const auto& f : schema.fields) {
      if (obj.contains(f.name)) continue;
      if (f.default_uuid4) {
        obj.set(f.name, json::Value(scalar::uuid_v4()));
      } else if (f.default_uuid5) {
        obj.set(f.name, json::Value(scalar::uuid_v5(f.default_uuid5->first, f.default_uuid5->second)));
      }
    }
    if (slug.empty()) {
      const json::Value* key = obj.find("_key");
      if (!key || !key->is_string()) throw SqlError::missing_field("_key");
      slug.reserve(collection.size() + 1 + key->as_string().size());
      slug.append(collection).append("/").append(key->as_string());
      obj.set("_id", json::Value(slug));
    }
  }
  if (auto err = validate_payload_against_schema(schema.fields, value)) throw SqlError::invalid_value(*err);
}

// Every vector of a statement is checked before the statement writes
// anything: against the field's stored vectors, or, while the field has
// none, against the statement's first vector of that field; and against
// what the field's vector file can hold.
class VectorChecks {
 public:
  explicit VectorChecks(const CoreDB& db) : db_(db) {}
  void check(const std::vector<RowVector>& vectors) {
    for (const auto& [field, data] : vectors) {
      if (data.empty()) continue;  // drops the node's vector
      auto [it, fresh] = dims_.try_emplace(field);
      if (fresh) it->second = db_.vector_dimension(field);
      try {
        db_.check_vector(field, data, it->second);
      } catch (const Error& e) {
        throw SqlError::invalid_value(e.what());
      }
      if (!it->second) it->second = data.size();
    }
  }

 private:
  const CoreDB& db_;
  absl::flat_hash_map<std::string, std::optional<size_t>> dims_;
};

void put_or_refuse(CoreDB& db, std::string_view slug, std::string_view text, bool keep_vectors = false) {
  try {
    db.put(slug, text, keep_vectors);
  } catch (const storage::wal::LogUnusable&) {
    throw;  // not this row's fault: every change is refused
  } catch (const Error& e) {
    throw SqlError::invalid_value(e.what());
  }
}

// One vector a multi-row statement writes.
struct PendingVector {
  std::string slug;
  std::string field;
  std::vector<float> data;
};

// Logs and stores the vectors in order; the field's graph takes in each one
// as it is stored, as the log replay does entry by entry, so that the graph
// a reopened database rebuilds from the log is this one.
void store_vectors(CoreDB& db, const std::vector<PendingVector>& vectors) {
  for (const auto& v : vectors) {
    db.log().write(storage::wal::PutVector{v.slug, v.field, v.data});
    const uint64_t id = db.node_id(v.slug);
    auto& store = db.ensure_vector_store(v.field);
    db.log().apply_logged([&] { store.put(id, v.data); });
    if (store.is_file()) store.remap();
    db.hnsw_after_vector_puts(v.field, std::span<const uint64_t>(&id, 1));
  }
}

}  // namespace

std::vector<uint64_t> find_rows(const CoreDB& db, std::vector<query::Step> steps, bool runnable_checked) {
  InterruptScope interruptible(true);
  query::Set set{std::move(steps), std::nullopt, &db};
  set.runnable_checked = runnable_checked;
  return std::move(set).collect_hashes();
}

namespace {

// `kept`: where given, the ids of the nodes found, beside their slugs.
std::vector<std::string> slugs_of(const CoreDB& db, std::span<const uint64_t> ids,
                                  std::vector<uint64_t>* kept = nullptr) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  // The entries of a group are looked up in a loop of their own, so that
  // their waits on the memory overlap (as query::RecordBatch does).
  constexpr size_t kGroup = 64;
  const NodeData* nodes[kGroup];
  for (size_t from = 0; from < ids.size(); from += kGroup) {
    const size_t n = std::min(kGroup, ids.size() - from);
    for (size_t i = 0; i < n; ++i) nodes[i] = db.node_data(ids[from + i]);
    for (size_t i = 0; i < n; ++i) {
      if (!nodes[i]) continue;
      out.push_back(nodes[i]->slug);
      if (kept) kept->push_back(ids[from + i]);
    }
  }
  return out;
}

void link_or_refuse(CoreDB& db, std::string_view from, std::string_view to, std::string_view type,
                    const std::optional<std::string>& meta) {
  if (!meta) {
    db.link(from, to, type);
    return;
  }
  try {
    db.link_meta(from, to, type, *meta);
  } catch (const storage::wal::LogUnusable&) {
    throw;
  } catch (const Error& e) {
    throw SqlError::invalid_value(e.what());
  }
}

// The one refusal a link can meet, checked for every edge before the first.
void check_edge_type(std::string_view type) {
  try {
    CoreDB::check_name_fits("edge type", type);
  } catch (const Error& e) {
    throw SqlError::invalid_value(e.what());
  }
}

}  // namespace

uint64_t run_insert_one(CoreDB& db, CompiledMutation::InsertOne& m) {
  std::string text;
  const TableSchema* schema = db.table_schema(m.collection);
  if (!schema) {
    if (m.slug.empty()) throw SqlError::missing_field("_key");
    text = std::move(m.payload_json);
  } else {
    json::Value value = parse_payload(m.payload_json);
    complete_row(*schema, m.collection, m.slug, value, m.vectors);
    text = json::to_string(value);
  }
  VectorChecks(db).check(m.vectors);
  auto write = [&]() -> uint64_t {
    put_or_refuse(db, m.slug, text);
    for (const auto& [field, data] : m.vectors) {
      try {
        db.put_vector(m.slug, field, data);
      } catch (const Error&) {
        // Checked above; nothing else refuses a vector.
      }
    }
    return 1;
  };
  if (m.vectors.empty()) return write();
  // The document and its vectors are one group in the log: a crash between
  // them must not leave the new document with the old vector.
  in_write_batch(db, false, write);
  db.autocompact_after_write();
  return 1;
}

uint64_t run_insert_many(CoreDB& db, CompiledMutation::InsertMany& m) {
  const TableSchema* schema = db.table_schema(m.collection);
  // The compiled payloads are already in the writer's form; only a declared
  // table's rows are read back, to be completed and checked.
  std::vector<BulkText> rows;
  rows.reserve(m.rows.size());
  std::vector<PendingVector> vectors;
  VectorChecks checks(db);
  // A row that replaces a node drops the vectors it does not give, as put() does.
  const bool may_hold_vectors = db.has_vector_stores();
  // Where in `vectors` the last earlier row of each node put the vectors it
  // gave: a later row of the same key replaces them as a second statement would.
  absl::flat_hash_map<uint64_t, std::pair<size_t, size_t>> given;
  for (auto& r : m.rows) {
    if (schema) {
      json::Value value = parse_payload(r.payload_json);
      complete_row(*schema, m.collection, r.slug, value, r.vectors);
      r.payload_json = json::to_string(value);
    } else if (r.slug.empty()) {
      throw SqlError::missing_field("_key");
    }
    checks.check(r.vectors);
    const uint64_t id = db.node_id(r.slug);
    std::vector<std::string> held = may_hold_vectors ? db.vector_fields_held(id) : std::vector<std::string>();
    if (auto earlier = given.find(id); earlier != given.end()) {
      const auto [first, count] = earlier->second;
      for (size_t i = first; i < first + count; ++i) held.push_back(vectors[i].field);
      given.erase(earlier);
    }
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    for (std::string& field : held) {
      const bool gives = std::any_of(r.vectors.begin(), r.vectors.end(), [&](const RowVector& v) { return v.first == field; });
      if (!gives) vectors.push_back(PendingVector{r.slug, std::move(field), {}});
    }
    if (!r.vectors.empty()) given[id] = {vectors.size(), r.vectors.size()};
    for (auto& [field, data] : r.vectors) {
      vectors.push_back(PendingVector{r.slug, std::move(field), std::move(data)});
    }
    rows.push_back(BulkText{std::move(r.slug), std::move(r.payload_json)});
  }
  const uint64_t n = rows.size();
  in_write_batch(db, true, [&]() -> uint64_t {
    try {
      db.put_text_bulk(std::move(rows));
    } catch (const storage::wal::LogUnusable&) {
      throw;
    } catch (const Error& e) {
      throw SqlError::invalid_value(e.what());
    }
    store_vectors(db, vectors);
    return n;
  });
  return n;
}

uint64_t run_delete(CoreDB& db, CompiledMutation::Delete& m) {
  std::vector<uint64_t> ids;
  std::vector<std::string> slugs = slugs_of(db, find_rows(db, std::move(m.steps), true), &ids);
  if (slugs.empty()) return 0;
  return in_write_batch(db, true, [&]() -> uint64_t {
    // Every entry goes to the log in one write before the first removal.
    if (db.log().logging()) {
      std::vector<storage::wal::WalEntry> entries;
      entries.reserve(slugs.size());
      for (const auto& slug : slugs) entries.emplace_back(storage::wal::Remove{slug});
      db.log().append_batch(entries);
    }
    // The entries of a group are asked for in a loop of their own, where
    // their waits on the memory overlap; each removal then finds its entry
    // in the cache rather than waiting for it alone.
    constexpr size_t kGroup = 64;
    for (size_t from = 0; from < slugs.size(); from += kGroup) {
      const size_t end = std::min(slugs.size(), from + kGroup);
      for (size_t i = from; i < end; ++i)
        if (const NodeData* node = db.node_data(ids[i])) __builtin_prefetch(node);
      for (size_t i = from; i < end; ++i) {
        db.remove_raw(slugs[i]);
        db.autocompact_after_write();
      }
    }
    return slugs.size();
  });
}

namespace {

// The vector an assignment writes: a list of numbers written as one, not
// a string that held one.
std::optional<std::vector<float>> assigned_vector(const CompiledMutation::Update& m, size_t i) {
  if (i < m.from_text.size() && m.from_text[i]) return std::nullopt;
  return value_as_f32_vec(m.assignments[i].second);
}

uint64_t generic_update(CoreDB& db, CompiledMutation::Update& m) {
  std::vector<uint64_t> ids = find_rows(db, std::move(m.steps), true);
  struct Doc {
    std::string slug;
    std::string text;
    std::vector<RowVector> vectors;
  };
  std::vector<Doc> docs;
  VectorChecks checks(db);
  std::vector<std::pair<std::string, std::string>> edits;
  // Every document is checked and prepared before the first is written, so a
  // refused row leaves all of them unchanged.
  for (uint64_t id : ids) {
    const NodeData* node = db.node_data(id);
    if (!node) continue;
    std::optional<std::string> text = db.stored_text(*node);
    if (!text) continue;
    Doc doc{node->slug, std::move(*text), {}};
    const TableSchema* schema = nullptr;
    if (const SharedName& c = node->collection; !c.empty()) {
      schema = db.table_schema(c.str());
    }
    if (schema) {
      if (auto err = validate_updates_against_schema(schema->fields, m.assignments)) {
        throw SqlError::invalid_value(*err);
      }
    }
    edits.clear();
    for (size_t i = 0; i < m.assignments.size(); ++i) {
      const auto& [field, v] = m.assignments[i];
      const bool geo = schema && declares_geo(*schema, field);
      if (!geo) {
        if (auto vec = assigned_vector(m, i)) {
          doc.vectors.emplace_back(field, std::move(*vec));
          continue;
        }
        if (v.is_null() && db.holds_vector(field, id)) {
          doc.vectors.emplace_back(field, std::vector<float>());
        }
      }
      place_member_edit(edits, field, json::to_string(v));
    }
    const std::vector<std::pair<std::string_view, std::string_view>> views(edits.begin(), edits.end());
    doc.text = spliced_document(doc.text, views);
    checks.check(doc.vectors);
    docs.push_back(std::move(doc));
  }
  if (docs.empty()) return 0;
  return in_write_batch(db, true, [&]() -> uint64_t {
    for (auto& doc : docs) {
      put_or_refuse(db, doc.slug, doc.text, true);
      std::vector<PendingVector> vectors;
      for (auto& [field, data] : doc.vectors) vectors.push_back(PendingVector{doc.slug, field, std::move(data)});
      store_vectors(db, vectors);
    }
    return docs.size();
  });
}

}  // namespace

namespace {

// The rows of an UPDATE come from one collection when its plan starts with
// that collection (or with one slug of it): its schema, if declared.
struct UpdateSource {
  bool one_collection = false;
  const TableSchema* schema = nullptr;
};

UpdateSource update_source(const CoreDB& db, const std::vector<query::Step>& steps) {
  UpdateSource out;
  if (steps.empty()) return out;
  if (const auto* c = steps[0].get_if<query::Step::Collection>()) {
    out.one_collection = true;
    core::ReadView(db).for_each_table_schema([&](const std::string& name, const schema::TableSchema& schema) {
      if (collection_id(name) == c->id) out.schema = &schema;
    });
  } else if (steps[0].get_if<query::Step::One>() && steps.size() > 1) {
    const auto* w = steps[1].get_if<query::Step::WhereEq>();
    if (w && w->field == "_collection" && w->value.is_string()) {
      out.one_collection = true;
      out.schema = db.table_schema(w->value.as_string());
    }
  }
  return out;
}

// What an UPDATE of one collection is refused for whichever rows it finds: a
// value of the wrong type for a column of its table and, with `lengths`, a
// vector whose length differs from the field's vectors.
void check_update(const CoreDB& db, const CompiledMutation::Update& m, bool lengths) {
  const UpdateSource source = update_source(db, m.steps);
  if (!source.one_collection) return;
  if (source.schema) {
    if (auto err = validate_updates_against_schema(source.schema->fields, m.assignments)) {
      throw SqlError::invalid_value(*err);
    }
  }
  if (!lengths) return;
  std::vector<RowVector> vectors;
  for (const auto& [field, v] : m.assignments) {
    if (source.schema && declares_geo(*source.schema, field)) continue;
    if (auto vec = value_as_f32_vec(v)) vectors.emplace_back(field, std::move(*vec));
  }
  VectorChecks(db).check(vectors);
}

// One INSERT row, completed and checked as the statement does it.
void check_row(const TableSchema* schema, std::string_view collection, std::string slug,
               std::string_view payload, std::vector<RowVector> vectors, VectorChecks* lengths) {
  if (schema) {
    json::Value value = parse_payload(payload);
    complete_row(*schema, collection, slug, value, vectors);
  } else if (slug.empty()) {
    throw SqlError::missing_field("_key");
  }
  if (lengths) lengths->check(vectors);
}

}  // namespace

void check_queued_data(const CoreDB& db, const CompiledMutation& m, bool schemas, bool lengths) {
  if (!schemas) return;
  std::optional<VectorChecks> checks;
  if (lengths) checks.emplace(db);
  VectorChecks* vectors = checks ? &*checks : nullptr;
  auto schema_of = [&](const std::string& collection) -> const TableSchema* {
    return db.table_schema(collection);
  };
  if (const auto* one = std::get_if<CompiledMutation::InsertOne>(&m.v)) {
    check_row(schema_of(one->collection), one->collection, one->slug, one->payload_json, one->vectors, vectors);
  } else if (const auto* many = std::get_if<CompiledMutation::InsertMany>(&m.v)) {
    const TableSchema* schema = schema_of(many->collection);
    for (const auto& r : many->rows) check_row(schema, many->collection, r.slug, r.payload_json, r.vectors, vectors);
  } else if (const auto* update = std::get_if<CompiledMutation::Update>(&m.v)) {
    check_update(db, *update, lengths);
  }
}

bool replaces_vectors(const CoreDB& db, const CompiledMutation& m) {
  if (!db.has_vector_stores()) return false;
  auto holds = [&](const std::string& slug) {
    if (slug.empty()) return false;  // a key the row makes: a new node
    const uint64_t id = db.node_id(slug);
    return db.node_data(id) && !db.vector_fields_held(id).empty();
  };
  if (const auto* one = std::get_if<CompiledMutation::InsertOne>(&m.v)) return holds(one->slug);
  if (const auto* many = std::get_if<CompiledMutation::InsertMany>(&m.v)) {
    return std::any_of(many->rows.begin(), many->rows.end(), [&](const InsertRow& r) { return holds(r.slug); });
  }
  return false;
}

uint64_t UpdatePlan::roads() const { return in_place ? query::road_bit(query::Road::kUpdateInPlace) : 0; }

UpdatePlan plan_update(const CoreDB& db, const CompiledMutation::Update& m) {
  for (size_t i = 0; i < m.assignments.size(); ++i) {
    const auto& [field, value] = m.assignments[i];
    // A node that changes collection changes member lists and indexes the
    // in-place edit does not move.
    if (assigned_vector(m, i) || field == "_collection") return {};
    // NULL also drops the field's vector.
    if (value.is_null() && db.has_vector_store(field)) return {};
    bool geo = false;
    const std::string& assigned = field;  // clang before 16 cannot capture a structured binding
    core::ReadView(db).for_each_table_schema([&](const std::string&, const schema::TableSchema& schema) {
      geo = geo || declares_geo(schema, assigned);
    });
    if (geo) return {};
  }
  if (!query::road_on(db, query::Road::kUpdateInPlace)) return {};
  return {.in_place = true};
}

void place_member_edit(std::vector<std::pair<std::string, std::string>>& edits, std::string_view field,
                       std::string text) {
  for (auto& [name, value] : edits) {
    if (name == field) {
      value = std::move(text);
      return;
    }
  }
  edits.emplace_back(std::string(field), std::move(text));
}

std::string reparsed_document(std::string_view text,
                              std::span<const std::pair<std::string_view, std::string_view>> edits,
                              std::string spliced) {
  try {
    json::Value doc = json::parse(text);
    if (doc.is_object()) {
      for (const auto& [field, value] : edits) doc.as_object().set(std::string(field), json::parse(value));
      return json::to_string(doc);
    }
  } catch (const JsonError&) {
    // Not a document this engine can read whole; the splices that could be
    // placed stand.
  }
  return spliced;
}

uint64_t run_update(CoreDB& db, CompiledMutation::Update& m) {
  // Refused before any row is looked for, as a transaction refuses it when
  // the statement is queued.
  check_update(db, m, true);
  const UpdatePlan plan = plan_update(db, m);
  if (!plan.in_place) return generic_update(db, m);
  query::note_roads(db, plan.roads());
  return update_fast_path(db, std::move(m.steps), std::move(m.assignments), now_unix_ms());
}

uint64_t run_insert_edges(CoreDB& db, CompiledMutation::InsertEdges& m) {
  for (const auto& e : m.edges) check_edge_type(e.edge_type);
  return in_write_batch(db, false, [&]() -> uint64_t {
    for (const auto& e : m.edges) link_or_refuse(db, e.from, e.to, e.edge_type, e.meta_json);
    return m.edges.size();
  });
}

uint64_t run_delete_edges(CoreDB& db, CompiledMutation::DeleteEdges& m) {
  return in_write_batch(db, false, [&]() -> uint64_t {
    for (const auto& e : m.edges) db.unlink(e.from, e.to, e.edge_type);
    return m.edges.size();
  });
}

uint64_t run_match_insert(CoreDB& db, CompiledMutation::MatchInsert& m) {
  check_edge_type(m.edge_type);
  std::vector<uint64_t> ids = find_rows(db, std::move(m.steps), false);
  {
    InterruptScope interruptible(true);
    ids = query::filter_nodes_by_where(db, std::move(ids), m.where);
  }
  std::vector<std::string> slugs = slugs_of(db, ids);
  if (slugs.empty()) return 0;
  return in_write_batch(db, false, [&]() -> uint64_t {
    for (const auto& slug : slugs) link_or_refuse(db, slug, m.to, m.edge_type, m.meta_json);
    return slugs.size();
  });
}

}  // namespace morvane::sql
