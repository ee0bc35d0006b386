// Finishing synthesized rows: the row-key order, the predicate test of
// graph-side rows, and the sort, cut and wrap that every graph-shaped read
// statement ends with.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "query/hit.h"
#include "query/plan/graph_records.h"

namespace morvane::query {

// Ascending order of two key values (null: the row lacks the key): -1, 0 or
// 1. Numbers come after every other value and compare numerically; two
// strings compare bytewise; other values compare by their compact JSON text,
// an absent key reading as the empty text.
int row_key_cmp(const json::Value* a, const json::Value* b);
// The key value of a row object: its member `key`, or none.
const json::Value* row_key_of(const json::Value& row, std::string_view key);

// Rows stably sorted by `order` (key, ascending) when given, cut to `limit`
// when given, each wrapped as a Hit with an empty slug and id 0.
std::vector<Hit> finalize_rows(std::vector<json::Value> rows, const std::optional<OrderKey>& order,
                               std::optional<size_t> limit);

// One predicate against the value a row binds to its variable (null: not
// bound). A row reference is not looked at; a literal needs an object
// holding the member, compared by CmpOp::apply.
bool dest_where_holds(const DestWhere& w, const json::Value* bound);
bool row_passes_where(const Bindings& row, std::span<const DestWhere> preds);

}  // namespace morvane::query
