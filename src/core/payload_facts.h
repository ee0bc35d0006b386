// What a node write reads of its payload before it stores it, and the
// system fields the write adds (core/write_nodes.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace morvane::core {

// System-field values added by a write, for B-tree keys of fields the
// caller's payload does not hold.
struct Stamped {
  std::optional<int64_t> updated;
  std::optional<json::Value> created;
  bool added_id = false;
  bool added_key = false;
};

// What a node write needs of its payload. `tree` (the parse) is absent
// when no declared schema, index or geometry has to read the payload.
struct PayloadFacts {
  const json::Value* tree = nullptr;
  bool object = false;
  bool has_updated = false;
  bool has_created = false;
  bool has_id = false;
  bool has_key = false;
  // The "_key" string read without a tree (with one, the tree holds it).
  std::optional<std::string> key;
  std::string collection;  // the "_collection" string, else empty
};

// The facts of a parsed payload.
PayloadFacts facts_of(const json::Value& value);

}  // namespace morvane::core
