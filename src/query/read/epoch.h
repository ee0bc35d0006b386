// A stored value read as a point in time.
#pragma once

#include <cstdint>
#include <optional>

#include "common/json.h"

namespace morvane::query {

// A value as Unix seconds: numbers, RFC 3339 and three fixed date-time
// forms, and YYYY-MM-DD (out-of-range days roll over).
std::optional<int64_t> field_as_epoch(const json::Value& value);

}  // namespace morvane::query
