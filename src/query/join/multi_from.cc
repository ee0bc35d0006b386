#include "query/join/multi_from.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/free_aside.h"
#include "common/interrupt.h"
#include "common/json_compare.h"
#include "core/read_view.h"
#include "query/graph/path_rows.h"
#include "query/graph/paths.h"
#include "query/graph/product.h"
#include "query/graph/returns.h"
#include "query/graph/shortest.h"
#include "query/plan/field_names.h"
#include "query/plan/roads.h"
#include "query/select/execute.h"
#include "query/read/row_order.h"

namespace morvane::query {

namespace {

// ---- sources ------------------------------------------------------------------

// The names one row of a source binds. Rows bind few names, so a flat list
// beats a map.
using SourceRow = std::vector<std::pair<std::string, json::Value>>;

const json::Value* find_in(const SourceRow& row, std::string_view name) {
  for (const auto& [n, v] : row)
    if (n == name) return &v;
  return nullptr;
}

// Every name a source's rows can bind.
std::vector<std::string> names_bound_by(const FromSource& src) {
  std::vector<std::string> out;
  if (const auto* c = std::get_if<FromSource::Collection>(&src.v)) {
    out.push_back(c->alias);
  } else if (const auto* m = std::get_if<FromSource::Match>(&src.v)) {
    if (m->stmt.start_var) out.push_back(*m->stmt.start_var);
    for (const HopSpec& h : m->stmt.hops) {
      out.push_back(h.dest_var);
      if (h.edge_var) out.push_back(*h.edge_var);
    }
  } else {
    const auto& s = std::get<FromSource::Shortest>(src.v).stmt;
    out.push_back(s.start_var);
    out.push_back(s.end_var);
    if (s.path_var) out.push_back(*s.path_var);
  }
  return out;
}

// A statement predicate pushed onto the source that last binds its
// variable. `settled` stays true while every row kept binds the variable,
// so the combined rows need not test it again.
struct Pushed {
  const DestWhere* pred;
  bool settled = true;
};

// A WHERE predicate of the join on the value bound to its variable, by the
// plain rule, as a plain SELECT's WHERE tests it.
bool join_holds(const DestWhere& w, const json::Value* bound) {
  const auto* lit = std::get_if<WhereValue::Lit>(&w.val.v);
  if (!lit) return true;
  const json::Value* member = bound && bound->is_object() ? bound->as_object().find(w.field) : nullptr;
  return plain_holds(member, w.op, lit->value);
}

// Keeps `row` unless it binds the variable of a pushed predicate that fails.
bool keep_row(const SourceRow& row, std::vector<Pushed>& pushed) {
  for (Pushed& p : pushed) {
    const json::Value* v = find_in(row, p.pred->var);
    if (!v) {
      p.settled = false;
      continue;
    }
    if (!join_holds(*p.pred, v)) return false;
  }
  return true;
}

std::vector<SourceRow> collection_rows(const core::ReadView& db, const FromSource::Collection& c, std::vector<Pushed>& pushed) {
  std::vector<SourceRow> rows;
  FreeAsideOnStop rows_aside(rows);
  const std::vector<uint64_t>* members = db.collection_members(c.collection);
  if (!members) return rows;
  InterruptPoll poll;
  for (uint64_t id : *members) {
    poll.step();
    std::optional<json::Value> payload = db.get_payload(id);
    if (!payload) continue;
    bool keep = true;
    for (const Pushed& p : pushed) keep = keep && join_holds(*p.pred, &*payload);
    if (!keep) continue;
    SourceRow row;
    row.emplace_back(c.alias, std::move(*payload));
    rows.push_back(std::move(row));
  }
  return rows;
}

// One row per path of the pattern; a pattern without hops gives one row per
// start node with a readable payload, binding the start variable when the
// pattern names one. The pattern's own conditions and property maps filter
// its rows.
std::vector<SourceRow> match_rows(const core::ReadView& db, const MatchAggStmt& stmt, std::vector<Pushed>& pushed) {
  std::vector<SourceRow> rows;
  FreeAsideOnStop rows_aside(rows);
  const std::vector<uint64_t> starts = resolve_match_start(db, stmt.start);
  auto add = [&](SourceRow row) {
    for (const DestWhere& w : stmt.dest_where)
      if (!dest_where_holds(w, find_in(row, w.var))) return;
    if (keep_row(row, pushed)) rows.push_back(std::move(row));
  };
  InterruptPoll poll;
  if (stmt.hops.empty()) {
    for (uint64_t id : starts) {
      poll.step();
      std::optional<json::Value> payload = db.get_payload(id);
      if (!payload) continue;
      SourceRow row;
      if (stmt.start_var) row.emplace_back(*stmt.start_var, std::move(*payload));
      add(std::move(row));
    }
    return rows;
  }
  // Edge variables carry their edge's attributes (fixed hops) and, on a
  // variable-length hop, the path they took.
  bool edge_vars = false, track = stmt_needs_var_path(stmt);
  for (const HopSpec& h : stmt.hops) {
    edge_vars = edge_vars || h.edge_var.has_value();
    track = track || (h.edge_var && h.max_depth > 1);
  }
  const RawPaths paths = collect_raw_paths_opts(db, starts, stmt.hops, std::nullopt, track, true, edge_vars,
                                                pattern_joins(stmt.start_var, stmt.hops));
  for (PathRow& path : build_path_rows_from_raw(db, paths, stmt.hops, stmt.start_var, edge_vars, nullptr)) {
    poll.step();
    SourceRow row;
    row.reserve(path.size());
    for (auto& [name, value] : path) row.emplace_back(name, std::move(value));
    add(std::move(row));
  }
  return rows;
}

// At most one row: the path row of the source's search.
std::vector<SourceRow> shortest_rows(const core::ReadView& db, const ShortestSelectStmt& stmt, std::vector<Pushed>& pushed) {
  std::vector<SourceRow> rows;
  std::optional<StageRow> path = build_shortest_path_row(db, stmt);
  if (!path) return rows;
  SourceRow row;
  // The map's order is arbitrary; bind in the statement's order so that the
  // row reads the same every time.
  for (const std::string* name : {&stmt.start_var, &stmt.end_var, stmt.path_var ? &*stmt.path_var : nullptr}) {
    if (!name || find_in(row, *name)) continue;
    if (auto it = path->find(*name); it != path->end()) row.emplace_back(*name, std::move(it->second));
  }
  if (keep_row(row, pushed)) rows.push_back(std::move(row));
  return rows;
}

// ---- the sink of projected rows ------------------------------------------------

// Collects projected rows in walk order. With ORDER BY and LIMIT it keeps
// only the best `limit` rows, ties going to the earlier row, which is what
// a stable sort of every row followed by the cut would keep.
class RowSink {
 public:
  RowSink(const std::optional<OrderKey>& order, std::optional<size_t> limit) : order_(order), limit_(limit) {}

