// One pass over a single hop's edges for COUNT(*), NOW() and aggregates of
// edge attributes: no path, no path row and no payload is ever built.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/core_db.h"
#include "query/graph/match.h"
#include "query/graph/returns.h"
#include "scalar/scalar.h"

namespace morvane::query {

namespace {

enum class Kind : uint8_t { Count, Now, Sum, Avg, Min, Max };

struct StreamAcc {
  Kind kind;
  const MathExpr* expr = nullptr;
  double value = 0.0;
};

}  // namespace

std::optional<std::vector<GraphRow>> try_stream_edge_agg(const CoreDB& db, const MatchAggStmt& stmt,
                                                         std::span<const uint64_t> start) {
  if (!strategy_enabled(Strategy::StreamEdgeAgg) || stmt.hops.size() != 1 || !stmt.hops[0].edge_var) return std::nullopt;
  const HopSpec& hop = stmt.hops[0];
  const std::string& e = *hop.edge_var;
  std::vector<StreamAcc> accs;
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [item, name] : stmt.returns) {
    const MathExpr* expr = nullptr;
    Kind kind;
    if (std::holds_alternative<MatchAggReturn::CountStar>(item.v)) {
      kind = Kind::Count;
    } else if (std::holds_alternative<MatchAggReturn::Now>(item.v)) {
      kind = Kind::Now;
    } else if (const auto* x = std::get_if<MatchAggReturn::Sum>(&item.v)) {
      kind = Kind::Sum, expr = &x->expr;
    } else if (const auto* x = std::get_if<MatchAggReturn::Avg>(&item.v)) {
      kind = Kind::Avg, expr = &x->expr;
    } else if (const auto* x = std::get_if<MatchAggReturn::Min>(&item.v)) {
      kind = Kind::Min, expr = &x->expr;
    } else if (const auto* x = std::get_if<MatchAggReturn::Max>(&item.v)) {
      kind = Kind::Max, expr = &x->expr;
    } else {
      return std::nullopt;
    }
    if (expr) expr->collect_fields(fields);
    const double init = kind == Kind::Min   ? std::numeric_limits<double>::infinity()
                        : kind == Kind::Max ? -std::numeric_limits<double>::infinity()
                                            : 0.0;
    accs.push_back(StreamAcc{kind, expr, init});
  }
  std::vector<std::string> names;
  for (const auto& [var, field] : fields) {
    if (var != e || field.starts_with("_")) return std::nullopt;
    names.push_back(field);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<const storage::edgestore::EdgeColumn*> columns;
  for (const std::string& n : names)
    columns.push_back(hop.type_hash ? db.edges.edge_column(hop.type_hash, n) : nullptr);

  // The names stay put; only the numbers change from edge to edge.
  std::vector<std::pair<std::string, double>> values;
  values.reserve(names.size());
  for (const std::string& n : names) values.emplace_back(n, 0.0);
  uint64_t count = 0;
  for (uint64_t s : start) {
    const auto* adj = hop.backward ? db.rev_edges(s) : db.fwd_edges(s);
    if (!adj) continue;
    for (const auto& entry : *adj) {
      if (hop.type_hash != 0 && entry.edge_type != hop.type_hash) continue;
      if (!db.node_data(entry.peer)) continue;
      std::optional<std::optional<json::Value>> meta;  // read once, on first need
      const bool indexed = static_cast<int32_t>(entry.meta_idx) >= 0;
      for (size_t i = 0; i < names.size(); ++i) {
        if (indexed && columns[i]) {
          // A boolean column reads as no number; NaN marks an edge without a value.
          const double x = columns[i]->is_bool ? 0.0 : columns[i]->raw(entry.meta_idx);
          values[i].second = std::isfinite(x) ? x : 0.0;
          continue;
        }
        if (!meta) meta = db.edge_meta(entry);
        const json::Value* m = *meta ? (*meta)->get(names[i]) : nullptr;
        values[i].second = m && m->is_number() ? m->number() : 0.0;
      }
      ++count;
      for (StreamAcc& acc : accs) {
        if (!acc.expr) continue;
        const double x = eval_edge_math(*acc.expr, e, values);
        switch (acc.kind) {
          case Kind::Sum:
          case Kind::Avg: acc.value += x; break;
          case Kind::Min: if (acc.value > x) acc.value = x; break;
          case Kind::Max: if (x > acc.value) acc.value = x; break;
          default: break;
        }
      }
    }
  }
  json::ObjectBuilder obj;
  for (size_t i = 0; i < accs.size(); ++i) {
    const StreamAcc& acc = accs[i];
    json::Value v;
    switch (acc.kind) {
      case Kind::Count: v = json::Value(count); break;
      case Kind::Now: v = json::Value(static_cast<long long>(scalar::now_unix())); break;
      case Kind::Sum: v = finite_or_null(acc.value); break;
      case Kind::Avg: v = count ? finite_or_null(acc.value / static_cast<double>(count)) : json::Value(); break;
      case Kind::Min:
      case Kind::Max: v = std::isinf(acc.value) ? json::Value() : finite_or_null(acc.value); break;
    }
    obj.set(stmt.returns[i].second, std::move(v));
  }
  std::vector<GraphRow> out;
  out.push_back(GraphRow{json::Value(std::move(obj).finish()), 0});
  return out;
}

}  // namespace morvane::query
