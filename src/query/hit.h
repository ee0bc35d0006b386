// Hit: one result row handed to the caller. Rows of stored nodes carry the
// node's slug and id; rows the engine makes up itself (catalog answers,
// aggregates) have an empty slug and id 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace morvane::query {

struct Hit {
  std::string slug;
  std::optional<json::Value> payload;
  uint64_t node_hash = 0;
};

}  // namespace morvane::query
