// Lookups in a B-tree field index that compare Number keys by value.
//
// The index orders numbers by IEEE totalOrder, under which -0 and 0 are two
// keys; a query, like the payload scan, compares numbers by value, so both
// zeros must answer "= 0", "> -1", "<= 0" alike. These helpers give the key
// ranges a comparison by value selects. Range tests never select Null, Bool
// or Str keys.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/field_key.h"

namespace morvane::core {

struct NumberBound {
  double x = 0.0;
  bool inclusive = true;
};

using KeyRange = std::pair<FieldIndex::const_iterator, FieldIndex::const_iterator>;

// The Number keys whose value lies within the bounds (none: unbounded), in
// ascending key order. Empty when the bounds cross or one is NaN.
inline KeyRange number_range(const FieldIndex& ix, std::optional<NumberBound> lo, std::optional<NumberBound> hi) {
  const KeyRange empty{ix.end(), ix.end()};
  // Zero stands for both zeros: an inclusive lower bound starts at -0, an
  // exclusive one after +0; mirrored for the upper bound.
  auto at_zero = [](double x, bool neg) { return x == 0.0 ? (neg ? -0.0 : 0.0) : x; };
  FieldIndex::const_iterator first, last;
  if (lo) {
    if (std::isnan(lo->x)) return empty;
    const FieldKey k = FieldKey::number(at_zero(lo->x, lo->inclusive));
    first = lo->inclusive ? ix.lower_bound(k) : ix.upper_bound(k);
  } else {
    first = ix.lower_bound(FieldKey::number(-std::numeric_limits<double>::infinity()));
  }
  if (hi) {
    if (std::isnan(hi->x)) return empty;
    const FieldKey k = FieldKey::number(at_zero(hi->x, !hi->inclusive));
    last = hi->inclusive ? ix.upper_bound(k) : ix.lower_bound(k);
  } else {
    last = ix.lower_bound(FieldKey::str(std::string()));
  }
  if (first == ix.end() || first->first.kind() != FieldKey::Kind::Number) return empty;
  if (last != ix.end() && !(first->first < last->first)) return empty;
  return {first, last};
}

// The keys equal to `key`: numbers by value, every other kind exactly.
inline KeyRange equal_keys(const FieldIndex& ix, const FieldKey& key) {
  if (key.kind() == FieldKey::Kind::Number)
    return number_range(ix, NumberBound{key.as_number(), true}, NumberBound{key.as_number(), true});
  auto it = ix.find(key);
  if (it == ix.end()) return {ix.end(), ix.end()};
  return {it, std::next(it)};
}

// Appends the ids of every key in the range, key by key.
inline void append_ids(std::vector<uint64_t>& out, KeyRange r) {
  for (auto it = r.first; it != r.second; ++it) out.insert(out.end(), it->second.begin(), it->second.end());
}

}  // namespace morvane::core
