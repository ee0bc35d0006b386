#include "query/graph/match.h"
#include "query/graph/match_choice.h"

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <forward_list>
#include <limits>
#include <memory>
#include <numeric>

#include "common/errors.h"
#include "common/interrupt.h"
#include "common/json_compare.h"
#include "common/json_reader.h"
#include "common/utf8.h"
#include "core/core_db.h"
#include "query/graph/filters.h"
#include "query/graph/node_set.h"
#include "query/graph/path_rows.h"
#include "query/graph/paths.h"
#include "query/graph/returns.h"
#include "query/plan/field_names.h"
#include "query/plan/roads.h"
#include "query/select/execute.h"
#include "query/select/key_row.h"
#include "query/select/row_order.h"
#include "scalar/scalar.h"

namespace morvane::query {

namespace {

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
    bool hit = false;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, MatchAggReturn::Var>) {
            hit = edge_field(x.var, "*");
          } else if constexpr (std::is_same_v<T, MatchAggReturn::Case>) {
            for (const auto& [cond, then] : x.branches) hit = hit || edge_field(cond.var, cond.field);
          } else if constexpr (requires { x.expr; }) {
            hit = math_refs_edge_field(x.expr, edge_vars);
          } else if constexpr (requires { x.var; x.field; }) {
            hit = edge_field(x.var, x.field);
          }
        },
        item.v);
    if (hit) return true;
  }
  for (const DestWhere& w : stmt.dest_where)
    if (edge_field(w.var, w.field)) return true;
  if (stmt.group_by)
    for (const auto& [v, f] : *stmt.group_by)
      if (edge_field(v, f)) return true;
  return false;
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
          if (rows.empty() || rows.front().empty()) return json::Value();
          return pipeline_field(rows.front(), x.var, x.field);
        } else if constexpr (std::is_same_v<T, MatchAggReturn::Sum> || std::is_same_v<T, MatchAggReturn::Avg> ||
                             std::is_same_v<T, MatchAggReturn::Min> || std::is_same_v<T, MatchAggReturn::Max>) {
          // Rows without a number for the argument count nowhere, as in SQL.
          NumTotals totals;
          for (const StageRow& r : rows) {
            json::Value leaf;
            const std::optional<NumBits> v = argument_number(
                x.expr,
                [&](const MathExpr::Field& f) {
                  leaf = pipeline_field(r, f.var, f.field);
                  return &leaf;
                },
                [&] { return eval_math_on_with_row(x.expr, r); });
            if (v) totals.add(*v);
          }
          return fold_totals(num_fold_of<T>(), totals);
        } else if constexpr (std::is_same_v<T, MatchAggReturn::Count>) {
          uint64_t n = 0;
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

// ---- the start nodes --------------------------------------------------------------------

namespace {

// The start nodes that pass the conditions the chooser took out for them.
std::vector<uint64_t> narrow_start(const CoreDB& db, std::vector<uint64_t> start, const StartConditions& on_start) {
  if (!on_start.where.empty()) start = filter_nodes_by_where(db, std::move(start), on_start.where);
  if (!on_start.filters.empty()) {
    const Bm25Scores scores = build_bm25_filter_scores(db, on_start.filters);
    InterruptPoll poll;
    std::erase_if(start, [&](uint64_t id) {
      poll.step();
      return !node_passes_func_filters(db, id, on_start.filters, scores);
    });
  }
  return start;
}

// The rows of a pattern without hops or with WITH stages, before RETURN.
std::vector<StageRow> pipeline_seed_rows(const CoreDB& db, const MatchAggStmt& stmt, std::vector<uint64_t>& nodes,
                                         RowBudget& budget) {
  std::vector<DestWhere> where = stmt.dest_where;
  std::vector<MatchFuncFilter> filters = stmt.func_filters;
  const std::vector<uint64_t> start =
      narrow_start(db, resolve_match_start(db, stmt.start), take_start_conditions(stmt, where, filters));
  std::vector<StageRow> rows;
  auto passes = [&](const StageRow& row) {
    if (where.empty()) return true;
    Bindings bound;
    for (const auto& [name, value] : row) bound.emplace(name, &value);
    return row_passes_where(bound, where);
  };
  if (stmt.hops.empty()) {
    // Each start node with a readable payload.
    const NodeValues payloads = load_payloads(db, start);
    InterruptPoll poll;
    for (uint64_t id : start) {
      poll.step();
      auto it = payloads.find(id);
      if (it == payloads.end()) continue;
      StageRow row = make_row([&](StageRow& r) {
        if (stmt.start_var) bind_value(r, *stmt.start_var, json::Value(it->second));
      });
      if (!passes(row)) continue;
      budget.add_row(row);
      rows.push_back(std::move(row));
      nodes.push_back(id);
    }
    return rows;
  }
  bool edge_vars = false, track = false;
  for (const HopSpec& h : stmt.hops) {
    edge_vars = edge_vars || h.edge_var.has_value();
    track = track || (h.edge_var && h.max_depth > 1);
  }
  const std::vector<int32_t> joins = pattern_joins(stmt.start_var, stmt.hops);
  RawPaths paths = collect_raw_paths_opts(db, start, stmt.hops, std::nullopt, track, edge_vars, edge_vars, joins);
  if (!filters.empty()) {
    const Bm25Scores scores = build_bm25_filter_scores(db, filters);
    paths = filter_raw_by_func_filters(std::move(paths), filters, scores, db, make_dest_var_index(stmt.hops));
  }
  std::vector<PathRow> built =
      build_path_rows_from_raw(db, paths, stmt.hops, stmt.start_var, edge_vars, nullptr, nullptr, nullptr, &budget);
  InterruptPoll poll;
  for (size_t i = 0; i < built.size(); ++i) {
    poll.step();
    if (!passes(built[i])) continue;
    rows.push_back(std::move(built[i]));
    nodes.push_back(paths.final_dest(i));
  }
  return rows;
}

}  // namespace

std::vector<GraphRow> execute_match_agg_with_stages(const CoreDB& db, const MatchAggStmt& stmt) {
  std::vector<uint64_t> nodes;
  RowBudget budget;
  std::vector<StageRow> rows = pipeline_seed_rows(db, stmt, nodes, budget);
  if (stmt.with_stages) {
    // After a stage the rows no longer stand for one node each. A stage whose
    // outputs are all aggregates gives its one row even over no row.
    for (const WithStage& stage : *stmt.with_stages) {
      rows = project_with_stage(std::move(rows), stage.outputs);
      if (rows.empty()) break;
      rows = match_with_stage(db, stage, std::move(rows), budget);
    }
    nodes.assign(rows.size(), 0);
  }
  std::vector<GraphRow> out;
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
    std::vector<std::string> order;
    StrMap<std::pair<std::vector<StageRow>, uint64_t>> groups;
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
      slot->second.first.push_back(std::move(rows[i]));
    }
    for (const std::string& key : order) {
      const auto& g = groups.at(key);
      eval_into(g.first, g.second);
    }
  } else if (aggregate) {
    eval_into(rows, nodes.empty() ? 0 : nodes.front());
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
  const DestVarIndex& dest_var_index;
  std::optional<std::string> needed_start_var;
  bool edge_meta = false;
  bool var_path = false;
  bool has_aggregate = false;
  bool* distinct_done = nullptr;
  TextRows* texts = nullptr;
  // Given, distinct rows of the key alone are counted here (those with a
  // value other than null) instead of being made.
  uint64_t* key_count = nullptr;
  // The tactics the chooser decided.
  bool project = false;
  bool last_node = false;
  bool keys = false;

  bool is_dest_var(const std::string& v) const { return dest_var_index.contains(v); }
  bool all_where_on_dests() const {
    return std::all_of(stmt.dest_where.begin(), stmt.dest_where.end(),
                       [&](const DestWhere& w) { return is_dest_var(w.var); });
  }
  bool any_row_ref() const {
    return std::any_of(stmt.dest_where.begin(), stmt.dest_where.end(),
                       [](const DestWhere& w) { return std::holds_alternative<WhereValue::RowRef>(w.val.v); });
  }

  std::vector<GraphRow> accumulate_rows(const RawPaths& paths) const;
  VarFields member_reads() const;
  std::vector<GraphRow> path_rows(const RawPaths& paths, NodeValues* preloaded) const;
  std::vector<GraphRow> distinct_destinations(std::span<const uint64_t> start) const;
  std::vector<GraphRow> count_distinct_destinations(std::span<const uint64_t> start, const MatchAggStmt& reach) const;
  std::vector<GraphRow> key_rows(std::span<const uint64_t> ids, std::span<const NodeData* const> nodes,
                                 const std::string& name, bool dedupe) const;
  std::vector<GraphRow> last_node_fields(std::span<const uint64_t> ids, std::span<const NodeData* const> nodes) const;
  std::vector<GraphRow> project_fields(const RawPaths& paths, NodeValues* preloaded) const;
};

