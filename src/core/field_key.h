// FieldKey: the key of the B-tree field indexes.
//
// A key is Null, Bool, Number (a finite 64-bit float) or Str, made from a
// JSON value by from_json; arrays and objects give no key and are not
// indexed. Keys are totally ordered: by kind first (Null < Bool < Number <
// Str), then false < true, numbers by IEEE 754 totalOrder (so -0.0 sorts
// just before 0.0 and the two are different keys), strings bytewise. Equality
// is that order's equality and nothing else.
//
// JSON form of one key, as stored in the snapshot's B-tree records:
//   "Null" | {"Bool":true} | {"Number":2.5} | {"Str":"ab"}
// and of one index ("entries"): ascending pairs of key and id list,
//   [["Null",[7]],[{"Number":2.5},[3,9]],[{"Str":"ab"},[11]]]
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/btree_map.h>

#include "common/json.h"
#include "common/json_record.h"

namespace morvane::core {

class FieldKey {
 public:
  enum class Kind : uint8_t { Null = 0, Bool = 1, Number = 2, Str = 3 };

  FieldKey() = default;  // Null
  static FieldKey null() { return FieldKey(); }
  static FieldKey boolean(bool b) { return FieldKey(Rep(std::in_place_index<1>, b)); }
  // `x` must be finite.
  static FieldKey number(double x) { return FieldKey(Rep(std::in_place_index<2>, x)); }
  static FieldKey str(std::string s) { return FieldKey(Rep(std::in_place_index<3>, std::move(s))); }

  // The key a field value is filed under; nothing for arrays, objects and
  // non-finite floats. Integers convert to the nearest float (ties to even).
  static std::optional<FieldKey> from_json(const json::Value& v);

  Kind kind() const { return static_cast<Kind>(rep_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool as_bool() const { return std::get<1>(rep_); }
  double as_number() const { return std::get<2>(rep_); }
  const std::string& as_str() const { return std::get<3>(rep_); }

  // The key as a JSON value (its stored form).
  json::Value to_json_value() const;
  // Appends the compact JSON form.
  void serialize(std::string& out) const;
  std::string to_json() const {
    std::string out;
    serialize(out);
    return out;
  }
  // Reads one key from its JSON form; JsonError (with the position) when it
  // is malformed, or when its number is not finite.
  static FieldKey deserialize(const json::RawValue& v);

  friend std::strong_ordering operator<=>(const FieldKey& a, const FieldKey& b) {
    if (a.rep_.index() != b.rep_.index()) return a.rep_.index() <=> b.rep_.index();
    switch (a.kind()) {
      case Kind::Null:
        return std::strong_ordering::equal;
      case Kind::Bool:
        return a.as_bool() <=> b.as_bool();
      case Kind::Number:
        return total_order_bits(a.as_number()) <=> total_order_bits(b.as_number());
      case Kind::Str: {
        const std::string& x = a.as_str();
        const std::string& y = b.as_str();
        size_t n = x.size() < y.size() ? x.size() : y.size();
        int c = n == 0 ? 0 : std::memcmp(x.data(), y.data(), n);
        if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        return x.size() <=> y.size();
      }
    }
    return std::strong_ordering::equal;
  }
  friend bool operator==(const FieldKey& a, const FieldKey& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

  // IEEE 754 totalOrder as a signed integer: negative patterns have their
  // 63 magnitude bits inverted.
  static int64_t total_order_bits(double x) {
    int64_t k = std::bit_cast<int64_t>(x);
    return k < 0 ? k ^ INT64_MAX : k;
  }

 private:
  using Rep = std::variant<std::monostate, bool, double, std::string>;
  explicit FieldKey(Rep rep) : rep_(std::move(rep)) {}
  Rep rep_;
};

// Node ids in the order the writers appended them; never empty in an index.
using NodeIdList = std::vector<uint64_t>;
// One B-tree field index.
using FieldIndex = absl::btree_map<FieldKey, NodeIdList>;

// Appends the "entries" form of an index: ascending [key, ids] pairs.
void write_entries(std::string& out, const FieldIndex& index);
json::Value entries_to_json_value(const FieldIndex& index);

// Reads an "entries" list. Pairs may come in any order; of pairs with equal
// keys the last one read wins whole. JsonError on a malformed list; nothing
// of a partly read list is returned.
FieldIndex read_entries(const json::RawValue& v);
// Builds an index from pairs in the order read, by the same rule.
FieldIndex build_index(std::vector<std::pair<FieldKey, NodeIdList>> pairs);

}  // namespace morvane::core
