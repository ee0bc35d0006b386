// Finishing synthesized rows: the predicate test of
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
#include "query/plan/value_rules.h"

namespace morvane::query {

// The key value of a row object: its member `key`, or none.
const json::Value* row_key_of(const json::Value& row, std::string_view key);

// Rows stably sorted by `order` (key, ascending) when given, cut to `limit`
// when given, each wrapped as a Hit with an empty slug and id 0.
std::vector<Hit> finalize_rows(std::vector<json::Value> rows, const std::optional<OrderKey>& order,
                               std::optional<size_t> limit);

// One predicate against the value a row binds to its variable (null: not
// bound), by the graph rule. A row reference is not looked at.
bool dest_where_holds(const DestWhere& w, const json::Value* bound);
bool row_passes_where(const Bindings& row, std::span<const DestWhere> preds);

}  // namespace morvane::query
