/*
 * Finds a road by exact name; its position in kRoadNames is the enumerator's value.
 */
#include "query/plan/roads.h"

namespace morvane::query {

std::optional<Road> road_named(std::string_view name) {
  for (size_t i = 0; i < kRoadNames.size(); ++i)
    if (kRoadNames[i] == name) return static_cast<Road>(i);
  return std::nullopt;
}

}  // namespace morvane::query
