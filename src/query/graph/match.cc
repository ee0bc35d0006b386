#include "query/graph/match.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/errors.h"
#include "common/json_compare.h"
#include "core/core_db.h"
#include "query/graph/filters.h"
#include "query/graph/path_rows.h"
#include "query/graph/paths.h"
#include "query/graph/returns.h"
#include "query/plan/field_names.h"
#include "query/select/row_order.h"
#include "scalar/scalar.h"

namespace morvane::query {

namespace {

bool is_aggregate_item(const MatchAggReturn& item) {
  const size_t i = item.v.index();
  return i >= 2 && i <= 7;
}

bool is_count_star(const MatchAggReturn& item) { return std::holds_alternative<MatchAggReturn::CountStar>(item.v); }

std::vector<Hit> to_hits(std::vector<GraphRow> rows) {
  std::vector<Hit> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(Hit{std::string(), std::move(r.obj), 0});
  return out;
}

void cut(std::vector<GraphRow>& rows, std::optional<size_t> limit) {
  if (limit && *limit < rows.size()) rows.resize(*limit);
}

}  // namespace

std::string group_key(std::span<const json::Value> values) {
  std::string key;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) key.push_back('\0');
    json::write_value_key(key, values[i]);
  }
  return key;
}

// ---- statement facts -----------------------------------------------------------------

bool stmt_needs_edge_meta(const MatchAggStmt& stmt) {
  std::vector<std::string> edge_vars;
  for (const HopSpec& h : stmt.hops)
    if (h.edge_var) edge_vars.push_back(*h.edge_var);
  if (edge_vars.empty()) return false;
  auto edge_field = [&](const std::string& var, const std::string& field) {
    return field != "_path_keys" && field != "_depth" &&
           std::find(edge_vars.begin(), edge_vars.end(), var) != edge_vars.end();
  };
  for (const auto& [item, name] : stmt.returns) {
    const size_t i = item.v.index();
    if (i == 0 || (i >= 8 && i <= 11)) {
      bool hit = false;
      std::visit(
          [&](const auto& x) {
            if constexpr (requires { x.var; x.field; }) hit = edge_field(x.var, x.field);
          },
          item.v);
      if (hit) return true;
    } else if (i == 3 || (i >= 5 && i <= 7)) {
      bool hit = false;
      std::visit(
          [&](const auto& x) {
            if constexpr (requires { x.expr; }) hit = math_refs_edge_field(x.expr, edge_vars);
          },
          item.v);
      if (hit) return true;
    }
  }
  for (const DestWhere& w : stmt.dest_where)
    if (edge_field(w.var, w.field)) return true;
  if (stmt.group_by)
    for (const auto& [v, f] : *stmt.group_by)
      if (edge_field(v, f)) return true;
  return false;
}

// ---- strategies served elsewhere -------------------------------------------------------

namespace {
uint32_t g_disabled_strategies = 0;
}

bool strategy_enabled(Strategy s) { return (g_disabled_strategies & (1u << static_cast<unsigned>(s))) == 0; }
void set_strategy_enabled_for_tests(Strategy s, bool on) {
  const uint32_t bit = 1u << static_cast<unsigned>(s);
  g_disabled_strategies = on ? g_disabled_strategies & ~bit : g_disabled_strategies | bit;
}


// ---- the single-node pipeline ----------------------------------------------------------

namespace {

// var.field of a pipeline row: the member, or, when the value bound to var is
// not an object, that value itself; null for an object lacking the member
// and for an unbound var.
json::Value pipeline_field(const StageRow& row, const std::string& var, const std::string& field) {
  auto it = row.find(var);
  if (it == row.end()) return json::Value();
  if (field == "*") return it->second;
  if (!it->second.is_object()) return it->second;
  const json::Value* m = it->second.get(field);
  return m ? *m : json::Value();
}

bool is_pipeline_aggregate(const MatchAggReturn& item) {
  const size_t i = item.v.index();
  return i == 3 || i == 4 || i == 5 || i == 6 || i == 7;
}

double pipeline_leaf(const void* ctx, const MathExpr::Field& f) {
  const json::Value v = pipeline_field(*static_cast<const StageRow*>(ctx), f.var, f.field);
  return v.is_number() ? v.number() : 0.0;
}

}  // namespace

double eval_math_on_with_row(const MathExpr& expr, const StageRow& row) { return expr.eval_leaves(&pipeline_leaf, &row); }

