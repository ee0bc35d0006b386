// The row pipeline of patterns without hops and of statements with WITH
// stages (the stage walks themselves are in with_stages.cc).

#include "core/read_view.h"
#include "query/graph/match.h"

#include <algorithm>

#include "common/free_aside.h"
#include "common/interrupt.h"
#include "query/graph/filters.h"
#include "query/graph/match_roads.h"
#include "query/graph/path_rows.h"
#include "query/graph/paths.h"
#include "query/graph/returns.h"
#include "query/read/row_order.h"
#include "scalar/scalar.h"

namespace morvane::query {

using match_detail::cut;
using match_detail::narrow_start;

// ---- the single-node pipeline ----------------------------------------------------------

namespace {

// var.field of a pipeline row: the member, or, when the value bound to var is
// not an object, that value itself; null for an object lacking the member
// and for an unbound var.
json::Value pipeline_field(const StageRow& row, const std::string& var, const std::string& field) {
  auto it = row.find(var);
  if (it == row.end()) return json::Value();
  if (field == "*") return it->second;
  // A WITH stage can bind a plain value: with x bound to 5, x.age gives 5, not null.
  if (!it->second.is_object()) return it->second;
  const json::Value* m = it->second.get(field);
  return m ? *m : json::Value();
}

// The leaf callback for eval_leaves. ctx must point to a StageRow, as the cast is unchecked; a
// leaf that is not a number gives no value.
std::optional<double> pipeline_leaf(const void* ctx, const MathExpr::Field& f) {
  const json::Value v = pipeline_field(*static_cast<const StageRow*>(ctx), f.var, f.field);
  if (!v.is_number()) return std::nullopt;
  return v.number();
}

}  // namespace

std::optional<double> eval_math_on_with_row(const MathExpr& expr, const StageRow& row) {
  return expr.eval_leaves(&pipeline_leaf, &row);
}

json::Value eval_return_over_with_rows(const MatchAggReturn& item, std::span<const StageRow> rows) {
  return std::visit(
      [&](const auto& x) -> json::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, MatchAggReturn::Field>) {
          // A plain field is read from the first row alone, so within a group the other rows'
          // values do not show. The emptiness test must precede front().
          if (rows.empty() || rows.front().empty()) return json::Value();
          return pipeline_field(rows.front(), x.var, x.field);
        } else if constexpr (std::is_same_v<T, MatchAggReturn::Numeric>) {
          // Rows without a number for the argument count nowhere, as in SQL.
          Aggregator acc(x.kind);
          for (const StageRow& r : rows) {
            // Declared outside the lambda because the lambda returns its address; a local in there
            // would dangle. Each further leaf read overwrites it.
            json::Value leaf;
            const std::optional<NumBits> v = argument_number(
                x.expr,
                [&](const MathExpr::Field& f) {
                  leaf = pipeline_field(r, f.var, f.field);
                  return &leaf;
                },
                [&] { return eval_math_on_with_row(x.expr, r); });
            if (v) acc.add_number(*v);
          }
          return acc.finish();
        } else if constexpr (std::is_same_v<T, MatchAggReturn::Count>) {
          uint64_t n = 0;
          // Missing members and unbound variables read as null and add nothing: the values 3, null
          // and "a" give 2.
          for (const StageRow& r : rows) n += pipeline_field(r, x.var, x.field).is_null() ? 0 : 1;
          return json::Value(n);
        } else if constexpr (std::is_same_v<T, MatchAggReturn::CountStar>) {
          return json::Value(static_cast<uint64_t>(rows.size()));
        } else if constexpr (std::is_same_v<T, MatchAggReturn::Now>) {
          return json::Value(static_cast<long long>(scalar::now_unix()));
        } else {
          return item.eval_group(rows);
        }
      },
      item.v);
}

namespace {

// The rows of a pattern without hops or with WITH stages, before RETURN.
std::vector<StageRow> pipeline_seed_rows(const core::ReadView& db, const MatchAggStmt& stmt, std::vector<uint64_t>& nodes,
                                         RowBudget& budget) {
  // Working copies, as the statement is const. What they hold after take_start_conditions is what
  // gets tested further down.
  std::vector<DestWhere> where = stmt.dest_where;
  std::vector<MatchFuncFilter> filters = stmt.func_filters;
  const std::vector<uint64_t> start =
      narrow_start(db, resolve_match_start(db, stmt.start), take_start_conditions(stmt, where, filters));
  std::vector<StageRow> rows;
  FreeAsideOnStop rows_aside(rows);
  auto passes = [&](const StageRow& row) {
    if (where.empty()) return true;
    // The bindings point at the row's own values, so they are good only for this call, and a row
    // must be tested before it is moved away.
    Bindings bound;
    for (const auto& [name, value] : row) bound.emplace(name, &value);
    return row_passes_where(bound, where);
  };
  if (stmt.hops.empty()) {
    // Each start node with a readable payload.
    NodeValues payloads = load_payloads(db, start);
    FreeAsideOnStop payloads_aside(payloads);
    InterruptPoll poll;
    for (uint64_t id : start) {
      poll.step();
      auto it = payloads.find(id);
      if (it == payloads.end()) continue;
      StageRow row = make_row([&](StageRow& r) {
        // Without a start variable nothing is bound, yet the row still goes on, so COUNT(*) can
        // count the node.
        if (stmt.start_var) bind_value(r, *stmt.start_var, json::Value(it->second));
      });
      if (!passes(row)) continue;
      // Charged after the test, so rejected rows use none of the budget here.
      budget.add_row(row);
      rows.push_back(std::move(row));
      // `nodes` grows in step with `rows`: entry i is the node of row i, which RETURN relies on.
      nodes.push_back(id);
    }
    return rows;
  }
  bool edge_vars = false, track = false;
  for (const HopSpec& h : stmt.hops) {
    edge_vars = edge_vars || h.edge_var.has_value();
    // A hop with an edge variable and a max_depth of 1 sets only edge_vars; with a max_depth of 3
    // it sets track too.
    track = track || (h.edge_var && h.max_depth > 1);
  }
  const std::vector<int32_t> joins = pattern_joins(stmt.start_var, stmt.hops);
  RawPaths paths = collect_raw_paths_opts(db, start, stmt.hops, std::nullopt, track, edge_vars, edge_vars, joins);
  if (!filters.empty()) {
    const Bm25Scores scores = build_bm25_filter_scores(db, filters);
    // Paths are filtered before the rows are built, because the loop below pairs built[i] with
    // path i by index.
    paths = filter_raw_by_func_filters(std::move(paths), filters, scores, db, make_dest_var_index(stmt.hops));
  }
  std::vector<PathRow> built =
      build_path_rows_from_raw(db, paths, stmt.hops, stmt.start_var, edge_vars, nullptr, nullptr, nullptr, &budget);
  FreeAsideOnStop built_aside(built);
  InterruptPoll poll;
  for (size_t i = 0; i < built.size(); ++i) {
    poll.step();
    if (!passes(built[i])) continue;
    rows.push_back(std::move(built[i]));
    // The index is that of the path, not of the kept row: if paths 0 and 2 pass and 1 fails,
    // rows[1] goes with final_dest(2).
    nodes.push_back(paths.final_dest(i));
  }
  return rows;
}

}  // namespace