std::vector<GraphRow> Plan::accumulate_rows(const RawPaths& paths) const {
  StrSet needed;
  if (stmt.group_by)
    for (const auto& [v, f] : *stmt.group_by) needed.insert(v);
  for (const auto& [item, name] : stmt.returns) {
    if (const auto* cd = std::get_if<MatchAggReturn::CountDistinct>(&item.v)) needed.insert(cd->var);
    if (const auto* c = std::get_if<MatchAggReturn::Count>(&item.v)) needed.insert(c->var);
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
  InterruptPoll poll;
  for (size_t i = 0; i < paths.size(); ++i) {
    poll.step();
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
    for (size_t i = 0; i < paths.size(); ++i) {
      poll.step();
      for (size_t k = 0; k < templ.size(); ++k) templ[k].update(stmt.returns[k].first, ctx, i);
    }
    order.emplace_back();
    group_nodes.push_back(paths.empty() ? 0 : paths.final_dest(0));
    groups.emplace(std::string(), std::make_pair(std::vector<json::Value>(), std::move(templ)));
  }
  for (size_t i = 0; group_by && i < paths.size(); ++i) {
    poll.step();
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

// Rows of one member read straight from their nodes at most: beyond, the
// ids are gathered and read once each in storage order.
constexpr size_t kDirectReads = 64;

// Rows of plain node fields (var.field of the start or of hop
// destinations, one row per path, nothing filtered on rows): each row is
// made straight from the fields read once per node, without binding the
// paths' variables first.
std::vector<GraphRow> Plan::project_fields(const RawPaths& paths, NodeValues* preloaded) const {
  struct Read {
    int64_t hop;  // -1: the start node
    const std::string* field;
    const std::string* name;
  };
  std::vector<Read> reads;
  bool whole = false;
  for (const auto& [item, name] : stmt.returns) {
    const auto& f = std::get<MatchAggReturn::Field>(item.v);
    const auto pos = dest_var_index.find(f.var);
    const int64_t hop = pos != dest_var_index.end() ? static_cast<int64_t>(pos->second) : -1;
    whole = whole || f.field == "*";
    reads.push_back(Read{hop, &f.field, &name});
  }
  // Sorted by output name once, the last of equal names kept, so that every
  // row is laid out in order instead of placing each member in turn.
  std::stable_sort(reads.begin(), reads.end(), [](const Read& a, const Read& b) { return *a.name < *b.name; });
  {
    size_t kept = 0;
    for (size_t i = 0; i < reads.size(); ++i)
      if (i + 1 == reads.size() || *reads[i + 1].name != *reads[i].name) reads[kept++] = reads[i];
    reads.resize(kept);
  }
  std::vector<GraphRow> out;
  out.reserve(paths.size());
  RowBudget budget;
  auto push_row = [&](json::Object obj, size_t i) {
    json::Value row(std::move(obj));
    budget.add(64 + approx_bytes(row));
    out.push_back(GraphRow{std::move(row), paths.final_dest(i)});
  };
  if (!whole && reads.size() == 1 && paths.size() <= kDirectReads && (!preloaded || preloaded->empty()) &&
      road_allowed(db, Road::kDirectReads)) {
    // A few rows of one member each: each node is read where its row is
    // made, without gathering, sorting and mapping the ids first.
    const Read& r = reads.front();
    const std::span<const std::string> fields(r.field, 1);
    for (size_t i = 0; i < paths.size(); ++i) {
      const uint64_t id = r.hop < 0 ? paths.start(i) : paths.hop_dests(i)[static_cast<size_t>(r.hop)];
      std::optional<json::Value> v;
      if (const NodeData* nd = db.node_data(id)) v = node_fields(db, id, *nd, fields);
      json::Value* m = v && v->is_object() ? v->as_object().find(*r.field) : nullptr;
      json::Object obj;
      obj.set(*r.name, m ? std::move(*m) : json::Value());
      push_row(std::move(obj), i);
    }
    return out;
  }
  std::vector<uint64_t> ids;
  absl::flat_hash_set<uint64_t> seen;
  InterruptPoll poll;
  for (size_t i = 0; i < paths.size(); ++i)
    for (const Read& r : reads) {
      poll.step();
      const uint64_t id = r.hop < 0 ? paths.start(i) : paths.hop_dests(i)[static_cast<size_t>(r.hop)];
      if (seen.insert(id).second) ids.push_back(id);
    }
  NodeValues values;
  if (whole) {
    values = load_payloads(db, std::move(ids));
  } else {
    std::vector<std::string> fields;
    absl::flat_hash_set<std::string_view> listed;
    for (const Read& r : reads)
      if (listed.insert(*r.field).second) fields.push_back(*r.field);
    // The WHERE hands back objects of its own fields and of the members the
    // destinations are read by; they serve only when they hold every field
    // read here. A start variable's field may be none of those, and the
    // start can be the very node a destination is (a cycle).
    absl::flat_hash_set<std::string_view> preloaded_fields;
    for (const DestWhere& w : stmt.dest_where) preloaded_fields.insert(w.field);
    const VarFields reads_of_dests = member_reads();
    for (const auto& [var, list] : reads_of_dests) preloaded_fields.insert(list.begin(), list.end());
    const auto preload_holds = [&](const std::string& f) { return preloaded_fields.contains(f); };
    if (std::all_of(fields.begin(), fields.end(), preload_holds)) take_preloaded(ids, preloaded, values);
    for (auto& [id, v] : load_node_fields(db, std::move(ids), fields)) values.emplace(id, std::move(v));
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    json::Object obj;
    obj.reserve(reads.size());
    for (const Read& r : reads) {
      const uint64_t id = r.hop < 0 ? paths.start(i) : paths.hop_dests(i)[static_cast<size_t>(r.hop)];
      auto it = values.find(id);
      const json::Value* m = nullptr;
      if (it != values.end()) m = *r.field == "*" ? &it->second : it->second.get(*r.field);
      obj.push_unsorted(*r.name, m ? *m : json::Value());
    }
    push_row(std::move(obj), i);
  }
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
  std::vector<uint64_t> nodes(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) nodes[i] = paths.final_dest(i);
  std::vector<GraphRow> out;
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

// Rows of plain fields of the last node alone, nothing filtered: made
// straight from each node's fields, members in name order. None when the
// statement asks for more.
std::vector<GraphRow> Plan::last_node_fields(std::span<const uint64_t> ids, std::span<const NodeData* const> nodes) const {
  absl::InlinedVector<std::string, 4> fields;
  for (const auto& [item, name] : stmt.returns) {
    const std::string& f = std::get<MatchAggReturn::Field>(item.v).field;
    if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
  }
  // Under DISTINCT the rows' values are compared here, as the driver would
  // compare the rows (which all have the same names); hidden items (names
  // that begin with "__") are left to the driver, which ignores them.
  const bool dedupe = stmt.distinct && distinct_done &&
                      std::none_of(stmt.returns.begin(), stmt.returns.end(),
                                   [](const auto& r) { return r.second.starts_with("__"); });
  // Keys counted for COUNT(DISTINCT) are counted by the key rows' walk.
  if (keys) {
    std::vector<GraphRow> out = key_rows(ids, nodes, stmt.returns[0].second, dedupe);
    if (dedupe) *distinct_done = true;
    return out;
  }
  std::vector<size_t> order(stmt.returns.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return stmt.returns[a].second < stmt.returns[b].second; });
  absl::flat_hash_set<std::string> seen;
  std::string key;
  std::vector<GraphRow> out;
  out.reserve(ids.size());
  RowBudget budget;
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < std::min(kAhead, ids.size()); ++i) prefetch_record(db, *nodes[i]);
  InterruptPoll poll;
  for (size_t i = 0; i < ids.size(); ++i) {
    poll.step();
    if (i + kAhead < ids.size()) prefetch_record(db, *nodes[i + kAhead]);
    const std::optional<json::Value> read = node_fields(db, ids[i], *nodes[i], fields);
    json::Object obj;
    obj.reserve(order.size());
    key.clear();
    for (size_t k = 0; k < order.size(); ++k) {
      const auto& [item, name] = stmt.returns[order[k]];
      // Of equal names the last item given wins.
      if (k + 1 < order.size() && stmt.returns[order[k + 1]].second == name) continue;
      const json::Value* m = read ? read->get(std::get<MatchAggReturn::Field>(item.v).field) : nullptr;
      if (dedupe) {
        json::write_value_key(key, m ? *m : json::Value());
        key.push_back('\0');
      }
      obj.push_unsorted(name, m ? *m : json::Value());
    }
    if (dedupe && !seen.insert(key).second) continue;
    json::Value row(std::move(obj));
    budget.add(64 + approx_bytes(row));
    out.push_back(GraphRow{std::move(row), ids[i]});
  }
  if (dedupe) *distinct_done = true;
  return out;
}

// key_rows' rendering of the common rows, from the first: each node's key
// is its slug's after the collection part `prefix` the rows share, short
// and plain, so that its row is a few word copies into room made ahead.
// Returns how many rows it wrote; the row after them is left to the general
// form.
size_t render_slug_keys(size_t n, std::span<const NodeData* const> nodes, std::string_view prefix,
                        std::string_view head, TextRows& render, size_t& used, RowBudget& budget) {
  constexpr size_t kShort = 16, kLead = 32;
  // The row up to its key: {"name":"
  char lead[kLead] = {};
  const size_t lead_size = head.size() + 1;
  if (lead_size > kLead) return 0;
  std::memcpy(lead, head.data(), head.size());
  lead[head.size()] = '"';
  // Each row fits lead_size + kShort + 2 bytes; the lead is written as
  // kLead bytes, the tail of which the row's key then overwrites.
  std::string& t = render.text;
  const size_t row_max = std::max(lead_size + kShort + 2, kLead);
  if (t.size() < used + n * row_max + kLead) t.resize(used + n * row_max + kLead);
  const size_t first_end = render.ends.size();
  render.ends.resize(first_end + n);
  size_t* ends = render.ends.data() + first_end;
  char* const base = t.data();
  const char* const pre = prefix.data();
  const size_t pre_size = prefix.size();
  // A prefix of at most eight bytes is compared as the first word of a slug
  // of at least eight, masked to its length.
  uint64_t pre_word = 0, pre_mask = 0;
  if (std::endian::native == std::endian::little && pre_size <= 8) {
    std::memcpy(&pre_word, pre, pre_size);
    pre_mask = pre_size == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * pre_size)) - 1;
  }
  const auto has_prefix = [&](std::string_view slug) {
    if (pre_mask != 0 && slug.size() >= 8) {
      uint64_t w;
      std::memcpy(&w, slug.data(), 8);
      return ((w ^ pre_word) & pre_mask) == 0;
    }
    return std::memcmp(slug.data(), pre, pre_size) == 0;
  };
  size_t at = used, i = 0;
  InterruptPoll poll;
  for (; i < n; ++i) {
    poll.step();
    const NodeData& nd = *nodes[i];
    if (slug_key_of(nd) != SlugKey::kSame) break;
    const std::string_view slug = nd.slug;
    if (slug.size() < pre_size || slug.size() - pre_size > kShort || !has_prefix(slug)) break;
    const size_t key_size = slug.size() - pre_size;
    char* w = base + at;
    std::memcpy(w, lead, kLead);
    w += lead_size;
    if (!copy_key_short(w, slug.data() + pre_size, key_size, render.ascii)) break;
    w += key_size;
    w[0] = '"';
    w[1] = '}';
    at = static_cast<size_t>(w + 2 - base);
    ends[i] = at;
  }
  render.ends.resize(first_end + i);
  budget.add(64 * i + (at - used));
  used = at;
  return i;
}

