// Edge writes. Edges are independent of nodes: their ends are node ids made
// from the slugs, so an edge meets a node stored later under the same slug.
#include <absl/container/inlined_vector.h>

#include <cmath>

#include "common/seahash.h"
#include "core/core_db.h"

namespace morvane {

void CoreDB::link(std::string_view from, std::string_view to, std::string_view edge_type) {
  refuse_remote_write();
  check_name_fits("edge type", edge_type);
  if (txn_.open()) {
    txn_.queue_call(DirectWrites::Op::kLink, {from, to, edge_type});
    return;
  }
  wal.link(from, to, edge_type);
  edges.link(node_id(from), node_id(to), seahash(edge_type), edge_type);
  autocompact_after_write();
}

void CoreDB::link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                       std::string_view meta_json) {
  refuse_remote_write();
  check_name_fits("edge type", edge_type);
  if (txn_.open()) {
    json::outline_object(meta_json, {});  // throws what parse would
    txn_.queue_call(DirectWrites::Op::kLinkMeta, {from, to, edge_type, meta_json});
    return;
  }
  json::Value meta = json::parse(meta_json);
  wal.link_meta(from, to, edge_type, meta_json);
  wal.apply_logged([&] { link_meta_value(from, to, edge_type, std::move(meta)); });
  autocompact_after_write();
}

void CoreDB::link_meta_raw(std::string_view from, std::string_view to, std::string_view edge_type,
                           std::string_view meta_json) {
  link_meta_value(from, to, edge_type, json::parse(meta_json));
}

void CoreDB::link_meta_value(std::string_view from, std::string_view to, std::string_view edge_type,
                             json::Value meta) {
  link_meta_ids(node_id(from), node_id(to), edge_type, std::move(meta));
}

void CoreDB::link_meta_ids(uint64_t f, uint64_t t, std::string_view edge_type, json::Value meta) {
  const uint64_t type = seahash(edge_type);
  edges.link_stored(f, t, type, edge_type, store_edge_meta(type, std::move(meta)));
}

namespace {

// Whether a number comes back from a float column as it was given: every
// float does, and an integer whose magnitude is below 2^53.
bool fits_edge_column(const json::Value& v) {
  if (v.is_f64()) return true;
  constexpr uint64_t kTwo53 = uint64_t{1} << 53;
  if (v.is_u64()) return v.as_u64() < kTwo53;
  return v.is_i64() && v.as_i64() > -static_cast<int64_t>(kTwo53);
}

}  // namespace

uint32_t CoreDB::store_edge_meta(uint64_t type, json::Value meta) {
  if (!meta.is_object()) return edges.store_meta(meta);
  // Numbers and booleans become typed attribute columns; everything else
  // stays in the metadata object. Members come in key order. A column holds
  // one kind, fixed by the first value it gets: a value of the other kind,
  // or an integer a float cannot hold exactly, stays in the metadata object
  // beside it, so every edge reads back what was written for it.
  // Each column is looked up once here and handed on, not again by name.
  // Called once per edge as a large graph loads: the found columns stay off
  // the heap, and the names move out of the object this call owns.
  std::vector<std::pair<std::string, storage::edgestore::ColVal>> attrs;
  attrs.reserve(meta.as_object().size());
  absl::InlinedVector<storage::edgestore::EdgeColumn*, 8> found;
  const auto type_columns = edges.columns.find(type);
  storage::edgestore::EdgeStore::TypeColumns* cols =
      type_columns == edges.columns.end() ? nullptr : &type_columns->second;
  json::Object rest;
  for (auto& [key, value] : meta.as_object()) {
    storage::edgestore::EdgeColumn* column = nullptr;
    if (cols != nullptr && (value.is_bool() || value.is_number())) {
      if (const auto c = cols->find(key); c != cols->end()) column = &c->second;
    }
    if (value.is_bool() && (!column || column->is_bool)) {
      attrs.emplace_back(std::move(key), storage::edgestore::ColVal::Bool(value.as_bool()));
      found.push_back(column);
    } else if (value.is_number() && (!column || !column->is_bool) && fits_edge_column(value)) {
      attrs.emplace_back(std::move(key), storage::edgestore::ColVal::Number(value.number()));
      found.push_back(column);
    } else if (value.is_f64() && std::isfinite(value.as_f64_raw())) {
      // A number kept beside a column of booleans reads back as the column
      // would give it, whatever kind the column took first: once the
      // files are rewritten, the first value the column meets may differ.
      rest.push_unsorted(key, storage::edgestore::column_number(value.as_f64_raw()));
    } else {
      rest.push_unsorted(key, std::move(value));
    }
  }
  rest.sort_unique();
  if (rest.empty()) return edges.store_attrs(type, attrs, nullptr, found);
  json::Value rest_value(std::move(rest));
  return edges.store_attrs(type, attrs, &rest_value, found);
}

void CoreDB::unlink(std::string_view from, std::string_view to, std::string_view edge_type) {
  refuse_remote_write();
  if (txn_.open()) {
    txn_.queue_call(DirectWrites::Op::kUnlink, {from, to, edge_type});
    return;
  }
  wal.unlink(from, to, edge_type);
  edges.unlink(node_id(from), node_id(to), seahash(edge_type));
  autocompact_after_write();
}

}  // namespace morvane
