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
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "core/core_db.h"
#include "query/select/execute.h"
#include "scalar/scalar.h"
#include "sql/lexer/sql_error.h"
#include "sql/statements/data_executor.h"
#include "sql/statements/write_batch.h"
#include "storage/vecstore.h"
#include "storage/wal/entry.h"

namespace morvane::sql {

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
      if (!declares_geo(schema, v.first)) {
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

// A vector file cannot hold a record this long; refused before anything of
// the statement is written rather than after its document.
void check_vectors_fit(const CoreDB& db, const std::vector<RowVector>& vectors) {
  for (const auto& [field, data] : vectors) {
    if (data.size() <= storage::vecstore::kMaxFileVectorLen) continue;
    auto store = db.vector_stores.find(field);
    const bool file = store != db.vector_stores.end()
                          ? store->second.is_file()
                          : db.dir.has_value() && storage::vecstore::file_name_for(field).has_value();
    if (file) {
      throw SqlError::invalid_value("vector of " + std::to_string(data.size()) + " floats exceeds the " +
                                    std::to_string(storage::vecstore::kMaxFileVectorLen) +
                                    " a vector file record holds");
    }
  }
}

void put_or_refuse(CoreDB& db, std::string_view slug, std::string_view text) {
  try {
    db.put(slug, text);
  } catch (const Error& e) {
    throw SqlError::invalid_value(e.what());
  }
}

// Vectors of a multi-row statement: logged and stored without touching any
// graph; the declared graphs are rebuilt once at the end.
struct PendingVector {
  std::string slug;
  std::string field;
  std::vector<float> data;
};

void store_vectors(CoreDB& db, const std::vector<PendingVector>& vectors, const std::vector<std::string>& touched) {
  for (const auto& v : vectors) {
    db.wal_write(storage::wal::PutVector{v.slug, v.field, v.data});
    db.ensure_vector_store(v.field).put(db.node_id(v.slug), v.data);
  }
  for (const auto& field : touched) {
    auto& store = db.ensure_vector_store(field);
    if (store.is_file()) store.remap();
  }
}

void note_field(std::vector<std::string>& touched, const std::string& field) {
  if (std::find(touched.begin(), touched.end(), field) == touched.end()) touched.push_back(field);
}

void rebuild_declared_graphs(CoreDB& db, const std::vector<std::string>& touched) {
  for (const auto& field : touched) {
    bool declared = false;
    for (const auto& [name, schema] : db.schemas) {
      const auto& list = schema.indexes.vector;
      declared = declared || std::find(list.begin(), list.end(), field) != list.end();
    }
    if (!declared) continue;
    size_t m = 16, ef = 200;
    if (auto p = db.hnsw_params.find(field); p != db.hnsw_params.end()) std::tie(m, ef) = p->second;
    try {
      db.build_hnsw_index(field, m, ef);
    } catch (const Error&) {
      // The graph keeps its last state; the vectors themselves are stored.
    }
  }
}

std::vector<std::string> matched_slugs(const CoreDB& db, std::vector<query::Step> steps) {
  std::vector<uint64_t> ids = query::Set{std::move(steps), std::nullopt, &db}.collect_hashes();
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) {
    if (const NodeData* node = db.node_data(id)) out.push_back(node->slug);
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
  auto schema = db.schemas.find(m.collection);
  if (schema == db.schemas.end()) {
    if (m.slug.empty()) throw SqlError::missing_field("_key");
    text = std::move(m.payload_json);
  } else {
    json::Value value = parse_payload(m.payload_json);
    complete_row(schema->second, m.collection, m.slug, value, m.vectors);
    text = json::to_string(value);
  }
  check_vectors_fit(db, m.vectors);
  put_or_refuse(db, m.slug, text);
  for (const auto& [field, data] : m.vectors) {
    try {
      db.put_vector(m.slug, field, data);
    } catch (const Error&) {
      // Checked above; nothing else refuses a vector.
    }
  }
  return 1;
}

uint64_t run_insert_many(CoreDB& db, CompiledMutation::InsertMany& m) {
  auto schema_it = db.schemas.find(m.collection);
  const TableSchema* schema = schema_it == db.schemas.end() ? nullptr : &schema_it->second;
  // The compiled payloads are already in the writer's form; only a declared
  // table's rows are read back, to be completed and checked.
  std::vector<BulkText> rows;
  rows.reserve(m.rows.size());
  std::vector<PendingVector> vectors;
  std::vector<std::string> touched;
  for (auto& r : m.rows) {
    if (schema) {
      json::Value value = parse_payload(r.payload_json);
      complete_row(*schema, m.collection, r.slug, value, r.vectors);
      r.payload_json = json::to_string(value);
    } else if (r.slug.empty()) {
      throw SqlError::missing_field("_key");
    }
    check_vectors_fit(db, r.vectors);
    for (auto& [field, data] : r.vectors) {
      note_field(touched, field);
      vectors.push_back(PendingVector{r.slug, std::move(field), std::move(data)});
    }
    rows.push_back(BulkText{std::move(r.slug), std::move(r.payload_json)});
  }
  const uint64_t n = rows.size();
  in_write_batch(db, true, [&]() -> uint64_t {
    try {
      db.put_text_bulk(std::move(rows));
    } catch (const Error& e) {
      throw SqlError::invalid_value(e.what());
    }
    store_vectors(db, vectors, touched);
    return n;
  });
  rebuild_declared_graphs(db, touched);
  return n;
}

uint64_t run_delete(CoreDB& db, CompiledMutation::Delete& m) {
  std::vector<std::string> slugs = matched_slugs(db, std::move(m.steps));
  if (slugs.empty()) return 0;
  return in_write_batch(db, true, [&]() -> uint64_t {
    // Every entry goes to the log in one write before the first removal.
    if (db.logging()) {
      std::vector<storage::wal::WalEntry> entries;
      entries.reserve(slugs.size());
      for (const auto& slug : slugs) entries.emplace_back(storage::wal::Remove{slug});
      db.wal_append_batch(entries);
    }
    for (const auto& slug : slugs) {
      db.remove_raw(slug);
      db.autocompact_after_write();
    }
    return slugs.size();
  });
}

namespace {

uint64_t generic_update(CoreDB& db, CompiledMutation::Update& m) {
  std::vector<uint64_t> ids = query::Set{std::move(m.steps), std::nullopt, &db}.collect_hashes();
  struct Doc {
    std::string slug;
    json::Value value;
    std::vector<RowVector> vectors;
  };
  std::vector<Doc> docs;
  // Every document is checked and prepared before the first is written, so a
  // refused row leaves all of them unchanged.
  for (uint64_t id : ids) {
    auto node = db.nodes.find(id);
    if (node == db.nodes.end()) continue;
    std::optional<json::Value> value = db.payloads.get(node->second.payload_offset, node->second.payload_len);
    if (!value) continue;
    Doc doc{node->second.slug, std::move(*value), {}};
    const TableSchema* schema = nullptr;
    if (const json::Value* c = doc.value.get("_collection"); c && c->is_string()) {
      if (auto s = db.schemas.find(c->as_string()); s != db.schemas.end()) schema = &s->second;
    }
    if (schema) {
      if (auto err = validate_updates_against_schema(schema->fields, m.assignments)) {
        throw SqlError::invalid_value(*err);
      }
    }
    for (const auto& [field, v] : m.assignments) {
      const bool geo = schema && declares_geo(*schema, field);
      if (!geo) {
        if (auto vec = value_as_f32_vec(v)) {
          doc.vectors.emplace_back(field, std::move(*vec));
          continue;
        }
      }
      if (doc.value.is_object()) doc.value.as_object().set(field, v);
    }
    check_vectors_fit(db, doc.vectors);
    docs.push_back(std::move(doc));
  }
  if (docs.empty()) return 0;
  return in_write_batch(db, true, [&]() -> uint64_t {
    std::vector<std::string> touched;
    for (auto& doc : docs) {
      put_or_refuse(db, doc.slug, json::to_string(doc.value));
      const uint64_t id = db.node_id(doc.slug);
      for (const auto& [field, data] : doc.vectors) {
        db.wal_write(storage::wal::PutVector{doc.slug, field, data});
        auto& store = db.ensure_vector_store(field);
        store.put(id, data);
        if (store.is_file()) store.remap();
        note_field(touched, field);
      }
    }
    rebuild_declared_graphs(db, touched);
    return docs.size();
  });
}

}  // namespace

uint64_t run_update(CoreDB& db, CompiledMutation::Update& m) {
  bool generic = false;
  for (const auto& [field, value] : m.assignments) {
    // A node that changes collection changes member lists and indexes the
    // in-place edit does not move.
    if (value_as_f32_vec(value) || field == "_collection") generic = true;
    for (const auto& [name, schema] : db.schemas) generic = generic || declares_geo(schema, field);
  }
  if (generic) return generic_update(db, m);
  return db.update_fast_path(std::move(m.steps), std::move(m.assignments), now_unix_ms());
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
  std::vector<std::string> slugs = matched_slugs(db, std::move(m.steps));
  if (slugs.empty()) return 0;
  return in_write_batch(db, false, [&]() -> uint64_t {
    for (const auto& slug : slugs) link_or_refuse(db, slug, m.to, m.edge_type, m.meta_json);
    return slugs.size();
  });
}

}  // namespace morvane::sql