// Rows of the one item var._key named `name`, node by node (`ids` are
// distinct nodes), repeats dropped with `dedupe`. The key is taken from the
// slug wherever the record is known to hold the slug's key, so most rows
// read no record; and when the caller takes texts and the rows' values are
// compared here, each row is written straight into Plan::texts, none
// returned.
std::vector<GraphRow> Plan::key_rows(std::span<const uint64_t> ids, std::span<const NodeData* const> nodes,
                                     const std::string& name, bool dedupe) const {
  static const std::string kKey = "_key";
  TextRows* const render = dedupe && texts && road_allowed(db, Road::kGraphRowText) ? texts : nullptr;
  // Keys that are strings are compared as texts, viewed in the slugs or in
  // `kept`; any other value by its value key.
  absl::flat_hash_set<std::string_view> seen_texts;
  absl::flat_hash_set<std::string> seen_values;
  std::forward_list<std::string> kept;
  std::string head = "{";
  json::write_string(head, name);
  head.push_back(':');
  std::vector<GraphRow> out;
  if (render) {
    for (char c : head) render->ascii = render->ascii && static_cast<unsigned char>(c) < 0x80;
  } else {
    out.reserve(ids.size());
  }
  RowBudget budget;
  constexpr size_t kAhead = 8;
  const auto ask = [&](const NodeData& nd) {
    if (slug_key_of(nd) != SlugKey::kSame) prefetch_record(db, nd);
  };
  // Rendered rows go to render->text[0, used), which is grown ahead in
  // steps and cut to size at the end, so that a row costs no call to grow it.
  size_t used = render ? render->text.size() : 0;
  const auto emit = [&](uint64_t id, std::optional<std::string_view> text, const json::Value* value) {
    if (key_count) {
      if (text || (value && !value->is_null())) ++*key_count;
      return;
    }
    if (render) {
      std::string& t = render->text;
      const size_t from = used;
      if (text && key_needs_no_escape(*text, render->ascii)) {
        // Most keys need no escape: copied as they are.
        const size_t need = head.size() + text->size() + 3;
        if (used + need > t.size()) t.resize(std::max(t.size() * 2, used + need));
        put_key_row(t.data() + used, head, *text);
        used += need;
        render->ends.push_back(used);
        budget.add(64 + need);
        return;
      }
      t.resize(used);
      t.append(head);
      if (text)
        json::write_string(t, *text);
      else
        json::write(t, value ? *value : json::Value());
      t.push_back('}');
      render->ascii = render->ascii && std::all_of(t.begin() + static_cast<ptrdiff_t>(from), t.end(), [](char c) {
                        return static_cast<unsigned char>(c) < 0x80;
                      });
      used = t.size();
      render->ends.push_back(used);
      budget.add(64 + used - from);
      return;
    }
    GraphRow& row = out.emplace_back();
    row.node = id;
    json::Object obj;
    obj.push_unsorted(name, text ? json::Value(std::string(*text)) : value ? *value : json::Value());
    row.obj = json::Value(std::move(obj));
    budget.add(64 + approx_bytes(row.obj));
  };
  // While every row so far took its key from a slug with the same
  // collection part, no two rows can be equal.
  const auto slug_prefix = [](std::string_view slug) {
    return slug.substr(0, slug.size() - key_of_slug(slug).size());
  };
  bool uniform = !ids.empty();
  const std::string_view prefix = uniform ? slug_prefix(nodes[0]->slug) : std::string_view();
  for (size_t i = 0; i < std::min(kAhead, ids.size()); ++i) ask(*nodes[i]);
  size_t i = 0;
  if (render && uniform && !prefix.empty() && road_allowed(db, Road::kSlugKeyText))
    i = render_slug_keys(ids.size(), nodes, prefix, head, *render, used, budget);
  if (render && i < ids.size()) {
    const size_t left = ids.size() - i;
    render->ends.reserve(render->ends.size() + left);
    if (render->text.size() < used + left * (head.size() + 12)) render->text.resize(used + left * (head.size() + 12));
  }
  InterruptPoll poll;
  for (; i < ids.size(); ++i) {
    poll.step();
    if (i + kAhead < ids.size()) ask(*nodes[i + kAhead]);
    const NodeData& nd = *nodes[i];
    std::optional<json::Value> read;
    const json::Value* value = nullptr;
    std::optional<std::string_view> text;
    const bool from_slug = slug_key_of(nd) == SlugKey::kSame;
    const std::string_view slug = nd.slug;
    // The first slug's collection part holds its only '/' at its end: a
    // slug that begins with it has its key right after.
    const bool same_part = from_slug && uniform && !prefix.empty() && slug.starts_with(prefix);
    if (same_part) {
      text = slug.substr(prefix.size());
    } else if (from_slug) {
      text = key_of_slug(slug);
    } else {
      read = node_fields(db, ids[i], nd, std::span<const std::string>(&kKey, 1));
      value = read ? read->get(kKey) : nullptr;
      if (value && value->is_string()) text = value->as_string();
    }
    if (dedupe && uniform) {
      // Distinct slugs of one collection part have distinct keys: the set
      // is only filled once a row breaks the pattern (every row before it
      // was kept, row j for node j).
      if (same_part || (from_slug && slug.size() - text->size() == prefix.size() && slug.starts_with(prefix))) {
        emit(ids[i], text, value);
        continue;
      }
      uniform = false;
      for (size_t j = 0; j < i; ++j) {
        poll.step();
        seen_texts.insert(key_of_slug(nodes[j]->slug));
      }
    }
    if (dedupe) {
      if (text) {
        if (seen_texts.contains(*text)) continue;
        if (value) text = kept.emplace_front(*text);
        seen_texts.insert(*text);
      } else {
        std::string key;
        json::write_value_key(key, value ? *value : json::Value());
        if (!seen_values.insert(std::move(key)).second) continue;
      }
    }
    emit(ids[i], text, value);
  }
  if (render) render->text.resize(used);
  return out;
}

