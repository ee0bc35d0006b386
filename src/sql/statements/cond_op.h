// The comparison of a parsed condition, in token order (=, !=/<>, >, <, >=,
// <=). This order differs from the plan's comparison operators.
#pragma once

#include <cstdint>

namespace morvane::sql {

enum class CondOp : uint8_t { Eq = 0, Neq, Gt, Lt, Gte, Lte };

}  // namespace morvane::sql
