/*
 * Turns JSON values into the keys of a field index and back, and writes and reads whole indexes as
 * JSON. Saving goes through write_entries, which appends text, or entries_to_json_value, which
 * builds a value tree; both emit an array of [key, ids] pairs. Loading runs the other way:
 * read_entries decodes each pair, deserialize makes its key, and build_index sorts the pairs into
 * the map. The two writers and the reader must agree on the shape of a key, so a change to one
 * belongs in all three.
 */
#include "core/field_key.h"

#include <algorithm>
#include <cmath>

#include "common/json_compare.h"

namespace morvane::core {

// Gives each integer one form whichever JSON kind it arrives in: a non-negative I64 keeps the
// default kind, as a U64 does, so 5 makes the same key either way. Only negatives are marked I64;
// -1 has the same bits as 18446744073709551615, and the kind alone tells them apart.
FieldKey FieldKey::number(const json::Value& n) {
  Number out;
  switch (n.kind()) {
    case json::Kind::U64:
      out.bits = n.as_u64();
      break;
    case json::Kind::I64:
      if (n.as_i64() >= 0) {
        out.bits = static_cast<uint64_t>(n.as_i64());
      } else {
        out.kind = json::Kind::I64;
        out.bits = static_cast<uint64_t>(n.as_i64());
      }
      break;
    default:
      out.kind = json::Kind::F64;
      // The bits are kept as they are, so 5.0 comes back from as_number as a double, not as the
      // integer 5.
      out.bits = std::bit_cast<uint64_t>(n.number());
      break;
  }
  return FieldKey(Rep(std::in_place_index<2>, out));
}

json::Value FieldKey::as_number() const {
  const Number& n = num();
  switch (n.kind) {
    case json::Kind::U64: return json::Value(n.bits);
    case json::Kind::I64: return json::Value(static_cast<int64_t>(n.bits));
    default: return json::Value(std::bit_cast<double>(n.bits));
  }
}

std::optional<FieldKey> FieldKey::from_json(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return FieldKey::null();
    case json::Kind::Bool:
      return FieldKey::boolean(v.as_bool());
    case json::Kind::U64:
    case json::Kind::I64:
      return FieldKey::number(v);
    case json::Kind::F64:
      // Only values built in code can be non-finite; such a key could not be
      // written and read back, so it is not filed.
      if (!std::isfinite(v.as_f64_raw())) return std::nullopt;
      return FieldKey::number(v);
    case json::Kind::String:
      return FieldKey::str(v.as_string());
    case json::Kind::Array:
    case json::Kind::Object:
      return std::nullopt;
  }
  return std::nullopt;
}

// No value stands for Missing, while a Null key gives a JSON null, so callers can tell an absent
// member from a null one.
std::optional<json::Value> FieldKey::value() const {
  switch (kind()) {
    case Kind::Missing: return std::nullopt;
    case Kind::Null: return json::Value();
    case Kind::Bool: return json::Value(as_bool());
    case Kind::Number: return as_number();
    case Kind::Str: return json::Value(as_str());
  }
  return std::nullopt;
}

std::weak_ordering FieldKey::compare_numbers(const Number& x, const Number& y) {
  const std::partial_ordering c = json::compare_number_bits(x.kind, x.bits, y.kind, y.bits);
  if (c == std::partial_ordering::unordered) {
    // The map needs a total order, which NaN would break. NaN therefore sorts above every other
    // number, and two NaNs are equivalent.
    const bool xn = x.kind == json::Kind::F64 && std::isnan(std::bit_cast<double>(x.bits));
    const bool yn = y.kind == json::Kind::F64 && std::isnan(std::bit_cast<double>(y.bits));
    return xn == yn ? std::weak_ordering::equivalent : (xn ? std::weak_ordering::greater : std::weak_ordering::less);
  }
  return c < 0 ? std::weak_ordering::less : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

json::Value FieldKey::to_json_value() const {
  json::Object o;
  switch (kind()) {
    case Kind::Missing:
      return json::Value("Missing");
    case Kind::Null:
      return json::Value("Null");
    case Kind::Bool:
      o.set("Bool", json::Value(as_bool()));
      break;
    case Kind::Number:
      o.set("Number", as_number());
      break;
    case Kind::Str:
      o.set("Str", json::Value(as_str()));
      break;
  }
  return json::Value(std::move(o));
}

// Appends the same form to_json_value builds, without the intermediate tree: a bare string for
// Missing and Null, a one-member object otherwise, such as {"Number":5}.
void FieldKey::serialize(std::string& out) const {
  switch (kind()) {
    case Kind::Missing:
      out += "\"Missing\"";
      return;
    case Kind::Null:
      out += "\"Null\"";
      return;
    case Kind::Bool:
      out += as_bool() ? "{\"Bool\":true}" : "{\"Bool\":false}";
      return;
    case Kind::Number:
      out += "{\"Number\":";
      json::write(out, as_number());
      out += '}';
      return;
    case Kind::Str:
      out += "{\"Str\":";
      json::write_string(out, as_str());
      out += '}';
      return;
  }
}

// An index with key 5 for ids 1 and 2 is written [[{"Number":5},[1,2]]], and an empty one []. Ids
// keep their list order.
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

// Accepts pairs in any order. The sort must be stable so that "last" means last in the input:
// (a,[1]), (b,[2]), (a,[3]) gives a:[3], b:[2]. Id lists of equal keys are not merged.
FieldIndex build_index(std::vector<std::pair<FieldKey, NodeIdList>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  FieldIndex index;
  for (size_t i = 0; i < pairs.size(); ++i) {
    // Of a run of equal keys only the last pair is kept.
    if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
    // Keys arrive in ascending order, so the end is always the right hint. Moving from pair i is
    // harmless, since later rounds look only at pairs after it.
    index.emplace_hint(index.end(), std::move(pairs[i].first), std::move(pairs[i].second));
  }
  return index;
}

}  // namespace morvane::core

namespace morvane::core {

namespace {

// The position of each name is the case number in FieldKey::deserialize, so the two must change
// together; "Missing", at 4, takes the default branch.
constexpr std::string_view kVariantNames[] = {"Null", "Bool", "Number", "Str", "Missing"};

// One [key, ids] pair, decoded in reading order: the key, the ids, then the
// length check, as a streaming reader meets them.
std::pair<FieldKey, NodeIdList> read_pair(const json::RawValue& e) {
  if (!e.is_array()) e.invalid_type("a tuple of size 2");
  std::pair<FieldKey, NodeIdList> out;
  // The size tests keep a short array from being indexed past its end; its wrong length is left to
  // expect_tuple below.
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
      if (!n.is_number()) n.to_f64();  // the usual type error
      const json::Value v = n.to_value();
      // Keeps loaded keys to what from_json would file, which makes no key from a non-finite
      // number.
      if (!std::isfinite(v.number())) n.fail("number out of range");
      return FieldKey::number(v);
    }
    case 3:
      return FieldKey::str(t.payload().to_string());
    default:
      t.unit();
      return FieldKey::missing();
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