// A buffer of plain values that grows without filling its new room, for
// lists written once by position and read back in order.
template <typename T>
class Room {
 public:
  // Room for n values from the start, keeping none of the old ones.
  T* fresh(size_t n) {
    if (n > cap_) {
      data_.reset();
      data_.reset(new T[n]);
      cap_ = n;
    }
    return data_.get();
  }
  // Room for n values from the start, keeping the first `kept`.
  T* keep(size_t kept, size_t n) {
    if (n > cap_) {
      const size_t cap = std::max(n, cap_ + cap_ / 2);
      std::unique_ptr<T[]> grown(new T[cap]);
      std::copy_n(data_.get(), kept, grown.get());
      data_ = std::move(grown);
      cap_ = cap;
    }
    return data_.get();
  }
  T* data() const { return data_.get(); }
  // Gives the room back when it grew past `keep` values.
  void trim(size_t keep) {
    if (cap_ > keep) {
      data_.reset();
      cap_ = 0;
    }
  }

 private:
  std::unique_ptr<T[]> data_;
  size_t cap_ = 0;
};

// The distinct walk's working room, kept by each thread from one walk to
// the next so that a short walk asks the allocator for nothing. A walk that
// grew it past kKeep entries gives the excess back at the next walk.
struct WalkRoom {
  static constexpr size_t kKeep = size_t{1} << 12;
  NodeIdSet reached;
  // The peers a level met first, in order.
  Room<uint64_t> fresh;
  // The lists of the level being walked and of the next one.
  Room<const storage::edgestore::AdjList*> lists, next_lists;
  // The nodes the hop ends on, in order, and their entries.
  Room<uint64_t> ends;
  Room<const NodeData*> end_nodes;

