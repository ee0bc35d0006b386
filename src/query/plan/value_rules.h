// How the query layer compares a read value with a literal, and how it
// orders values: the two comparison rules and the two orders the statements
// have, each written once here.
//
// Both rules compare numbers by exact value (1 = 1.0, -0 = 0) and strings
// bytewise, and order no other kinds (common/json_compare.h). They part on
// what is missing, on arrays and objects, and on values of two kinds:
//
//   plain rule (WHERE, CASE and HAVING of a SELECT over collections, the
//   WHERE of several sources): a missing field passes != only; `=` is deep
//   equality, so arrays and objects equal theirs; values of two kinds
//   differ (1 != 'a' holds).
//
//   graph rule (WHERE and CASE of graph patterns, WITH stages): a missing
//   member passes nothing, != included; null equals null only and differs
//   from everything else; two booleans are equal or not; otherwise only two
//   numbers or two strings are equal or differ, so 1 != 'a' and
//   [1] = [1] both fail.
//
// The two orders:
//
//   plain order (ORDER BY of a SELECT over collections, of its groups):
//   missing, null, booleans (false first), numbers, strings in that rank
//   ascending and reversed descending; arrays and objects after all of them
//   in either direction, tied with each other.
//
//   row order (ORDER BY of graph patterns and of several sources): numbers
//   after every other value; two strings bytewise; any other pair by its
//   compact JSON text, a missing key reading as the empty text.
#pragma once

#include <compare>
#include <optional>

#include "common/json.h"
#include "common/json_compare.h"
#include "query/plan/score_expr.h"

namespace morvane::query {

// Whether `v` (none: missing) against `lit` holds under ILIKE.
bool ilike_holds(const json::Value& v, const json::Value& lit);

// The plain rule; `v` is none when the field is missing.
inline bool plain_holds(const json::Value* v, CmpOp op, const json::Value& lit) {
  if (!v) return op == CmpOp::Neq;
  switch (op) {
    case CmpOp::Eq: return json::values_equal(*v, lit);
    case CmpOp::Neq: return !json::values_equal(*v, lit);
    case CmpOp::ILike: return ilike_holds(*v, lit);
    default: break;
  }
  const std::optional<std::strong_ordering> c = json::compare_ordered(*v, lit);
  if (!c) return false;
  switch (op) {
    case CmpOp::Lt: return *c < 0;
    case CmpOp::Gt: return *c > 0;
    case CmpOp::Lte: return *c <= 0;
    default: return *c >= 0;
  }
}

// The graph rule; `v` is none when the member is missing.
bool graph_holds(const json::Value* v, CmpOp op, const json::Value& lit);

// The plain order: -1, 0 or 1 as `a` comes before, with or after `b` under a
// key sorted ascending or not (none: missing).
int plain_order(const json::Value* a, const json::Value* b, bool ascending);

// The row order, ascending: -1, 0 or 1 (none: the row lacks the key).
int row_order(const json::Value* a, const json::Value* b);

}  // namespace morvane::query
