#include "query/select/multi_from.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/errors.h"
#include "core/core_db.h"
#include "query/graph/path_rows.h"
#include "query/graph/paths.h"
#include "query/graph/product.h"
#include "query/graph/shortest.h"
#include "query/select/row_order.h"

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

// Keeps `row` unless it binds the variable of a pushed predicate that fails.
bool keep_row(const SourceRow& row, std::vector<Pushed>& pushed) {
  for (Pushed& p : pushed) {
    const json::Value* v = find_in(row, p.pred->var);
    if (!v) {
      p.settled = false;
      continue;
    }
    if (!dest_where_holds(*p.pred, v)) return false;
  }
  return true;
}

std::vector<SourceRow> collection_rows(const CoreDB& db, const FromSource::Collection& c, std::vector<Pushed>& pushed) {
  std::vector<SourceRow> rows;
  const std::vector<uint64_t>* members = db.collection_members(c.collection);
  if (!members) return rows;
  for (uint64_t id : *members) {
    std::optional<json::Value> payload = db.get_payload(id);
    if (!payload) continue;
    bool keep = true;
    for (const Pushed& p : pushed) keep = keep && dest_where_holds(*p.pred, &*payload);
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
std::vector<SourceRow> match_rows(const CoreDB& db, const MatchAggStmt& stmt, std::vector<Pushed>& pushed) {
  std::vector<SourceRow> rows;
  const std::vector<uint64_t> starts = resolve_match_start(db, stmt.start);
  auto add = [&](SourceRow row) {
    for (const DestWhere& w : stmt.dest_where)
      if (!dest_where_holds(w, find_in(row, w.var))) return;
    if (keep_row(row, pushed)) rows.push_back(std::move(row));
  };
  if (stmt.hops.empty()) {
    for (uint64_t id : starts) {
      std::optional<json::Value> payload = db.get_payload(id);
      if (!payload) continue;
      SourceRow row;
      if (stmt.start_var) row.emplace_back(*stmt.start_var, std::move(*payload));
      add(std::move(row));
    }
    return rows;
  }
  for (PathRow& path : collect_paths(db, starts, stmt.hops, stmt.start_var, std::nullopt, stmt_needs_var_path(stmt))) {
    SourceRow row;
    row.reserve(path.size());
    for (auto& [name, value] : path) row.emplace_back(name, std::move(value));
    add(std::move(row));
  }
  return rows;
}

// At most one row: the path row of the source's search.
std::vector<SourceRow> shortest_rows(const CoreDB& db, const ShortestSelectStmt& stmt, std::vector<Pushed>& pushed) {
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
      std::sort(heap_.begin(), heap_.end(), less());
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
    int c = row_key_cmp(row_key_of(a.row, key), row_key_of(b.row, key));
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

std::vector<Hit> execute_multi_from(const CoreDB& db, MultiFromStmt stmt) {
  if (stmt.limit && *stmt.limit == 0) return {};
  const size_t n = stmt.sources.size();

  // Each predicate goes to the last source that can bind its variable; one
  // that no source binds holds on no combined row.
  std::vector<std::vector<std::string>> names(n);
  for (size_t k = 0; k < n; ++k) names[k] = names_bound_by(stmt.sources[k]);
  std::vector<std::vector<Pushed>> pushed(n);
  for (const DestWhere& w : stmt.dest_where) {
    size_t target = n;
    for (size_t k = n; k-- > 0 && target == n;) {
      if (std::find(names[k].begin(), names[k].end(), w.var) != names[k].end()) target = k;
    }
    if (target == n) return {};
    // A row reference never filters.
    if (std::holds_alternative<WhereValue::Lit>(w.val.v)) pushed[target].push_back(Pushed{&w});
  }

  std::vector<std::vector<SourceRow>> rows(n);
  for (size_t k = 0; k < n; ++k) {
    const FromSource& src = stmt.sources[k];
    if (const auto* c = std::get_if<FromSource::Collection>(&src.v)) {
      rows[k] = collection_rows(db, *c, pushed[k]);
    } else if (const auto* m = std::get_if<FromSource::Match>(&src.v)) {
      rows[k] = match_rows(db, m->stmt, pushed[k]);
    } else {
      rows[k] = shortest_rows(db, std::get<FromSource::Shortest>(src.v).stmt, pushed[k]);
    }
    if (rows[k].empty()) return {};
  }
  // Predicates some kept row does not settle are tested on combined rows,
  // where an earlier source's value for the variable stands.
  std::vector<const DestWhere*> open;
  for (const auto& list : pushed)
    for (const Pushed& p : list)
      if (!p.settled) open.push_back(p.pred);

  // ORDER BY an alias.field the select list does not return: the rows carry
  // it under the key's name while they are sorted, and lose it after.
  std::optional<MatchAggReturn> hidden_key;
  if (stmt.order_by) {
    const std::string& key = stmt.order_by->first;
    const bool returned = std::any_of(stmt.returns.begin(), stmt.returns.end(),
                                      [&](const auto& r) { return r.second == key; });
    if (const size_t dot = key.find('.'); !returned && dot != std::string::npos)
      hidden_key = MatchAggReturn{MatchAggReturn::Field{key.substr(0, dot), key.substr(dot + 1)}};
  }
  RowSink sink(stmt.order_by, stmt.limit);
  StageRow combined;
  for_each_combination(rows, [&](const std::vector<size_t>& at) {
    for (const DestWhere* w : open) {
      const json::Value* v = nullptr;
      for (size_t k = n; k-- > 0 && !v;) v = find_in(rows[k][at[k]], w->var);
      if (!dest_where_holds(*w, v)) return true;
    }
    combined.clear();
    for (size_t k = 0; k < n; ++k)
      for (const auto& [name, value] : rows[k][at[k]]) combined.insert_or_assign(name, value);
    json::ObjectBuilder out;
    const std::span<const StageRow> group(&combined, 1);
    for (const auto& [item, name] : stmt.returns) out.set(name, item.eval_group(group));
    if (hidden_key) out.set(stmt.order_by->first, hidden_key->eval_group(group));
    return sink.add(json::Value(std::move(out).finish()));
  });
  std::vector<Hit> hits = finalize_rows(sink.take(), stmt.order_by, stmt.limit);
  if (hidden_key)
    for (Hit& h : hits) h.payload->as_object().erase(stmt.order_by->first);
  return hits;
}

}  // namespace morvane::query