  void trim() {
    reached.reset(2 * kKeep);
    fresh.trim(kKeep);
    lists.trim(kKeep);
    next_lists.trim(kKeep);
    ends.trim(kKeep);
    end_nodes.trim(kKeep);
  }
};

// Out of line: where it is inlined, every use of the room asks again for
// the thread's copy.
[[gnu::noinline]] WalkRoom& walk_room() {
  thread_local WalkRoom room;
  return room;
}

// SELECT DISTINCT over what only the last node of each path gives: the
// distinct last nodes, found hop by hop over sets of nodes instead of over
// walks, in the order their first walk would have come. Rows are then built
// for those nodes alone, and the driver's DISTINCT sees the same rows, first
// occurrences first, as after listing every walk. None when the statement
// reads anything else of a path.
std::vector<GraphRow> Plan::distinct_destinations(std::span<const uint64_t> start) const {
  WalkRoom& room = walk_room();
  room.trim();
  NodeIdSet& reached = room.reached;
  // Each hop turns an ordered set of nodes (the start, then the previous
  // hop's ends) into the ordered set of nodes it ends on; a variable-length
  // hop walks level by level, each level a set.
  size_t ended_count = 0;
  InterruptPoll poll;
  if (start.size() == 1) {
    if (db.node_data(start[0])) room.ends.fresh(1)[ended_count++] = start[0];
  } else {
    absl::flat_hash_set<uint64_t> seen;
    for (uint64_t id : start) {
      poll.step();
      if (!db.node_data(id) || !seen.insert(id).second) continue;
      room.ends.keep(ended_count, ended_count + 1)[ended_count] = id;
      ++ended_count;
    }
  }
  for (const HopSpec& hop : stmt.hops) {
    // A pattern may have up to the hop limit of hops: the caller may stop
    // the walk between any two.
    check_interrupt();
    const std::optional<SharedName> label = hop_label(hop);
    const storage::edgestore::AdjIndex& index = hop.backward ? db.edges.rev : db.edges.fwd;
    // The first level's lists, from the nodes the hop starts on; those are
    // not needed once their lists are known, and the hop's ends take their
    // place.
    size_t list_count = 0, entries = 0;
    {
      const uint64_t* from = room.ends.data();
      const storage::edgestore::AdjList** lists = room.lists.fresh(ended_count);
      for (size_t i = 0; i < ended_count; ++i) {
        poll.step();
        if (const auto* adj = index.find(from[i])) {
          __builtin_prefetch(adj->begin());
          lists[list_count++] = adj;
          entries += adj->size();
        }
      }
    }
    ended_count = 0;
    absl::flat_hash_set<uint64_t> ended;
    reached.clear();
    const uint32_t first_kept = std::max<uint32_t>(hop.min_depth, 1);
    // When every level from the first is kept, a node walked on from one
    // level reaches nothing new from a later one: one set over all levels
    // (a breadth-first search) gives the same ends in the same order. A
    // higher lower bound needs each level's own set, since a node met early
    // may end a longer walk.
    const bool once = first_kept == 1;
    for (uint32_t d = 1; d <= hop.max_depth && list_count > 0; ++d) {
      if (!once) reached.clear();
      const bool last_level = d == hop.max_depth;
      // The level's new peers first, each one's node entry (and, when the
      // walk goes on from it, its list's entry) asked of the memory as it is
      // met; then the entries, which have mostly arrived by then.
      reached.reserve(reached.size() + entries);
      uint64_t* const fresh = room.fresh.fresh(entries);
      size_t fresh_count = 0;
      const storage::edgestore::AdjList* const* const lists = room.lists.data();
      for (size_t l = 0; l < list_count; ++l) {
        for (const auto& e : *lists[l]) {
          poll.step();
          if (hop.type_hash != 0 && e.edge_type != hop.type_hash) continue;
          if (!reached.insert(e.peer)) continue;
          db.prefetch_node(e.peer);
          if (!last_level) index.prefetch(e.peer);
          fresh[fresh_count++] = e.peer;
        }
      }
      const bool ending = d >= first_kept;
      // The next level's lists are found here, so that their entries are
      // on their way while this level's nodes are read.
      const storage::edgestore::AdjList** const next = last_level ? nullptr : room.next_lists.fresh(fresh_count);
      list_count = 0;
      entries = 0;
      uint64_t* ends = nullptr;
      const NodeData** end_nodes = nullptr;
      if (ending) {
        ends = room.ends.keep(ended_count, ended_count + fresh_count);
        end_nodes = room.end_nodes.keep(ended_count, ended_count + fresh_count);
      }
      for (size_t i = 0; i < fresh_count; ++i) {
        poll.step();
        const uint64_t peer = fresh[i];
        // The table is asked here rather than through node_data, whose call
        // costs as much as the lookup it makes.
        const auto found = db.nodes.find(peer);
        if (found == db.nodes.end()) continue;
        const NodeData* nd = &found->second;
        if (!last_level) {
          if (const auto* adj = index.find(peer)) {
            __builtin_prefetch(adj->begin());
            next[list_count++] = adj;
            entries += adj->size();
          }
        }
        // Once, a node is reached only once, so it ends only once.
        if (ending && label_admits(label, *nd) && (once || ended.insert(peer).second)) {
          // Its rows read past the head of the entry.
          __builtin_prefetch(reinterpret_cast<const char*>(nd) + sizeof(NodeData) - 1);
          ends[ended_count] = peer;
          end_nodes[ended_count++] = nd;
        }
      }
      std::swap(room.lists, room.next_lists);
    }
  }
  const std::span<const uint64_t> ends(room.ends.data(), ended_count);
  const std::span<const NodeData* const> end_nodes(room.end_nodes.data(), ended_count);
  if (last_node) return last_node_fields(ends, end_nodes);
  // What follows may run further walks on this thread.
  const std::vector<uint64_t> frontier(ends.begin(), ends.end());
  RawPaths paths(static_cast<uint32_t>(stmt.hops.size()), false, false, false);
  paths.reserve(frontier.size());
  std::vector<uint64_t> dests(stmt.hops.size());
  for (uint64_t id : frontier) {
    poll.step();
    std::fill(dests.begin(), dests.end(), id);
    paths.push(id, dests, {}, {}, {}, {});
  }
  NodeValues preloaded;
  if (!stmt.dest_where.empty()) {
    std::vector<std::string> fields;
    absl::flat_hash_set<std::string> listed;
    for (const auto& [var, list] : member_reads())
      for (const std::string& f : list)
        if (listed.insert(f).second) fields.push_back(f);
    paths = filter_raw_by_dest_where(db, std::move(paths), stmt.dest_where, dest_var_index, fields, &preloaded);
  }
  if (!stmt.func_filters.empty()) {
    const Bm25Scores scores = build_bm25_filter_scores(db, stmt.func_filters);
    paths = filter_raw_by_func_filters(std::move(paths), stmt.func_filters, scores, db, dest_var_index);
  }
  if (paths.empty()) return std::vector<GraphRow>();
  return path_rows(paths, &preloaded);
}

