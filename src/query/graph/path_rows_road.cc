// The general road over flat paths: the paths listed, filtered, and bound
// into rows (or folded by the accumulators).

#include "query/graph/match_roads.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>

#include "common/free_aside.h"
#include "common/interrupt.h"
#include "query/graph/hop_gate.h"
#include "query/graph/returns.h"

namespace morvane::query::match_detail {

// The members read of each destination variable that no item or key reads
// whole.
VarFields Plan::member_reads() const {
  VarFields out;
  StrSet whole;
  // Each variable's members listed once, without a search of its list. The
  // set owns its names: an expression's fields are collected into a list
  // that dies before the next item is read.
  absl::flat_hash_set<std::pair<std::string, std::string>> listed;
  auto add = [&](const std::string& var, const std::string& field) {
    if (!is_dest_var(var)) return;
    if (field == "*") {
      whole.insert(var);
      return;
    }
    if (listed.emplace(var, field).second) out[var].push_back(field);
  };
  for (const auto& [item, name] : stmt.returns) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, MatchAggReturn::Var>) {
            whole.insert(x.var);
          } else if constexpr (std::is_same_v<T, MatchAggReturn::Case>) {
            for (const auto& [cond, then] : x.branches) add(cond.var, cond.field);
          } else if constexpr (requires { x.expr; }) {
            std::vector<std::pair<std::string, std::string>> fields;
            x.expr.collect_fields(fields);
            for (const auto& [v, f] : fields) add(v, f);
          } else if constexpr (requires { x.var; x.field; }) {
            add(x.var, x.field);
          }
        },
        item.v);
  }
  if (stmt.group_by)
    for (const auto& [v, f] : *stmt.group_by) add(v, f);
  for (const std::string& v : whole) out.erase(v);
  return out;
}

std::vector<GraphRow> Plan::path_rows(const RawPaths& paths, NodeValues* preloaded) const {
  if (project) return project_fields(paths, preloaded);
  std::optional<StrSet> needed;
  if (!any_row_ref()) {
    needed.emplace();
    // A named copy, not a structured binding: clang 14, which builds the
    // fuzzers, refuses a lambda that captures a binding.
    for (const auto& entry : dest_var_index) {
      const std::string& var = entry.first;
      bool read = std::any_of(stmt.returns.begin(), stmt.returns.end(),
                              [&](const auto& r) { return r.first.references_var(var); });
      if (stmt.group_by)
        for (const auto& [v, f] : *stmt.group_by) read = read || v == var;
      for (const DestWhere& w : stmt.dest_where) read = read || w.var == var;
      if (read) needed->insert(var);
    }
  }
  const VarFields partial = member_reads();
  std::vector<PathRow> rows = build_path_rows_from_raw(db, paths, stmt.hops, needed_start_var, edge_meta,
                                                       needed ? &*needed : nullptr, &partial, preloaded);
  FreeAsideOnStop rows_aside(rows);
  std::vector<uint64_t> nodes(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) nodes[i] = paths.final_dest(i);
  std::vector<GraphRow> out;
  FreeAsideOnStop out_aside(out);
  if (rows.empty() && !has_aggregate) return out;
  if (!all_where_on_dests()) {
    // WHERE on the start variable or an edge variable, tested on the rows.
    size_t k = 0;
    InterruptPoll poll;
    for (size_t i = 0; i < rows.size(); ++i) {
      poll.step();
      bool keep = true;
      for (const DestWhere& w : stmt.dest_where) {
        if (!std::holds_alternative<WhereValue::Lit>(w.val.v) || is_dest_var(w.var)) continue;
        auto it = rows[i].find(w.var);
        if (it == rows[i].end() || !value_passes(w, &it->second)) {
          keep = false;
          break;
        }
      }
      if (!keep) continue;
      if (k != i) {
        rows[k] = std::move(rows[i]);
        nodes[k] = nodes[i];
      }
      ++k;
    }
    rows.resize(k);
    nodes.resize(k);
    if (rows.empty() && !has_aggregate) return out;
  }
  if (!stmt.group_by && has_aggregate) {
    json::ObjectBuilder obj;
    for (const auto& [item, name] : stmt.returns) spread_or_insert(obj, item, name, rows);
    out.push_back(GraphRow{json::Value(std::move(obj).finish()), nodes.empty() ? 0 : nodes.front()});
    return out;
  }
  if (!stmt.group_by) {
    // Each path row is dropped once projected, so the rows and their output
    // objects are not all held at once.
    out.reserve(rows.size());
    InterruptPoll poll;
    for (size_t i = 0; i < rows.size(); ++i) {
      poll.step();
      std::vector<json::Value> obj = project_row(std::span<const PathRow>(&rows[i], 1), stmt.returns);
      PathRow().swap(rows[i]);
      out.push_back(GraphRow{std::move(obj.front()), nodes[i]});
    }
    return out;
  }
  std::vector<std::string> order;
  StrMap<std::vector<PathRow>> groups;
  std::vector<uint64_t> group_nodes;
  std::vector<json::Value> values;
  InterruptPoll poll;
  for (size_t i = 0; i < rows.size(); ++i) {
    poll.step();
    values.clear();
    for (const auto& [v, f] : *stmt.group_by) {
      auto it = rows[i].find(v);
      const json::Value* m = it == rows[i].end() ? nullptr : (f == "*" ? &it->second : it->second.get(f));
      values.push_back(m ? *m : json::Value());
    }
    std::string key = group_key(values);
    auto [slot, fresh] = groups.try_emplace(key);
    if (fresh) {
      order.push_back(std::move(key));
      group_nodes.push_back(nodes[i]);
    }
    slot->second.push_back(std::move(rows[i]));
  }
  std::vector<json::Value> objs = project_group(order, groups, stmt.returns);
  out.reserve(objs.size());
  for (size_t i = 0; i < objs.size(); ++i) out.push_back(GraphRow{std::move(objs[i]), group_nodes[i]});
  return out;
}

