// Statement entry points of the engine: the text is parsed here and handed
// to the executor of its form, so the engine itself knows no statement.
#include <chrono>
#include <cmath>

#include "core/core_db.h"
#include "engine/read_cache.h"
#include "query/graph/filters.h"
#include "query/graph/match.h"
#include "query/graph/shortest.h"
#include "query/select/execute.h"
#include "query/select/explain.h"
#include "query/select/multi_from.h"
#include "sql/select/select_stmt.h"
#include "sql/statements/compiled_mutation.h"

namespace morvane {

uint64_t CoreDB::execute(std::string_view sql) { return execute_params(sql, {}); }

uint64_t CoreDB::execute_params(std::string_view sql, const std::vector<json::Value>& params) {
  return execute_mutation(sql::parse_mutation_inner(sql, params));
}

query::Set CoreDB::query(std::string_view sql) const { return query_params(sql, {}); }

query::Set CoreDB::query_params(std::string_view sql, const std::vector<json::Value>& params) const {
  settle_search_indexes();
  // The cached parse is shared: each run takes its own copy of a statement
  // its executor consumes, while a plan runs in place. A MATCH select binds
  // this run's parameter values itself: the kept parse may hold another
  // run's.
  const std::shared_ptr<const sql::MatchOrAgg> stmt = engine::read_cache_of(*this).parse(sql, params);
  if (auto* m = std::get_if<sql::MatchOrAgg::MatchAgg>(&stmt->v)) return query::select_match(*this, m->stmt, params);
  if (auto* u = std::get_if<sql::MatchOrAgg::MatchAggUnion>(&stmt->v))
    return query::select_match_union(*this, u->stmts, u->order_by, u->limit, params);
  if (auto* sp = std::get_if<sql::MatchOrAgg::ShortestSelect>(&stmt->v))
    return query::Set{{}, query::execute_shortest_select(*this, sp->stmt), this};
  if (auto* multi = std::get_if<sql::MatchOrAgg::MultiFrom>(&stmt->v))
    return query::Set{{}, query::execute_multi_from(*this, multi->stmt), this};
  const auto& plan = std::get<sql::MatchOrAgg::Plan>(stmt->v);
  return query::Set{{}, std::nullopt, this, sql::bind_plan(stmt, plan, params)};
}

std::vector<query::Hit> CoreDB::explain(std::string_view sql, const std::vector<json::Value>& params) const {
  settle_search_indexes();
  sql::MatchOrAgg stmt = sql::parse_match_or_agg_inner(sql, params);
  // What a run would refuse before its first row is refused here alike, so
  // that a plan is never shown for a statement that cannot run.
  if (const auto* plan = std::get_if<sql::MatchOrAgg::Plan>(&stmt.v)) query::check_plan(*this, plan->steps);
  if (const auto* m = std::get_if<sql::MatchOrAgg::MatchAgg>(&stmt.v))
    query::check_func_filter_indexes(*this, m->stmt.func_filters);
  if (const auto* u = std::get_if<sql::MatchOrAgg::MatchAggUnion>(&stmt.v))
    for (const query::MatchAggStmt& arm : u->stmts) query::check_func_filter_indexes(*this, arm.func_filters);
  return std::visit(
      [&](const auto& form) -> std::vector<query::Hit> {
        using T = std::decay_t<decltype(form)>;
        json::Object row;
        if constexpr (std::is_same_v<T, sql::MatchOrAgg::Plan>) {
          return query::explain_steps(*this, form.steps);
        } else if constexpr (std::is_same_v<T, sql::MatchOrAgg::MatchAgg>) {
          return {query::explain_match(*this, form.stmt, params)};
        } else if constexpr (std::is_same_v<T, sql::MatchOrAgg::MatchAggUnion>) {
          return {query::explain_match_union(*this, form.stmts, params)};
        } else if constexpr (std::is_same_v<T, sql::MatchOrAgg::ShortestSelect>) {
          row.set("step", json::Value("Shortest Path"));
        } else {
          // One output row per combined row, per group, or over the whole
          // join: the counts tell which.
          const query::MultiFromStmt& m = form.stmt;
          size_t aggregates = 0;
          for (const auto& [item, name] : m.returns) aggregates += item.is_aggregate();
          row.set("detail", json::Value("sources: " + std::to_string(m.sources.size()) +
                                        ", returns: " + std::to_string(m.returns.size()) +
                                        ", aggregates: " + std::to_string(aggregates) +
                                        ", group_by: " + std::to_string(m.group_by ? m.group_by->size() : 0)));
          row.set("road", json::Value(query::explain_multi_from_road(*this, m)));
          row.set("step", json::Value("Multi-FROM Join"));
        }
        std::vector<query::Hit> out;
        out.push_back(query::Hit{std::string(), json::Value(std::move(row)), 0});
        return out;
      },
      stmt.v);
}

std::vector<query::Hit> CoreDB::explain_analyze(std::string_view sql, const std::vector<json::Value>& params) const {
  // The plan rows come first, so a text that does not parse runs nothing.
  std::vector<query::Hit> rows = explain(sql, params);
  const auto start = std::chrono::steady_clock::now();
  const size_t n = query_params(sql, params).collect(true).size();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  json::Object row;
  row.set("rows", json::Value(static_cast<uint64_t>(n)));
  row.set("step", json::Value("Actual Results"));
  // A number, to the microsecond.
  row.set("time_ms", json::Value(std::round(ms * 1000.0) / 1000.0));
  rows.push_back(query::Hit{std::string(), json::Value(std::move(row)), 0});
  return rows;
}

}  // namespace morvane