// COUNT(DISTINCT) of members of the last node alone, nothing grouped: the
// values are those of the distinct last nodes, so the distinct walk finds
// those nodes and only their members are counted, instead of every walk's.
// None when the statement asks for anything else.
std::vector<GraphRow> Plan::count_distinct_destinations(std::span<const uint64_t> start,
                                                        const MatchAggStmt& reach) const {
  Plan inner{db, reach, dest_var_index, needed_start_var, edge_meta, var_path};
  inner.project = project;
  inner.last_node = last_node;
  inner.keys = keys;
  // One item: the rows may come already free of repeated values, and keys
  // may be counted without making their rows.
  bool deduped = false;
  uint64_t key_total = 0;
  if (reach.returns.size() == 1) {
    inner.distinct_done = &deduped;
    if (std::get<MatchAggReturn::Field>(reach.returns[0].first.v).field == "_key") inner.key_count = &key_total;
  }
  const std::vector<GraphRow> rows = inner.distinct_destinations(start);
  json::ObjectBuilder obj;
  absl::flat_hash_set<std::string> seen;
  for (size_t i = 0; i < stmt.returns.size(); ++i) {
    uint64_t count = 0;
    if (deduped && inner.key_count) {
      count = key_total;
    } else {
      seen.clear();
      const std::string& name = reach.returns[i].second;
      // Null and missing values count nowhere, as in SQL.
      for (const GraphRow& row : rows)
        if (const json::Value* m = row.obj.get(name); m && !m->is_null())
          count += deduped || seen.insert(json::value_key(*m)).second ? 1 : 0;
    }
    obj.set(stmt.returns[i].second, json::Value(count));
  }
  std::vector<GraphRow> out;
  out.push_back(GraphRow{json::Value(std::move(obj).finish()), 0});
  cut(out, stmt.limit);
  return out;
}

}  // namespace

std::vector<GraphRow> execute_match_agg_inner(const CoreDB& db, MatchAggStmt stmt, const MatchChoice& choice,
                                              bool* distinct_done, TextRows* texts) {
  if (std::holds_alternative<match_road::WithPipeline>(choice.road)) return execute_match_agg_with_stages(db, stmt);
  const std::vector<uint64_t> start = narrow_start(db, resolve_match_start(db, stmt.start), choice.start);
  if (std::holds_alternative<match_road::CountPaths>(choice.road)) {
    uint64_t total = 0;
    InterruptPoll poll;
    for (const auto& [node, c] : collect_final_dest_counts(db, start, stmt.hops)) {
      poll.step();
      total = total > UINT64_MAX - c ? UINT64_MAX : total + c;
    }
    json::ObjectBuilder obj;
    for (const auto& [item, name] : stmt.returns) obj.set(name, json::Value(total));
    return {GraphRow{json::Value(std::move(obj).finish()), 0}};
  }
  if (std::holds_alternative<match_road::EdgeAggregate>(choice.road)) return stream_edge_agg(db, stmt, start);
  if (holds_any_of<match_road::GroupByStart, match_road::GroupByDestination, match_road::GroupByTuple>(choice.road)) {
    std::vector<GraphRow> rows = group_count_rows(db, stmt, start, choice);
    cut(rows, stmt.limit);
    return rows;
  }

  Plan plan{db, stmt, choice.dest_var_index, choice.needed_start_var, choice.edge_meta, choice.var_path,
            choice.has_aggregate, distinct_done, texts};
  plan.project = choice.project_fields;
  plan.last_node = choice.last_node_fields;
  plan.keys = choice.key_rows;
  if (std::holds_alternative<match_road::DistinctWalk>(choice.road)) return plan.distinct_destinations(start);
  if (const auto* cd = std::get_if<match_road::CountDistinctWalk>(&choice.road))
    return plan.count_distinct_destinations(start, cd->reach);

  // Flat paths, filters, then accumulators or path rows.
  const bool accumulate = std::holds_alternative<match_road::Accumulate>(choice.road);
  const std::optional<size_t> enumeration_limit = choice.walk_limit ? stmt.limit : std::nullopt;
  RawPaths paths = choice.reverse_anchor
                       ? reverse_anchor_paths(db, start, stmt.hops, stmt.dest_where)
                       : collect_raw_paths_opts(db, start, stmt.hops, enumeration_limit, plan.var_path, !accumulate,
                                                plan.edge_meta, choice.joins);
  if (paths.empty() && !plan.has_aggregate) return {};
  // The path rows bind some destinations member by member: the WHERE
  // reads those members too, once.
  NodeValues preloaded;
  std::vector<std::string> row_fields;
  if (!accumulate) {
    absl::flat_hash_set<std::string> listed;
    for (const auto& [var, fields] : plan.member_reads())
      for (const std::string& f : fields)
        if (listed.insert(f).second) row_fields.push_back(f);
  }
  if (!stmt.dest_where.empty()) {
    paths = filter_raw_by_dest_where(db, std::move(paths), stmt.dest_where, plan.dest_var_index, row_fields,
                                     &preloaded);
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

TextRows one_hop_fields(const CoreDB& db, const MatchAggStmt& stmt, const MatchStart& start) {
  const auto* one = &std::get<MatchStart::One>(start.v);
  const HopSpec& hop = stmt.hops.front();
  TextRows out;
  if (stmt.limit && *stmt.limit == 0) return out;
  const storage::edgestore::AdjIndex& lists = hop.backward ? db.edges.rev : db.edges.fwd;
  // The start's record and its list are asked for side by side, and the
  // list's first entries as soon as the list is found, before the start's
  // record is read: a labelled key's member is nearly always the node under
  // "label/key", whose list this is.
  uint64_t from = one->id;
  db.prefetch_node(from);
  lists.prefetch(from);
  const storage::edgestore::AdjList* adj = lists.find(from);
  if (adj && !adj->empty()) {
    const auto* first = adj->begin();
    __builtin_prefetch(first);
    __builtin_prefetch(reinterpret_cast<const char*>(first) + 64);
    __builtin_prefetch(reinterpret_cast<const char*>(first) + 128);
  }
  const NodeData* start_nd = db.node_data(from);
  if (one->label) {
    // A labelled key names the member that holds it, which is not always
    // the node under "label/key".
    if (db.has_foreign_slugs(one->label)) {
      // One holder at most: the chooser leaves several to the general road.
      const std::vector<uint64_t> found = resolve_match_start(db, start);
      if (found.empty()) return out;
      if (found.front() != from) {
        from = found.front();
        adj = lists.find(from);
        start_nd = db.node_data(from);
      }
    } else if (!start_nd || !is_start_member(db, *one, from, *start_nd)) {
      return out;
    }
  }
  if (!adj || !start_nd) return out;
  // The members in name order, as the row object keeps them (of equal
  // names the last item given wins), each with its name written before it.
  struct Member {
    const std::string* field;
    std::string head;  // `{"name":` or `,"name":`
  };
  absl::InlinedVector<Member, 2> members;
  absl::InlinedVector<std::string, 2> fields;
  if (stmt.returns.size() == 1) {
    members.push_back(Member{&std::get<MatchAggReturn::Field>(stmt.returns.front().first.v).field, "{"});
    json::write_string(members.front().head, stmt.returns.front().second);
    members.front().head.push_back(':');
  } else {
    absl::InlinedVector<size_t, 4> order(stmt.returns.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return stmt.returns[a].second < stmt.returns[b].second; });
    for (size_t k = 0; k < order.size(); ++k) {
      const auto& [item, name] = stmt.returns[order[k]];
      if (k + 1 < order.size() && stmt.returns[order[k + 1]].second == name) continue;
      Member& m = members.emplace_back(Member{&std::get<MatchAggReturn::Field>(item.v).field, std::string()});
      m.head.push_back(members.size() == 1 ? '{' : ',');
      json::write_string(m.head, name);
      m.head.push_back(':');
      if (std::find(fields.begin(), fields.end(), *m.field) == fields.end()) fields.push_back(*m.field);
    }
  }
  const bool single = members.size() == 1 || fields.size() == 1;
  const std::string& single_field = *members.front().field;
  const std::optional<SharedName> label = hop_label(hop);
  const size_t limit = stmt.limit.value_or(SIZE_MAX);
  const size_t expected = std::min({static_cast<size_t>(adj->size()), limit, size_t{256}});
  out.ends.reserve(expected);
  size_t heads = 1;
  for (const Member& m : members) heads += m.head.size() + 16;
  out.text.reserve(expected * heads);
  // The rows of a key alone, from slugs that hold it: `{"name":"key"}`
  // written in one step when the key needs no escape.
  const bool key_rows = members.size() == 1 && single_field == "_key";
  const std::string& head = members.front().head;
  RowBudget budget;
  // The entries go in batches: each batch's node records, then their
  // records' texts, are asked of the memory together before any is read,
  // so that the misses of scattered nodes overlap instead of queueing.
  constexpr size_t kBatch = 16;
  struct Reached {
    uint64_t peer;
    const NodeData* nd;
  };
  Reached batch[kBatch];
  const storage::edgestore::AdjEntry* next = adj->begin();
  InterruptPoll poll;
  while (next != adj->end() && out.size() < limit) {
    poll.step();
    size_t n = 0;
    for (; next != adj->end() && n < kBatch; ++next)
      if (hop.type_hash == 0 || next->edge_type == hop.type_hash) {
        db.prefetch_node(next->peer);
        batch[n++].peer = next->peer;
      }
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      // The lookup written out: node_data is not inlined in a loop this long.
      const auto found = db.nodes.find(batch[i].peer);
      if (found == db.nodes.end() || !label_admits(label, found->second)) continue;
      const NodeData* nd = &found->second;
      if (key_rows && slug_key_of(*nd) == SlugKey::kSame) {
        // Answered from the slug, which the node's own entry holds.
      } else if (single) {
        prefetch_record_ends(db, *nd, single_field);
      } else {
        prefetch_record(db, *nd);
      }
      batch[kept++] = {batch[i].peer, nd};
    }
    for (size_t i = 0; i < kept && out.size() < limit; ++i) {
      const auto [peer, nd] = batch[i];
      const size_t at = out.text.size();
      if (key_rows && slug_key_of(*nd) == SlugKey::kSame) {
        // The rows' ASCII flag is found over the whole text at the end.
        bool ascii = true;
        if (append_key_row(out.text, head, key_of_slug(nd->slug), ascii)) {
          budget.add(64 + out.text.size() - at);
          out.ends.push_back(out.text.size());
          continue;
        }
      }
      if (single) {
        for (const Member& m : members) {
          out.text += m.head;
          write_node_field(db, peer, *nd, *m.field, out.text);
        }
      } else {
        const std::optional<json::Value> read =
            node_fields(db, peer, *nd, std::span<const std::string>(fields.data(), fields.size()));
        for (const Member& m : members) {
          out.text += m.head;
          const json::Value* v = read ? read->get(*m.field) : nullptr;
          json::write(out.text, v ? *v : json::Value());
        }
      }
      out.text.push_back('}');
      budget.add(64 + out.text.size() - at);
      out.ends.push_back(out.text.size());
    }
  }
  out.ascii = utf8::is_ascii(out.text);
  return out;
}

