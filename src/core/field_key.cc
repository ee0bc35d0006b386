#include "core/field_key.h"

#include <algorithm>
#include <cmath>

namespace morvane::core {

std::optional<FieldKey> FieldKey::from_json(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return FieldKey::null();
    case json::Kind::Bool:
      return FieldKey::boolean(v.as_bool());
    case json::Kind::U64:
      return FieldKey::number(static_cast<double>(v.as_u64()));
    case json::Kind::I64:
      return FieldKey::number(static_cast<double>(v.as_i64()));
    case json::Kind::F64: {
      double d = v.as_f64_raw();
      // Only values built in code can be non-finite; such a key could not be
      // written and read back, so it is not filed.
      if (!std::isfinite(d)) return std::nullopt;
      return FieldKey::number(d);
    }
    case json::Kind::String:
      return FieldKey::str(v.as_string());
    case json::Kind::Array:
    case json::Kind::Object:
      return std::nullopt;
  }
  return std::nullopt;
}

json::Value FieldKey::to_json_value() const {
  json::Object o;
  switch (kind()) {
    case Kind::Null:
      return json::Value("Null");
    case Kind::Bool:
      o.set("Bool", json::Value(as_bool()));
      break;
    case Kind::Number:
      o.set("Number", json::Value(as_number()));
      break;
    case Kind::Str:
      o.set("Str", json::Value(as_str()));
      break;
  }
  return json::Value(std::move(o));
}

void FieldKey::serialize(std::string& out) const {
  switch (kind()) {
    case Kind::Null:
      out += "\"Null\"";
      return;
    case Kind::Bool:
      out += as_bool() ? "{\"Bool\":true}" : "{\"Bool\":false}";
      return;
    case Kind::Number:
      out += "{\"Number\":";
      json::write_f64(out, as_number());
      out += '}';
      return;
    case Kind::Str:
      out += "{\"Str\":";
      json::write_string(out, as_str());
      out += '}';
      return;
  }
}

void write_entries(std::string& out, const FieldIndex& index) {
  out += '[';
  bool first = true;
  for (const auto& [key, ids] : index) {
    if (!first) out += ',';
    first = false;
    out += '[';
    key.serialize(out);
    out += ",[";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) out += ',';
      out += std::to_string(ids[i]);
    }
    out += "]]";
  }
  out += ']';
}

json::Value entries_to_json_value(const FieldIndex& index) {
  json::Array entries;
  entries.reserve(index.size());
  for (const auto& [key, ids] : index) {
    json::Array id_values;
    id_values.reserve(ids.size());
    for (uint64_t id : ids) id_values.emplace_back(id);
    json::Array pair;
    pair.push_back(key.to_json_value());
    pair.emplace_back(std::move(id_values));
    entries.emplace_back(std::move(pair));
  }
  return json::Value(std::move(entries));
}

FieldIndex build_index(std::vector<std::pair<FieldKey, NodeIdList>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  FieldIndex index;
  for (size_t i = 0; i < pairs.size(); ++i) {
    // Of a run of equal keys only the last pair is kept.
    if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
    index.emplace_hint(index.end(), std::move(pairs[i].first), std::move(pairs[i].second));
  }
  return index;
}

}  // namespace morvane::core

namespace morvane::core {

namespace {

constexpr std::string_view kVariantNames[] = {"Null", "Bool", "Number", "Str"};

// One [key, ids] pair, decoded in reading order: the key, the ids, then the
// length check, as a streaming reader meets them.
std::pair<FieldKey, NodeIdList> read_pair(const json::RawValue& e) {
  if (!e.is_array()) e.invalid_type("a tuple of size 2");
  std::pair<FieldKey, NodeIdList> out;
  if (e.size() >= 1) out.first = FieldKey::deserialize(e[0]);
  if (e.size() >= 2) {
    const json::RawValue& ids = e[1].expect_array();
    out.second.reserve(ids.size());
    for (const json::RawValue& id : ids.items()) out.second.push_back(id.to_u64());
  }
  e.expect_tuple(2);
  return out;
}

}  // namespace

FieldKey FieldKey::deserialize(const json::RawValue& v) {
  json::VariantRef t = json::read_variant(v, kVariantNames);
  switch (t.index) {
    case 0:
      t.unit();
      return FieldKey::null();
    case 1:
      return FieldKey::boolean(t.payload().to_bool());
    case 2: {
      const json::RawValue& n = t.payload();
      double d = n.to_f64();
      if (!std::isfinite(d)) n.fail("number out of range");
      return FieldKey::number(d);
    }
    default:
      return FieldKey::str(t.payload().to_string());
  }
}

FieldIndex read_entries(const json::RawValue& v) {
  const json::RawValue& list = v.expect_array();
  std::vector<std::pair<FieldKey, NodeIdList>> pairs;
  pairs.reserve(list.size());
  for (const json::RawValue& e : list.items()) pairs.push_back(read_pair(e));
  return build_index(std::move(pairs));
}

}  // namespace morvane::core