std::vector<GraphRow> walk_rows(const Plan& plan, std::span<const uint64_t> start, const MatchChoice& choice) {
  const core::ReadView& db = plan.db;
  const MatchAggStmt& stmt = plan.stmt;
  // Flat paths, filters, then accumulators or path rows.
  const bool accumulate = std::holds_alternative<match_road::Accumulate>(choice.road);
  const std::optional<size_t> enumeration_limit = choice.walk_limit ? stmt.limit : std::nullopt;
  // The path rows bind some destinations member by member: the WHERE
  // reads those members too, once.
  std::vector<std::string> row_fields;
  if (!accumulate) {
    absl::flat_hash_set<std::string> listed;
    for (const auto& [var, fields] : plan.member_reads())
      for (const std::string& f : fields)
        if (listed.insert(f).second) row_fields.push_back(f);
  }
  std::optional<HopGate> gate;
  if (choice.walk_where) {
    gate.emplace(db, stmt.hops, stmt.dest_where);
    gate->read_also(row_fields);
  }
  RawPaths paths = choice.reverse_anchor
                       ? reverse_anchor_paths(db, start, stmt.hops, stmt.dest_where)
                       : collect_raw_paths_opts(db, start, stmt.hops, enumeration_limit, plan.var_path, !accumulate,
                                                plan.edge_meta, choice.joins, gate ? &*gate : nullptr);
  NodeValues preloaded;
  FreeAsideOnStop preloaded_aside(preloaded);
  if (gate) preloaded = gate->take_read();
  if (paths.empty() && !plan.has_aggregate) return {};
  // A walk that tested every condition where it met the node kept only
  // paths that pass them all.
  if (!stmt.dest_where.empty() && !(gate && gate_takes_all(stmt.hops, stmt.dest_where))) {
    NodeValues more;
    paths = filter_raw_by_dest_where(db, std::move(paths), stmt.dest_where, plan.dest_var_index, row_fields,
                                     preloaded.empty() ? &preloaded : &more);
    for (auto& [n, v] : more) preloaded.insert_or_assign(n, std::move(v));
    if (paths.empty() && !plan.has_aggregate) return {};
  }
  if (!stmt.func_filters.empty()) {
    const Bm25Scores scores = build_bm25_filter_scores(db, stmt.func_filters);
    paths = filter_raw_by_func_filters(std::move(paths), stmt.func_filters, scores, db, plan.dest_var_index);
    if (paths.empty() && !plan.has_aggregate) return {};
  }
  if (!stmt.group_by && !plan.has_aggregate && stmt.limit && plan.all_where_on_dests()) paths.truncate(*stmt.limit);
  std::vector<GraphRow> rows = accumulate ? plan.accumulate_rows(paths) : plan.path_rows(paths, &preloaded);
  cut(rows, stmt.limit);
  return rows;
}

}  // namespace morvane::query::match_detail