  // False once no further row can change the answer.
  bool add(json::Value row) {
    if (!order_) {
      rows_.push_back(std::move(row));
      return !limit_ || rows_.size() < *limit_;
    }
    if (!limit_) {
      rows_.push_back(std::move(row));
      return true;
    }
    Ranked r{std::move(row), seq_++};
    if (heap_.size() == *limit_) {
      // A later row ranks after an equal earlier one, so it must be strictly
      // better than the worst kept row.
      if (!before(r, heap_.front())) return true;
      std::pop_heap(heap_.begin(), heap_.end(), less());
      heap_.back() = std::move(r);
    } else {
      heap_.push_back(std::move(r));
    }
    std::push_heap(heap_.begin(), heap_.end(), less());
    return true;
  }

  std::vector<json::Value> take() {
    if (order_ && limit_) {
      InterruptPoll poll;
      std::sort(heap_.begin(), heap_.end(), [&](const Ranked& a, const Ranked& b) {
        poll.step();
        return before(a, b);
      });
      rows_.reserve(heap_.size());
      for (Ranked& r : heap_) rows_.push_back(std::move(r.row));
    }
    return std::move(rows_);
  }

 private:
  struct Ranked {
    json::Value row;
    uint64_t seq;
  };

  bool before(const Ranked& a, const Ranked& b) const {
    const std::string& key = order_->first;
    int c = row_order(row_key_of(a.row, key), row_key_of(b.row, key));
    if (!order_->second) c = -c;
    return c != 0 ? c < 0 : a.seq < b.seq;
  }
  struct Less {
    const RowSink* sink;
    bool operator()(const Ranked& a, const Ranked& b) const { return sink->before(a, b); }
  };
  Less less() const { return Less{this}; }