// ---- the driver --------------------------------------------------------------------------

MatchStart bound_start(const MatchAggStmt& stmt, const std::vector<json::Value>& params) {
  if (!stmt.start_key_param) return stmt.start;
  const std::string& key = params[stmt.start_key_param - 1].as_string();
  // The parse anchored at its own run's key, under the same label.
  if (const auto* made = std::get_if<MatchStart::One>(&stmt.start.v); made && made->label)
    return MatchStart{MatchStart::One::keyed(stmt.start_key_collection, made->label, key)};
  return MatchStart{MatchStart::One::keyed(stmt.start_key_collection, key)};
}

void bind_late_params(MatchAggStmt& stmt, const std::vector<json::Value>& params) {
  for (DestWhere& w : stmt.dest_where)
    if (w.param) std::get<WhereValue::Lit>(w.val.v).value = params[w.param - 1];
  stmt.start = bound_start(stmt, params);
}

Set select_match(const CoreDB& db, const MatchAggStmt& parsed, const std::vector<json::Value>& params) {
  {
    // The one-hop text road reads the parse in place, never copied.
    const MatchStart start = bound_start(parsed, params);
    if (choose_one_hop_fields(db, parsed, start)) return Set{{}, std::nullopt, &db, nullptr, one_hop_fields(db, parsed, start)};
  }
  MatchAggStmt bound = parsed;
  bind_late_params(bound, params);
  TextRows texts;
  std::vector<Hit> hits = execute_match_agg(db, std::move(bound), &texts);
  if (texts.empty()) return Set{{}, std::move(hits), &db};
  return Set{{}, std::nullopt, &db, nullptr, std::move(texts)};
}

Set select_match_union(const CoreDB& db, const std::vector<MatchAggStmt>& parsed, const std::optional<OrderKey>& order_by,
                       std::optional<size_t> limit, const std::vector<json::Value>& params) {
  std::vector<MatchAggStmt> arms = parsed;
  for (MatchAggStmt& arm : arms) bind_late_params(arm, params);
  return Set{{}, execute_match_agg_union(db, std::move(arms), order_by, limit), &db};
}

