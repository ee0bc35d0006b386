#include "query/select/stored_fields.h"

#include "common/errors.h"
#include "core/core_db.h"
#include "common/json_splice.h"
#include "storage/mvbin.h"

namespace morvane::query {
namespace {

// The JSON text of a raw or compressed record; none for binary records (whose
// keys live in the field table, never escaped) and unreadable ones.
std::optional<std::string_view> record_json_text(const CoreDB& db, std::string_view record, std::string& hold) {
  if (record.empty()) return std::nullopt;
  const auto kind = static_cast<uint8_t>(record[0]);
  if (kind == storage::kRecordMvbin) return std::nullopt;
  if (kind == storage::kRecordZstd) {
    auto text = db.payloads.record_text(record, hold);
    if (!text) return std::nullopt;
    hold = std::move(*text);
    return std::string_view(hold);
  }
  return record;
}

std::optional<json::Value> parse_whole(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

}  // namespace

std::map<std::string, json::Value> record_fields(const CoreDB& db, std::string_view record,
                                                 std::span<const std::string> names) {
  std::string hold;
  const std::optional<std::string_view> text = record_json_text(db, record, hold);
  if (!text) return db.extract_stored_fields(record, names);
  std::map<std::string, json::Value> out = json::extract_fields_by_search(*text, names);
  if (out.size() < names.size() && text->find('\\') != std::string_view::npos) {
    if (auto whole = parse_whole(*text)) {
      for (const auto& name : names)
        if (!out.contains(name))
          if (const json::Value* m = whole->get(name)) out.emplace(name, *m);
    }
  }
  return out;
}

std::optional<json::Value> record_field(const CoreDB& db, std::string_view record, std::string_view name) {
  std::string hold;
  const std::optional<std::string_view> text = record_json_text(db, record, hold);
  if (!text) return db.extract_stored_field(record, name);
  std::optional<json::Value> v = json::extract_field_by_search(*text, name);
  if (!v && text->find('\\') != std::string_view::npos) {
    if (auto whole = parse_whole(*text))
      if (const json::Value* m = whole->get(name)) v = *m;
  }
  return v;
}

json::Value member_row(const CoreDB& db, std::string_view record, std::span<const std::string> names) {
  json::Object row;
  if (names.size() == 1) {
    if (auto v = record_field(db, record, names.front())) row.push_unsorted(names.front(), std::move(*v));
    return json::Value(std::move(row));
  }
  row.reserve(names.size());
  // The map's order is the object's key order.
  for (auto& [name, value] : record_fields(db, record, names)) row.push_unsorted(name, std::move(value));
  row.sort_unique();
  return json::Value(std::move(row));
}

std::optional<std::string_view> node_record(const CoreDB& db, uint64_t id, std::string& hold) {
  const NodeData* nd = db.node_data(id);
  if (!nd) return std::nullopt;
  if (auto view = db.payloads.borrow(nd->payload_offset, nd->payload_len)) return view;
  auto bytes = db.payloads.get_raw_at(nd->payload_offset, nd->payload_len);
  if (!bytes) return std::nullopt;
  hold = std::move(*bytes);
  return std::string_view(hold);
}

RecordBatch::RecordBatch(const CoreDB& db, std::span<const uint64_t> ids)
    : nodes_(ids.size()), views_(ids.size()), present_(ids.size(), false) {
  std::vector<uint64_t> missing;
  std::vector<size_t> missing_at;
  for (size_t i = 0; i < ids.size(); ++i) {
    const NodeData* nd = db.node_data(ids[i]);
    nodes_[i] = nd;
    if (!nd) continue;
    if (auto view = db.payloads.borrow(nd->payload_offset, nd->payload_len)) {
      views_[i] = *view;
      present_[i] = true;
    } else {
      missing.push_back(ids[i]);
      missing_at.push_back(i);
    }
  }
  if (missing.empty()) return;
  fetched_ = db.read_raw_payloads_batched(missing);
  for (size_t k = 0; k < missing.size(); ++k) {
    auto it = fetched_.find(missing[k]);
    if (it == fetched_.end()) continue;
    views_[missing_at[k]] = it->second;
    present_[missing_at[k]] = true;
  }
}

}  // namespace morvane::query
