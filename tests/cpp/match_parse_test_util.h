// Helpers shared by the tests of the graph-select parser.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "query/plan/graph_records.h"
#include "sql/select/select_stmt.h"

namespace morvane::sql::match_testing {

// The message the parser refuses `text` with, or "<no error>".
inline std::string error(const std::string& text, std::vector<json::Value> params = {}) {
  try {
    parse_match_or_agg_inner(text, std::move(params));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// A destination condition against a literal.
inline query::DestWhere lit(std::string var, std::string field, query::CmpOp op, json::Value v) {
  return query::DestWhere{std::move(var), std::move(field), op,
                          query::WhereValue{query::WhereValue::Lit{std::move(v)}}};
}

}  // namespace morvane::sql::match_testing
