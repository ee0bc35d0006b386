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
  // Whole-document rows of a plain scan carry the payload already rendered
  // (compact, keys sorted) here instead of in `payload`, so it is never
  // decoded only to be written out again.
  std::optional<std::string> text = std::nullopt;

  // The payload as compact text, from whichever form the row holds.
  std::optional<std::string> payload_text() const {
    if (text) return text;
    if (payload) return json::to_string(*payload);
    return std::nullopt;
  }
};

}  // namespace morvane::query
