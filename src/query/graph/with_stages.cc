// WITH stages: projection of pipeline rows into named columns, and the
// stage pattern matched from every projected row.
#include <cmath>
#include <limits>
#include <utility>

#include "common/free_aside.h"
#include "common/interrupt.h"
#include "common/seahash.h"
#include "core/read_view.h"
#include "query/graph/match.h"
#include "query/graph/path_rows.h"
#include "query/graph/paths.h"
#include "query/graph/returns.h"
#include "query/read/row_order.h"
#include "storage/edgestore.h"

namespace morvane::query {

namespace {

bool is_plain(const WithOutExpr& o) { return std::holds_alternative<WithOutExpr::Expr>(o.v); }

// A hop the stage walk takes one forward edge for, binding nothing but its
// destination.
bool is_simple_hop(const HopSpec& h) { return !h.backward && h.min_depth == 1 && h.max_depth == 1 && !h.edge_var; }

// The stage predicates with every column reference replaced by the projected
// row's value; none when a referenced column is missing (the predicate then
// holds nowhere).
std::optional<std::vector<DestWhere>> resolve_row_refs(const std::vector<DestWhere>& preds, const StageRow& row) {
  std::vector<DestWhere> out;
  out.reserve(preds.size());
  for (const DestWhere& w : preds) {
    DestWhere r{w.var, w.field, w.op, w.val};
    if (const auto* ref = std::get_if<WhereValue::RowRef>(&w.val.v)) {
      auto it = row.find(ref->column);
      if (it == row.end()) return std::nullopt;
      r.val.v = WhereValue::Lit{it->second};
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The id of the node a column holds: its slug ("_id"), or its collection and
// key; none when the value is no node.
std::optional<uint64_t> column_node(const json::Value& v) {
  if (const json::Value* id = v.get("_id"); id && id->is_string()) return seahash(id->as_string());
  const json::Value* c = v.get("_collection");
  const json::Value* k = v.get("_key");
  if (!c || !k || !c->is_string() || !k->is_string()) return std::nullopt;
  return seahash(c->as_string() + "/" + k->as_string());
}

// Per hop, the node its destination must be: a destination variable that
// names a column of the row is that column's node, not a new variable.
using BoundDests = std::vector<std::optional<uint64_t>>;

bool holds_on(const StageRow& row, std::span<const DestWhere> preds) {
  for (const DestWhere& w : preds) {
    auto it = row.find(w.var);
    if (!dest_where_holds(w, it == row.end() ? nullptr : &it->second)) return false;
  }
  return true;
}

// Where one stage's rows go: emitted rows count against the statement's row
// budget.
struct Sink {
  std::vector<StageRow>& out;
  RowBudget& budget;
};

// Emits `base` with `bindings` inserted in order (a binding replaces a column
// of the same name), when the predicates hold on the result.
void emit(const StageRow& base, std::span<const std::pair<std::string, json::Value>> bindings,
          std::span<const DestWhere> preds, Sink& sink) {
  StageRow row = copy_row(base, bindings);
  if (!holds_on(row, preds)) return;
  sink.budget.add_row(row);
  sink.out.push_back(std::move(row));
}

// Every hop plain and forward, no variable twice: one edge per hop, without
// the general walk's path arrays.
void walk_simple(const core::ReadView& db, uint64_t s, const WithStage& stage, const StageRow& base,
                 std::vector<std::pair<std::string, json::Value>> first, std::span<const DestWhere> preds,
                 const BoundDests& bound, Sink& out) {
  struct Entry {
    uint64_t node;
    size_t hop;
    std::vector<std::pair<std::string, json::Value>> bindings;
  };
  std::vector<std::optional<SharedName>> labels;
  for (const HopSpec& h : stage.hops) labels.push_back(hop_label(h));
  // Hop by hop, each partial path extended in turn: rows come in the order
  // the general walk enumerates them.
  std::vector<Entry> level;
  level.push_back(Entry{s, 0, std::move(first)});
  for (size_t h = 0; h < stage.hops.size() && !level.empty(); ++h) {
    std::vector<Entry> next;
    const HopSpec& hop = stage.hops[h];
    const std::optional<SharedName>& label = labels[h];
    for (Entry& e : level) {
      poll_interrupt();
      const auto* adj = db.fwd_edges(e.node);
      if (!adj) continue;
      for (const auto& a : *adj) {
        poll_interrupt();
        if (hop.type_hash != 0 && hop.type_hash != a.edge_type) continue;
        if (bound[h] && *bound[h] != a.peer) continue;
        const NodeData* nd = db.node_data(a.peer);
        if (!nd || !label_admits(label, *nd)) continue;
        std::optional<json::Value> payload = db.get_payload(a.peer);
        if (!payload) continue;
        auto b = e.bindings;
        b.emplace_back(hop.dest_var, std::move(*payload));
        if (h + 1 < stage.hops.size()) {
          next.push_back(Entry{a.peer, h + 1, std::move(b)});
        } else {
          emit(base, b, preds, out);
        }
      }
    }
    level = std::move(next);
  }
}

// Any other hops walk as the first pattern's do (direction, depth range,
// edge variables), in enumeration order.
void walk_general(const core::ReadView& db, uint64_t s, const WithStage& stage, const StageRow& base,
                  const std::vector<std::pair<std::string, json::Value>>& first, std::span<const DestWhere> preds,
                  std::span<const int32_t> joins, const BoundDests& bound, Sink& out) {
  bool edge_vars = false, track = false;
  for (const HopSpec& h : stage.hops) {
    edge_vars = edge_vars || h.edge_var.has_value();
    track = track || (h.edge_var && h.max_depth > 1);
  }
  const uint64_t ids[] = {s};
  RawPaths paths = collect_raw_paths_opts(db, ids, stage.hops, std::nullopt, track, edge_vars, edge_vars, joins);
  paths.retain([&](size_t i) {
    const auto dests = paths.hop_dests(i);
    for (size_t h = 0; h < bound.size() && h < dests.size(); ++h)
      if (bound[h] && *bound[h] != dests[h]) return false;
    return true;
  });
  for (PathRow& path : build_path_rows_from_raw(db, paths, stage.hops, std::nullopt, edge_vars, nullptr)) {
    std::vector<std::pair<std::string, json::Value>> b = first;
    bool readable = true;
    // The path row's map order is arbitrary; bind hop by hop.
    for (const HopSpec& h : stage.hops) {
      if (h.edge_var)
        if (auto it = path.find(*h.edge_var); it != path.end()) b.emplace_back(*h.edge_var, it->second);
      if (auto it = path.find(h.dest_var); it != path.end()) {
        // A destination whose payload cannot be read is skipped, as in the
        // plain walk.
        readable = readable && !it->second.is_null();
        b.emplace_back(h.dest_var, it->second);
      }
    }
    if (readable) emit(base, b, preds, out);
  }
}

// The rows of one stage's pattern from one projected row.
void match_from_row(const core::ReadView& db, const WithStage& stage, const StageRow& row, std::span<const int32_t> joins,
                    bool simple_walk, Sink& out) {
  std::vector<uint64_t> starts;
  const json::Value* anchor = nullptr;
  if (stage.start_var)
    if (auto it = row.find(*stage.start_var); it != row.end()) anchor = &it->second;
  if (anchor) {
    const std::optional<uint64_t> node = column_node(*anchor);
    if (!node) return;
    // The node the row holds re-enters the graph only where the stage's
    // label admits it.
    if (const auto* coll = std::get_if<MatchStart::Collection>(&stage.start.v)) {
      const json::Value* c = anchor->get("_collection");
      if (!c || !c->is_string() || seahash(c->as_string()) != coll->id) return;
    }
    starts.push_back(*node);
  } else {
    starts = resolve_match_start(db, stage.start);
  }
  BoundDests bound(stage.hops.size());
  for (size_t h = 0; h < stage.hops.size(); ++h) {
    auto it = row.find(stage.hops[h].dest_var);
    if (it == row.end()) continue;
    bound[h] = column_node(it->second);
    // A column that holds no node is no node to reach.
    if (!bound[h]) return;
  }
  const std::optional<std::vector<DestWhere>> preds = resolve_row_refs(stage.dest_where, row);
  if (!preds) return;
  // Conditions on the start variable decide on the start node; the rest on
  // the finished row.
  std::vector<DestWhere> on_start, on_row;
  for (const DestWhere& w : *preds) (stage.start_var && w.var == *stage.start_var ? on_start : on_row).push_back(w);
  const bool simple = simple_walk && joins.empty() && std::all_of(stage.hops.begin(), stage.hops.end(), is_simple_hop) &&
                      !stage.hops.empty();
  for (uint64_t s : starts) {
    poll_interrupt();
    std::optional<json::Value> payload;
    if (!preds->empty() || stage.start_var) {
      if (!db.node_data(s)) continue;
      payload = db.get_payload(s);
      if (!payload) continue;
    }
    bool pass = true;
    for (const DestWhere& w : on_start) pass = pass && dest_where_holds(w, &*payload);
    if (!pass) continue;
    std::vector<std::pair<std::string, json::Value>> first;
    if (stage.start_var) first.emplace_back(*stage.start_var, std::move(*payload));
    if (stage.hops.empty()) {
      emit(row, first, on_row, out);
    } else if (simple) {
      walk_simple(db, s, stage, row, std::move(first), on_row, bound, out);
    } else {
      walk_general(db, s, stage, row, first, on_row, joins, bound, out);
    }
  }
}

}  // namespace

json::Value eval_with_out_over_group(const WithOutExpr& output, std::span<const StageRow> rows) {
  return std::visit(
      [&](const auto& o) -> json::Value {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, WithOutExpr::Expr>) {
          return rows.empty() ? json::Value() : o.expr.eval_as_value(rows.front());
        } else if constexpr (std::is_same_v<T, WithOutExpr::Count>) {
          return json::Value(static_cast<uint64_t>(rows.size()));
        } else {
          // Rows without a number for the argument count nowhere, as in SQL.
          // A plain column or field gives its value as stored.
          const bool plain = std::holds_alternative<WithExpr::Name>(o.expr.v) ||
                             std::holds_alternative<WithExpr::Field>(o.expr.v);
          Aggregator acc(o.kind);
          for (const StageRow& r : rows) {
            poll_interrupt();
            std::optional<NumBits> v;
            if (plain) {
              v = NumBits::of(o.expr.eval_as_value(r));
            } else if (const std::optional<double> x = o.expr.eval_present(r)) {
              v = NumBits::of_double(*x);
            }
            if (v) acc.add_number(*v);
          }
          return acc.finish();
        }
      },
      output.v);
}

std::vector<StageRow> project_with_stage(std::vector<StageRow> rows,
                                         const std::vector<std::pair<WithOutExpr, std::string>>& outputs) {
  std::vector<StageRow> out;
  FreeAsideOnStop rows_aside(rows);
  FreeAsideOnStop out_aside(out);
  InterruptPoll poll;
  if (std::all_of(outputs.begin(), outputs.end(), [](const auto& o) { return is_plain(o.first); })) {
    out.reserve(rows.size());
    for (const StageRow& r : rows) {
      poll.step();
      StageRow p;
      for (const auto& [o, name] : outputs)
        p.insert_or_assign(name, std::get<WithOutExpr::Expr>(o.v).expr.eval_as_value(r));
      out.push_back(std::move(p));
    }
    free_in_pieces(rows);
    return out;
  }
  std::vector<std::string> order;
  StrMap<std::vector<StageRow>> groups;
  FreeAsideOnStop groups_aside(groups);
  // Outputs that are all aggregates make one group, even of no row, as an
  // SQL aggregate without GROUP BY does.
  if (std::none_of(outputs.begin(), outputs.end(), [](const auto& o) { return is_plain(o.first); })) {
    order.emplace_back();
    groups[std::string()];
  }
  for (StageRow& r : rows) {
    poll.step();
    std::vector<json::Value> values;
    for (const auto& [o, name] : outputs)
      if (const auto* e = std::get_if<WithOutExpr::Expr>(&o.v)) values.push_back(e->expr.eval_as_value(r));
    std::string key = group_key(values);
    auto [slot, fresh] = groups.try_emplace(key);
    if (fresh) order.push_back(std::move(key));
    slot->second.push_back(std::move(r));
  }
  out.reserve(order.size());
  for (const std::string& key : order) {
    poll.step();
    const std::vector<StageRow>& g = groups.at(key);
    StageRow p;
    for (const auto& [o, name] : outputs) p.insert_or_assign(name, eval_with_out_over_group(o, g));
    out.push_back(std::move(p));
  }
  // The stage's input rows, now in the groups, are freed a group at a time,
  // with a poll after every few thousand rows.
  size_t freed = 0;
  for (auto& [key, g] : groups) {
    freed += g.size() + 1;
    free_in_pieces(g);
    if (freed >= 4096) {
      freed = 0;
      merge_freed_blocks();
      check_interrupt();
    }
  }
  return out;
}

bool stage_walks_simply(const WithStage& stage) {
  return !stage.hops.empty() && std::all_of(stage.hops.begin(), stage.hops.end(), is_simple_hop) &&
         pattern_joins(stage.start_var, stage.hops).empty();
}

std::vector<StageRow> match_with_stage(const core::ReadView& db, const WithStage& stage, std::vector<StageRow> rows,
                                       RowBudget& budget, bool simple_walk) {
  if (!stage.start_var && stage.hops.empty()) return rows;
  std::vector<StageRow> out;
  FreeAsideOnStop rows_aside(rows);
  FreeAsideOnStop out_aside(out);
  Sink sink{out, budget};
  const std::vector<int32_t> joins = pattern_joins(stage.start_var, stage.hops);
  InterruptPoll poll;
  for (const StageRow& r : rows) {
    poll.step();
    match_from_row(db, stage, r, joins, simple_walk, sink);
  }
  free_in_pieces(rows);
  return out;
}

}  // namespace morvane::query
