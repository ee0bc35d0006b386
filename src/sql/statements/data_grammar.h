// Compilers of the data statements, shared by their grammar and by tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "query/plan/step.h"
#include "sql/statements/compiled_mutation.h"
#include "sql/statements/cond_expr.h"

namespace morvane::sql {

// The id a Collection step names: the SeaHash of the collection name.
uint64_t collection_id(std::string_view name);

// One INSERT row: checks the value count and _key, splits numeric arrays off
// as vectors, unwraps strings holding a JSON array or object, and writes the
// payload (with "_collection" and, given a key, "_id") as compact JSON.
InsertRow compile_insert_row(std::string_view collection, const std::vector<std::string>& fields,
                             std::vector<json::Value> values);

// ALL (no source) or a collection, then one step per condition. A plan that
// could not run (an aggregate in WHERE) is refused.
std::vector<query::Step> compile_delete(const std::optional<std::string>& source, std::vector<CondExpr> conditions);

// The rows as compile_delete finds them, and the assignments.
CompiledMutation compile_update(const std::optional<std::string>& source,
                                std::vector<std::pair<std::string, json::Value>> assignments,
                                std::vector<CondExpr> conditions);

}  // namespace morvane::sql
