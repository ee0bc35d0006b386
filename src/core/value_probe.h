// ValueProbe: the table beside a field index that answers `=` in one probe,
// kept for fields with a hash index.
//
// It counts the (key, id) pairs of the index by a hash of the key's value
// (keys equal in value, such as 3 and 3.0, hash alike), and for a count of
// one knows the id. A lookup therefore learns in one probe that no node holds
// a value, or which one node may hold it; the caller confirms that node's
// value, since two values may share a hash. Any other answer (several
// pairs, or one whose id a removal left unknown) sends the caller to the
// B-tree, which may then tell the table the id it found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "core/field_key.h"

namespace morvane::core {

// A hash of a key's value: equal for keys equal in value (compare_value).
uint64_t value_hash(const FieldKey& key);

class ValueProbe {
 public:
  static constexpr uint64_t kUnknown = UINT64_MAX;
  struct Found {
    uint64_t count = 0;        // pairs whose key hashes as the value's
    uint64_t id = kUnknown;    // the one pair's id, when count is 1 and it is known
  };

  static ValueProbe of(const FieldIndex& index);
  void add(const FieldKey& key, uint64_t id);
  void remove(const FieldKey& key);
  Found find(const FieldKey& key) const;
  // A descent found `id` as the one pair of the key's hash.
  void learn(const FieldKey& key, uint64_t id);
  // Whether the table counts what `index` holds (and, where it knows the
  // one id of a hash, names the index's): a description of the first hash
  // that differs, none when they agree.
  std::optional<std::string> differs_from(const FieldIndex& index) const;

 private:
  struct Slot {
    uint64_t id = kUnknown;
    uint64_t count = 0;
  };
  absl::flat_hash_map<uint64_t, Slot> slots_;
};

}  // namespace morvane::core