  const std::optional<OrderKey>& order_;
  std::optional<size_t> limit_;
  std::vector<json::Value> rows_;
  std::vector<Ranked> heap_;
  uint64_t seq_ = 0;
};

}  // namespace

bool is_multi_from_aggregate(const MultiFromStmt& stmt) {
  if (stmt.group_by) return true;
  return std::any_of(stmt.returns.begin(), stmt.returns.end(), [](const auto& r) { return r.first.is_aggregate(); });
}

uint64_t JoinPlan::roads() const {
  return (source_filters ? road_bit(Road::kJoinSourceFilters) : 0) | (top_rows ? road_bit(Road::kJoinTopRows) : 0);
}

JoinPlan plan_join(const core::ReadView& db, const MultiFromStmt& stmt) {
  JoinPlan plan;
  plan.source_filters = std::any_of(stmt.dest_where.begin(), stmt.dest_where.end(),
                                    [](const DestWhere& w) { return std::holds_alternative<WhereValue::Lit>(w.val.v); }) &&
                        road_on(db, Road::kJoinSourceFilters);
  plan.top_rows = stmt.limit && !is_multi_from_aggregate(stmt) && road_on(db, Road::kJoinTopRows);
  return plan;
}

std::string join_plan_text(const JoinPlan& plan) {
  // The general road, which no switch turns off, has no entry in the name table.
  std::string out = "join";
  for (const auto& [on, road] :
       {std::pair{plan.source_filters, Road::kJoinSourceFilters}, std::pair{plan.top_rows, Road::kJoinTopRows}})
    if (on) {
      out += ", ";
      out += road_name(road);
    }
  return out;
}

namespace {

// An ORDER BY var.field that no item returns sorts by a hidden item, as in a
// MATCH select; one that an item returns sorts by that item's output name.
// True when the hidden item was added (the caller drops it from the rows).
bool resolve_order_key(MultiFromStmt& stmt) {
  if (!stmt.order_by) return false;
  std::string& key = stmt.order_by->first;
  const size_t dot = key.find('.');
  if (dot == std::string::npos) return false;
  for (const auto& [item, name] : stmt.returns)
    if (name == key) return false;
  std::string var = key.substr(0, dot), field = key.substr(dot + 1);
  for (const auto& [item, name] : stmt.returns) {
    const auto* f = std::get_if<MatchAggReturn::Field>(&item.v);
    if (f && f->var == var && f->field == field) {
      key = name;
      return false;
    }
  }
  stmt.returns.emplace_back(MatchAggReturn{MatchAggReturn::Field{std::move(var), std::move(field)}},
                            std::string(kOrderKeyName));
  key = std::string(kOrderKeyName);
  return true;
}

std::vector<Hit> run_multi_from(const core::ReadView& db, MultiFromStmt stmt);

}  // namespace

std::vector<Hit> execute_multi_from(const core::ReadView& db, MultiFromStmt stmt) {
  const bool hidden_key = resolve_order_key(stmt);
  std::vector<Hit> hits = run_multi_from(db, std::move(stmt));
  if (hidden_key)
    for (Hit& h : hits)
      if (h.payload && h.payload->is_object()) h.payload->as_object().erase(kOrderKeyName);
  return hits;
}

namespace {

std::vector<Hit> run_multi_from(const core::ReadView& db, MultiFromStmt stmt) {
  if (stmt.limit && *stmt.limit == 0) return {};
  const size_t n = stmt.sources.size();
  const JoinPlan plan = plan_join(db, stmt);
  note_roads(db, plan.roads());
  // Aggregates fold the combined rows of each group (one group without
  // GROUP BY, which gives its row even when no row combines).
  const bool aggregate = is_multi_from_aggregate(stmt);
  std::vector<std::string> group_order;
  absl::flat_hash_map<std::string, GroupFold> groups;
  FreeAsideOnStop order_aside(group_order);
  FreeAsideOnStop groups_aside(groups);
  if (aggregate && !stmt.group_by) {
    group_order.emplace_back();
    groups.emplace(std::string(), GroupFold(stmt.returns));
  }
  auto folded = [&] {
    std::vector<json::Value> out;
    out.reserve(group_order.size());
    InterruptPoll poll;
    for (const std::string& key : group_order) {
      poll.step();
      out.emplace_back(groups.at(key).finish());
    }
    return finalize_rows(std::move(out), stmt.order_by, stmt.limit);
  };

  // Each predicate goes to the last source that can bind its variable; one
  // that no source binds holds on no combined row.
  std::vector<std::vector<std::string>> names(n);
  for (size_t k = 0; k < n; ++k) names[k] = names_bound_by(stmt.sources[k]);
  std::vector<std::vector<Pushed>> pushed(n);
  // Predicates tested on the combined rows, where an earlier source's value
  // for the variable stands when the last source that can bind it did not.
  std::vector<const DestWhere*> open;
  for (const DestWhere& w : stmt.dest_where) {
    size_t target = n;
    for (size_t k = n; k-- > 0 && target == n;) {
      if (std::find(names[k].begin(), names[k].end(), w.var) != names[k].end()) target = k;
    }
    if (target == n) return folded();
    // A row reference never filters.
    if (!std::holds_alternative<WhereValue::Lit>(w.val.v)) continue;
    if (plan.source_filters) {
      pushed[target].push_back(Pushed{&w});
    } else {
      open.push_back(&w);
    }
  }

  std::vector<std::vector<SourceRow>> rows(n);
  FreeAsideOnStop rows_aside(rows);
  for (size_t k = 0; k < n; ++k) {
    const FromSource& src = stmt.sources[k];
    if (const auto* c = std::get_if<FromSource::Collection>(&src.v)) {
      rows[k] = collection_rows(db, *c, pushed[k]);
    } else if (const auto* m = std::get_if<FromSource::Match>(&src.v)) {
      rows[k] = match_rows(db, m->stmt, pushed[k]);
    } else {
      rows[k] = shortest_rows(db, std::get<FromSource::Shortest>(src.v).stmt, pushed[k]);
    }
    if (rows[k].empty()) return folded();
  }
  // Pushed predicates that some kept row does not settle are tested again.
  for (const auto& list : pushed)
    for (const Pushed& p : list)
      if (!p.settled) open.push_back(p.pred);

  const std::optional<OrderKey> unordered;
  const bool cut = !aggregate && plan.top_rows;
  RowSink sink(cut ? stmt.order_by : unordered, cut ? stmt.limit : std::nullopt);
  StageRow combined;
  std::string key;
  for_each_combination(rows, [&](const std::vector<size_t>& at) {
    for (const DestWhere* w : open) {
      const json::Value* v = nullptr;
      for (size_t k = n; k-- > 0 && !v;) v = find_in(rows[k][at[k]], w->var);
      if (!join_holds(*w, v)) return true;
    }
    combined.clear();
    for (size_t k = 0; k < n; ++k)
      for (const auto& [name, value] : rows[k][at[k]]) combined.insert_or_assign(name, value);
    if (aggregate) {
      key.clear();
      if (stmt.group_by) {
        for (const auto& [var, field] : *stmt.group_by) {
          const auto it = combined.find(var);
          const json::Value* v = it == combined.end() ? nullptr : &it->second;
          if (v && v->is_object()) v = v->as_object().find(field);
          // Numbers equal by value (3 and 3.0, -0.0 and 0) are one group; a
          // missing value groups with null.
          if (v) {
            json::write_value_key(key, *v);
          } else {
            key += "null";
          }
          key.push_back('\0');
        }
      }
      auto [slot, fresh] = groups.try_emplace(key, stmt.returns);
      if (fresh) group_order.push_back(key);
      slot->second.add(combined);
      return true;
    }
    json::ObjectBuilder out;
    const std::span<const StageRow> group(&combined, 1);
    for (const auto& [item, name] : stmt.returns) out.set(name, item.eval_group(group));
    return sink.add(json::Value(std::move(out).finish()));
  });
  // The sources' rows are read no more: freed with polls between pieces.
  for (std::vector<SourceRow>& source : rows) free_in_pieces(source);
  if (aggregate) return folded();
  return finalize_rows(sink.take(), stmt.order_by, stmt.limit);
}

}  // namespace

}  // namespace morvane::query