// Seeds the rows, runs them through the WITH stages in order, then evaluates RETURN per group,
// once over all rows, or once per row. One budget spans the seeding and every stage's match.
std::vector<GraphRow> execute_match_agg_with_stages(const core::ReadView& db, const MatchAggStmt& stmt, bool simple_walk) {
  std::vector<uint64_t> nodes;
  RowBudget budget(stmt);
  std::vector<StageRow> rows = pipeline_seed_rows(db, stmt, nodes, budget);
  FreeAsideOnStop rows_aside(rows);
  if (stmt.with_stages) {
    // After a stage the rows no longer stand for one node each. A stage whose
    // outputs are all aggregates gives its one row even over no row.
    for (const WithStage& stage : *stmt.with_stages) {
      rows = project_with_stage(std::move(rows), stage.outputs);
      if (rows.empty()) break;
      // Emptiness is tested after the projection, not here, so rows emptied by this match still
      // reach the next projection, which may turn them into one aggregate row.
      rows = match_with_stage(db, stage, std::move(rows), budget, simple_walk);
    }
    // Keeps `nodes` as long as `rows`: if 5 seed rows became 8, reading nodes[5] below would run
    // past the end.
    nodes.assign(rows.size(), 0);
  }
  std::vector<GraphRow> out;
  FreeAsideOnStop out_aside(out);
  const bool aggregate = std::any_of(stmt.returns.begin(), stmt.returns.end(),
                                     [](const auto& r) { return r.first.is_aggregate(); });
  // Aggregates without GROUP BY give one row over no row, as in SQL.
  if (rows.empty() && (stmt.group_by || !aggregate)) return out;
  InterruptPoll poll;
  auto eval_into = [&](std::span<const StageRow> group, uint64_t node) {
    poll.step();
    json::ObjectBuilder obj;
    for (const auto& [item, name] : stmt.returns) {
      // `v.*` spreads the node's fields into the row, as after a hop.
      if (std::holds_alternative<MatchAggReturn::Var>(item.v)) {
        spread_or_insert(obj, item, name, group);
      } else {
        obj.set(name, eval_return_over_with_rows(item, group));
      }
    }
    out.push_back(GraphRow{json::Value(std::move(obj).finish()), node});
  };
  if (stmt.group_by) {
    // Keys in the order first met, so the output order does not depend on how the map iterates.
    // Keys x, y, x from nodes 4, 7, 9 give group x with rows 0 and 2 and node 4, then group y with
    // node 7.
    std::vector<std::string> order;
    StrMap<std::pair<std::vector<StageRow>, uint64_t>> groups;
    FreeAsideOnStop groups_aside(groups);
    for (size_t i = 0; i < rows.size(); ++i) {
      poll.step();
      std::vector<json::Value> values;
      for (const auto& [v, f] : *stmt.group_by) values.push_back(pipeline_field(rows[i], v, f));
      std::string key = group_key(values);
      auto [slot, fresh] = groups.try_emplace(key);
      if (fresh) {
        order.push_back(key);
        slot->second.second = nodes[i];
      }
      // The row is moved only after its key has been taken from it; it is not read through `rows`
      // again.
      slot->second.first.push_back(std::move(rows[i]));
    }
    for (const std::string& key : order) {
      const auto& g = groups.at(key);
      eval_into(g.first, g.second);
    }
  } else if (aggregate) {
    // All rows form one group carrying the first row's node. The empty case does occur, as
    // aggregates over no row get past the early return.
    eval_into(rows, nodes.empty() ? 0 : nodes.front());
  } else {
    for (size_t i = 0; i < rows.size(); ++i) eval_into(std::span<const StageRow>(&rows[i], 1), nodes[i]);
  }
  // The limit is applied to finished rows, so it bounds the groups returned, not the rows that
  // feed them.
  cut(out, stmt.limit);
  return out;
}

}  // namespace morvane::query
