// FieldKey: the key of the B-tree field indexes.
//
// A key is Missing (the node has no such field), Null, Bool, Number or Str,
// made from a field's value by from_member; arrays and objects give no key
// and are not indexed. A Number keeps the kind the document stored (an
// unsigned or signed 64-bit integer, or a finite 64-bit float), so a value
// read back through an index is the stored one: 30 stays 30, 30.0 stays
// 30.0, and integers beyond 2^53 stay exact.
//
// Keys are totally ordered: by kind first (Missing < Null < Bool < Number <
// Str), then false < true, numbers by exact value (json_compare.h) and,
// between numbers equal in value, integers before floats and -0.0 before
// 0.0; strings bytewise. Equality is that order's equality, so 3 and 3.0 are
// two keys of one value; every lookup by value takes the run of keys equal
// in value (ValueBound and key_ranges.h), and a key's value compares with
// compare_value.
//
// JSON form of one key, as stored in the snapshot's B-tree records:
//   "Missing" | "Null" | {"Bool":true} | {"Number":3} | {"Number":2.5} | {"Str":"ab"}
// and of one index ("entries"): ascending pairs of key and id list,
//   [["Null",[7]],[{"Number":2.5},[3,9]],[{"Str":"ab"},[11]]]
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/btree_map.h>

#include "common/json.h"
#include "common/small_id_list.h"
#include "common/json_record.h"

namespace morvane::core {

class FieldKey {
 public:
  // The kind's rank in the key order.
  enum class Kind : uint8_t { Missing = 0, Null = 1, Bool = 2, Number = 3, Str = 4 };

  FieldKey() = default;  // Null
  static FieldKey missing() { return FieldKey(Rep(std::in_place_index<4>)); }
  static FieldKey null() { return FieldKey(); }
  static FieldKey boolean(bool b) { return FieldKey(Rep(std::in_place_index<1>, b)); }
  // A number of any JSON number kind (a non-negative signed integer is
  // filed as unsigned). Only values probing an index may be non-finite.
  static FieldKey number(const json::Value& n);
  static FieldKey number(double x) { return number(json::Value(x)); }
  static FieldKey str(std::string s) { return FieldKey(Rep(std::in_place_index<3>, std::move(s))); }

  // The key a field value is filed under; nothing for arrays, objects and
  // non-finite floats.
  static std::optional<FieldKey> from_json(const json::Value& v);
  // The same for a member looked up in a payload: none means Missing.
  static std::optional<FieldKey> from_member(const json::Value* v) {
    return v ? from_json(*v) : std::optional<FieldKey>(missing());
  }

  Kind kind() const { return static_cast<Kind>(kRank[rep_.index()]); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_missing() const { return kind() == Kind::Missing; }
  // Missing or Null: the keys that stand for no value.
  bool is_absent() const { return is_null() || is_missing(); }
  bool as_bool() const { return std::get<1>(rep_); }
  // The number as a JSON value of its stored kind.
  json::Value as_number() const;
  // The number's kind (U64, I64 or F64) and the bits of the u64, the i64 or
  // the double.
  std::pair<json::Kind, uint64_t> number_bits() const { return {num().kind, num().bits}; }
  // The number as the nearest double.
  double as_double() const {
    const Number& n = num();
    switch (n.kind) {
      case json::Kind::U64: return static_cast<double>(n.bits);
      case json::Kind::I64: return static_cast<double>(static_cast<int64_t>(n.bits));
      default: return std::bit_cast<double>(n.bits);
    }
  }
  const std::string& as_str() const { return std::get<3>(rep_); }
  // The field value the key stands for: none for Missing.
  std::optional<json::Value> value() const;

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

  // Order by kind and value alone: the keys of one value (3 and 3.0, -0.0
  // and 0) compare equal here.
  // Every insertion and lookup of an index compares keys: the usual pairs
  // (two strings, two numbers of one kind) are decided here, inline; numbers
  // of two kinds go to the exact comparison out of line.
  friend std::weak_ordering compare_value(const FieldKey& a, const FieldKey& b) {
    const size_t ia = a.rep_.index(), ib = b.rep_.index();
    if (ia != ib) return kRank[ia] <=> kRank[ib];
    switch (ia) {
      case 1:
        return a.as_bool() <=> b.as_bool();
      case 2: {
        const Number& x = a.num();
        const Number& y = b.num();
        if (x.kind != y.kind || x.kind == json::Kind::F64) return compare_numbers(x, y);
        if (x.kind == json::Kind::U64) return x.bits <=> y.bits;
        return static_cast<int64_t>(x.bits) <=> static_cast<int64_t>(y.bits);
      }
      case 3:
        return a.as_str() <=> b.as_str();  // char_traits<char> compares as unsigned
      default:
        return std::weak_ordering::equivalent;
    }
  }
  friend std::strong_ordering operator<=>(const FieldKey& a, const FieldKey& b) {
    const size_t ia = a.rep_.index(), ib = b.rep_.index();
    if (ia == ib && ia == 3) return a.as_str() <=> b.as_str();
    if (ia == ib && ia == 2) {
      const Number& x = a.num();
      const Number& y = b.num();
      // Floats of one value differ only as -0.0 and 0.0, which totalOrder puts
      // in the key order.
      if (x.kind == y.kind && x.kind == json::Kind::F64)
        return total_order_bits(std::bit_cast<double>(x.bits)) <=> total_order_bits(std::bit_cast<double>(y.bits));
    }
    const std::weak_ordering c = compare_value(a, b);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    if (ia != 2) return std::strong_ordering::equal;
    // Numbers of one value: integers before floats.
    const bool xf = a.num().kind == json::Kind::F64, yf = b.num().kind == json::Kind::F64;
    if (xf != yf) return xf ? std::strong_ordering::greater : std::strong_ordering::less;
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
  struct Number {
    json::Kind kind = json::Kind::U64;  // U64, I64 or F64
    uint64_t bits = 0;                  // the u64, the i64's or the double's bits
  };
  struct MissingTag {};
  using Rep = std::variant<std::monostate, bool, Number, std::string, MissingTag>;
  // The key-order rank of each alternative of Rep.
  static constexpr uint8_t kRank[] = {1, 2, 3, 4, 0};
  // Two numbers by value; a NaN (only a probe holds one) after every number.
  static std::weak_ordering compare_numbers(const Number& x, const Number& y);
  explicit FieldKey(Rep rep) : rep_(std::move(rep)) {}
  const Number& num() const { return std::get<2>(rep_); }
  Rep rep_;
};

// A place in the key order next to the keys equal in value to `key`:
// before all of them, or after all of them. Index lookups by value search
// for it.
struct ValueBound {
  const FieldKey& key;
  bool after = false;
};

struct FieldKeyLess {
  using is_transparent = void;
  bool operator()(const FieldKey& a, const FieldKey& b) const { return a < b; }
  bool operator()(const FieldKey& a, const ValueBound& b) const {
    const std::weak_ordering c = compare_value(a, b.key);
    return c < 0 || (c == 0 && b.after);
  }
  bool operator()(const ValueBound& a, const FieldKey& b) const {
    const std::weak_ordering c = compare_value(a.key, b);
    return c < 0 || (c == 0 && !a.after);
  }
};

// Node ids in the order the writers appended them; never empty in an index.
// A key of one node holds its id in place.
using NodeIdList = SmallIdList;
// One B-tree field index.
using FieldIndex = absl::btree_map<FieldKey, NodeIdList, FieldKeyLess>;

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
