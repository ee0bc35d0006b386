/*
 * Reduces index keys to value hashes and keeps, per hash, a count of (key, id) pairs and, where
 * known, the id of a lone pair. of() builds the table from a whole index; after that add() and
 * remove() must follow the index pair by pair, or the counts drift. learn() restores an id that a
 * removal blanked, and differs_from() compares the table with a fresh build.
 */
#include "core/value_probe.h"

#include <cmath>

#include <absl/hash/hash.h>

namespace morvane::core {

uint64_t value_hash(const FieldKey& key) {
  switch (key.kind()) {
    case FieldKey::Kind::Missing: return absl::HashOf(0);
    case FieldKey::Kind::Null: return absl::HashOf(1);
    case FieldKey::Kind::Bool: return absl::HashOf(2, key.as_bool());
    case FieldKey::Kind::Str: return absl::HashOf(4, std::string_view(key.as_str()));
    case FieldKey::Kind::Number: break;
  }
  // An integral value hashes as its sign and magnitude, whatever kind holds
  // it, so that 3, 3.0 and an exact float beyond 2^53 meet their integers.
  const auto [kind, bits] = key.number_bits();
  bool negative = false;
  uint64_t magnitude = bits;
  if (kind == json::Kind::I64) {
    negative = static_cast<int64_t>(bits) < 0;
    // Unsigned negation wraps, so -3 gives 3 and even -2^63 gives 2^63, which a signed negation
    // could not hold.
    if (negative) magnitude = 0 - bits;
  } else if (kind == json::Kind::F64) {
    const double d = std::bit_cast<double>(bits);
    constexpr double k2p63 = 9223372036854775808.0, k2p64 = 18446744073709551616.0;
    // NaN and 2.5 fail the truncation test and infinities the range, so they hash by their bits.
    // The range also keeps the casts below defined: -2^63 passes, 2^64 does not.
    if (!(d == std::trunc(d) && d >= -k2p63 && d < k2p64)) return absl::HashOf(5, bits);
    negative = d < 0;
    magnitude = negative ? static_cast<uint64_t>(-d) : static_cast<uint64_t>(d);
    if (magnitude == 0) negative = false;
  }
  return absl::HashOf(3, negative, magnitude);
}

ValueProbe ValueProbe::of(const FieldIndex& index) {
  ValueProbe p;
  p.slots_.reserve(index.size());
  for (const auto& [key, ids] : index) {
    Slot& s = p.slots_[value_hash(key)];
    // When a second key shares the hash, the first id stays in the slot; find() withholds it
    // because the count is then above one.
    if (s.count == 0 && ids.size() == 1) s.id = ids.front();
    s.count += ids.size();
  }
  return p;
}

void ValueProbe::add(const FieldKey& key, uint64_t id) {
  Slot& s = slots_[value_hash(key)];
  s.id = s.count == 0 ? id : kUnknown;
  ++s.count;
}

void ValueProbe::remove(const FieldKey& key) {
  auto it = slots_.find(value_hash(key));
  if (it == slots_.end()) return;
  Slot& s = it->second;
  // An emptied slot must go, since differs_from() reports a hash the index lacks even at count 0.
  // With ids 7 and 9 under one hash, removing either leaves count 1 and no id until learn()
  // supplies it.
  if (--s.count == 0) {
    slots_.erase(it);
  } else {
    s.id = kUnknown;  // which pair is left is not known here
  }
}

ValueProbe::Found ValueProbe::find(const FieldKey& key) const {
  auto it = slots_.find(value_hash(key));
  if (it == slots_.end()) return {};
  return {it->second.count, it->second.count == 1 ? it->second.id : kUnknown};
}

void ValueProbe::learn(const FieldKey& key, uint64_t id) {
  auto it = slots_.find(value_hash(key));
  if (it != slots_.end() && it->second.count == 1) it->second.id = id;
}

}  // namespace morvane::core

namespace morvane::core {

std::optional<std::string> ValueProbe::differs_from(const FieldIndex& index) const {
  const ValueProbe fresh = of(index);
  for (const auto& [hash, want] : fresh.slots_) {
    auto it = slots_.find(hash);
    const uint64_t count = it == slots_.end() ? 0 : it->second.count;
    if (count != want.count)
      return "counts " + std::to_string(count) + " pairs of a value hash the index holds " +
             std::to_string(want.count) + " of";
    // An unknown id is not a difference, only a lookup that find() cannot settle.
    if (count == 1 && it->second.id != kUnknown && it->second.id != want.id)
      return "names id " + std::to_string(it->second.id) + " for a value the index files under id " +
             std::to_string(want.id);
  }
  for (const auto& [hash, have] : slots_)
    if (!fresh.slots_.contains(hash))
      return "counts " + std::to_string(have.count) + " pairs of a value hash the index does not hold";
  return std::nullopt;
}

}  // namespace morvane::core