json::Value eval_return_over_with_rows(const MatchAggReturn& item, std::span<const StageRow> rows) {
  return std::visit(
      [&](const auto& x) -> json::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, MatchAggReturn::Field>) {
          if (rows.empty() || rows.front().empty()) return json::Value();
          return pipeline_field(rows.front(), x.var, x.field);
        } else if constexpr (std::is_same_v<T, MatchAggReturn::Sum> || std::is_same_v<T, MatchAggReturn::Avg>) {
          if (std::is_same_v<T, MatchAggReturn::Avg> && rows.empty()) return json::Value();
          double sum = -0.0;
          for (const StageRow& r : rows) sum += eval_math_on_with_row(x.expr, r);
          if constexpr (std::is_same_v<T, MatchAggReturn::Avg>) sum /= static_cast<double>(rows.size());
          return finite_or_null(sum);
        } else if constexpr (std::is_same_v<T, MatchAggReturn::Min> || std::is_same_v<T, MatchAggReturn::Max>) {
          constexpr bool kMin = std::is_same_v<T, MatchAggReturn::Min>;
          double acc = kMin ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
          for (const StageRow& r : rows) {
            const double v = eval_math_on_with_row(x.expr, r);
            if (kMin ? v < acc : v > acc) acc = v;
          }
          return std::isinf(acc) ? json::Value() : finite_or_null(acc);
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

std::vector<GraphRow> execute_match_agg_with_stages(const CoreDB& db, const MatchAggStmt& stmt) {
  const std::vector<uint64_t> start = resolve_match_start(db, stmt.start);
  std::vector<StageRow> rows;
  std::vector<uint64_t> nodes;
  const Bm25Scores scores = build_bm25_filter_scores(db, stmt.func_filters);
  if (!stmt.hops.empty()) {
    // Seed rows: the first pattern's paths; function filters test each
    // path's last node.
    bool edge_vars = false, track = false;
    for (const HopSpec& h : stmt.hops) {
      edge_vars = edge_vars || h.edge_var.has_value();
      track = track || (h.edge_var && h.max_depth > 1);
    }
    RawPaths paths = collect_raw_paths_opts(db, start, stmt.hops, std::nullopt, track, edge_vars, edge_vars);
    if (!stmt.func_filters.empty()) paths = filter_raw_by_func_filters(std::move(paths), stmt.func_filters, scores, db);
    std::vector<PathRow> built = build_path_rows_from_raw(db, paths, stmt.hops, stmt.start_var, edge_vars, nullptr);
    for (size_t i = 0; i < built.size(); ++i) {
      if (!stmt.dest_where.empty()) {
        Bindings bound;
        for (const auto& [name, value] : built[i]) bound.emplace(name, &value);
        if (!row_passes_where(bound, stmt.dest_where)) continue;
      }
      rows.push_back(std::move(built[i]));
      nodes.push_back(paths.final_dest(i));
    }
  } else {
    // Seed rows: each start node with a readable payload. Function filters
    // test the start node, the pattern's only variable.
    std::vector<uint64_t> kept;
    for (uint64_t id : start)
      if (stmt.func_filters.empty() || node_passes_func_filters(db, id, stmt.func_filters, scores)) kept.push_back(id);
    const NodeValues payloads = load_payloads(db, kept);
    for (uint64_t id : kept) {
      auto it = payloads.find(id);
      if (it == payloads.end()) continue;
      StageRow row;
      if (stmt.start_var) row.emplace(*stmt.start_var, it->second);
      if (!stmt.dest_where.empty()) {
        Bindings bound;
        if (stmt.start_var) bound.emplace(*stmt.start_var, &it->second);
        if (!row_passes_where(bound, stmt.dest_where)) continue;
      }
      rows.push_back(std::move(row));
      nodes.push_back(id);
    }
  }
  if (stmt.with_stages) {
    // After a stage the rows no longer stand for one node each.
    for (const WithStage& stage : *stmt.with_stages) {
      if (rows.empty()) break;
      rows = match_with_stage(db, stage, project_with_stage(std::move(rows), stage.outputs));
    }
    nodes.assign(rows.size(), 0);
  }
  std::vector<GraphRow> out;
  if (rows.empty()) return out;
  auto eval_into = [&](std::span<const StageRow> group, uint64_t node) {
    json::Object obj;
    for (const auto& [item, name] : stmt.returns) obj.set(name, eval_return_over_with_rows(item, group));
    out.push_back(GraphRow{json::Value(std::move(obj)), node});
  };
  const bool aggregate = std::any_of(stmt.returns.begin(), stmt.returns.end(),
                                     [](const auto& r) { return is_pipeline_aggregate(r.first); });
  if (stmt.group_by) {
    std::vector<std::string> order;
    StrMap<std::pair<std::vector<StageRow>, uint64_t>> groups;
    for (size_t i = 0; i < rows.size(); ++i) {
      std::vector<json::Value> values;
      for (const auto& [v, f] : *stmt.group_by) values.push_back(pipeline_field(rows[i], v, f));
      std::string key = group_key(values);
      auto [slot, fresh] = groups.try_emplace(key);
      if (fresh) {
        order.push_back(key);
        slot->second.second = nodes[i];
      }
      slot->second.first.push_back(std::move(rows[i]));
    }
    for (const std::string& key : order) {
      const auto& g = groups.at(key);
      eval_into(g.first, g.second);
    }
  } else if (aggregate) {
    eval_into(rows, nodes.front());
  } else {
    for (size_t i = 0; i < rows.size(); ++i) eval_into(std::span<const StageRow>(&rows[i], 1), nodes[i]);
  }
  cut(out, stmt.limit);
  return out;
}

// ---- the inner executor ---------------------------------------------------------------

namespace {

struct Plan {
  const CoreDB& db;
  const MatchAggStmt& stmt;
  DestVarIndex dest_var_index;
  std::optional<std::string> needed_start_var;
  bool edge_meta = false;
  bool var_path = false;
  bool has_aggregate = false;

  bool is_dest_var(const std::string& v) const { return dest_var_index.contains(v); }
  bool all_where_on_dests() const {
    return std::all_of(stmt.dest_where.begin(), stmt.dest_where.end(),
                       [&](const DestWhere& w) { return is_dest_var(w.var); });
  }
  bool any_row_ref() const {
    return std::any_of(stmt.dest_where.begin(), stmt.dest_where.end(),
                       [](const DestWhere& w) { return std::holds_alternative<WhereValue::RowRef>(w.val.v); });
  }

  bool accumulate() const {
    if (any_row_ref() || !all_where_on_dests() || needed_start_var) return false;
    bool some_aggregate = false;
    for (const auto& [item, name] : stmt.returns) {
      const size_t i = item.v.index();
      if (i >= 2 && i <= 7) some_aggregate = true;
      if (i == 4 || i == 18) continue;
      if (i == 2) {
        if (!is_dest_var(std::get<MatchAggReturn::CountDistinct>(item.v).var)) return false;
        continue;
      }
      if (i == 3 || (i >= 5 && i <= 7)) {
        std::vector<std::pair<std::string, std::string>> fields;
        std::visit(
            [&](const auto& x) {
              if constexpr (requires { x.expr; }) x.expr.collect_fields(fields);
            },
            item.v);
        for (const auto& [v, f] : fields)
          if (!is_dest_var(v)) return false;
        continue;
      }
      if (i == 0 && stmt.group_by) {
        const auto& f = std::get<MatchAggReturn::Field>(item.v);
        if (std::find(stmt.group_by->begin(), stmt.group_by->end(), std::make_pair(f.var, f.field)) !=
            stmt.group_by->end())
          continue;
      }
      return false;
    }
    if (!some_aggregate) return false;
    if (stmt.group_by)
      for (const auto& [v, f] : *stmt.group_by)
        if (!is_dest_var(v)) return false;
    return true;
  }

  std::vector<GraphRow> accumulate_rows(const RawPaths& paths) const;
  VarFields member_reads() const;
  std::vector<GraphRow> path_rows(const RawPaths& paths, NodeValues* preloaded) const;
};

std::vector<GraphRow> Plan::accumulate_rows(const RawPaths& paths) const {
  StrSet needed;
  if (stmt.group_by)
    for (const auto& [v, f] : *stmt.group_by) needed.insert(v);
  for (const auto& [item, name] : stmt.returns) {
    if (const auto* cd = std::get_if<MatchAggReturn::CountDistinct>(&item.v)) needed.insert(cd->var);
    std::visit(
        [&](const auto& x) {
          if constexpr (requires { x.expr; }) {
            std::vector<std::pair<std::string, std::string>> fields;
            x.expr.collect_fields(fields);
            for (auto& [v, f] : fields) needed.insert(v);
          }
        },
        item.v);
  }
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto dests = paths.hop_dests(i);
    for (size_t h = 0; h < dests.size(); ++h)
      if (needed.contains(stmt.hops[h].dest_var)) ids.push_back(dests[h]);
  }
  const NodeValues payloads = load_payloads(db, std::move(ids));
  const PathMathContext ctx{&dest_var_index, &paths, &payloads};
  const auto* group_by = stmt.group_by ? &*stmt.group_by : nullptr;
  std::vector<Acc> templ;
  templ.reserve(stmt.returns.size());
  for (const auto& [item, name] : stmt.returns) templ.push_back(Acc::make(item, group_by));
  AccGroups groups;
  std::vector<std::string> order;
  std::vector<uint64_t> group_nodes;
  std::vector<json::Value> values;
  if (!group_by) {
    // One group: every path updates the same accumulators.
    for (size_t i = 0; i < paths.size(); ++i)
      for (size_t k = 0; k < templ.size(); ++k) templ[k].update(stmt.returns[k].first, ctx, i);
    order.emplace_back();
    group_nodes.push_back(paths.empty() ? 0 : paths.final_dest(0));
    groups.emplace(std::string(), std::make_pair(std::vector<json::Value>(), std::move(templ)));
  }
  for (size_t i = 0; group_by && i < paths.size(); ++i) {
    values.clear();
    if (group_by)
      for (const auto& [v, f] : *group_by) {
        const json::Value* x = path_var_field(ctx, i, v, f);
        values.push_back(x ? *x : json::Value());
      }
    std::string key = group_key(values);
    auto it = groups.find(key);
    if (it == groups.end()) {
      order.push_back(key);
      group_nodes.push_back(paths.final_dest(i));
      it = groups.emplace(std::move(key), std::make_pair(values, templ)).first;
    }
    auto& accs = it->second.second;
    for (size_t k = 0; k < accs.size(); ++k) accs[k].update(stmt.returns[k].first, ctx, i);
  }
  std::vector<json::Value> objs = build_row_from_accs(order, groups, stmt.returns);
  std::vector<GraphRow> out;
  out.reserve(objs.size());
  for (size_t i = 0; i < objs.size(); ++i) out.push_back(GraphRow{std::move(objs[i]), group_nodes[i]});
  return out;
}

// The members read of each destination variable that no item or key reads
// whole.
VarFields Plan::member_reads() const {
  VarFields out;
  StrSet whole;
  auto add = [&](const std::string& var, const std::string& field) {
    if (!is_dest_var(var)) return;
    if (field == "*") {
      whole.insert(var);
      return;
    }
    auto& list = out[var];
    if (std::find(list.begin(), list.end(), field) == list.end()) list.push_back(field);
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
  std::optional<StrSet> needed;
  if (!any_row_ref()) {
    needed.emplace();
    for (const auto& entry : dest_var_index) {
      const auto& var = entry.first;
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
  std::vector<uint64_t> nodes(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) nodes[i] = paths.final_dest(i);
  std::vector<GraphRow> out;
  if (rows.empty() && !has_aggregate) return out;
  if (!all_where_on_dests()) {
    // WHERE on the start variable or an edge variable, tested on the rows.
    size_t k = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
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
    json::Object obj;
    for (const auto& [item, name] : stmt.returns) spread_or_insert(obj, item, name, rows);
    out.push_back(GraphRow{json::Value(std::move(obj)), nodes.empty() ? 0 : nodes.front()});
    return out;
  }
  if (!stmt.group_by) {
    std::vector<json::Value> objs = project_row(rows, stmt.returns);
    out.reserve(objs.size());
    for (size_t i = 0; i < objs.size(); ++i) out.push_back(GraphRow{std::move(objs[i]), nodes[i]});
    return out;
  }
  std::vector<std::string> order;
  StrMap<std::vector<PathRow>> groups;
  std::vector<uint64_t> group_nodes;
  std::vector<json::Value> values;
  for (size_t i = 0; i < rows.size(); ++i) {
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

}  // namespace

std::vector<GraphRow> execute_match_agg_inner(const CoreDB& db, MatchAggStmt stmt) {
  Plan plan{db, stmt, {}, std::nullopt};
  plan.edge_meta = stmt_needs_edge_meta(stmt);
  plan.var_path = stmt_needs_var_path(stmt);
  if (stmt.with_stages || stmt.hops.empty()) return execute_match_agg_with_stages(db, stmt);
  const std::vector<uint64_t> start = resolve_match_start(db, stmt.start);
  const bool limit_zero = stmt.limit && *stmt.limit == 0;

  // COUNT only: paths are counted per destination, never listed.
  if (!stmt.group_by && !stmt.returns.empty() &&
      std::all_of(stmt.returns.begin(), stmt.returns.end(), [](const auto& r) { return is_count_star(r.first); }) &&
      stmt.dest_where.empty() && stmt.func_filters.empty() && !plan.edge_meta && !limit_zero) {
    uint64_t total = 0;
    for (const auto& [node, c] : collect_final_dest_counts(db, start, stmt.hops))
      total = total > UINT64_MAX - c ? UINT64_MAX : total + c;
    json::Object obj;
    for (const auto& [item, name] : stmt.returns) obj.set(name, json::Value(total));
    return {GraphRow{json::Value(std::move(obj)), 0}};
  }
  if (!stmt.group_by && stmt.hops.size() == 1 && stmt.dest_where.empty() && stmt.func_filters.empty() &&
      !stmt.distinct && !limit_zero && stmt.hops[0].max_depth == 1 && stmt.hops[0].edge_var && !stmt.returns.empty()) {
    if (auto rows = try_stream_edge_agg(db, stmt, start)) return std::move(*rows);
  }

  plan.dest_var_index = make_dest_var_index(stmt.hops);
  if (stmt.start_var) {
    const std::string& sv = *stmt.start_var;
    bool read = std::any_of(stmt.returns.begin(), stmt.returns.end(),
                            [&](const auto& r) { return r.first.references_var(sv); });
    if (stmt.group_by)
      for (const auto& [v, f] : *stmt.group_by) read = read || v == sv;
    for (const DestWhere& w : stmt.dest_where) read = read || w.var == sv;
    if (read) plan.needed_start_var = sv;
  }
  if (stmt.group_by) {
    const bool eligible =
        std::none_of(stmt.returns.begin(), stmt.returns.end(),
                     [](const auto& r) { return is_aggregate_item(r.first) && !is_count_star(r.first); }) &&
        stmt.func_filters.empty() && !plan.edge_meta && plan.all_where_on_dests();
    if (eligible) {
      if (auto rows = try_group_count_strategies(db, stmt, start, plan.var_path)) {
        cut(*rows, stmt.limit);
        return std::move(*rows);
      }
    }
  }

  // The general path: flat paths, filters, then accumulators or path rows.
  plan.has_aggregate =
      !stmt.group_by && std::any_of(stmt.returns.begin(), stmt.returns.end(),
                                    [](const auto& r) { return is_aggregate_item(r.first); });
  const bool accumulate = plan.accumulate();
  std::optional<size_t> enumeration_limit;
  if (!stmt.group_by && stmt.dest_where.empty() && stmt.func_filters.empty() && !plan.has_aggregate)
    enumeration_limit = stmt.limit;
  RawPaths paths;
  if (auto anchored = try_reverse_anchor(db, start, stmt.hops, stmt.dest_where))
    paths = std::move(*anchored);
  else
    paths = collect_raw_paths_opts(db, start, stmt.hops, enumeration_limit, plan.var_path, !accumulate,
                                   plan.edge_meta);
  if (paths.empty() && !plan.has_aggregate) return {};
  // The path rows bind some destinations member by member: the WHERE
  // reads those members too, once.
  NodeValues preloaded;
  std::vector<std::string> row_fields;
  if (!accumulate)
    for (const auto& [var, fields] : plan.member_reads())
      for (const std::string& f : fields)
        if (std::find(row_fields.begin(), row_fields.end(), f) == row_fields.end()) row_fields.push_back(f);
  if (!stmt.dest_where.empty()) {
    paths = filter_raw_by_dest_where(db, std::move(paths), stmt.dest_where, plan.dest_var_index, row_fields,
                                     &preloaded);
    if (paths.empty() && !plan.has_aggregate) return {};
  }
  if (!stmt.func_filters.empty()) {
    const Bm25Scores scores = build_bm25_filter_scores(db, stmt.func_filters);
    paths = filter_raw_by_func_filters(std::move(paths), stmt.func_filters, scores, db);
    if (paths.empty() && !plan.has_aggregate) return {};
  }
  if (!stmt.group_by && !plan.has_aggregate && stmt.limit && plan.all_where_on_dests()) paths.truncate(*stmt.limit);
  std::vector<GraphRow> rows = accumulate ? plan.accumulate_rows(paths) : plan.path_rows(paths, &preloaded);
  cut(rows, stmt.limit);
  return rows;
}

// ---- the driver --------------------------------------------------------------------------

namespace {

// DISTINCT compares rows without the keys that begin with "__".
std::string distinct_key(const json::Value& obj) {
  if (!obj.is_object()) return json::value_key(obj);
  json::Object visible;
  for (const auto& [k, v] : obj.as_object())
    if (k.compare(0, 2, "__") != 0) visible.set(k, v);
  return json::value_key(json::Value(std::move(visible)));
}

}  // namespace

std::vector<Hit> execute_match_agg(const CoreDB& db, MatchAggStmt stmt) {
  const std::optional<size_t> limit = std::exchange(stmt.limit, std::nullopt);
  const std::optional<OrderKey> order_by = std::exchange(stmt.order_by, std::nullopt);
  auto order_score = std::exchange(stmt.order_score, std::nullopt);
  const bool distinct = stmt.distinct;
  if (!order_by && !order_score && !stmt.distinct) {
    stmt.limit = limit;
    return to_hits(execute_match_agg_inner(db, std::move(stmt)));
  }
  // The ORDER BY key: an output name, or var.field read through an item.
  std::optional<std::string> key_name;
  bool appended_order_key = false;
  if (order_by) {
    const std::string& text = order_by->first;
    const size_t dot = text.find('.');
    if (dot == std::string::npos) {
      key_name = text;
    } else {
      const std::string var = text.substr(0, dot), field = text.substr(dot + 1);
      for (const auto& [item, name] : stmt.returns) {
        const auto* f = std::get_if<MatchAggReturn::Field>(&item.v);
        if (f && f->var == var && f->field == field) {
          key_name = name;
          break;
        }
      }
      if (!key_name) {
        stmt.returns.emplace_back(MatchAggReturn{MatchAggReturn::Field{var, field}}, std::string(kOrderKeyName));
        key_name = std::string(kOrderKeyName);
        appended_order_key = true;
      }
    }
  }
  std::vector<GraphRow> rows = execute_match_agg_inner(db, std::move(stmt));
  if (distinct) {
    absl::flat_hash_set<std::string> seen;
    std::erase_if(rows, [&](const GraphRow& r) { return !seen.insert(distinct_key(r.obj)).second; });
  }
  if (order_score) {
    std::vector<uint64_t> nodes;
    nodes.reserve(rows.size());
    for (const auto& r : rows) nodes.push_back(r.node);
    const std::vector<double> scores = score_graph_rows(db, order_score->first, nodes);
    const bool asc = order_score->second;
    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // NaN scores go last in both directions, so the others keep a total order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const double x = scores[a], y = scores[b];
      if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
      return asc ? x < y : x > y;
    });
    std::vector<GraphRow> sorted;
    sorted.reserve(rows.size());
    for (size_t i : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
  } else if (key_name && rows.size() > 1) {
    std::vector<json::Value> objs;
    objs.reserve(rows.size());
    for (auto& r : rows) objs.push_back(std::move(r.obj));
    std::vector<size_t> order(objs.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::vector<const json::Value*> keys;
    keys.reserve(objs.size());
    for (const auto& o : objs) keys.push_back(row_key_of(o, *key_name));
    const bool asc = order_by->second;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const int c = row_key_cmp(keys[a], keys[b]);
      return asc ? c < 0 : c > 0;
    });
    std::vector<GraphRow> sorted;
    sorted.reserve(rows.size());
    for (size_t i : order) sorted.push_back(GraphRow{std::move(objs[i]), rows[i].node});
    rows = std::move(sorted);
  }
  cut(rows, limit);
  if (appended_order_key)
    for (auto& r : rows)
      if (r.obj.is_object()) r.obj.as_object().erase(kOrderKeyName);
  return to_hits(std::move(rows));
}

std::vector<Hit> execute_match_agg_union(const CoreDB& db, std::vector<MatchAggStmt> stmts) {
  std::vector<Hit> out;
  absl::flat_hash_set<std::string> seen;
  for (MatchAggStmt& s : stmts) {
    for (Hit& h : execute_match_agg(db, std::move(s))) {
      std::string key = h.payload ? json::value_key(*h.payload) : h.slug;
      if (seen.insert(std::move(key)).second) out.push_back(std::move(h));
    }
  }
  return out;
}

}  // namespace morvane::query