Hit explain_match(const CoreDB& db, const MatchAggStmt& parsed, const std::vector<json::Value>& params) {
  MatchAggStmt bound = parsed;
  bind_late_params(bound, params);
  const size_t groups = bound.group_by ? bound.group_by->size() : 0;
  json::Object row;
  row.set("detail", json::Value("hops: " + std::to_string(bound.hops.size()) + ", returns: " +
                                std::to_string(bound.returns.size()) + ", group_by: " + std::to_string(groups)));
  row.set("road", json::Value(explain_match_road(db, std::move(bound), true)));
  row.set("step", json::Value("MATCH Aggregate"));
  return Hit{std::string(), json::Value(std::move(row)), 0};
}

Hit explain_match_union(const CoreDB& db, const std::vector<MatchAggStmt>& parsed,
                        const std::vector<json::Value>& params) {
  std::string roads;
  for (const MatchAggStmt& arm : parsed) {
    MatchAggStmt bound = arm;
    bind_late_params(bound, params);
    if (!roads.empty()) roads += "; ";
    roads += explain_match_road(db, std::move(bound), false);
  }
  json::Object row;
  row.set("detail", json::Value("arms: " + std::to_string(parsed.size())));
  row.set("road", json::Value(std::move(roads)));
  row.set("step", json::Value("MATCH Aggregate UNION"));
  return Hit{std::string(), json::Value(std::move(row)), 0};
}

namespace {

// DISTINCT compares rows without the keys that begin with "__".
std::string distinct_key(const json::Value& obj) {
  if (!obj.is_object()) return json::value_key(obj);
  const auto& members = obj.as_object();
  if (std::none_of(members.begin(), members.end(), [](const auto& m) { return m.first.starts_with("__"); }))
    return json::value_key(obj);
  json::Object visible;
  for (const auto& [k, v] : obj.as_object())
    if (k.compare(0, 2, "__") != 0) visible.set(k, v);
  return json::value_key(json::Value(std::move(visible)));
}

}  // namespace

namespace {

// The steps the driver answers over finished rows, taken out of the
// statement before its road is chosen.
struct DriverSteps {
  std::optional<size_t> limit;
  std::optional<OrderKey> order_by;
  std::optional<std::pair<ScoreExpr, bool>> order_score;
  bool distinct = false;
  // The ORDER BY key: an output name, or var.field read through an item
  // (appended when no item returns it).
  std::optional<std::string> key_name;
  bool appended_order_key = false;
};

// None when the driver has nothing to do over the rows.
std::optional<DriverSteps> take_driver_steps(MatchAggStmt& stmt) {
  if (!stmt.order_by && !stmt.order_score && !stmt.distinct) return std::nullopt;
  DriverSteps d;
  d.limit = std::exchange(stmt.limit, std::nullopt);
  d.order_by = std::exchange(stmt.order_by, std::nullopt);
  d.order_score = std::exchange(stmt.order_score, std::nullopt);
  d.distinct = stmt.distinct;
  if (d.order_by) {
    const std::string& text = d.order_by->first;
    const size_t dot = text.find('.');
    if (dot == std::string::npos) {
      d.key_name = text;
    } else {
      const std::string var = text.substr(0, dot), field = text.substr(dot + 1);
      for (const auto& [item, name] : stmt.returns) {
        const auto* f = std::get_if<MatchAggReturn::Field>(&item.v);
        if (f && f->var == var && f->field == field) {
          d.key_name = name;
          break;
        }
      }
      if (!d.key_name) {
        stmt.returns.emplace_back(MatchAggReturn{MatchAggReturn::Field{var, field}}, std::string(kOrderKeyName));
        d.key_name = std::string(kOrderKeyName);
        d.appended_order_key = true;
      }
    }
  }
  return d;
}

}  // namespace

std::string explain_match_road(const CoreDB& db, MatchAggStmt stmt, bool text_road) {
  if (text_road && choose_one_hop_fields(db, stmt, stmt.start)) return std::string(kOneHopFieldsText);
  take_driver_steps(stmt);
  normalise_match(stmt);
  return match_road_text(choose_match(db, stmt));
}

std::vector<Hit> execute_match_agg(const CoreDB& db, MatchAggStmt stmt, TextRows* texts) {
  check_func_filter_indexes(db, stmt.func_filters);
  std::optional<DriverSteps> driver = take_driver_steps(stmt);
  normalise_match(stmt);
  const MatchChoice choice = choose_match(db, stmt);
  if (!driver) return to_hits(execute_match_agg_inner(db, std::move(stmt), choice));
  // Named references, not a structured binding: clang 14 refuses a lambda
  // that captures a binding.
  const std::optional<size_t>& limit = driver->limit;
  const std::optional<OrderKey>& order_by = driver->order_by;
  const std::optional<std::pair<ScoreExpr, bool>>& order_score = driver->order_score;
  const bool distinct = driver->distinct;
  const std::optional<std::string>& key_name = driver->key_name;
  const bool appended_order_key = driver->appended_order_key;
  bool distinct_done = false;
  std::vector<GraphRow> rows =
      execute_match_agg_inner(db, std::move(stmt), choice, &distinct_done, order_by || order_score ? nullptr : texts);
  InterruptPoll poll;
  if (distinct && !distinct_done) {
    absl::flat_hash_set<std::string> seen;
    std::erase_if(rows, [&](const GraphRow& r) {
      poll.step();
      return !seen.insert(distinct_key(r.obj)).second;
    });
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
      poll.step();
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
      poll.step();
      const int c = row_key_cmp(keys[a], keys[b]);
      return asc ? c < 0 : c > 0;
    });
    std::vector<GraphRow> sorted;
    sorted.reserve(rows.size());
    for (size_t i : order) sorted.push_back(GraphRow{std::move(objs[i]), rows[i].node});
    rows = std::move(sorted);
  }
  cut(rows, limit);
  if (texts && limit) texts->cut(*limit);
  if (appended_order_key)
    for (auto& r : rows)
      if (r.obj.is_object()) r.obj.as_object().erase(kOrderKeyName);
  return to_hits(std::move(rows));
}

std::vector<Hit> execute_match_agg_union(const CoreDB& db, std::vector<MatchAggStmt> stmts,
                                         const std::optional<OrderKey>& order_by, std::optional<size_t> limit) {
  std::vector<Hit> out;
  absl::flat_hash_set<std::string> seen;
  InterruptPoll poll;
  for (MatchAggStmt& s : stmts) {
    for (Hit& h : execute_match_agg(db, std::move(s))) {
      poll.step();
      std::string key = h.payload ? json::value_key(*h.payload) : h.slug;
      if (seen.insert(std::move(key)).second) out.push_back(std::move(h));
    }
  }
  if (order_by) {
    const auto key_of = [&](const Hit& h) { return h.payload ? row_key_of(*h.payload, order_by->first) : nullptr; };
    std::stable_sort(out.begin(), out.end(), [&](const Hit& a, const Hit& b) {
      poll.step();
      const int c = row_key_cmp(key_of(a), key_of(b));
      return order_by->second ? c < 0 : c > 0;
    });
  }
  if (limit && *limit < out.size()) out.erase(out.begin() + static_cast<std::ptrdiff_t>(*limit), out.end());
  return out;
}

}  // namespace morvane::query
