// Lookups in a B-tree field index by value.
//
// The index keeps the stored kind of a number, so one value may have several
// keys (3 and 3.0, -0.0 and 0); a query, like the payload scan, compares by
// value, so every lookup here takes the whole run of keys equal in value.
// A range stays within one kind: a number bound selects Number keys, a
// string bound Str keys, and no range ever selects Missing, Null or Bool.
#pragma once

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/interrupt.h"
#include "core/field_key.h"

namespace morvane::core {

struct KeyBound {
  FieldKey key;
  bool inclusive = true;
};

using KeyRange = std::pair<FieldIndex::const_iterator, FieldIndex::const_iterator>;

// The first key of a kind or of any later kind.
inline FieldIndex::const_iterator kind_begin(const FieldIndex& ix, FieldKey::Kind kind) {
  switch (kind) {
    case FieldKey::Kind::Missing: return ix.begin();
    case FieldKey::Kind::Null: return ix.lower_bound(FieldKey::null());
    case FieldKey::Kind::Bool: return ix.lower_bound(FieldKey::boolean(false));
    case FieldKey::Kind::Number: {
      const FieldKey lowest = FieldKey::number(-std::numeric_limits<double>::infinity());
      return ix.lower_bound(ValueBound{lowest, false});
    }
    case FieldKey::Kind::Str: return ix.lower_bound(FieldKey::str(std::string()));
  }
  return ix.end();
}

inline FieldIndex::const_iterator kind_end(const FieldIndex& ix, FieldKey::Kind kind) {
  if (kind == FieldKey::Kind::Str) return ix.end();
  return kind_begin(ix, static_cast<FieldKey::Kind>(static_cast<uint8_t>(kind) + 1));
}

// The keys of one kind (Number or Str) whose value lies within the bounds
// (none: unbounded on that side), in ascending order. A bound of another
// kind, or bounds that cross, give an empty range.
inline KeyRange value_range(const FieldIndex& ix, FieldKey::Kind kind, const std::optional<KeyBound>& lo,
                            const std::optional<KeyBound>& hi) {
  const KeyRange empty{ix.end(), ix.end()};
  if ((lo && lo->key.kind() != kind) || (hi && hi->key.kind() != kind)) return empty;
  const auto first = lo ? ix.lower_bound(ValueBound{lo->key, !lo->inclusive}) : kind_begin(ix, kind);
  const auto last = hi ? ix.lower_bound(ValueBound{hi->key, hi->inclusive}) : kind_end(ix, kind);
  if (first == ix.end() || first->first.kind() != kind) return empty;
  if (last != ix.end() && !(first->first < last->first)) return empty;
  return {first, last};
}

// The keys equal in value to `key`: one descent, then the few keys of
// other kinds that hold the same value, which lie next to it.
inline KeyRange equal_keys(const FieldIndex& ix, const FieldKey& key) {
  const auto first = ix.lower_bound(ValueBound{key, false});
  auto last = first;
  while (last != ix.end() && compare_value(last->first, key) == 0) ++last;
  return {first, last};
}

// The range a value bound selects: a number or a string; none for any other
// value.
inline std::optional<KeyBound> bound_of(const json::Value& v, bool inclusive) {
  if (!v.is_number() && !v.is_string()) return std::nullopt;
  if (auto key = FieldKey::from_json(v)) return KeyBound{std::move(*key), inclusive};
  return KeyBound{FieldKey::number(v), inclusive};  // a non-finite probe
}

// Appends the ids of every key in the range, key by key.
inline void append_ids(std::vector<uint64_t>& out, KeyRange r) {
  InterruptPoll poll;
  for (auto it = r.first; it != r.second; ++it) {
    poll.step();
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
}

// The keys of the values between two bounds (either may be absent, not
// both), in the kind of the bounds: empty when a bound is neither a number
// nor a string, or the two differ in kind.
inline KeyRange bounded_range(const FieldIndex& ix, const json::Value* lo, bool lo_in, const json::Value* hi,
                              bool hi_in) {
  const json::Value& any = lo ? *lo : *hi;
  std::optional<KeyBound> l, h;
  if ((lo && !(l = bound_of(*lo, lo_in))) || (hi && !(h = bound_of(*hi, hi_in)))) return {ix.end(), ix.end()};
  const FieldKey::Kind kind = any.is_number() ? FieldKey::Kind::Number : FieldKey::Kind::Str;
  return value_range(ix, kind, l, h);
}

// Appends the ids of the values between two bounds, as bounded_range
// selects them.
inline void append_value_range(std::vector<uint64_t>& out, const FieldIndex& ix, const json::Value* lo, bool lo_in,
                               const json::Value* hi, bool hi_in) {
  append_ids(out, bounded_range(ix, lo, lo_in, hi, hi_in));
}

}  // namespace morvane::core
